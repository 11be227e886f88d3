#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "blend_reference.hpp"
#include "engine/sidon/blend.hpp"

namespace {

using namespace tessmaril_lib::sidon;
using tessmaril_test::cd;
using tessmaril_test::delayed;
using tessmaril_test::speech_like;
using tessmaril_test::white_noise;

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double v = x[i];
    s += v * v;
  }
  return std::sqrt(s / static_cast<double>(to - from));
}

// The reference blend at 48 kHz of an already aligned restored signal, with
// the level ratio and the cutoff measured by the references too.
std::vector<double> reference_blend(const std::vector<float>& aligned, const std::vector<float>& source,
                                    double amount) {
  const double g = tessmaril_test::ref_level_ratio(aligned, source, 48000);
  const double fc = tessmaril_test::ref_bandwidth(source, 48000);
  return tessmaril_test::ref_blend(aligned, source, 48000, amount, g, fc);
}

// RMS of the difference relative to the RMS of `want`.
double relative_error(const std::vector<float>& got, const std::vector<double>& want) {
  double err = 0, ref = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double d = static_cast<double>(got[i]) - want[i];
    err += d * d;
    ref += want[i] * want[i];
  }
  return std::sqrt(err / ref);
}

// x with every component at or above `cutoff` Hz removed (a brick wall on the
// whole signal's spectrum); x.size() must be a power of two.
std::vector<float> brickwall(const std::vector<float>& x, double rate, double cutoff) {
  std::vector<cd> a(x.begin(), x.end());
  tessmaril_test::ref_fft(a, -1);
  const std::size_t n = a.size();
  for (std::size_t k = 0; k < n; ++k) {
    const double hz = static_cast<double>(std::min(k, n - k)) * rate / static_cast<double>(n);
    if (hz >= cutoff) a[k] = 0.0;
  }
  tessmaril_test::ref_fft(a, +1);
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(a[i].real() / static_cast<double>(n));
  return y;
}

TEST(GuidedBlend, ShortInputIsLeftAsItIs) {
  const auto source = white_noise(4095, 1);
  for (float amount : {0.1f, 1.0f}) {
    auto restored = white_noise(8000, 2);
    const auto before = restored;
    guided_blend(restored, source, 48000, amount);
    EXPECT_EQ(restored, before);
  }
  // A rate of 0 describes no frequencies: nothing to blend by.
  auto restored = white_noise(8000, 2);
  const auto before = restored;
  guided_blend(restored, white_noise(8000, 3), 0, 0.5f);
  EXPECT_EQ(restored, before);
}

TEST(GuidedBlend, WhiteNoiseWithItselfIsItself) {
  const auto noise = white_noise(96000, 7);
  for (float amount : {0.1f, 0.5f, 1.0f}) {
    SCOPED_TRACE(amount);
    auto restored = noise;
    guided_blend(restored, noise, 48000, amount);
    EXPECT_EQ(restored[0], 0.0f);  // the window is zero there
    float worst = 0;
    for (std::size_t i = 1024; i < noise.size() - 1024; ++i)
      worst = std::max(worst, std::abs(restored[i] - noise[i]));
    EXPECT_LT(worst, 1e-6f);
  }
}

TEST(GuidedBlend, OnlyTheFirstNSamplesChange) {
  const auto source = white_noise(20000, 4);
  auto restored = white_noise(25000, 5);
  const auto before = restored;
  guided_blend(restored, source, 48000, 0.5f);
  for (std::size_t i = 20000; i < 25000; ++i) ASSERT_EQ(restored[i], before[i]);
  EXPECT_NE(std::vector<float>(restored.begin(), restored.begin() + 20000),
            std::vector<float>(before.begin(), before.begin() + 20000));
}

TEST(LevelRatio, MeasuresTheRestoredLevelAgainstTheReference) {
  const auto source = speech_like(96000, 48000, 12);
  struct Case {
    float gain;
    float noise;
  };
  for (const Case c : {Case{1.0f, 0.0f}, Case{2.0f, 0.0f}, Case{0.3f, 0.0f}, Case{1.5f, 0.05f}}) {
    SCOPED_TRACE(c.gain);
    auto restored = white_noise(source.size(), 13, c.noise);
    for (std::size_t i = 0; i < source.size(); ++i) restored[i] += c.gain * source[i];
    const double g = level_ratio(restored, source, 48000);
    EXPECT_NEAR(g, tessmaril_test::ref_level_ratio(restored, source, 48000), 1e-4 * g);
    if (c.noise == 0.0f) {
      EXPECT_NEAR(g, c.gain, 1e-5 * g);
    }
  }
  // Nothing measurable: silence, a rate of 0, too short.
  const std::vector<float> silence(20000, 0.0f);
  EXPECT_EQ(level_ratio(source, silence, 48000), 1.0f);
  EXPECT_EQ(level_ratio(source, source, 0), 1.0f);
  EXPECT_EQ(level_ratio(std::vector<float>(1000, 0.1f), source, 48000), 1.0f);
  // Silent restored speech is floored, never 0.
  EXPECT_EQ(level_ratio(silence, source, 48000), 1e-6f);
}

TEST(BandwidthCutoff, FindsTheEdgeOfABandLimitedSource) {
  const auto noise = white_noise(131072, 17);
  struct Case {
    double cutoff;  // 0: the full band
    float lo, hi;
  };
  for (const Case c : {Case{8000, 7800, 8600}, Case{4000, 3900, 4400}, Case{12000, 11800, 12600},
                       Case{0, 23900, 24000}}) {
    SCOPED_TRACE(c.cutoff);
    const auto source = c.cutoff > 0 ? brickwall(noise, 48000, c.cutoff) : noise;
    const float fc = bandwidth_cutoff(source, 48000);
    EXPECT_GE(fc, c.lo);
    EXPECT_LE(fc, c.hi);
    EXPECT_NEAR(fc, tessmaril_test::ref_bandwidth(source, 48000), 48000.0 / 4096 + 0.01);
  }
  // Too short to measure, silent, a rate of 0: no cutoff below Nyquist.
  EXPECT_EQ(bandwidth_cutoff(std::vector<float>(noise.begin(), noise.begin() + 8191), 48000), 24000.0f);
  EXPECT_EQ(bandwidth_cutoff(std::vector<float>(20000, 0.0f), 48000), 24000.0f);
  EXPECT_EQ(bandwidth_cutoff(noise, 0), 0.0f);
}

// The engine's streaming, in-place blend against the whole-signal reference,
// on inputs too short to be aligned (so the blend alone is compared).
TEST(GuidedBlend, AgreesWithWholeSignalReference) {
  const std::size_t n = 50000;
  const auto speech = speech_like(65536, 48000, 31);
  const auto narrow = brickwall(speech, 48000, 6000);  // exercises the crossover
  struct Case {
    const char* name;
    std::vector<float> source;
    float gain, noise, amount;
  };
  const std::vector<Case> cases = {
      {"band-limited, half", narrow, 1.7f, 0.02f, 0.5f},
      {"band-limited, full", narrow, 0.6f, 0.01f, 1.0f},
      {"full band, light", speech, 1.0f, 0.05f, 0.1f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> source(c.source.begin(), c.source.begin() + n);
    // The restored signal: the wide-band speech at another level, a little
    // noise, and a silent stretch where the source must be turned down.
    auto restored = white_noise(n, 33, c.noise);
    for (std::size_t i = 0; i < n; ++i) restored[i] += c.gain * speech[i];
    std::fill(restored.begin() + 20000, restored.begin() + 26000, 0.0f);

    const auto want = reference_blend(restored, source, c.amount);
    auto got = restored;
    guided_blend(got, source, 48000, c.amount);
    EXPECT_LT(relative_error(got, want), 1e-5);
  }
}

TEST(GuidedBlend, SilentRestoredTurnsTheSourceDownByAmount) {
  // Short enough not to be aligned: the gain alone is seen.
  const std::size_t n = 55000;
  const auto source = white_noise(n, 41);
  for (float amount : {1.0f, 0.5f, 0.25f}) {
    SCOPED_TRACE(amount);
    auto restored = source;
    std::fill(restored.begin() + 20000, restored.begin() + 40000, 0.0f);
    guided_blend(restored, source, 48000, amount);
    // Where every frame from two hops before to two hops after is silent the
    // gain is 0.001 ^ amount; well before the silence the source passes.
    const double floor = std::pow(0.001, static_cast<double>(amount));
    EXPECT_NEAR(rms(restored, 21600, 38400) / rms(source, 21600, 38400), floor, 1e-5 * floor);
    EXPECT_NEAR(rms(restored, 2000, 18000) / rms(source, 2000, 18000), 1.0, 1e-5);
  }
}

TEST(GuidedBlend, AlignsBeforeBlending) {
  // The restored copy is 30 ms late and three times as loud: after the blend
  // the source comes back unsmeared away from the zeros the shift let in.
  const std::size_t n = 144000;
  const auto noise = white_noise(n, 51);
  auto restored = delayed(noise, 1440);
  for (auto& v : restored) v *= 3.0f;
  guided_blend(restored, noise, 48000, 1.0f);
  float worst = 0;
  for (std::size_t i = 1024; i < n - 1440 - 2048; ++i) worst = std::max(worst, std::abs(restored[i] - noise[i]));
  EXPECT_LT(worst, 1e-6f);

  // Speech against the reference, which shifts the restored signal itself.
  const auto source = speech_like(n, 48000, 52);
  auto late = white_noise(n, 53, 0.01f);
  for (std::size_t i = 1440; i < n; ++i) late[i] += 1.5f * source[i - 1440];
  const auto want = reference_blend(delayed(late, -1440), source, 0.5);
  guided_blend(late, source, 48000, 0.5f);
  EXPECT_LT(relative_error(late, want), 1e-5);
}

TEST(GuidedBlend, BandLimitedSourceGetsTheRestoredHighBand) {
  // Source cut at 8 kHz, restored full band at twice the level: above the
  // cutoff the output carries the restored band brought to the source's level.
  const auto wide = white_noise(131072, 61);
  const auto source = brickwall(wide, 48000, 8000);
  auto restored = wide;
  for (auto& v : restored) v *= 2.0f;
  auto out = restored;
  guided_blend(out, source, 48000, 1.0f);

  const auto high = [](const std::vector<float>& x) {
    const auto a = tessmaril_test::ref_spectrum(x, 4096, 65536);
    double e = 0;
    for (std::size_t k = 65536 * 10000 / 48000; k < 65536 / 2; ++k) e += std::norm(a[k]);
    return e;
  };
  EXPECT_NEAR(high(out) / high(wide), 1.0, 0.02);
  EXPECT_LT(high(source) / high(wide), 1e-5);
}

TEST(GuidedBlend, ANonFiniteSampleStaysLocal) {
  const std::size_t n = 96000;
  const auto source = speech_like(n, 48000, 71);
  auto restored = source;
  restored[48000] = std::numeric_limits<float>::quiet_NaN();
  guided_blend(restored, source, 48000, 0.5f);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 4000 > 48000 && i < 48000 + 4000) continue;
    ASSERT_TRUE(std::isfinite(restored[i])) << i;
  }
}

}  // namespace
