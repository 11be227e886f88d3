// Restoration of one recording: decode, trim, restore with the model in
// overlapping windows, blend with the source by strength, master. The result
// is the finished mono signal at 48 kHz.
//
//   auto out = sidon::enhance(path, req.strength, req.trimStart, req.trimEnd, cancel, channel);
//
// Strength s is clamped to 0..100 (NaN counts as 0) and picks the path:
//   s <= float epsilon   no model: the source at 48 kHz, mastered; the model
//                        folder is never consulted;
//   0 < s < 100          model, then the guided blend with the untreated
//                        source at amount clamp(s / 50, 0.1, 1), then master;
//   s = 100              model, then master.
//
// Progress: "loading" 5, "preparing" 8, then either "mastering" 60 (no model)
// or "restoring" 25 and "restoring" 25 + 65 * done / windows after each
// window (the last posts 90) and, when blending, "finishing" 91; finally the
// mastering chain's "mastering" 93 and 96.
//
// Memory: the job decodes within `budget` (memory_budget.hpp), taken for
// this strength and trim; the overload without one takes it itself, for the
// call alone. A recording past it is "err.tooLong".
//
// Runs on the job's worker thread. Reads `cancel` all through its steps
// (decoding, resampling, conditioning, every window, the blend, mastering)
// and answers "err.cancelled" soon after it is set.
// Trim bounds are seconds into the source. Errors: "err.invalidTrim",
// "err.cancelled" and those of decoding and of the model. Nothing is written
// anywhere.
//
// Length of the answer, with N = output_length(trimmed samples, rate): exactly
// N on the model paths (positions no window reached are 0), min(N, resampled
// length) without the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/channel.hpp"
#include "engine/errors.hpp"
#include "engine/flags.hpp"
#include "engine/memory_budget.hpp"

namespace tessmaril_lib::sidon {

Result<std::vector<float>> enhance(const std::string& path, float strength,
                                   std::optional<float> trim_start, std::optional<float> trim_end,
                                   const CancelFlag& cancel, const ProgressChannel& channel,
                                   const memory::Budget& budget);
Result<std::vector<float>> enhance(const std::string& path, float strength,
                                   std::optional<float> trim_start, std::optional<float> trim_end,
                                   const CancelFlag& cancel, const ProgressChannel& channel);

// The budget an enhancement at `strength` keeping [trim_start, trim_end)
// takes at its start: beside its samples, the models on the model paths and
// `after`, what the caller holds with the answer whatever its length (the
// writer's threads, encode_cost).
memory::Budget enhance_budget(float strength, std::optional<float> trim_start, std::optional<float> trim_end,
                              const memory::FixedCost& after = {});

// The same treatment of samples already in memory (the analysis excerpt):
// no decoding, no trim, no progress. No samples: "err.emptyAudio"; a rate of
// 0: "err.badAudio"; otherwise the keys of the model and "err.cancelled".
Result<std::vector<float>> enhance_samples(std::vector<float> samples, std::uint32_t rate,
                                           const CancelFlag& cancel, float strength);

// The restoration step shared by every treatment above strength 0: loads the
// models (their keys first, before any work), conditions `samples` (at `rate`
// Hz, not empty, rate above 0), posts "restoring" 25 and then one message per
// window as `enhance` describes (nothing on a null channel), and answers
// exactly `n_out` samples at 48 kHz. Reads `cancel` before every window.
Result<std::vector<float>> restore(std::vector<float> samples, std::uint32_t rate, std::size_t n_out,
                                   const CancelFlag& cancel, const ProgressChannel& channel);

// `samples` at `rate` Hz brought to 48 kHz and cut to at most `n_out`
// samples. Takes them over; at 48 kHz they are kept as they are (resampling
// to the same rate only copies). Reads `cancel` while resampling
// ("err.cancelled").
Result<std::vector<float>> at_master_rate(std::vector<float> samples, std::uint32_t rate, std::size_t n_out,
                                          const CancelFlag& cancel = NEVER);

// The samples [start, end) a trim keeps of `len` samples at `rate` Hz. Each
// bound is floor(max(seconds * rate, 0)) in 32-bit float, saturating; the end
// is at most `len` and defaults to it, the start defaults to 0. A range that
// keeps nothing (end <= start) is "err.invalidTrim".
struct SampleRange {
  std::size_t start = 0;
  std::size_t end = 0;
};
Result<SampleRange> trim_range(std::size_t len, std::uint32_t rate, std::optional<float> trim_start,
                               std::optional<float> trim_end);

// The length at 48 kHz of `len` samples at `rate` Hz: floor((48000 / rate) * len)
// in 64-bit float, the division first; 0 for a rate of 0.
std::size_t output_length(std::size_t len, std::uint32_t rate);

}  // namespace tessmaril_lib::sidon
