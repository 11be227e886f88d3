#include "engine/audio/resample.hpp"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

using tessmaril_lib::audio::resample;

namespace {

constexpr double kPi = std::numbers::pi;

std::vector<float> tone(double freq, double rate, std::size_t n, double amp) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amp * std::sin(2.0 * kPi * freq * static_cast<double>(i) / rate));
  return v;
}

// Least-squares fit of a sinusoid at `freq` over out[first, first + n):
// returns the fitted amplitude and the RMS of what the fit leaves.
struct Fit {
  double amp, residual_rms;
};
Fit fit_tone(const std::vector<float>& out, double freq, double rate, std::size_t first, std::size_t n) {
  double a = 0, b = 0;
  for (std::size_t i = first; i < first + n; ++i) {
    const double ph = 2.0 * kPi * freq * static_cast<double>(i) / rate;
    a += static_cast<double>(out[i]) * std::cos(ph);
    b += static_cast<double>(out[i]) * std::sin(ph);
  }
  a *= 2.0 / static_cast<double>(n);
  b *= 2.0 / static_cast<double>(n);
  double res = 0;
  for (std::size_t i = first; i < first + n; ++i) {
    const double ph = 2.0 * kPi * freq * static_cast<double>(i) / rate;
    const double e = static_cast<double>(out[i]) - (a * std::cos(ph) + b * std::sin(ph));
    res += e * e;
  }
  return {std::hypot(a, b), std::sqrt(res / static_cast<double>(n))};
}

// The number of outputs the chunked resampler must produce for n inputs: one
// per output step from the start until the last chunk's reach, which ends
// 257 + ceil(from/to) samples before the end of the last (padded) chunk.
std::size_t expected_length(std::size_t n, std::uint32_t from, std::uint32_t to) {
  const double step = static_cast<double>(from) / static_cast<double>(to);
  const std::size_t chunks = (n + 1023) / 1024;
  const double reach = 1024.0 * static_cast<double>(chunks) - 257.0 - std::ceil(step) + 128.0;
  return static_cast<std::size_t>(std::ceil(reach / step));
}

}  // namespace

TEST(Resample, IdentityCopies) {
  for (auto [from, to] : {std::pair{48000u, 16000u}, {16000u, 48000u}, {44100u, 44100u}})
    EXPECT_TRUE(resample({}, from, to).empty()) << from << "->" << to;

  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (std::size_t n : {1u, 1024u, 5000u}) {
    std::vector<float> in(n);
    for (float& x : in) x = d(rng);
    in[0] = std::numeric_limits<float>::quiet_NaN();  // copied, not computed
    const auto out = resample(in, 22050, 22050);
    ASSERT_EQ(out.size(), n);
    EXPECT_TRUE(std::isnan(out[0]));
    for (std::size_t i = 1; i < n; ++i) ASSERT_EQ(out[i], in[i]) << i;
  }
}

TEST(Resample, OutputLengths) {
  // One sample is one zero-padded chunk: (1024 - 257 - 3 + 128) / 3 steps.
  EXPECT_EQ(resample(std::vector<float>{0.5f}, 48000, 16000).size(), 298u);

  struct Case {
    std::size_t n;
    std::uint32_t from, to;
  };
  const Case cases[] = {
      {1, 16000, 48000},     {1000, 48000, 16000},  {1024, 48000, 16000}, {4096, 48000, 16000},
      {4097, 48000, 16000},  {44100, 44100, 48000}, {48000, 48000, 16000}, {16000, 16000, 48000},
      {10000, 22050, 16000}, {7000, 8000, 44100},    {3000, 96000, 16000},  {5000, 11025, 48000},
  };
  for (const Case& c : cases) {
    const auto out = resample(std::vector<float>(c.n, 0.25f), c.from, c.to);
    EXPECT_EQ(out.size(), expected_length(c.n, c.from, c.to)) << c.n << " " << c.from << "->" << c.to;
  }

  // A length that fills its last chunk loses the held-back tail (about 128
  // inputs, a third of that at 16 kHz); one that ends early keeps it all.
  const double full = static_cast<double>(resample(std::vector<float>(4096, 0.1f), 48000, 16000).size());
  EXPECT_NEAR(4096.0 / 3.0 - full, 43.0, 2.0);
  const double part = static_cast<double>(resample(std::vector<float>(3500, 0.1f), 48000, 16000).size());
  EXPECT_GT(part, 3500.0 / 3.0 + 100.0);
}

TEST(Resample, ToneKeepsFrequencyAndLevel) {
  struct Case {
    std::uint32_t from, to;
  };
  for (const Case c : {Case{44100, 48000}, Case{48000, 16000}, Case{16000, 48000}, Case{22050, 16000}}) {
    const auto in = tone(1000.0, c.from, c.from, 0.5);  // one second
    const auto out = resample(in, c.from, c.to);
    const std::size_t n = c.to / 2;  // half a second of whole periods, inside the steady state
    const Fit f = fit_tone(out, 1000.0, c.to, c.to / 8, n);
    EXPECT_NEAR(20.0 * std::log10(f.amp / 0.5), 0.0, 0.1) << c.from << "->" << c.to;
    // A shifted frequency would leave most of the tone behind.
    EXPECT_LT(f.residual_rms / 0.5, 1e-3) << c.from << "->" << c.to;
  }
}

TEST(Resample, DownsamplingRemovesWhatWouldAlias) {
  // 48 -> 16 kHz: the pass band ends at 0.95 * 8 kHz; from 9 kHz up every tone
  // is at least 60 dB down.
  for (double freq : {9000.0, 10000.0, 12000.0, 15000.0, 20000.0, 23900.0}) {
    const auto out = resample(tone(freq, 48000, 48000, 1.0), 48000, 16000);
    double e = 0;
    const std::size_t first = 2000, n = 10000;
    for (std::size_t i = first; i < first + n; ++i) e += static_cast<double>(out[i]) * static_cast<double>(out[i]);
    const double amp = std::sqrt(2.0 * e / static_cast<double>(n));
    EXPECT_LT(20.0 * std::log10(amp), -60.0) << freq;
  }
  // The cutoff itself (0.95 * 8 kHz) is the half-amplitude point; 6.5 kHz
  // still passes untouched.
  const auto at_cutoff = resample(tone(7600.0, 48000, 48000, 1.0), 48000, 16000);
  EXPECT_NEAR(fit_tone(at_cutoff, 7600.0, 16000, 2000, 8000).amp, 0.5, 0.01);
  const auto below = resample(tone(6500.0, 48000, 48000, 1.0), 48000, 16000);
  EXPECT_NEAR(fit_tone(below, 6500.0, 16000, 2000, 8000).amp, 1.0, 0.001);
}

// Against the filter written as one continuous function in double precision:
// output j is the input convolved with the windowed sinc centred on input time
// (j + 1) * from / to - 1 + 1/256.
TEST(Resample, MatchesContinuousWindowedSinc) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> in(3000);
  for (float& x : in) x = d(rng);

  for (auto [from, to] : {std::pair{44100u, 48000u}, {48000u, 16000u}, {16000u, 48000u}}) {
    const double step = static_cast<double>(from) / to;
    const double fc = 0.949999988079071 * (to < from ? static_cast<double>(static_cast<float>(
                                                          static_cast<double>(to) / from))
                                                     : 1.0);
    const int total = 256 * 256;
    auto bh2 = [&](double u) {
      const double x = u / total;
      const double w = 0.35875 - 0.48829 * std::cos(2 * kPi * x) + 0.14128 * std::cos(4 * kPi * x) -
                       0.01168 * std::cos(6 * kPi * x);
      return w * w;
    };
    auto y = [&](double u) {
      if (u < 0 || u > total - 1) return 0.0;
      const double a = (u - total / 2) * fc / 256.0;
      return bh2(u) * (a == 0 ? 1.0 : std::sin(kPi * a) / (kPi * a));
    };
    double norm = 0;
    for (int u = 0; u < total; ++u) norm += y(u);
    norm /= 256.0;

    const auto out = resample(in, from, to);
    double worst = 0;
    for (std::size_t j = 0; j < out.size(); j += 7) {
      const double pos = static_cast<double>(j + 1) * step - 128.0;  // start of the filter's span
      double ref = 0;
      for (long m = static_cast<long>(std::floor(pos)) - 1; m <= static_cast<long>(pos) + 258; ++m) {
        if (m < 0 || m >= static_cast<long>(in.size())) continue;
        ref += static_cast<double>(in[m]) * y(256.0 * (static_cast<double>(m) - pos) + 255.0) / norm;
      }
      worst = std::max(worst, std::abs(ref - static_cast<double>(out[j])));
    }
    EXPECT_LT(worst, 2e-5) << from << "->" << to;
  }
}

// Fed piece by piece, of any sizes, the resampler gives the one-call result
// sample for sample: a stream decoded frame by frame is resampled as one
// signal. One resampler per pair of rates serves every input, restarted
// between them, and what an input left behind never reaches the next.
TEST(Resample, PiecesGiveWhatTheWholeGives) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<float> other(1536);
  for (float& v : other) v = noise(rng);
  for (auto [from, to] : {std::pair{22050u, 44100u}, {44100u, 8000u}, {48000u, 16000u}, {768000u, 1000u}}) {
    tessmaril_lib::audio::Resampler r(from, to);
    for (std::size_t n : {std::size_t{1}, std::size_t{1024}, std::size_t{5000}, std::size_t{48000}}) {
      std::vector<float> in(n);
      for (float& v : in) v = noise(rng);
      const auto whole = resample(in, from, to);
      for (std::size_t piece : {std::size_t{1}, std::size_t{577}, std::size_t{1024}, std::size_t{4096}}) {
        // Another input, a chunk and a half, never finished: the restart
        // drops its history and its partial chunk.
        std::vector<float> out;
        r.push(other, out);
        r.restart();
        out.clear();
        for (std::size_t at = 0; at < n; at += piece)
          r.push(std::span(in).subspan(at, std::min(piece, n - at)), out);
        r.finish(out);
        EXPECT_EQ(out, whole) << from << "->" << to << ", " << n << " samples in pieces of " << piece;
      }
    }
  }
}
