// What decoded samples may hold once they leave the decoders.
//
//   audio::make_sound(decoded.samples);   // in place, any thread
//
// A file can carry values no recording holds: NaN, infinities (a float file
// written after an overflow) or magnitudes far past any level (a corrupt or
// mislabelled stream). Passed on, one such sample poisons every pass with
// memory (the high-pass, the gain rider's levels, the loudness meter) and
// silences the rest of the recording. Each one becomes a single sample of
// silence instead; every other value is kept as it is, unclipped.
//
// The bound 2^32 keeps integer samples that were stored unscaled in a float
// file (up to 2^31) and is low enough that every sum of squares the engine
// takes (a loudness block at the highest rate, a 1,024-point transform)
// stays finite in 32-bit float.
#pragma once

#include <cmath>
#include <span>

namespace tessmaril_lib::audio {

inline constexpr float kLoudestSample = 4294967296.0f;  // 2^32, exact in float

// `x` when it can be a sample of a recording, else 0.
inline float sound_value(float x) { return std::fabs(x) <= kLoudestSample ? x : 0.0f; }

// Replaces every value that cannot be a sample by silence, in place.
inline void make_sound(std::span<float> samples) {
  for (float& v : samples) v = sound_value(v);
}

}  // namespace tessmaril_lib::audio
