// The memory a job may use, and what its recording will cost.
//
//   const memory::Budget budget = memory::budget_for(memory::enhance_job(strength));
//   auto d = audio::decode_mono_until(path, cancel, budget);   // "err.tooLong" past it
//
// A job (enhance_audio, waveform_data, analyze_quality) takes its budget once,
// at its start: what the machine can give this process then (headroom()),
// less a margin for everything else the process holds. Its cost is what the
// job holds at its peak for each sample of its recording, measured stage by
// stage (bench/memory_bench.cpp prints the figures behind the constants):
// copies at the file's own rate, at 48 kHz and at the model's 16 kHz, as
// many as the job holds at once. The decoders stop as soon as the samples they
// hold would pass what the budget affords, and refuse at once when the
// stream states a length past it, so a recording that is too long answers
// "err.tooLong" within seconds and before the memory is spent.
//
// headroom() is the least of: the kernel's estimate of available memory
// (MemAvailable), the memory cgroup's limit less its use (v2 memory.max and
// memory.current, v1 memory.limit_in_bytes and memory.usage_in_bytes; file
// cache that can be dropped counts as free), and the process's own limits,
// RLIMIT_DATA less its data segment and RLIMIT_AS less its address space, so
// a job behaves alike on a small machine, in a container and under ulimit.
//
// Pure functions and plain records; every function may be called on any
// thread. headroom() reads /proc and /sys each time it is called.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

#include "engine/errors.hpp"

namespace tessmaril_lib::memory {

inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// The jobs, each with its own shape of memory over its stages.
enum class Job {
  waveform,        // the decoded samples
  analysis,        // the decoded samples (the excerpt it keeps is 8 s)
  without_model,   // strength 0: decode, bring to 48 kHz, master, write
  with_blend,      // 0 < strength < 100: the model, then the blend with the dry signal
  model_only,      // strength 100: the model, no blend
};

// The job an enhancement at `strength` runs, and so the path the enhancement
// takes: NaN and anything up to the float epsilon skip the model, anything
// from 100 up runs it without the blend, the rest blends.
Job enhance_job(float strength);

// Source rates above which the blend's dry signal is brought to 48 kHz before
// the model runs (at or below, it is held at its own rate until the blend):
// the enhancement's choice, which peak_bytes reckons with.
inline constexpr std::uint32_t kDryFirstAbove = 16000;

// Bytes `job` holds at its peak for a recording of `samples` decoded samples
// at `rate` Hz (above 0). Measured stage by stage; how is said where the
// constants are defined.
double peak_bytes(Job job, double samples, std::uint32_t rate);

struct Budget {
  std::uint64_t bytes = kUnbounded;  // what the job may hold at its peak
  Job job = Job::waveform;

  // The most samples at `rate` Hz (above 0) a decode for this job may hold:
  // kUnbounded for an unbounded budget.
  std::uint64_t max_samples(std::uint32_t rate) const;
  // Whether `samples` decoded samples at `rate` fit.
  bool affords(std::uint64_t samples, std::uint32_t rate) const { return samples <= max_samples(rate); }
  // Whether a buffer of `held` samples may be copied into a larger one: the
  // copy briefly holds both.
  bool affords_copy(std::uint64_t held) const;
};

// No bound at all: tools, tests and callers that hold nothing else.
inline constexpr Budget kNoBudget{};

// What the machine can give this process now, in bytes; kUnbounded when no
// limit can be read.
std::uint64_t headroom();

// A job's budget from headroom() at the moment of the call, less a margin
// for the rest of the process (its other threads, the libraries' own
// buffers, the web view) and the costs' own error.
Budget budget_for(Job job);

// Runs `work`, which answers a Result: a failed allocation inside it answers
// "err.tooLong" instead of an exception. Every job body and every thread a
// job starts runs inside one, so running out of memory never ends the
// process.
template <class Work>
auto or_too_long(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return fail(err::tooLong);
  } catch (const std::length_error&) {  // a buffer asked for more than can ever be had
    return fail(err::tooLong);
  }
}

// ---- the pieces behind headroom(), exposed for tests --------------------------

// Each figure in bytes; none when it could not be read or is not set.
struct Readings {
  std::optional<std::uint64_t> available;      // MemAvailable
  std::optional<std::uint64_t> cgroup_free;    // the tightest cgroup's limit less its use
  std::optional<std::uint64_t> data_limit;     // RLIMIT_DATA (soft)
  std::optional<std::uint64_t> data_used;      // VmData
  std::optional<std::uint64_t> space_limit;    // RLIMIT_AS (soft)
  std::optional<std::uint64_t> space_used;     // VmSize
};

// Reads the figures of this process from a /proc and a /sys tree
// ("/proc" and "/sys" for the real ones): meminfo, self/cgroup, self/status,
// self/limits, and the memory cgroup files of both versions.
Readings read_readings(const std::filesystem::path& proc, const std::filesystem::path& sys);

// The least of what the readings allow; kUnbounded when none is set.
std::uint64_t headroom(const Readings& r);

// Makes headroom() answer `bytes` (none: read the machine again), so that a
// test can give a job more than the machine allows and see the allocation
// fail, or less, and see the budget refuse. Process-wide.
void set_headroom_for_tests(std::optional<std::uint64_t> bytes);

}  // namespace tessmaril_lib::memory
