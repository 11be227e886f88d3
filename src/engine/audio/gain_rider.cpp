/*
 * Rides a smoothed per-frame gain over speech. It first measures each 10 ms frame's RMS level,
 * then derives a reference and target level from percentiles of those levels. It turns them into a
 * gain curve smoothed separately for falls and rises. It then applies that curve in place with a
 * linear ramp inside each frame; samples past the last whole frame get the final gain.
 */
#include "engine/audio/gain_rider.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/audio/frames.hpp"
#include "engine/in_blocks.hpp"

namespace tessmaril_lib::audio {

namespace {
constexpr std::size_t kMinFrames = 8;
constexpr float kActiveRatio = 0.02f;  // 34 dB under the reference peak level
constexpr float kGateRatio = 0.063f;   // 24 dB under it
constexpr float kMinGain = 0.5f;       // about -6 dB
constexpr float kMaxGain = 2.82f;      // about +9 dB
constexpr float kLevelFloor = 1e-9f;
}  // namespace

Result<void> gain_rider(std::span<float> x, std::uint32_t rate, const CancelFlag& cancel) {
  const std::size_t f = samples_for(rate, 0.01f);
  const std::size_t n = x.size() / f;
  if (n < kMinFrames) return {};
  const float ff = static_cast<float>(f);
  const std::size_t per_check = frames_per_check(f);

  std::vector<float> level(n);
  const auto measured = in_blocks(n, per_check, cancel, [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      float sum = 0.0f;
      for (float v : x.subspan(k * f, f)) sum += v * v;
      level[k] = std::sqrt(sum / ff);
    }
  });
  if (!measured) return measured;

  // The floor keeps a silent recording from giving a zero reference or target; frames at level 0
  // then fall under the positive gate and hold the gain.
  const float peak = std::max(nth_smallest(level, floor_index(n, 0.95f)), kLevelFloor);
  std::vector<float> active;
  for (float r : level)
    if (r >= kActiveRatio * peak) active.push_back(r);
  if (active.size() < kMinFrames) return {};
  const std::size_t mid = active.size() / 2;
  const float target = std::max(nth_smallest(std::move(active), mid), kLevelFloor);
  const float gate = kGateRatio * peak;

  // At 48 kHz there are 100 frames a second, so 0.4 s is 40 frames and a_down is exp(-1/40), about
  // 0.975 per frame.
  const float a_down = std::exp(-1.0f / (0.4f * static_cast<float>(rate) / ff));
  const float a_up = std::exp(-1.0f / (1.4f * static_cast<float>(rate) / ff));

  // The per-frame gains replace the levels, which are not needed any more.
  std::vector<float>& gain = level;
  float g = 1.0f;
  for (std::size_t k = 0; k < n; ++k) {
    float t;
    if (level[k] < gate)
      t = g;  // a quiet frame holds the gain
    else
      t = std::clamp(std::sqrt(target / level[k]), kMinGain, kMaxGain);
    const float a = t < g ? a_down : a_up;
    g = g + (t - g) * (1.0f - a);
    gain[k] = g;
  }

  std::vector<float> ramp(f);
  for (std::size_t j = 0; j < f; ++j) ramp[j] = static_cast<float>(j) / ff;
  const auto applied = in_blocks(n, per_check, cancel, [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const float g0 = gain[k];
      // The last frame has no successor, so dg is 0 and its gain stays flat.
      const float dg = gain[k + 1 < n ? k + 1 : n - 1] - g0;
      float* frame = x.data() + k * f;
      for (std::size_t j = 0; j < f; ++j) frame[j] *= g0 + dg * ramp[j];
    }
  });
  if (!applied) return applied;
  // The leftover samples after the last whole frame take the last frame's gain.
  for (float& v : x.subspan(n * f)) v *= gain[n - 1];
  return {};
}

}  // namespace tessmaril_lib::audio
