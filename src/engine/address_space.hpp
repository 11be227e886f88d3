// What the threads and weights of a job cost where the process's address
// space or data segment is limited (RLIMIT_AS, RLIMIT_DATA: `ulimit -v`,
// `ulimit -d`, a service's limits), and how the process keeps that small.
//
//   const memory::FixedCost writers = memory::threads_cost(encoder_threads());
//   const memory::Budget b = memory::budget_for(job, {}, memory::combined(writers, sidon::models_cost()));
//
// Such a limit counts every mapping: a thread's whole stack (the default size
// is the stack limit, 8 MiB on most systems) whether it is used or not, and
// each heap the allocator makes for threads that allocate at once (64 MiB of
// address space each, up to eight per processor). The heaps are the larger
// part and cannot be told in advance, so a process that starts under an
// address-space limit keeps one heap for all its threads (set while it loads,
// before any thread exists, as the allocator reads it only once). A data
// limit counts only the part of a heap in use, and the stacks.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "engine/errors.hpp"
#include "engine/memory_budget.hpp"

namespace tessmaril_lib::memory {

// Address space a thread started with the default attributes takes: its
// stack and guard page.
std::uint64_t thread_bytes();

// Address space a thread may add by allocating: a heap of its own (64 MiB),
// none when the process keeps one heap.
std::uint64_t heap_bytes_per_thread();

// What `count` such threads take: their stacks, as data (stacks are private
// writable mappings, in use only as far as they are touched), and their
// heaps, as address space.
FixedCost threads_cost(unsigned count);

// Both costs at once, each figure saturating.
FixedCost combined(const FixedCost& a, const FixedCost& b);

// The key for a thread that could not be started: "err.tooLong" when the
// system had no room for it (no address space for its stack, or its limit on
// threads reached), else `otherwise`.
Error thread_error(const std::system_error& e, std::string_view otherwise);

// Whether the process keeps one heap for all its threads (it started under an
// address-space limit).
bool one_heap();

}  // namespace tessmaril_lib::memory
