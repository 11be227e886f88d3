#include "engine/audio/loudness.hpp"

#include <cmath>

#include <ebur128.h>

#include "engine/audio/limiter.hpp"

namespace tessmaril_lib::audio {

namespace {

struct Reading {
  bool refused = false;        // the meter did not take the samples
  std::optional<double> lufs;  // measurable loudness
};

// One meter per call, fed the whole buffer as one block.
Reading read_meter(std::span<const float> samples, std::uint32_t rate) {
  Reading r;
  ebur128_state* st = ebur128_init(1, rate, EBUR128_MODE_I);
  if (st == nullptr) {
    r.refused = true;
    return r;
  }
  r.refused = ebur128_add_frames_float(st, samples.data(), samples.size()) != EBUR128_SUCCESS;
  double l = 0.0;
  if (ebur128_loudness_global(st, &l) == EBUR128_SUCCESS && std::isfinite(l) && l > kLoudnessFloor)
    r.lufs = l;
  ebur128_destroy(&st);
  return r;
}

}  // namespace

std::optional<double> loudness(std::span<const float> samples, std::uint32_t rate) {
  Reading r = read_meter(samples, rate);
  if (r.refused) return std::nullopt;
  return r.lufs;
}

void loudnorm(std::span<float> samples, std::uint32_t rate, double target_lufs) {
  // Only the reading decides: a meter that refused the samples reads nothing
  // measurable, and the level is then left alone.
  if (auto l = read_meter(samples, rate).lufs) {
    const float exponent = static_cast<float>((target_lufs - *l) / 20.0);
    const float gain = std::pow(10.0f, exponent);
    for (float& v : samples) v *= gain;
  }
  limit_peaks(samples, rate, kPeakCeiling);
}

}  // namespace tessmaril_lib::audio
