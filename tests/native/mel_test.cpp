/*
 * Checks mel::input_features against `reference`, a plain independent computation of the same
 * features, on row counts, exact silence, speech-like signals and a tone whose level follows a
 * known envelope. The reference cuts 400-sample frames every 160 samples, takes each frame's power
 * spectrum with a direct DFT, applies 80 triangular mel filters and a log, normalises each band
 * over all frames, then packs two frames per row of 160 values. The test signals come from a
 * fixed-seed linear congruential generator, so every run sees the same input.
 */
#include <cmath>
#include <cstdint>
#include <numbers>

#include <gtest/gtest.h>

#include "engine/mel/features.hpp"

using namespace tessmaril_lib;

namespace {

// An independent, plain computation of the same features: tables in double
// rounded to float, a direct DFT in double, everything else in float with
// sequential sums, and every filter weight summed (no skipping).
std::vector<float> reference(const std::vector<float>& s) {
  const std::size_t n = s.size();
  // Frame count: 720 samples give (720 - 400) / 160 + 1 = 3 frames; fewer than 400 give none.
  const std::size_t T = n >= 400 ? (n - 400) / 160 + 1 : 0;
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  double p[82];
  // 82 points evenly spaced in mel from 20 Hz to 8 kHz: filter j rises from p[j], peaks at p[j+1]
  // and falls to p[j+2].
  for (int m = 0; m < 82; ++m) p[m] = mel(20.0) + m * (mel(8000.0) - mel(20.0)) / 81.0;
  std::vector<float> W(257 * 80, 0.0f);
  // k stops at 255, so the weights for bin 256 stay zero even though the sum below runs to 256.
  for (int k = 0; k < 256; ++k) {
    double mk = mel(k * 16000.0 / 512.0);
    for (int j = 0; j < 80; ++j)
      W[k * 80 + j] = static_cast<float>(
          std::max(0.0, std::min((mk - p[j]) / (p[j + 1] - p[j]), (p[j + 2] - mk) / (p[j + 2] - p[j + 1]))));
  }
  std::vector<float> win(400);
  // A Hann window over 399 intervals, raised to the power 0.85.
  for (int i = 0; i < 400; ++i)
    win[i] = static_cast<float>(std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / 399.0), 0.85));
  // Built once and kept for later calls; the 512 in the angle treats each 400-sample frame as
  // zero-padded to 512, giving 257 bins 31.25 Hz apart.
  static const std::vector<double> cosine = [] {
    std::vector<double> c(257 * 400);
    for (int k = 0; k <= 256; ++k)
      for (int i = 0; i < 400; ++i) c[k * 400 + i] = std::cos(2.0 * std::numbers::pi * k * i / 512.0);
    return c;
  }();
  static const std::vector<double> sine = [] {
    std::vector<double> c(257 * 400);
    for (int k = 0; k <= 256; ++k)
      for (int i = 0; i < 400; ++i) c[k * 400 + i] = std::sin(2.0 * std::numbers::pi * k * i / 512.0);
    return c;
  }();
  std::vector<float> F(T * 80);
  for (std::size_t t = 0; t < T; ++t) {
    float x[400];
    float sum = 0.0f;
    // Samples are scaled to the 16-bit range before the frame mean is taken off.
    for (int i = 0; i < 400; ++i) sum += (x[i] = 32768.0f * s[160 * t + i]);
    const float mu = sum / 400.0f;
    for (float& v : x) v -= mu;
    float y[400];
    // The first sample has no predecessor, so it is pre-emphasised against itself: x0 - 0.97 * x0.
    y[0] = x[0] * (1.0f - 0.97f);
    for (int i = 1; i < 400; ++i) y[i] = x[i] - 0.97f * x[i - 1];
    float P[257];
    for (int k = 0; k <= 256; ++k) {
      double re = 0.0, im = 0.0;
      for (int i = 0; i < 400; ++i) {
        double z = static_cast<double>(y[i] * win[i]);
        re += z * cosine[k * 400 + i];
        im -= z * sine[k * 400 + i];
      }
      float r = static_cast<float>(re), q = static_cast<float>(im);
      P[k] = r * r + q * q;
    }
    for (int j = 0; j < 80; ++j) {
      float e = 0.0f;
      for (int k = 0; k <= 256; ++k) e += P[k] * W[k * 80 + j];
      // The 2^-23 floor keeps the log finite on frames with no energy, such as silence or a
      // constant frame after its mean is removed.
      F[t * 80 + j] = std::log(std::max(e, 0x1p-23f));
    }
  }
  // One frame cannot be normalised (T - 1 would be zero); otherwise each band gets zero mean and
  // unit sample deviation over every frame, including an odd last frame that is dropped below.
  if (T >= 2)
    for (int j = 0; j < 80; ++j) {
      float sum = 0.0f;
      for (std::size_t t = 0; t < T; ++t) sum += F[t * 80 + j];
      float mu = sum / static_cast<float>(T);
      float sq = 0.0f;
      for (std::size_t t = 0; t < T; ++t) sq += (F[t * 80 + j] - mu) * (F[t * 80 + j] - mu);
      // With equal values sq is 0 and scale is about 3162, so any rounding in the float mean
      // becomes a small nonzero value, as the silence test expects.
      float scale = 1.0f / std::sqrt(sq / static_cast<float>(T - 1) + 1e-7f);
      for (std::size_t t = 0; t < T; ++t) F[t * 80 + j] = (F[t * 80 + j] - mu) * scale;
    }
  // Keeps T / 2 rows of two frames each: 160000 samples give 999 frames, hence 499 rows and 79840
  // values.
  F.resize((T / 2) * 160);
  return F;
}

// Two tones under a slow envelope, with a little noise so that every band
// carries energy well above rounding.
std::vector<float> speechlike(std::size_t n) {
  std::vector<float> s(n);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.002f;
    float t = static_cast<float>(i) / 16000.0f;
    float env = 0.1f + 0.4f * std::fabs(std::sin(2.0f * 3.1415927f * 1.5f * t));
    s[i] = env * (0.6f * std::sin(2.0f * 3.1415927f * 440.0f * t) +
                  0.3f * std::sin(2.0f * 3.1415927f * 1800.0f * t)) + noise;
  }
  return s;
}

TEST(MelFeatures, RowCounts) {
  // 560 is the least length with two frames, so one row; 880 gives four frames and two rows.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0}, {399, 0}, {400, 0}, {559, 0}, {560, 1}, {719, 1}, {720, 1}, {880, 2}, {160000, 499},
  };
  for (const auto& [n, rows] : cases) {
    mel::Features f = mel::input_features(std::vector<float>(n, 0.25f));
    EXPECT_EQ(f.rows, rows) << n;
    EXPECT_EQ(f.values.size(), rows * 160) << n;
  }
}

TEST(MelFeatures, SilenceIsOneValueNearZero) {
  const std::vector<float> silence(160000, 0.0f);
  mel::Features f = mel::input_features(silence);
  ASSERT_EQ(f.values.size(), 79840u);
  const std::vector<float> want = reference(silence);
  EXPECT_EQ(f.values, want);  // no transform rounding is involved: exact
  for (float v : f.values) ASSERT_EQ(v, f.values[0]);
  EXPECT_NEAR(f.values[0], -0.003f, 0.002f);
  EXPECT_NE(f.values[0], 0.0f);
}

TEST(MelFeatures, AgreeWithTheReference) {
  // 720 samples: an odd frame count, whose last frame only shapes the
  // normalisation; a full 10 s window; a constant frame (DC removed).
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  std::vector<float> with_constant = speechlike(4000);
  // Samples 800 to 1199 are exactly frame 5, so that frame becomes all zeros once its mean is
  // removed.
  std::fill(with_constant.begin() + 800, with_constant.begin() + 1200, 0.7f);
  const Case cases[] = {
      {"odd frame count", speechlike(720)},
      {"full window", speechlike(160000)},
      {"constant frame", with_constant},
  };
  for (const Case& c : cases) {
    mel::Features f = mel::input_features(c.samples);
    const std::vector<float> want = reference(c.samples);
    ASSERT_EQ(f.values.size(), want.size()) << c.name;
    float worst = 0.0f;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(f.values[i] - want[i]));
    EXPECT_LT(worst, 2e-3f) << c.name;
  }
  // The dropped odd frame still counts: two frames alone normalise otherwise.
  std::vector<float> s = speechlike(720);
  mel::Features three = mel::input_features(s);
  // 560 samples hold only the first two frames, so the normalisation leaves out the third.
  mel::Features two = mel::input_features(std::span<const float>(s).first(560));
  ASSERT_EQ(three.rows, 1u);
  ASSERT_EQ(two.rows, 1u);
  EXPECT_NE(three.values, two.values);
}

TEST(MelFeatures, ToneFollowsItsEnvelopeInItsBand) {
  // A 1 kHz tone whose level rises over each second, over a weak noise floor
  // (which keeps every band's energy far above rounding).
  std::vector<float> s(160000);
  std::vector<float> env(s.size());
  std::uint32_t seed = 99;
  for (std::size_t i = 0; i < s.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.02f;
    const float t = static_cast<float>(i) / 16000.0f;
    // A sawtooth that climbs from 0.05 to 0.5 over each second.
    env[i] = 0.05f + 0.45f * (t - std::floor(t));
    s[i] = env[i] * std::sin(2.0f * 3.1415927f * 1000.0f * t) + noise;
  }
  mel::Features f = mel::input_features(s);
  const std::vector<float> want = reference(s);
  ASSERT_EQ(f.values.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(f.values[i], want[i], 2e-3f) << i;

  // The band whose peak is nearest 1 kHz tracks the tone's level in dB.
  const double mel1k = 1127.0 * std::log(1.0 + 1000.0 / 700.0);
  // The two constants are mel(20) and mel(8000); filter j peaks at p[j+1], hence the minus one: 1
  // kHz is about 1000 mel, (1000 - 31.75) / 34.67 rounds to 28, so band 27.
  const double step = (2840.0378 - 31.748642) / 81.0;
  const std::size_t band = static_cast<std::size_t>(std::lround((mel1k - 31.748642) / step)) - 1;
  std::vector<double> a, b;
  for (std::size_t frame = 0; frame < 2 * f.rows; ++frame) {
    a.push_back(f.values[frame * 80 + band]);
    // Sample 200 is the centre of the frame's 400-sample window; log level is compared with
    // log-mel energy.
    b.push_back(std::log(env[frame * 160 + 200]));
  }
  auto mean = [](const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m += x;
    return m / static_cast<double>(v.size());
  };
  const double ma = mean(a), mb = mean(b);
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  EXPECT_GT(sab / std::sqrt(saa * sbb), 0.95);
}

}  // namespace
