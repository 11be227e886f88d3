#include "engine/sidon/blend.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/audio/frames.hpp"
#include "engine/fft.hpp"
#include "engine/numeric.hpp"
#include "engine/sidon/align.hpp"

namespace tessmaril_lib::sidon {

namespace {

using Complex = std::complex<float>;

constexpr float kTwoPi = 6.2831855f;
constexpr float kHalfPi = 1.5707964f;
constexpr std::size_t kFrame = 1024;           // level measurement and blend
constexpr std::size_t kBins = kFrame / 2 + 1;  // 513
constexpr std::size_t kHop = 256;
constexpr std::size_t kWideFrame = 4096;  // bandwidth measurement
constexpr std::size_t kMinLength = 4096;
constexpr std::size_t kHistory = 5;  // frames c - 2 .. c + 2
constexpr std::size_t kFramesPerCheck = 256;  // of the cancel flag: about 3 ms of work

// Periodic Hann window of length n.
std::vector<float> hann(std::size_t n) {
  std::vector<float> w(n);
  const float step = 1.0f / static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i)
    w[i] = 0.5f - 0.5f * std::cos((static_cast<float>(i) * kTwoPi) * step);
  return w;
}

// buf[i] = x[start + i] * w[i], zero past the end of x, then transformed.
void windowed_transform(Fft& fft, std::vector<Complex>& buf, std::span<const float> x,
                        std::size_t start, const std::vector<float>& w) {
  const std::size_t len = buf.size();
  const std::size_t avail = start < x.size() ? std::min(len, x.size() - start) : 0;
  for (std::size_t i = 0; i < avail; ++i) buf[i] = {x[start + i] * w[i], 0.0f};
  for (std::size_t i = avail; i < len; ++i) buf[i] = {0.0f, 0.0f};
  fft.forward(buf);
}

float power(Complex z) { return z.real() * z.real() + z.imag() * z.imag(); }

// Bin index floor(hz / bin_hz), clamped to the bins that exist.
std::size_t bin_floor(float hz, float bin_hz, std::size_t bins) {
  return std::min(saturate_cast<std::size_t>(hz / bin_hz), bins);
}

// Source and restored weight of each bin of the 1024-point blend frames.
struct Crossover {
  std::array<float, kBins> source{};
  std::array<float, kBins> restored{};
};

Crossover crossover(float fc, std::uint32_t rate) {
  Crossover x;
  const float rate_f = static_cast<float>(rate);
  const float lower = fc / 1.26f;
  for (std::size_t k = 0; k < kBins; ++k) {
    float t = 0.0f;
    if (fc < 16000.0f) {
      if (fc > 0.0f) {
        t = ((rate_f * static_cast<float>(k)) * (1.0f / 1024.0f) - lower) / (fc - lower);
        t = std::clamp(t, 0.0f, 1.0f);
      } else {
        // Nothing but DC above the threshold: the limit of the ramp as fc
        // falls to 0 (every bin above DC from the restored path), where the
        // formula itself would divide zero by zero.
        t = k == 0 ? 0.0f : 1.0f;
      }
    }
    const float theta = t * kHalfPi;
    x.source[k] = std::cos(theta);
    x.restored[k] = std::sin(theta);
  }
  return x;
}

// Mean power of bins k - 2 .. k + 2 (those that exist), for every bin, each
// sum taken in increasing bin order. The inner bins are written out as one
// five-term expression so that they run side by side.
void smoothed_power(const std::array<Complex, kBins>& spec, std::array<float, kBins>& out) {
  std::array<float, kBins> p;
  for (std::size_t k = 0; k < kBins; ++k) p[k] = power(spec[k]);
  for (std::size_t k = 2; k + 2 < kBins; ++k)
    out[k] = ((((p[k - 2] + p[k - 1]) + p[k]) + p[k + 1]) + p[k + 2]) / 5.0f;
  constexpr std::size_t last = kBins - 1;
  out[0] = ((p[0] + p[1]) + p[2]) / 3.0f;
  out[1] = (((p[0] + p[1]) + p[2]) + p[3]) / 4.0f;
  out[last - 1] = (((p[last - 3] + p[last - 2]) + p[last - 1]) + p[last]) / 4.0f;
  out[last] = ((p[last - 2] + p[last - 1]) + p[last]) / 3.0f;
}

struct Slot {
  std::array<Complex, kBins> source;
  std::array<Complex, kBins> restored;
  std::array<float, kBins> source_power;
  std::array<float, kBins> restored_power;
};

// One streaming pass: frame p is analysed at step p, frame p - 2 synthesised
// and its first hop written back into `restored` at the same step. Reads run
// two hops ahead of writes, so the pass can work in place.
Result<void> blend_frames(std::span<float> restored, std::span<const float> source, float g,
                          const Crossover& xo, float amount, const CancelFlag& cancel) {
  const std::size_t n = restored.size();
  const std::size_t frames = (n + kHop - 1) / kHop;
  const std::vector<float> w = hann(kFrame);
  std::array<float, kFrame> w2;
  for (std::size_t i = 0; i < kFrame; ++i) w2[i] = w[i] * w[i];

  Fft fft(kFrame);
  std::vector<Complex> buf(kFrame);
  std::vector<float> scaled(kFrame);
  std::vector<Slot> history(kHistory);
  std::array<float, kFrame> signal_ring{};
  std::array<float, kFrame> weight_ring{};

  for (std::size_t p = 0; p < frames + 2; ++p) {
    if (p % kFramesPerCheck == 0 && is_set(cancel)) return fail(err::cancelled);
    if (p < frames) {
      Slot& slot = history[p % kHistory];
      const std::size_t start = p * kHop;
      windowed_transform(fft, buf, source, start, w);
      std::copy_n(buf.begin(), kBins, slot.source.begin());

      const std::size_t avail = std::min(kFrame, n - start);
      for (std::size_t i = 0; i < avail; ++i) scaled[i] = restored[start + i] / g;
      windowed_transform(fft, buf, std::span<const float>(scaled).first(avail), 0, w);
      std::copy_n(buf.begin(), kBins, slot.restored.begin());

      smoothed_power(slot.source, slot.source_power);
      smoothed_power(slot.restored, slot.restored_power);
    }
    if (p < 2) continue;

    const std::size_t c = p - 2;
    const std::size_t j_lo = c >= 2 ? c - 2 : 0;
    const std::size_t j_hi = std::min(c + 2, frames - 1);
    const Slot& cur = history[c % kHistory];
    std::array<const Slot*, kHistory> near{};
    const std::size_t span = j_hi - j_lo + 1;
    for (std::size_t j = 0; j < span; ++j) near[j] = &history[(j_lo + j) % kHistory];
    for (std::size_t k = 0; k < kBins; ++k) {
      float restored_sum = 0.0f, source_sum = 0.0f;
      for (std::size_t j = 0; j < span; ++j) {
        restored_sum += near[j]->restored_power[k];
        source_sum += near[j]->source_power[k];
      }
      const float ratio = std::clamp(restored_sum / (source_sum + 1e-12f), 0.001f, 1.0f);
      // pow(1, a) and pow(r, 1) are exact; skip the call for them.
      const float m = ratio == 1.0f || amount == 1.0f ? ratio : std::pow(ratio, amount);
      buf[k] = cur.source[k] * (m * xo.source[k]) + cur.restored[k] * xo.restored[k];
    }
    for (std::size_t k = 1; k < kBins - 1; ++k) buf[kFrame - k] = std::conj(buf[k]);
    fft.inverse(buf);

    const std::size_t base = c * kHop;
    for (std::size_t i = 0; i < kFrame; ++i) {
      const std::size_t r = (base + i) % kFrame;
      signal_ring[r] += (buf[i].real() * (1.0f / 1024.0f)) * w[i];
      weight_ring[r] += w2[i];
    }
    const std::size_t end = std::min(base + kHop, n);
    for (std::size_t j = base; j < end; ++j) {
      const std::size_t r = j % kFrame;
      restored[j] = signal_ring[r] / std::max(weight_ring[r], 1e-6f);
      signal_ring[r] = 0.0f;
      weight_ring[r] = 0.0f;
    }
  }
  return {};
}

}  // namespace

float level_ratio(std::span<const float> restored, std::span<const float> source,
                  std::uint32_t rate) {
  const std::size_t n = std::min(restored.size(), source.size());
  if (n < kFrame || rate == 0) return 1.0f;
  const std::size_t frames = std::min<std::size_t>(n / kFrame, 600);
  const std::size_t hop = (n - kFrame) / frames;
  const float bin_hz = static_cast<float>(rate) * (1.0f / 1024.0f);
  const std::size_t k_lo = bin_floor(300.0f, bin_hz, kBins);
  const std::size_t k_end = bin_floor(3000.0f, bin_hz, kBins);  // exclusive
  if (k_end <= k_lo) return 1.0f;

  struct Cell {
    float source;
    float restored;
  };
  std::vector<Cell> cells;
  cells.reserve(frames * (k_end - k_lo));
  const std::vector<float> w = hann(kFrame);
  Fft fft(kFrame);
  std::vector<Complex> rs(kFrame), ss(kFrame);
  for (std::size_t f = 0; f < frames; ++f) {
    windowed_transform(fft, rs, restored, f * hop, w);
    windowed_transform(fft, ss, source, f * hop, w);
    for (std::size_t k = k_lo; k < k_end; ++k) cells.push_back({power(ss[k]), power(rs[k])});
  }

  // The strongest fifth of the source's cells (which of equal powers is
  // taken does not matter), then the median of their power ratios.
  const std::size_t keep = std::max<std::size_t>(cells.size() / 5, 1);
  std::nth_element(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(keep - 1), cells.end(),
                   [](const Cell& a, const Cell& b) { return total_less(b.source, a.source); });
  std::vector<float> ratios;
  ratios.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i)
    if (cells[i].source > 0.0f) ratios.push_back(cells[i].restored / cells[i].source);
  if (ratios.empty()) return 1.0f;
  const std::size_t middle = ratios.size() / 2;
  const float g = std::max(std::sqrt(audio::nth_smallest(std::move(ratios), middle)), 1e-6f);
  // A restored signal holding NaN or infinities must not turn the whole blend
  // into NaN through a non-finite divisor: leave the level alone instead.
  return std::isfinite(g) ? g : 1.0f;
}

float bandwidth_cutoff(std::span<const float> source, std::uint32_t rate) {
  const float nyquist = static_cast<float>(rate) * 0.5f;
  const std::size_t n = source.size();
  if (n < 2 * kWideFrame || rate == 0) return nyquist;
  constexpr std::size_t bins = kWideFrame / 2 + 1;  // 2049
  const std::size_t frames = std::min<std::size_t>(n / kWideFrame, 400);
  const std::size_t hop = (n - kWideFrame) / frames;

  std::vector<float> sum(bins, 0.0f);
  const std::vector<float> w = hann(kWideFrame);
  Fft fft(kWideFrame);
  std::vector<Complex> buf(kWideFrame);
  for (std::size_t f = 0; f < frames; ++f) {
    windowed_transform(fft, buf, source, f * hop, w);
    for (std::size_t k = 0; k < bins; ++k) sum[k] += power(buf[k]);
  }

  const float bin_hz = static_cast<float>(rate) * (1.0f / 4096.0f);
  std::vector<float> band;
  for (std::size_t k = 0; k < bins; ++k) {
    const float hz = static_cast<float>(k) * bin_hz;
    if (hz >= 1000.0f && hz < 4000.0f) band.push_back(sum[k]);
  }
  // A rate too low to hold the reference band has no reference to measure.
  if (band.empty()) return nyquist;
  const std::size_t middle = band.size() / 2;
  const float threshold = audio::nth_smallest(std::move(band), middle) * 3.1622778e-5f;
  for (std::size_t k = bins; k-- > 0;)
    if (sum[k] > threshold) return static_cast<float>(k) * bin_hz;
  return nyquist;
}

Result<void> guided_blend(std::span<float> restored, std::span<const float> source, std::uint32_t rate,
                          float amount, const CancelFlag& cancel) {
  const std::size_t n = std::min(restored.size(), source.size());
  // A rate of 0 has no frequencies to blend by; leave the restored signal.
  if (n < kMinLength || rate == 0) return {};
  const auto out = restored.first(n);
  const auto dry = source.first(n);
  if (auto shift = align_restored(out, dry, rate, cancel); !shift) return fail(shift.error());
  // Both measurements read a bounded number of frames, whatever the length.
  const float g = level_ratio(out, dry, rate);
  const Crossover xo = crossover(bandwidth_cutoff(dry, rate), rate);
  return blend_frames(out, dry, g, xo, amount, cancel);
}

}  // namespace tessmaril_lib::sidon
