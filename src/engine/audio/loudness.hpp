// Integrated loudness (EBU R128 / ITU-R BS.1770, gated) and loudness
// normalisation of mono 32-bit float samples, full scale 1.0.
//
//   if (auto l = audio::loudness(x, 48000)) use(*l);   // LUFS
//   audio::loudnorm(x, 48000, -16.0, cancel);          // in place, then limited
//
// Plain functions on the caller's buffer: no shared state, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::audio {

// The level no measurable signal reaches: a reading at or below it counts as
// silence.
inline constexpr double kLoudnessFloor = -70.0;

// The gated integrated loudness of `samples` at `rate` Hz in LUFS, or none
// when the meter cannot be made for the rate, refuses the samples, or reads
// silence (not finite, or at or below -70 LUFS). Signals shorter than one
// 400 ms gating block read as silence.
std::optional<double> loudness(std::span<const float> samples, std::uint32_t rate);

// Scales `samples` in place by 10^((target - L) / 20), L the integrated
// loudness (no bound on the gain), when L is measurable as for `loudness`;
// otherwise leaves the level alone. Either way it then holds the peaks under
// kPeakCeiling with limit_peaks. Reads `cancel` every few milliseconds of work
// and answers "err.cancelled" once it is set (the samples are then partly
// treated); nothing else fails.
Result<void> loudnorm(std::span<float> samples, std::uint32_t rate, double target_lufs,
                      const CancelFlag& cancel = sidon::NEVER);

}  // namespace tessmaril_lib::audio
