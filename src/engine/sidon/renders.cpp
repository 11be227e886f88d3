#include "engine/sidon/renders.hpp"

#include <utility>

#include "engine/audio/loudness.hpp"
#include "engine/sidon/blend.hpp"
#include "engine/sidon/enhance.hpp"
#include "engine/sidon/master.hpp"

namespace tessmaril_lib::sidon {

Result<std::vector<float>> reference_samples(std::vector<float> samples, std::uint32_t rate) {
  if (samples.empty()) return fail(err::emptyAudio);
  const std::size_t target = output_length(samples.size(), rate);
  // Never cancelled, so resampling cannot fail.
  std::vector<float> x = std::move(at_master_rate(std::move(samples), rate, target)).value();
  audio::loudnorm(x, kMasterRate, kTargetLufs);
  fade_ends(x);
  return x;
}

Result<Renders> render_stops(std::vector<float> samples, std::uint32_t rate) {
  if (samples.empty()) return fail(err::emptyAudio);
  if (rate == 0) return fail(err::badAudio);
  const std::size_t target = output_length(samples.size(), rate);
  std::vector<float> dry = std::move(at_master_rate(samples, rate, target)).value();
  auto restored = restore(std::move(samples), rate, target, NEVER, ProgressChannel{});
  if (!restored) return fail(restored.error());

  // Each stop on its own copy; the blends read the dry signal before it is
  // mastered for stop 0, so stop 0 comes last.
  Renders r;
  r[1] = *restored;
  guided_blend(r[1], dry, kMasterRate, 0.5f);
  r[2] = *restored;
  guided_blend(r[2], dry, kMasterRate, 1.0f);
  r[3] = std::move(*restored);
  r[0] = std::move(dry);
  // The never-set flag: mastering cannot fail.
  for (auto& render : r) (void)master(render, NEVER);
  return r;
}

}  // namespace tessmaril_lib::sidon
