/*
 * Maps all the stacks of a session's pool in one block, each stack above its own guard page, and
 * hands them to the runtime's thread hooks. start_pool_thread takes the first free slot under the
 * pool's mutex and starts the worker on that slot's stack. join_pool_thread waits for that thread
 * and marks its slot free again. The block is unmapped only when the PoolThreads record is
 * destroyed.
 */
#include "engine/coreml/pool_threads.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace tessmaril_lib::coreml {

// Holds the pool's mutex by pointer because join_pool_thread receives only the slot.
struct PoolThreads::Slot {
  std::mutex* lock = nullptr;  // the pool's
  void* stack = nullptr;
  std::size_t stack_bytes = 0;
  pthread_t thread{};
  OrtThreadWorkerFn work = nullptr;
  void* param = nullptr;
  bool taken = false;
};

namespace {

std::size_t page_bytes() {
  const long p = ::sysconf(_SC_PAGESIZE);
  // Falls back to 4096 when sysconf gives no page size.
  return p > 0 ? static_cast<std::size_t>(p) : 4096;
}

std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = page_bytes();
  // Rounds up to whole pages: 5000 bytes with 4096-byte pages give 8192.
  return (bytes + page - 1) / page * page;
}

void* run_slot(void* slot) {
  auto* s = static_cast<PoolThreads::Slot*>(slot);
  s->work(s->param);
  return nullptr;
}

}  // namespace

// With the default 1 MiB stack and 4096-byte pages this gives 1,048,576 + 4096 = 1,052,672.
std::size_t PoolThreads::bytes_per_thread(std::size_t stack_bytes) { return whole_pages(stack_bytes) + page_bytes(); }

Result<std::unique_ptr<PoolThreads>> PoolThreads::reserve(std::size_t count, std::size_t stack_bytes) {
  std::unique_ptr<PoolThreads> pool(new (std::nothrow) PoolThreads());
  if (!pool) return fail(err::tooLong);
  // An empty pool maps nothing, so the destructor unmaps nothing and start_pool_thread finds no
  // slot and answers null.
  if (count == 0) return pool;
  const std::size_t stack = whole_pages(stack_bytes), guard = page_bytes(), each = stack + guard;
  void* at = ::mmap(nullptr, count * each, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (at == MAP_FAILED) return fail(err::tooLong);
  pool->mapping_ = at;
  pool->mapped_bytes_ = count * each;
  try {
    pool->slots_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      char* base = static_cast<char*>(at) + i * each;
      // Stacks grow down: the guard lies below each, so an overflow faults
      // instead of writing into the next thread's stack.
      if (::mprotect(base, guard, PROT_NONE) != 0) return fail(err::tooLong);
      auto slot = std::make_unique<Slot>();
      slot->lock = &pool->lock_;
      slot->stack = base + guard;
      slot->stack_bytes = stack;
      pool->slots_.push_back(std::move(slot));
    }
  } catch (const std::bad_alloc&) {
    // Returning here drops the pool, whose destructor unmaps the whole block.
    return fail(err::tooLong);
  }
  return pool;
}

PoolThreads::~PoolThreads() {
  if (mapping_) ::munmap(mapping_, mapped_bytes_);
}

OrtCustomThreadHandle start_pool_thread(void* pool_ptr, OrtThreadWorkerFn work, void* param) {
  auto* pool = static_cast<PoolThreads*>(pool_ptr);
  if (!pool || !work) return nullptr;
  std::lock_guard hold(pool->lock_);
  for (const auto& s : pool->slots_) {
    if (s->taken) continue;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return nullptr;
    int rc = ::pthread_attr_setstack(&attr, s->stack, s->stack_bytes);
    // These are set before pthread_create because the new thread reads them through run_slot as
    // soon as it starts.
    s->work = work;
    s->param = param;
    if (rc == 0) rc = ::pthread_create(&s->thread, &attr, run_slot, s.get());
    ::pthread_attr_destroy(&attr);
    // The slot stays free for a later call.
    if (rc != 0) return nullptr;
    s->taken = true;
    return reinterpret_cast<OrtCustomThreadHandle>(s.get());
  }
  return nullptr;
}

void join_pool_thread(OrtCustomThreadHandle thread) {
  if (!thread) return;
  auto* s = reinterpret_cast<PoolThreads::Slot*>(const_cast<OrtCustomHandleType*>(thread));
  ::pthread_join(s->thread, nullptr);
  // The mutex is taken only after the join, so other builders are not blocked while this thread
  // finishes.
  std::lock_guard hold(*s->lock);
  s->taken = false;
}

}  // namespace tessmaril_lib::coreml
