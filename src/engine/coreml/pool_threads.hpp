// The threads of a model session's pool, on stacks mapped before the pool
// starts.
//
//   auto pool = coreml::PoolThreads::reserve(model_threads() - 1);
//   if (!pool) return fail(pool.error());                 // "err.tooLong"
//   opts.SetCustomThreadCreationOptions(pool->get());
//   opts.SetCustomCreateThreadFn(coreml::start_pool_thread);
//   opts.SetCustomJoinThreadFn(coreml::join_pool_thread);
//
// The model runtime starts a session's pool threads one by one while it
// builds the session, and when one of them fails to start it waits for ever
// for those already started, which never learn that their pool is gone. So
// the stacks are mapped here, all at once, before the session is built: a
// lack of address space is answered while no thread exists, and a thread
// started on a stack of ours maps nothing more (its thread-local storage
// lies in the stack too).
//
// Threads: start_pool_thread and join_pool_thread are called by the runtime
// on the thread that builds or destroys the session; the record may be used
// by several sessions' builders at once. It must outlive every session it
// serves, whose destruction joins its threads: the runner keeps it beside
// the session, destroyed after it.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/errors.hpp"

namespace tessmaril_lib::coreml {

// What each pool thread's stack may hold. The runtime's kernels keep their
// buffers on the heap; where the system's own default for a thread is half a
// MiB, the runtime runs on that.
inline constexpr std::size_t kPoolStackBytes = std::size_t{1} << 20;

class PoolThreads {
 public:
  // Maps `count` stacks of `stack_bytes` (each with a guard page below it);
  // "err.tooLong" when the address space cannot hold them. 0 maps nothing.
  static Result<std::unique_ptr<PoolThreads>> reserve(std::size_t count, std::size_t stack_bytes = kPoolStackBytes);
  ~PoolThreads();
  PoolThreads(const PoolThreads&) = delete;
  PoolThreads& operator=(const PoolThreads&) = delete;

  // Address space one thread of the pool takes: its stack and guard page.
  static std::size_t bytes_per_thread(std::size_t stack_bytes = kPoolStackBytes);

  struct Slot;

 private:
  friend OrtCustomThreadHandle start_pool_thread(void*, OrtThreadWorkerFn, void*);
  friend void join_pool_thread(OrtCustomThreadHandle);
  PoolThreads() = default;
  std::mutex lock_;
  void* mapping_ = nullptr;
  std::size_t mapped_bytes_ = 0;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// The runtime's thread creation for a session: starts `work(param)` on a free
// stack of the PoolThreads at `pool`. Null (the runtime then fails the
// session) when every stack is taken or the system refuses the thread.
OrtCustomThreadHandle start_pool_thread(void* pool, OrtThreadWorkerFn work, void* param);
// Waits for a thread started above to end and frees its stack for reuse.
void join_pool_thread(OrtCustomThreadHandle thread);

}  // namespace tessmaril_lib::coreml
