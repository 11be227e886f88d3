// The analysis excerpt as the listening takes and the restoration test need
// it: the passage as recorded at 48 kHz and -16 LUFS, and the passage treated
// at the four strengths the strength picker offers.
//
//   auto reference = sidon::reference_samples(excerpt, rate);
//   auto renders = sidon::render_stops(excerpt, rate);   // stop 0, 25, 50, 100
//
// Both run on the analysis's worker thread and take their samples over. The
// target length of n samples at rate r is output_length(n, r), the passage's
// length at 48 kHz.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/errors.hpp"

namespace tessmaril_lib::sidon {

// Stops 0, 25, 50 and 100, in that order, mono at 48 kHz.
using Renders = std::array<std::vector<float>, 4>;

// The samples resampled to 48 kHz, cut to the target length, brought to
// -16 LUFS (levels that cannot be measured are left alone; peaks held under
// the ceiling) and faded in and out over 720 samples. No samples:
// "err.emptyAudio". Never cancelled, no models.
Result<std::vector<float>> reference_samples(std::vector<float> samples, std::uint32_t rate);

// The passage treated as an enhancement treats a recording at strengths 0,
// 25, 50 and 100, from one restoration: stop 0 is the source at 48 kHz cut to
// the target length, mastered; stops 25 and 50 are the restoration blended
// with that source (before mastering) at amounts 0.5 and 1, then mastered;
// stop 100 is the restoration mastered. Stops 25 to 100 have the target
// length; stop 0 the resampled length, at most that. Never cancelled, no
// progress. No samples: "err.emptyAudio"; rate 0: "err.badAudio"; the model's
// keys ("err.noHome", "err.engineMissing", "err.prepFailed",
// "err.inferenceFailed").
Result<Renders> render_stops(std::vector<float> samples, std::uint32_t rate);

}  // namespace tessmaril_lib::sidon
