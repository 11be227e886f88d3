// Noise floor estimate of mono 32-bit float samples.
//
//   if (auto db = audio::noise_floor_db(x, 48000)) use(*db);
//
// Plain function, reads only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tessmaril_lib::audio {

// The 10th percentile (index floor(count / 10) of the ascending levels) of the
// levels of whole 50 ms frames, each 10 * log10(mean square) in dB relative to
// full scale. Frames with a mean square of 1e-12 or less (about -120 dB) do not
// count; an incomplete last frame is ignored. None when fewer than ten frames
// count (silence, or less than half a second).
std::optional<float> noise_floor_db(std::span<const float> samples, std::uint32_t rate);

}  // namespace tessmaril_lib::audio
