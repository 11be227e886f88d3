/*
 * Turns each whole frame of rate / 20 samples into a decibel level and picks the level at index
 * count / 10.
 */
#include "engine/audio/noise_floor.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/audio/frames.hpp"

namespace tessmaril_lib::audio {

std::optional<float> noise_floor_db(std::span<const float> samples, std::uint32_t rate) {
  // At 48000 Hz a frame is 2400 samples; the max keeps rates below 20 from giving a zero frame
  // size.
  const std::size_t frame = std::max<std::size_t>(1, rate / 20);
  const std::size_t frames = samples.size() / frame;
  std::vector<float> levels;
  levels.reserve(frames);
  for (std::size_t k = 0; k < frames; ++k) {
    float sum = 0.0f;
    for (float v : samples.subspan(k * frame, frame)) sum += v * v;
    const float mean_square = sum / static_cast<float>(frame);
    if (mean_square > 1e-12f) levels.push_back(10.0f * std::log10(mean_square));
  }
  if (levels.size() < 10) return std::nullopt;
  // With 25 counted frames this is index 2.
  const std::size_t index = levels.size() / 10;
  return nth_smallest(std::move(levels), index);
}

}  // namespace tessmaril_lib::audio
