// Test signals and double-precision reference computations for the alignment
// and the guided blend. The references are written plainly (whole-signal
// buffers, a textbook radix-2 transform, no streaming) so that they share no
// code and no shortcuts with the engine.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace tessmaril_test {

inline std::vector<float> white_noise(std::size_t n, std::uint32_t seed, float amp = 0.25f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amp, amp);
  std::vector<float> x(n);
  for (auto& v : x) v = u(rng);
  return x;
}

// Syllable-like bursts: voiced stretches (a gliding pitch with harmonics up to
// 8 kHz) and fricative noise, with raised-cosine envelopes and pauses between
// them, over a faint noise floor. Enough onsets and spectral variety for the
// alignment and the blend to see what they see in speech.
inline std::vector<float> speech_like(std::size_t n, std::uint32_t rate, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<float> x(n);
  std::normal_distribution<float> floor_noise(0.0f, 1e-4f);
  for (auto& v : x) v = floor_noise(rng);
  const double fs = rate;
  std::size_t pos = static_cast<std::size_t>(0.05 * fs);
  while (pos < n) {
    const auto len = static_cast<std::size_t>((0.08 + 0.17 * u(rng)) * fs);
    const bool voiced = u(rng) < 0.7;
    const double f0 = 90.0 + 130.0 * u(rng), glide = (u(rng) - 0.5) * 60.0;
    const double amp = 0.1 + 0.3 * u(rng);
    double phase = 0.0, prev = 0.0;
    for (std::size_t i = 0; i < len && pos + i < n; ++i) {
      const double t = static_cast<double>(i) / static_cast<double>(len);
      const double env = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * t);
      double v = 0.0;
      if (voiced) {
        const double f = f0 + glide * t;
        phase += 2.0 * std::numbers::pi * f / fs;
        for (int h = 1; h * f < std::min(8000.0, 0.45 * fs); ++h) v += std::sin(h * phase) / h;
        v *= 0.5;
      } else {
        const double w = 2.0 * u(rng) - 1.0;
        v = w - prev;  // first difference: a rising, hiss-like spectrum
        prev = w;
      }
      x[pos + i] += static_cast<float>(amp * env * v);
    }
    pos += len + static_cast<std::size_t>((0.03 + (u(rng) < 0.2 ? 0.4 : 0.15) * u(rng)) * fs);
  }
  return x;
}

// x delayed by d samples (d < 0: advanced), zeros let in at the edge.
inline std::vector<float> delayed(const std::vector<float>& x, long d) {
  std::vector<float> y(x.size(), 0.0f);
  const long n = static_cast<long>(x.size());
  for (long i = 0; i < n; ++i)
    if (i - d >= 0 && i - d < n) y[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(i - d)];
  return y;
}

using cd = std::complex<double>;

// Iterative radix-2 transform, unnormalised; sign -1 forward, +1 inverse.
inline void ref_fft(std::vector<cd>& a, int sign) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const cd wl = std::polar(1.0, sign * 2.0 * std::numbers::pi / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      cd w = 1.0;
      for (std::size_t k = 0; k < len / 2; ++k, w *= wl) {
        const cd u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

inline std::vector<double> ref_hann(std::size_t n) {
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i)
    w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
  return w;
}

// Spectrum of the windowed frame of x starting at `start` (zeros past the end),
// multiplied by `scale`.
inline std::vector<cd> ref_spectrum(const std::vector<float>& x, std::size_t start, std::size_t len,
                                    double scale = 1.0) {
  const auto w = ref_hann(len);
  std::vector<cd> a(len);
  for (std::size_t i = 0; i < len; ++i)
    a[i] = start + i < x.size() ? scale * static_cast<double>(x[start + i]) * w[i] : 0.0;
  ref_fft(a, -1);
  return a;
}

inline std::vector<double> ref_envelope(const std::vector<float>& x, double rate, std::size_t hop) {
  const double w0 = 2.0 * std::numbers::pi * 2000.0 / rate, alpha = std::sin(w0) / 1.414;
  const double a0 = 1 + alpha, co = std::cos(w0);
  const double b0 = (1 + co) / 2 / a0, b1 = -(1 + co) / a0, a1 = -2 * co / a0, a2 = (1 - alpha) / a0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  std::vector<double> env;
  for (std::size_t h = 0; (h + 1) * hop <= x.size(); ++h) {
    double sum = 0;
    for (std::size_t i = h * hop; i < (h + 1) * hop; ++i) {
      const double in = x[i];
      const double y = b0 * in + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
      x2 = x1, x1 = in, y2 = y1, y1 = y;
      sum += y * y;
    }
    env.push_back(std::log(sum / static_cast<double>(hop) + 1e-10));
  }
  double mean = 0;
  for (double e : env) mean += e;
  mean /= static_cast<double>(env.size());
  for (double& e : env) e -= mean;
  return env;
}

// The lag in [lo, hi] at which sum a[i] b[i - d] over the whole overlap is
// largest: plain full cross-correlation.
inline long ref_best_lag(const std::vector<float>& a, const std::vector<float>& b, long lo, long hi) {
  const long n = static_cast<long>(std::min(a.size(), b.size()));
  long best_lag = 0;
  double best = -1e300;
  for (long d = lo; d <= hi; ++d) {
    double s = 0;
    for (long i = std::max(d, 0L); i < n + std::min(d, 0L); ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i - d]);
    if (s > best) best = s, best_lag = d;
  }
  return best_lag;
}

inline double ref_level_ratio(const std::vector<float>& r, const std::vector<float>& s, double rate) {
  const std::size_t n = std::min(r.size(), s.size());
  const std::size_t frames = std::min<std::size_t>(n / 1024, 600), hop = (n - 1024) / frames;
  const double bin = rate / 1024;
  std::vector<std::pair<double, double>> cells;
  for (std::size_t f = 0; f < frames; ++f) {
    const auto R = ref_spectrum(r, f * hop, 1024), S = ref_spectrum(s, f * hop, 1024);
    for (auto k = static_cast<std::size_t>(300 / bin); k < static_cast<std::size_t>(3000 / bin); ++k)
      cells.push_back({std::norm(S[k]), std::norm(R[k])});
  }
  std::sort(cells.begin(), cells.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::max<std::size_t>(cells.size() / 5, 1); ++i)
    if (cells[i].first > 0) ratios.push_back(cells[i].second / cells[i].first);
  if (ratios.empty()) return 1.0;
  std::sort(ratios.begin(), ratios.end());
  return std::max(std::sqrt(ratios[ratios.size() / 2]), 1e-6);
}

inline double ref_bandwidth(const std::vector<float>& s, double rate) {
  const std::size_t n = s.size();
  if (n < 8192) return rate / 2;
  const std::size_t frames = std::min<std::size_t>(n / 4096, 400), hop = (n - 4096) / frames;
  std::vector<double> sum(2049, 0.0);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto S = ref_spectrum(s, f * hop, 4096);
    for (std::size_t k = 0; k <= 2048; ++k) sum[k] += std::norm(S[k]);
  }
  const double bin = rate / 4096;
  std::vector<double> band;
  for (std::size_t k = 0; k <= 2048; ++k)
    if (k * bin >= 1000 && k * bin < 4000) band.push_back(sum[k]);
  std::sort(band.begin(), band.end());
  const double threshold = band[band.size() / 2] * std::pow(10.0, -4.5);
  for (std::size_t k = 2049; k-- > 0;)
    if (sum[k] > threshold) return static_cast<double>(k) * bin;
  return rate / 2;
}

// The blend of restored (already aligned) with source, with the level ratio g
// and cutoff fc given: every frame's spectra kept, gains from frames c-2..c+2,
// overlap-add into a whole-length buffer, normalised by the summed squared
// window.
inline std::vector<double> ref_blend(const std::vector<float>& r, const std::vector<float>& s,
                                     double rate, double amount, double g, double fc) {
  const std::size_t n = std::min(r.size(), s.size()), frames = (n + 255) / 256;
  std::vector<std::vector<cd>> S(frames), R(frames);
  std::vector<std::vector<double>> PS(frames, std::vector<double>(513)), PR = PS;
  const auto smooth = [](const std::vector<cd>& X, std::vector<double>& P) {
    for (int k = 0; k <= 512; ++k) {
      double sum = 0;
      int count = 0;
      for (int j = std::max(k - 2, 0); j <= std::min(k + 2, 512); ++j) sum += std::norm(X[j]), ++count;
      P[k] = sum / count;
    }
  };
  const std::vector<float> rs(r.begin(), r.begin() + static_cast<long>(n));
  const std::vector<float> ss(s.begin(), s.begin() + static_cast<long>(n));
  for (std::size_t c = 0; c < frames; ++c) {
    S[c] = ref_spectrum(ss, c * 256, 1024);
    R[c] = ref_spectrum(rs, c * 256, 1024, 1.0 / g);
    smooth(S[c], PS[c]);
    smooth(R[c], PR[c]);
  }
  std::vector<double> theta(513, 0.0);
  if (fc < 16000)
    for (int k = 0; k <= 512; ++k)
      theta[k] = std::clamp((rate * k / 1024 - fc / 1.26) / (fc - fc / 1.26), 0.0, 1.0) * std::numbers::pi / 2;
  const auto w = ref_hann(1024);
  std::vector<double> acc(frames * 256 + 1024, 0.0), wsum(acc.size(), 0.0);
  for (std::size_t c = 0; c < frames; ++c) {
    std::vector<cd> Y(1024);
    for (int k = 0; k <= 512; ++k) {
      double num = 0, den = 0;
      for (std::size_t j = c >= 2 ? c - 2 : 0; j <= std::min(c + 2, frames - 1); ++j) num += PR[j][k], den += PS[j][k];
      const double m = std::pow(std::clamp(num / (den + 1e-12), 0.001, 1.0), amount);
      Y[k] = S[c][k] * m * std::cos(theta[k]) + R[c][k] * std::sin(theta[k]);
      if (k > 0 && k < 512) Y[1024 - k] = std::conj(Y[k]);
    }
    ref_fft(Y, +1);
    for (std::size_t i = 0; i < 1024; ++i) {
      acc[c * 256 + i] += Y[i].real() / 1024 * w[i];
      wsum[c * 256 + i] += w[i] * w[i];
    }
  }
  std::vector<double> out(n);
  for (std::size_t j = 0; j < n; ++j) out[j] = acc[j] / std::max(wsum[j], 1e-6);
  return out;
}

}  // namespace tessmaril_test
