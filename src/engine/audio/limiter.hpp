// Look-ahead peak limiter for mono 32-bit float samples.
//
//   audio::limit_peaks(x, 48000, audio::kPeakCeiling, cancel);
//
// Instant attack over a 5 ms look-ahead (240 samples at 48 kHz), exponential
// release with a 60 ms time constant. The gain is already down to
// ceiling / peak when a peak above the ceiling enters the look-ahead, so no
// finite output sample exceeds the ceiling. In place; allocates only its
// running-maximum queue; no shared state, any thread. Reads `cancel` every
// few milliseconds of work and answers "err.cancelled" once it is set (the
// samples are then partly limited); nothing else fails.
#pragma once

#include <cstdint>
#include <span>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::audio {

// About -1.5 dBFS: the ceiling of every mastered signal.
inline constexpr float kPeakCeiling = 0.8414f;

// Limits `samples` in place to `ceiling` (linear). Nothing happens to an empty
// buffer; a buffer shorter than the look-ahead is looked at to its end.
Result<void> limit_peaks(std::span<float> samples, std::uint32_t rate, float ceiling,
                         const CancelFlag& cancel = sidon::NEVER);

}  // namespace tessmaril_lib::audio
