#include "engine/address_space.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace tessmaril_lib::memory {

namespace {

bool space_limited() {
  rlimit l{};
  return ::getrlimit(RLIMIT_AS, &l) == 0 && l.rlim_cur != RLIM_INFINITY;
}

// Runs while the process loads: the allocator settles how many heaps it may
// make when a thread first needs one of its own, and never reads the setting
// again after that.
const bool kOneHeap = space_limited() && ::mallopt(M_ARENA_MAX, 1) == 1;

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) { return b > kUnbounded - a ? kUnbounded : a + b; }

}  // namespace

bool one_heap() { return kOneHeap; }

// The allocator's heaps for threads are reserved at twice its largest
// mapping threshold (32 MiB on 64-bit systems) each.
std::uint64_t heap_bytes_per_thread() { return kOneHeap ? 0 : std::uint64_t{64} << 20; }

std::uint64_t thread_bytes() {
  pthread_attr_t attr;
  std::size_t stack = 8u << 20, guard = 0;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_getguardsize(&attr, &guard);
    ::pthread_attr_destroy(&attr);
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  return std::uint64_t{stack} + std::max<std::uint64_t>(guard, page > 0 ? static_cast<std::uint64_t>(page) : 4096);
}

FixedCost threads_cost(unsigned count) { return FixedCost{count * thread_bytes(), count * heap_bytes_per_thread()}; }

Error thread_error(const std::system_error& e, std::string_view otherwise) {
  const bool no_room = e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory;
  return fail(no_room ? err::tooLong : otherwise);
}

FixedCost combined(const FixedCost& a, const FixedCost& b) {
  return FixedCost{saturated_sum(a.data, b.data), saturated_sum(a.space, b.space)};
}

}  // namespace tessmaril_lib::memory
