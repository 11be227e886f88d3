#include "engine/sidon/master.hpp"

#include <algorithm>

#include "engine/audio/deplosive.hpp"
#include "engine/audio/gain_rider.hpp"
#include "engine/audio/loudness.hpp"

namespace tessmaril_lib::sidon {

void fade_ends(std::span<float> x) {
  const std::size_t n = x.size();
  const std::size_t m = std::min(n, kFadeSamples);
  const float full = static_cast<float>(kFadeSamples);
  const float fm = static_cast<float>(m);
  for (std::size_t i = 0; i < m; ++i) x[i] *= static_cast<float>(i) / full;
  for (std::size_t k = 0; k < m; ++k) x[n - 1 - k] *= static_cast<float>(k) / fm;
}

Result<void> master(std::span<float> x, const CancelFlag& cancel, const ProgressChannel& channel) {
  send(channel, "mastering", 93.0f);
  if (is_set(cancel)) return fail(err::cancelled);
  kHighpass70.run(x);
  audio::deplosive(x, kMasterRate);
  if (is_set(cancel)) return fail(err::cancelled);
  send(channel, "mastering", 96.0f);
  audio::gain_rider(x, kMasterRate);
  if (is_set(cancel)) return fail(err::cancelled);
  audio::loudnorm(x, kMasterRate, kTargetLufs);
  fade_ends(x);
  return {};
}

Result<void> master(std::span<float> x, const CancelFlag& cancel) {
  return master(x, cancel, ProgressChannel{});
}

}  // namespace tessmaril_lib::sidon
