// Restoration of one recording: decode, trim, restore with the model in
// overlapping windows, blend with the source by strength, master. The result
// is the finished mono signal at 48 kHz.
//
//   auto out = sidon::enhance(path, req.strength, req.trimStart, req.trimEnd, sidon::CANCEL, channel);
//
// Runs on the job's worker thread. Posts "loading" 5 and "preparing" 8, then
// at strength 0 "mastering" 60 (the model is never consulted), and the
// mastering chain's "mastering" 93 and 96. Checks `cancel` inside decoding and
// mastering ("err.cancelled"). Strength is clamped to 0..100; trim bounds are
// seconds into the source. Errors: "err.invalidTrim", "err.cancelled" and
// those of decoding and of the model. Nothing is written anywhere.
//
// Length of the answer at strength 0: min(output_length, resampled length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/channel.hpp"
#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::sidon {

Result<std::vector<float>> enhance(const std::string& path, float strength,
                                   std::optional<float> trim_start, std::optional<float> trim_end,
                                   const CancelFlag& cancel, const ProgressChannel& channel);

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
// in 64-bit float, the division first.
std::size_t output_length(std::size_t len, std::uint32_t rate);

}  // namespace tessmaril_lib::sidon
