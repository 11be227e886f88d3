#include "engine/mel/features.hpp"

#include <array>
#include <cmath>
#include <complex>

#include "engine/fft.hpp"

namespace tessmaril_lib::mel {

namespace {

constexpr std::size_t kFftSize = 512;
constexpr std::size_t kBins = kFftSize / 2 + 1;  // 257, the last one (Nyquist) unweighted
constexpr float kLogFloor = 1.1920929e-07f;      // 2^-23
// mel(20 Hz) and mel(8000 Hz) with mel(f) = 1127 ln(1 + f / 700), in single precision.
constexpr float kMelLow = 31.748642f;
constexpr float kMelHigh = 2840.0378f;

float mel_of_bin(std::size_t k) {
  return 1127.0f * std::log(1.0f + (static_cast<float>(k) * 31.25f) / 700.0f);
}

// The triangular filters, stored per band as the run of bins where the weight
// is not zero. Skipping the zero weights changes no sum of finite, non-negative
// terms (adding +0 is exact), so frames whose spectrum is all finite use the
// runs; a frame holding an infinity sums every weight, so that inf * 0 turns
// into NaN (and the floor) as the full sum would.
struct Filterbank {
  std::array<std::array<float, kBands>, kBins> weight{};  // [bin][band]
  std::array<std::size_t, kBands> first{}, last{};        // non-zero bins: first .. last - 1
};

Filterbank make_filterbank() {
  std::array<float, kBands + 2> p;
  for (std::size_t m = 0; m < p.size(); ++m)
    p[m] = kMelLow + static_cast<float>(m) * (kMelHigh - kMelLow) / 81.0f;
  Filterbank fb;
  for (std::size_t k = 0; k + 1 < kBins; ++k) {
    const float mk = mel_of_bin(k);
    for (std::size_t j = 0; j < kBands; ++j) {
      const float rise = (mk - p[j]) / (p[j + 1] - p[j]);
      const float fall = (p[j + 2] - mk) / (p[j + 2] - p[j + 1]);
      fb.weight[k][j] = std::max(0.0f, std::min(rise, fall));
    }
  }
  for (std::size_t j = 0; j < kBands; ++j) {
    std::size_t a = 0;
    while (a < kBins && fb.weight[a][j] == 0.0f) ++a;
    std::size_t b = kBins;
    while (b > a && fb.weight[b - 1][j] == 0.0f) --b;
    fb.first[j] = a;
    fb.last[j] = b;
  }
  return fb;
}

std::array<float, kFrameLength> make_window() {
  std::array<float, kFrameLength> w;
  for (std::size_t i = 0; i < kFrameLength; ++i)
    w[i] = std::pow(0.5f - 0.5f * std::cos(static_cast<float>(i) * 6.2831855f / 399.0f), 0.85f);
  return w;
}

}  // namespace

Features input_features(std::span<const float> samples) {
  Features out;
  const std::size_t n = samples.size();
  const std::size_t frames = n >= kFrameLength ? (n - kFrameLength) / kHop + 1 : 0;
  if (frames == 0) return out;

  const auto window = make_window();
  const Filterbank fb = make_filterbank();
  Fft fft(kFftSize);
  std::array<float, kFrameLength> x;
  std::vector<std::complex<float>> z(kFftSize);
  std::array<float, kBins> power;
  std::vector<float> logmel(frames * kBands);  // frame after frame

  for (std::size_t t = 0; t < frames; ++t) {
    const float* s = samples.data() + t * kHop;
    float sum = 0.0f;
    for (std::size_t i = 0; i < kFrameLength; ++i) {
      x[i] = 32768.0f * s[i];
      sum += x[i];
    }
    const float mean = sum / 400.0f;
    for (float& v : x) v -= mean;
    for (std::size_t i = kFrameLength - 1; i >= 1; --i) x[i] -= 0.97f * x[i - 1];
    x[0] *= 0.029999971f;
    for (std::size_t i = 0; i < kFrameLength; ++i) z[i] = {x[i] * window[i], 0.0f};
    std::fill(z.begin() + kFrameLength, z.end(), std::complex<float>{});
    fft.forward(z);
    bool finite = true;
    for (std::size_t k = 0; k < kBins; ++k) {
      power[k] = z[k].real() * z[k].real() + z[k].imag() * z[k].imag();
      finite = finite && std::isfinite(power[k]);
    }
    float* f = logmel.data() + t * kBands;
    for (std::size_t j = 0; j < kBands; ++j) {
      const std::size_t a = finite ? fb.first[j] : 0;
      const std::size_t b = finite ? fb.last[j] : kBins;
      float e = 0.0f;
      for (std::size_t k = a; k < b; ++k) e += power[k] * fb.weight[k][j];
      // NaN fails the comparison and takes the floor too.
      f[j] = std::log(e > kLogFloor ? e : kLogFloor);
    }
  }

  if (frames >= 2) {
    for (std::size_t j = 0; j < kBands; ++j) {
      float sum = 0.0f;
      for (std::size_t t = 0; t < frames; ++t) sum += logmel[t * kBands + j];
      const float mean = sum / static_cast<float>(frames);
      float sq = 0.0f;
      for (std::size_t t = 0; t < frames; ++t) {
        const float d = logmel[t * kBands + j] - mean;
        sq += d * d;
      }
      const float var = sq / static_cast<float>(frames - 1);
      const float scale = 1.0f / std::sqrt(var + 1e-7f);
      for (std::size_t t = 0; t < frames; ++t)
        logmel[t * kBands + j] = (logmel[t * kBands + j] - mean) * scale;
    }
  }

  out.rows = frames / 2;
  logmel.resize(out.rows * kRowWidth);
  out.values = std::move(logmel);
  return out;
}

}  // namespace tessmaril_lib::mel
