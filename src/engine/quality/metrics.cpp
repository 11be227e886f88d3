#include "engine/quality/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "engine/audio/frames.hpp"
#include "engine/fft.hpp"
#include "engine/in_blocks.hpp"
#include "engine/numeric.hpp"

namespace tessmaril_lib::quality {

namespace {

constexpr float kClipLevel = 0.995f;
constexpr std::size_t kSpectrumSize = 1024;
constexpr std::size_t kSpectrumFrames = 96;
constexpr std::size_t kBins = kSpectrumSize / 2 + 1;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
// Fewer bins than this in the flatness band (at 8 kHz it is one bin, the
// edge of the spectrum) give a ratio near 1 whatever the sound: such a
// frame adds no flatness.
constexpr std::size_t kMinFlatnessBins = 32;

std::size_t frame_length(std::uint32_t rate) { return audio::samples_for(rate, 0.02f); }

struct Offset {
  float mean = 0.0f;         // of the finite samples
  std::size_t clipped = 0;   // samples with |x| >= kClipLevel, counted on the same pass
};

// The recording's constant offset: the mean of its finite samples. Summed
// in double: a float sum stops growing long before the end of an hour.
Result<Offset> offset_of(std::span<const float> x, const CancelFlag& cancel) {
  double sum = 0.0;
  std::size_t count = 0, clipped = 0;
  const auto summed = in_blocks(x.size(), kSamplesPerCheck, cancel, [&](std::size_t from, std::size_t to) {
    for (float v : x.subspan(from, to - from)) {
      clipped += std::fabs(v) >= kClipLevel ? 1 : 0;
      if (!std::isfinite(v)) continue;
      sum += static_cast<double>(v);
      ++count;
    }
  });
  if (!summed) return fail(summed.error());
  return Offset{count == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(count)), clipped};
}

float offset_of(std::span<const float> x) { return offset_of(x, sidon::NEVER).value().mean; }

// Sum of (x - offset)^2 in sample order.
float sum_squares(std::span<const float> x, float offset) {
  float sum = 0.0f;
  for (float v : x) {
    const float d = v - offset;
    sum += d * d;
  }
  return sum;
}

// The 20 ms frame levels of `x` at `rate` Hz (see the header), in order,
// about `offset`.
Result<std::vector<float>> levels_of(std::span<const float> x, std::uint32_t rate, float offset,
                                     const CancelFlag& cancel) {
  const std::size_t f = frame_length(rate);
  std::vector<float> levels(x.size() / f);
  const std::size_t per_check = frames_per_check(f);
  const auto measured = in_blocks(levels.size(), per_check, cancel, [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const float rms = std::sqrt(sum_squares(x.subspan(k * f, f), offset) / static_cast<float>(f));
      levels[k] = 20.0f * std::log10(std::max(rms, 1e-12f));
    }
  });
  if (!measured) return fail(measured.error());
  return levels;
}

// One reading of a whole recording, shared by its measurements and the
// search for its liveliest passage: the two full passes are the costly part.
struct Reading {
  Offset offset;
  std::vector<float> levels;  // about offset.mean
};

Result<Reading> read_whole(std::span<const float> x, std::uint32_t rate, const CancelFlag& cancel) {
  const auto offset = offset_of(x, cancel);
  if (!offset) return fail(offset.error());
  auto levels = levels_of(x, rate, offset->mean, cancel);
  if (!levels) return fail(levels.error());
  return Reading{*offset, std::move(*levels)};
}

// Whether signal_metrics measures anything, and whether liveliest_window
// searches, rather than answering its fixed value.
bool measurable(std::span<const float> x, std::uint32_t rate) { return !x.empty() && rate != 0; }
bool searchable(std::size_t n, std::uint32_t rate, std::size_t window) {
  return !(n <= window || n < 2 * frame_length(rate));
}

struct Spectrum {
  std::vector<float> power;        // summed over the kept frames, bins 0..512
  std::vector<float> flatness;     // one value per kept frame with enough bins in 4..10 kHz
};

// The kept frames' summed power spectrum and their flatness from 4 to 10 kHz,
// of the samples about `offset`.
Spectrum spectrum_of(std::span<const float> x, std::uint32_t rate, float offset) {
  const std::size_t n = x.size();
  const std::size_t frames = std::min(std::max<std::size_t>(n / kSpectrumSize, 1), kSpectrumFrames);
  const std::size_t last = n < kSpectrumSize ? 0 : n - kSpectrumSize;
  std::vector<std::size_t> starts(frames);
  std::vector<float> energies(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    starts[i] = frames == 1 ? 0 : last * i / (frames - 1);
    const auto part = x.subspan(starts[i], std::min(n, starts[i] + kSpectrumSize) - starts[i]);
    energies[i] = sum_squares(part, offset) / static_cast<float>(part.size());
  }
  const float median = percentile(energies, 0.5f);

  std::vector<float> hann(kSpectrumSize);
  for (std::size_t j = 0; j < kSpectrumSize; ++j)
    hann[j] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(j) / 1023.0f);
  const float bin_hz = static_cast<float>(rate) / static_cast<float>(kSpectrumSize);

  Spectrum s;
  s.power.assign(kBins, 0.0f);
  Fft fft(kSpectrumSize);
  std::vector<std::complex<float>> buf(kSpectrumSize);
  for (std::size_t i = 0; i < frames; ++i) {
    if (!(energies[i] > 1e-10f && energies[i] >= median)) continue;
    for (std::size_t j = 0; j < kSpectrumSize; ++j) {
      const std::size_t at = starts[i] + j;
      buf[j] = {at < n ? hann[j] * (x[at] - offset) : 0.0f, 0.0f};
    }
    fft.forward(buf);
    float log_sum = 0.0f, lin_sum = 0.0f;
    std::size_t count = 0;
    for (std::size_t k = 0; k < kBins; ++k) {
      const float p = buf[k].real() * buf[k].real() + buf[k].imag() * buf[k].imag();
      s.power[k] += p;
      const float f = static_cast<float>(k) * bin_hz;
      if (f >= 4000.0f && f <= 10000.0f) {
        const float floored = std::max(p, 1e-20f);
        log_sum += std::log(floored);
        lin_sum += floored;
        ++count;
      }
    }
    if (count >= kMinFlatnessBins && lin_sum > 0.0f) {
      const float c = static_cast<float>(count);
      s.flatness.push_back(std::exp(log_sum / c) / (lin_sum / c));
    }
  }
  return s;
}

// Sum of the power in the bins whose frequency lies in [lo, hi] Hz.
float band_power(const std::vector<float>& power, std::uint32_t rate, float lo, float hi) {
  const float bin_hz = static_cast<float>(rate) / static_cast<float>(kSpectrumSize);
  float sum = 0.0f;
  for (std::size_t k = 0; k < power.size(); ++k) {
    const float f = static_cast<float>(k) * bin_hz;
    if (f >= lo && f <= hi) sum += power[k];
  }
  return sum;
}

// The 10 ms RMS envelope used by envelope_similarity, about the signal's
// offset.
std::vector<float> envelope(std::span<const float> x) {
  constexpr std::size_t kFrame = 480;
  const float offset = offset_of(x);
  std::vector<float> e(x.size() / kFrame);
  for (std::size_t k = 0; k < e.size(); ++k)
    e[k] = std::sqrt(sum_squares(x.subspan(k * kFrame, kFrame), offset) / static_cast<float>(kFrame));
  return e;
}

float correlation(std::span<const float> u, std::span<const float> v) {
  const std::size_t m = u.size();
  if (m < 3) return 0.0f;
  const float fm = static_cast<float>(m);
  float mean_u = 0.0f, mean_v = 0.0f;
  for (std::size_t i = 0; i < m; ++i) {
    mean_u += u[i];
    mean_v += v[i];
  }
  mean_u /= fm;
  mean_v /= fm;
  float cov = 0.0f, var_u = 0.0f, var_v = 0.0f;
  for (std::size_t i = 0; i < m; ++i) {
    const float du = u[i] - mean_u, dv = v[i] - mean_v;
    cov += du * dv;
    var_u += du * du;
    var_v += dv * dv;
  }
  return cov / std::max(std::sqrt(var_u * var_v), 1e-12f);
}

// signal_metrics of a measurable recording read as `r`.
SignalMetrics metrics_of(std::span<const float> x, std::uint32_t rate, const Reading& r) {
  SignalMetrics m;
  m.sample_rate = rate;
  m.clipping_ratio = static_cast<float>(r.offset.clipped) / static_cast<float>(x.size());

  // A constant offset is no sound: every level below is taken about it.
  const float offset = r.offset.mean;
  const std::vector<float>& levels = r.levels;
  const float p95 = percentile(levels, 0.95f), p10 = percentile(levels, 0.1f);
  m.snr_db = p95 - p10;
  m.loud_db = percentile(levels, 0.99f);
  m.floor_db = p10;
  std::vector<float> active;
  for (float l : levels)
    if (!(l < p95 - 30.0f)) active.push_back(l);
  m.frame_dynamic_db = percentile(active, 0.9f) - percentile(active, 0.1f);

  const Spectrum s = spectrum_of(x, rate, offset);
  m.spectral_flatness = percentile(s.flatness, 0.5f);
  const float speech = band_power(s.power, rate, 300.0f, 3400.0f);
  const float high = band_power(s.power, rate, 8000.0f, 14000.0f);
  m.high_band_ratio = high / std::max(speech, 1e-20f);
  return m;
}

// liveliest_window of a searchable recording of `n` samples with these frame
// levels.
std::size_t liveliest_in(std::size_t n, std::uint32_t rate, std::size_t window, const std::vector<float>& levels) {
  const std::size_t f = frame_length(rate);
  const float floor = percentile(levels, 0.1f);
  std::vector<unsigned char> active(levels.size());
  for (std::size_t j = 0; j < levels.size(); ++j) active[j] = levels[j] > floor + 10.0f && levels[j] > -60.0f;

  const std::size_t frames = levels.size();
  const std::size_t w = std::min(std::max<std::size_t>(window / f, 1), frames);
  std::vector<std::size_t> counts(frames - w + 1);
  std::size_t running = 0;
  for (std::size_t j = 0; j < w; ++j) running += active[j];
  counts[0] = running;
  for (std::size_t k = 1; k < counts.size(); ++k) {
    running += active[k + w - 1];
    running -= active[k - 1];
    counts[k] = running;
  }
  const float threshold = 0.98f * static_cast<float>(*std::max_element(counts.begin(), counts.end()));
  const std::size_t fifteen = saturate_cast<std::size_t>(static_cast<float>(n) * 0.15f);
  const std::size_t target = std::min(fifteen, n - window) / f;

  std::size_t best = 0, best_distance = std::numeric_limits<std::size_t>::max();
  for (std::size_t k = 0; k < counts.size(); ++k) {
    if (static_cast<float>(counts[k]) < threshold) continue;
    const std::size_t distance = k > target ? k - target : target - k;
    if (distance < best_distance) {  // strictly nearer: the earlier wins a tie
      best = k;
      best_distance = distance;
    }
  }
  return std::min(best * f, n - window);
}

}  // namespace

float percentile(std::vector<float> values, float q) {
  if (values.empty()) return 0.0f;
  const float clamped = std::min(std::max(q, 0.0f), 1.0f);  // NaN stays NaN and picks index 0
  const std::size_t last = values.size() - 1;
  const auto index = saturate_cast<std::size_t>(std::round(clamped * static_cast<float>(last)));
  return audio::nth_smallest(std::move(values), std::min(index, last));
}

SignalMetrics signal_metrics(std::span<const float> x, std::uint32_t rate) {
  return signal_metrics(x, rate, sidon::NEVER).value();
}

Result<SignalMetrics> signal_metrics(std::span<const float> x, std::uint32_t rate, const CancelFlag& cancel) {
  if (!measurable(x, rate)) return SignalMetrics{.sample_rate = rate};
  const auto r = read_whole(x, rate, cancel);
  if (!r) return fail(r.error());
  return metrics_of(x, rate, *r);
}

std::size_t liveliest_window(std::span<const float> x, std::uint32_t rate, std::size_t window) {
  return liveliest_window(x, rate, window, sidon::NEVER).value();
}

Result<std::size_t> liveliest_window(std::span<const float> x, std::uint32_t rate, std::size_t window,
                                     const CancelFlag& cancel) {
  if (!searchable(x.size(), rate, window)) return std::size_t{0};
  const auto r = read_whole(x, rate, cancel);
  if (!r) return fail(r.error());
  return liveliest_in(x.size(), rate, window, r->levels);
}

Result<Survey> survey(std::span<const float> x, std::uint32_t rate, std::size_t window, const CancelFlag& cancel) {
  Survey s{.metrics = {.sample_rate = rate}};
  const bool measured = measurable(x, rate), searched = searchable(x.size(), rate, window);
  if (!measured && !searched) return s;
  const auto r = read_whole(x, rate, cancel);
  if (!r) return fail(r.error());
  if (measured) s.metrics = metrics_of(x, rate, *r);
  if (searched) s.liveliest = liveliest_in(x.size(), rate, window, r->levels);
  return s;
}

float envelope_similarity(std::span<const float> reference, std::span<const float> processed) {
  const std::vector<float> a = envelope(reference), b = envelope(processed);
  float best = -1.0f;
  for (int lag = -10; lag <= 10; ++lag) {
    const auto shift = static_cast<std::size_t>(lag < 0 ? -lag : lag);
    std::span<const float> u(a), v(b);
    if (lag >= 0) {
      if (b.size() <= shift) continue;
      v = v.subspan(shift);
    } else {
      if (a.size() <= shift) continue;
      u = u.subspan(shift);
    }
    const std::size_t m = std::min(u.size(), v.size());
    const float c = correlation(u.first(m), v.first(m));
    if (c > best) best = c;  // a NaN correlation leaves best alone
  }
  return std::clamp(best, 0.0f, 1.0f);
}

}  // namespace tessmaril_lib::quality
