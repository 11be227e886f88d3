/*
 * Runs the final mastering chain in place: a fixed 70 Hz high-pass applied block by block, then
 * the de-plosive, gain-riding and loudness passes, then linear fades at both ends. The cancel flag
 * is polled between the stages, so a cancelled run returns with the buffer partly processed.
 */
#include "engine/sidon/master.hpp"

#include <algorithm>

#include "engine/audio/deplosive.hpp"
#include "engine/audio/gain_rider.hpp"
#include "engine/audio/loudness.hpp"
#include "engine/in_blocks.hpp"

namespace tessmaril_lib::sidon {

void fade_ends(std::span<float> x) {
  const std::size_t n = x.size();
  // For n = 1000 both ramps span 720 samples. For n = 300 both span 300, and they overlap: the
  // fade-in reaches only 299/720 at its last sample, while the fade-out brings the last sample to
  // 0.
  const std::size_t m = std::min(n, kFadeSamples);
  const float full = static_cast<float>(kFadeSamples);
  const float fm = static_cast<float>(m);
  for (std::size_t i = 0; i < m; ++i) x[i] *= static_cast<float>(i) / full;
  for (std::size_t k = 0; k < m; ++k) x[n - 1 - k] *= static_cast<float>(k) / fm;
}

Result<void> master(std::span<float> x, const CancelFlag& cancel, const ProgressChannel& channel) {
  send(channel, "mastering", 93.0f);
  if (is_set(cancel)) return fail(err::cancelled);
  // One filter state carries across all blocks, so splitting the buffer into blocks does not
  // change the result.
  audio::Biquad::State highpass;
  const auto filtered = in_blocks(x.size(), kSamplesPerCheck, cancel, [&](std::size_t from, std::size_t to) {
    kHighpass70.run(x.subspan(from, to - from), highpass);
  });
  if (!filtered) return filtered;
  if (auto plosives = audio::deplosive(x, kMasterRate, cancel); !plosives) return fail(plosives.error());
  if (is_set(cancel)) return fail(err::cancelled);
  send(channel, "mastering", 96.0f);
  if (auto ridden = audio::gain_rider(x, kMasterRate, cancel); !ridden) return ridden;
  if (is_set(cancel)) return fail(err::cancelled);
  if (auto levelled = audio::loudnorm(x, kMasterRate, kTargetLufs, cancel); !levelled) return levelled;
  fade_ends(x);
  return {};
}

Result<void> master(std::span<float> x, const CancelFlag& cancel) {
  return master(x, cancel, ProgressChannel{});
}

}  // namespace tessmaril_lib::sidon
