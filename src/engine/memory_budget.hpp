// The memory a job may use, and what its recording will cost.
//
//   const memory::Budget budget = memory::budget_for(memory::enhance_job(strength), {trim_start, trim_end});
//   auto d = audio::decode_mono_until(path, cancel, budget);   // "err.tooLong" past it
//
// A job (enhance_audio, waveform_data, analyze_quality) takes its budget once,
// at its start: what the machine can give this process then (headroom()),
// less a margin for everything else the process holds, less what the other
// live jobs have been admitted to hold. Its cost is what the job holds at its
// peak for each sample of its recording, measured stage by stage
// (bench/memory_bench.cpp prints the figures behind the constants): copies at
// the file's own rate, at 48 kHz and at the model's 16 kHz, as many as the job
// holds at once; the stages after a trim are charged for the selection only.
// The decoders stop as soon as the samples they hold would pass what the
// budget affords, and refuse at once a length the stream states (and shows it
// reaches) past it, so a recording that is too long answers "err.tooLong"
// within seconds and before the memory is spent.
//
// Jobs at once share the headroom through the process's ledger: a job is
// admitted for its peak (Budget::admit) as its length becomes known, and
// that claim stands until the job lets go of its budget (and of the samples a
// shared decode handed out); another job is admitted only within what the
// claims leave.
//
// headroom() is the least of: the kernel's estimate of available memory
// (MemAvailable), the memory cgroup's limit less its use (v2 memory.max and
// memory.current, v1 memory.limit_in_bytes and memory.usage_in_bytes; file
// cache the kernel can reclaim, active or inactive, counts as free), and the
// process's own limits, RLIMIT_DATA less its data segment and RLIMIT_AS less
// its address space, so a job behaves alike on a small machine, in a
// container and under ulimit.
//
// Plain records and functions; every function may be called on any thread.
// headroom(), budget_for() and admit() read /proc and /sys each time they are
// called (admit() only when it has to claim more).
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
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

// A trim keeping at most one sample in this many copies the kept samples into
// a buffer of their own, freeing the decode; a larger one moves them within
// the decode's buffer, which stays as large as it was: the enhancement's
// choice, which peak_bytes reckons with.
inline constexpr std::uint64_t kCopyTrimAtMost = 4;

// The part of a recording a job keeps after decoding, in seconds as the
// request gives it: none, none is the whole.
struct Selection {
  std::optional<float> start;
  std::optional<float> end;
};

// The samples a selection keeps of `samples` decoded samples at `rate` Hz,
// as the enhancement's trim counts them (0 when it selects none).
std::uint64_t kept_samples(const Selection& selection, std::uint64_t samples, std::uint32_t rate);

// Bytes `job` holds at its peak for a recording of `samples` decoded samples
// at `rate` Hz (above 0) of which it keeps `kept` (at most `samples`) past
// the decode. Measured stage by stage; how is said where the constants are
// defined.
double peak_bytes(Job job, double samples, std::uint32_t rate);
double peak_bytes(Job job, double samples, std::uint32_t rate, double kept);

// One job's entry in the process's ledger (memory_ledger.hpp).
struct Claim;

// What a job adds to the process besides its samples that does not grow
// with its recording (the model's weights and threads, the writers'
// threads), in bytes as the process's own limits count it; address_space.hpp
// reckons it. (Against available memory and the cgroup's room it is left to
// the margin.)
struct FixedCost {
  std::uint64_t data = 0;   // private writable mappings (weights, buffers, thread stacks): RLIMIT_DATA and RLIMIT_AS
  std::uint64_t space = 0;  // address space it only reserves besides (per-thread heaps): RLIMIT_AS
};

struct Budget {
  std::uint64_t bytes = kUnbounded;  // what the job may hold at its peak
  Job job = Job::waveform;
  Selection selection;
  // The job's entry in the ledger, shared by whatever holds its memory (the
  // samples of a shared decode); none: `bytes` alone bounds the job.
  std::shared_ptr<Claim> claim;
  // What the job adds whatever its length: its FixedCost as far as the figure
  // that binds counted it when the budget was taken. Part of every peak
  // below, so of the job's claim; a job it leaves no room for affords nothing.
  std::uint64_t fixed = 0;

  // What this job holds at its peak for `samples` decoded samples at `rate`.
  double peak(std::uint64_t samples, std::uint32_t rate) const;
  // The most samples at `rate` Hz (above 0) a decode for this job may hold:
  // kUnbounded for an unbounded budget.
  std::uint64_t max_samples(std::uint32_t rate) const;
  // Whether `samples` decoded samples at `rate` fit.
  bool affords(std::uint64_t samples, std::uint32_t rate) const;
  // Whether a buffer of `held` samples may be copied into a larger one: the
  // copy briefly holds both.
  bool affords_copy(std::uint64_t held) const;

  // Admits the job for `samples` decoded samples at `rate`: its claim rises
  // to their peak when they fit the budget and what the other live jobs'
  // claims leave of the machine; false ("err.tooLong") when they do not, the
  // claim then staying as it was. A claim never falls here.
  bool admit(std::uint64_t samples, std::uint32_t rate) const;
  // The most samples at `rate` Hz this job could be admitted for now, never
  // more than max_samples(rate): what a decode may grow its buffer to.
  std::uint64_t admissible_samples(std::uint32_t rate) const;
  // Once the recording's length is known: the claim becomes the peak of
  // exactly `samples` at `rate`, higher or lower than what was admitted.
  void settle(std::uint64_t samples, std::uint32_t rate) const;
};

// No bound at all: tools, tests and callers that hold nothing else.
inline const Budget kNoBudget{};

// `bytes` for `job` and nothing shared with other jobs: tools and tests.
inline Budget fixed_budget(std::uint64_t bytes, Job job) { return Budget{bytes, job, {}, nullptr}; }

// What the machine can give this process now, in bytes; kUnbounded when no
// limit can be read.
std::uint64_t headroom();

// A job's budget from the machine at the moment of the call, less a margin
// for the rest of the process (its other threads, the libraries' own
// buffers, the web view) and the costs' own error, less the claims of the
// jobs that are live: its entry in the ledger, claiming nothing yet, leaves
// it when the budget and every copy of its claim are gone. `fixed` is what
// the job holds besides its samples.
Budget budget_for(Job job, Selection selection = {}, const FixedCost& fixed = {});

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
  std::optional<std::uint64_t> resident;       // VmRSS
};

// Reads the figures of this process from a /proc and a /sys tree
// ("/proc" and "/sys" for the real ones): meminfo, self/cgroup, self/status,
// self/limits, and the memory cgroup files of both versions.
Readings read_readings(const std::filesystem::path& proc, const std::filesystem::path& sys);

// The least of what the readings allow, the process's own limits each less
// what `fixed` takes of them; kUnbounded when none is set.
std::uint64_t headroom(const Readings& r, const FixedCost& fixed = {});

// What headroom(r) would be had the process not grown since `before` (an
// earlier reading of the same process): its growth in resident memory, data
// and address space given back to each figure it came out of.
std::uint64_t headroom_before_growth(Readings r, const Readings& before);

// headroom() had the process not grown since `before` (headroom_before_growth
// of a fresh reading; the figure set_headroom_for_tests gives, as it is).
std::uint64_t headroom_since(const Readings& before);

// What the budget leaves to everything else of `headroom`.
std::uint64_t margin(std::uint64_t headroom);

// Makes headroom() answer `bytes` (none: read the machine again), so that a
// test can give a job more than the machine allows and see the allocation
// fail, or less, and see the budget refuse. Process-wide.
void set_headroom_for_tests(std::optional<std::uint64_t> bytes);

}  // namespace tessmaril_lib::memory
