#include "engine/audio/loudness.hpp"

#include <cmath>

#include <ebur128.h>

#include "engine/audio/limiter.hpp"
#include "engine/in_blocks.hpp"

namespace tessmaril_lib::audio {

namespace {

struct Reading {
  bool refused = false;        // the meter did not take the samples
  std::optional<double> lufs;  // measurable loudness
};

// One meter per call, fed the buffer part by part (the meter keeps its state
// between parts, so the reading is the one of the whole buffer at once).
Result<Reading> read_meter(std::span<const float> samples, std::uint32_t rate, const CancelFlag& cancel) {
  Reading r;
  ebur128_state* st = ebur128_init(1, rate, EBUR128_MODE_I);
  if (st == nullptr) {
    r.refused = true;
    return r;
  }
  const auto fed = in_blocks(samples.size(), kSamplesPerCheck, cancel, [&](std::size_t from, std::size_t to) {
    if (!r.refused)
      r.refused = ebur128_add_frames_float(st, samples.data() + from, to - from) != EBUR128_SUCCESS;
  });
  double l = 0.0;
  if (fed && ebur128_loudness_global(st, &l) == EBUR128_SUCCESS && std::isfinite(l) && l > kLoudnessFloor)
    r.lufs = l;
  ebur128_destroy(&st);
  if (!fed) return fail(fed.error());
  return r;
}

}  // namespace

std::optional<double> loudness(std::span<const float> samples, std::uint32_t rate) {
  // Never cancelled: the reading always comes.
  const Reading r = read_meter(samples, rate, sidon::NEVER).value();
  if (r.refused) return std::nullopt;
  return r.lufs;
}

Result<void> loudnorm(std::span<float> samples, std::uint32_t rate, double target_lufs, const CancelFlag& cancel) {
  const auto reading = read_meter(samples, rate, cancel);
  if (!reading) return fail(reading.error());
  // Only the reading decides: a meter that refused the samples reads nothing
  // measurable, and the level is then left alone.
  if (const auto l = reading->lufs) {
    const float exponent = static_cast<float>((target_lufs - *l) / 20.0);
    const float gain = std::pow(10.0f, exponent);
    const auto scaled = in_blocks(samples.size(), kSamplesPerCheck, cancel, [&](std::size_t from, std::size_t to) {
      for (float& v : samples.subspan(from, to - from)) v *= gain;
    });
    if (!scaled) return scaled;
  }
  return limit_peaks(samples, rate, kPeakCeiling, cancel);
}

}  // namespace tessmaril_lib::audio
