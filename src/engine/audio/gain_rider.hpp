// Gain rider: evens out the level of speech over time.
//
//   if (auto r = audio::gain_rider(x, 48000, cancel); !r) return r;   // in place
//
// Measures every 10 ms frame, takes as reference the 95th-percentile frame
// level P and as target the median T of the frames within 34 dB of P, and
// moves a smoothed gain halfway (in dB) toward T, within 0.5 (-6 dB) and 2.82
// (+9 dB). Frames more than 24 dB under P hold the gain. The gain falls with a
// 0.4 s and rises with a 1.4 s time constant, starts at 1, and is interpolated
// linearly across each frame. Fewer than 8 frames, or fewer than 8 frames
// within 34 dB of P, leave the samples unchanged. Reads `cancel` every few
// milliseconds of work and answers "err.cancelled" once it is set (the
// samples are then partly treated); nothing else fails. No shared state, any
// thread.
#pragma once

#include <cstdint>
#include <span>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::audio {

Result<void> gain_rider(std::span<float> samples, std::uint32_t rate, const CancelFlag& cancel = sidon::NEVER);

}  // namespace tessmaril_lib::audio
