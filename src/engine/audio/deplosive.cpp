/*
 * Detects plosive thumps and then treats them, in two passes. find_plosives measures each 10 ms
 * frame's level below about 120 Hz and above about 300 Hz with one-pole filters. It compares the
 * low level against a percentile of the whole recording, then widens and merges the marked frames
 * into regions. deplosive runs that detection, then crossfades each region into a 150 Hz
 * high-passed copy of itself.
 */
#include "engine/audio/deplosive.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/audio/biquad.hpp"
#include "engine/audio/frames.hpp"
#include "engine/in_blocks.hpp"

namespace tessmaril_lib::audio {

namespace {
constexpr std::size_t kMinFrames = 4;
constexpr std::size_t kFramesBefore = 3;  // a region starts three frames early
constexpr std::size_t kFramesAfter = 4;   // and ends three frames after its frame
constexpr float kLowShare = 0.25f;        // of the 98th-percentile low-band level
constexpr float kLowOverHigh = 3.0f;
constexpr float kTwoPi120 = static_cast<float>(2.0 * std::numbers::pi * 120.0);
constexpr float kTwoPi300 = static_cast<float>(2.0 * std::numbers::pi * 300.0);
constexpr float kPi = std::numbers::pi_v<float>;
}  // namespace

Result<std::vector<Region>> find_plosives(std::span<const float> x, std::uint32_t rate,
                                          const CancelFlag& cancel) {
  std::vector<Region> regions;
  // At 48 kHz a frame is 480 samples; samples after the last whole frame are never measured.
  const std::size_t f = samples_for(rate, 0.01f);
  const std::size_t n = x.size() / f;
  if (n < kMinFrames) return regions;
  const float ff = static_cast<float>(f);

  // These are one-pole low-pass coefficients; at 48 kHz c1 is about 0.984, so each sample moves
  // lp120 by about 1.6% of the gap.
  const float c1 = std::exp(-kTwoPi120 / static_cast<float>(rate));
  const float c2 = std::exp(-kTwoPi300 / static_cast<float>(rate));
  const float k1 = 1.0f - c1;
  const float k2 = 1.0f - c2;
  std::vector<float> low(n), high(n);
  // The filter states carry from frame to frame, so each frame continues the previous frame's
  // filtering rather than starting from zero.
  float lp120 = 0.0f, lp300 = 0.0f;
  const auto measured = in_blocks(n, frames_per_check(f), cancel, [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      float low_sum = 0.0f, high_sum = 0.0f;
      for (float v : x.subspan(k * f, f)) {
        lp120 = lp120 + k1 * (v - lp120);
        lp300 = lp300 + k2 * (v - lp300);
        // h is the signal minus its 300 Hz low-pass, which leaves the content above about 300 Hz.
        const float h = v - lp300;
        low_sum += lp120 * lp120;
        high_sum += h * h;
      }
      low[k] = std::sqrt(low_sum / ff);
      high[k] = std::sqrt(high_sum / ff);
    }
  });
  if (!measured) return fail(measured.error());

  // With n = 100, the index is 98, the second-largest low level, and a quarter of it is the bar.
  const float threshold = kLowShare * nth_smallest(low, floor_index(n, 0.98f));
  for (std::size_t k = 0; k < n; ++k) {
    // The test is negated so that a NaN level never marks a frame, and the floor on the high level
    // keeps a frame with a silent high band from counting on any tiny low level.
    if (!(low[k] > threshold && low[k] > kLowOverHigh * std::max(high[k], 1e-9f))) continue;
    // For k = 10 and f = 480 this gives [3360, 6720), which covers frames 7 to 13.
    const std::size_t start = k >= kFramesBefore ? (k - kFramesBefore) * f : 0;
    const std::size_t end = std::min(x.size(), (k + kFramesAfter) * f);
    // Frames are visited in order, so starts never decrease and only the last region can overlap
    // or touch the new one.
    if (!regions.empty() && regions.back().end >= start)
      regions.back().end = std::max(regions.back().end, end);
    else
      regions.push_back({start, end});
  }
  return regions;
}

Result<std::size_t> deplosive(std::span<float> x, std::uint32_t rate, const CancelFlag& cancel) {
  const auto found = find_plosives(x, rate, cancel);
  if (!found) return fail(found.error());
  const std::vector<Region>& regions = *found;
  if (regions.empty()) return std::size_t{0};
  const Biquad highpass = Biquad::highpass(150.0f, rate);
  std::vector<float> filtered;
  for (const Region& region : regions) {
    // A region is short, but a recording may hold very many.
    if (is_set(cancel)) return fail(err::cancelled);
    const std::span<float> part = x.subspan(region.start, region.end - region.start);
    const std::size_t m = part.size();
    // The filtered buffer is reused across regions and filters a copy, so the crossfade still
    // reads the untreated samples.
    filtered.assign(part.begin(), part.end());
    highpass.run(filtered);
    // For m = 3360 the fade is 840 samples: at i = 420, r is 0.5 and w is 0.5, an even mix.
    const std::size_t fade = std::max<std::size_t>(1, m / 4);
    const float fl = static_cast<float>(fade);
    for (std::size_t i = 0; i < m; ++i) {
      float r;
      if (i < fade)
        r = static_cast<float>(i) / fl;
      else if (i + fade < m)
        r = 1.0f;
      else
        r = static_cast<float>(m - i) / fl;
      r = std::min(r, 1.0f);
      const float w = 0.5f - 0.5f * std::cos(kPi * r);
      part[i] = (1.0f - w) * part[i] + w * filtered[i];
    }
  }
  return regions.size();
}

}  // namespace tessmaril_lib::audio
