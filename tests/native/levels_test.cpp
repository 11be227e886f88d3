// Loudness meter, loudness normalisation, peak limiter and noise floor on
// generated signals.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/limiter.hpp"
#include "engine/audio/loudness.hpp"
#include "engine/audio/noise_floor.hpp"
#include "signals.hpp"

namespace {

using namespace tessmaril_lib::audio;
using tessmaril_test::noise;
using tessmaril_test::peak_of;
using tessmaril_test::sine;

// ITU-R BS.1770: a full-scale 1 kHz sine in one channel reads -3.01 LUFS, and
// the K-weighting is flat enough there for the level to follow the amplitude.
double sine_lufs(double peak) { return 20.0 * std::log10(peak) - 3.01; }

TEST(Loudness, FollowsBs1770OnSinesAndRejectsSilence) {
  for (double peak : {0.5, 0.1, 0.01}) {
    auto l = loudness(sine(1000.0, peak, 96000), 48000);
    ASSERT_TRUE(l.has_value()) << peak;
    EXPECT_NEAR(*l, sine_lufs(peak), 0.05) << peak;
  }
  EXPECT_FALSE(loudness(std::vector<float>(240000, 0.0f), 48000).has_value());
  // Below -70 LUFS counts as unmeasurable.
  EXPECT_FALSE(loudness(sine(1000.0, std::pow(10.0, (-72.0 + 3.01) / 20.0), 96000), 48000).has_value());
  // Shorter than one 400 ms gating block.
  EXPECT_FALSE(loudness(sine(1000.0, 0.5, 19000), 48000).has_value());
  EXPECT_FALSE(loudness({}, 48000).has_value());
}

TEST(Loudnorm, BringsAQuietSignalToTheTargetWithoutBound) {
  // -40 LUFS: +24 dB of gain, below the ceiling afterwards.
  auto x = sine(1000.0, std::pow(10.0, (-40.0 + 3.01) / 20.0), 480000);
  const double before = *loudness(x, 48000);
  const auto original = x;
  loudnorm(x, 48000, -16.0);
  EXPECT_NEAR(*loudness(x, 48000), -16.0, 0.02);
  const float gain = x[12] / original[12];
  EXPECT_NEAR(20.0 * std::log10(double{gain}), -16.0 - before, 0.001);
  for (std::size_t i = 0; i < x.size(); i += 997) EXPECT_FLOAT_EQ(x[i], original[i] * gain);
}

TEST(Loudnorm, LimitsAfterTheGain) {
  // Noise at -40 dBFS RMS with sparse spikes; +24 dB or so pushes the spikes
  // far over the ceiling.
  auto x = noise(0.01, 480000, 3);
  for (std::size_t i = 1000; i < x.size(); i += 24000) x[i] = 0.3f;
  loudnorm(x, 48000, -16.0);
  EXPECT_LE(peak_of(x), kPeakCeiling);
  EXPECT_GT(peak_of(x), 0.8f);
}

TEST(Loudnorm, LeavesUnmeasurableSignalsUnscaledButLimited) {
  std::vector<float> silence(240000, 0.0f);
  loudnorm(silence, 48000, -16.0);
  EXPECT_EQ(silence, std::vector<float>(240000, 0.0f));

  // At -72 LUFS nothing is scaled, and nothing reaches the ceiling.
  auto quiet = sine(1000.0, std::pow(10.0, (-72.0 + 3.01) / 20.0), 96000);
  const auto quiet_before = quiet;
  loudnorm(quiet, 48000, -16.0);
  EXPECT_EQ(quiet, quiet_before);

  // 300 ms is shorter than a gating block: a loud sine is only limited.
  auto short_loud = sine(1000.0, 1.5, 14400);
  loudnorm(short_loud, 48000, -16.0);
  EXPECT_LE(peak_of(short_loud), kPeakCeiling);
  EXPECT_NEAR(peak_of(short_loud), kPeakCeiling, 1e-4);
}

// A straightforward limiter that rescans the look-ahead window for every
// sample, as the reference for the running-maximum queue.
std::vector<float> rescanning_limiter(std::vector<float> x, std::uint32_t rate, float ceiling) {
  const std::size_t n = x.size();
  if (n == 0) return x;
  std::size_t w = static_cast<std::size_t>(std::floor(static_cast<float>(rate) * 0.005f));
  w = std::min(std::max<std::size_t>(w, 1), n);
  const float c = std::exp(-1.0f / (static_cast<float>(rate) * 0.06f));
  const auto in = x;
  float g = 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float p = 0.0f;
    for (std::size_t j = i; j <= std::min(i + w, n - 1); ++j) p = std::max(p, std::fabs(in[j]));
    const float t = p > ceiling ? ceiling / p : 1.0f;
    g = t < g ? t : g + (1.0f - c) * (t - g);
    x[i] *= g;
  }
  return x;
}

TEST(LimitPeaks, MatchesARescanningReferenceAndHoldsTheCeiling) {
  struct Case {
    std::uint32_t rate;
    std::size_t n;
  };
  for (const Case c : {Case{48000, 20000}, Case{44100, 9000}, Case{8000, 5000}, Case{48000, 100},
                       Case{48000, 1}, Case{100, 300}}) {
    std::mt19937 rng(c.n);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::uniform_real_distribution<float> spike(-3.0f, 3.0f);
    std::vector<float> x(c.n);
    for (std::size_t i = 0; i < c.n; ++i) x[i] = (i % 97 == 13) ? spike(rng) : u(rng);
    const auto want = rescanning_limiter(x, c.rate, kPeakCeiling);
    limit_peaks(x, c.rate, kPeakCeiling);
    // The reference divides plainly; the limiter lowers an attack gain by one
    // unit in the last place where the plain quotient lets the peak round
    // over the ceiling, so the two agree to that unit.
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_NEAR(x[i], want[i], 4e-7) << c.rate << " Hz, sample " << i;
    EXPECT_LE(peak_of(x), kPeakCeiling) << c.rate << " Hz, " << c.n;
  }
  std::vector<float> empty;
  limit_peaks(empty, 48000, kPeakCeiling);
}

TEST(LimitPeaks, ClickInSteadySignalAttacksAtTheLookAheadAndReleasesIn60Ms) {
  // A full-scale click in a steady low level, so the gain shows on every sample.
  constexpr std::size_t kClick = 24000;
  constexpr float kLevel = 0.01f;
  std::vector<float> x(48000, kLevel);
  x[kClick] = 1.0f;
  limit_peaks(x, 48000, kPeakCeiling);

  EXPECT_EQ(x[kClick - 241], kLevel);  // click not yet within 240 samples
  EXPECT_EQ(x[kClick - 240], kLevel * kPeakCeiling);  // gain falls at once
  EXPECT_EQ(x[kClick - 1], kLevel * kPeakCeiling);
  EXPECT_EQ(x[kClick], kPeakCeiling);
  // Then back toward 1 with a 60 ms (2,880-sample) time constant.
  for (std::size_t after : {1u, 100u, 2880u, 8640u, 20000u}) {
    const double want = 1.0 - (1.0 - double{kPeakCeiling}) * std::exp(-static_cast<double>(after) / 2880.0);
    EXPECT_NEAR(x[kClick + after] / kLevel, want, 2e-5) << after;
  }
}

// Frames of constant value: each 50 ms frame's level is 20 log10 |v|.
std::vector<float> level_frames(const std::vector<float>& values, std::size_t frame = 2400) {
  std::vector<float> x;
  for (float v : values) x.insert(x.end(), frame, v);
  return x;
}

TEST(NoiseFloor, TakesTheTenthPercentileOfWholeFrames) {
  std::vector<float> values;
  for (int k = 0; k < 25; ++k) values.push_back(static_cast<float>(0.001 * (1 + ((k * 7) % 25))));
  auto db = [](double v) { return 20.0 * std::log10(v); };

  // 10 frames: the second smallest level; 25 frames: the third smallest.
  std::vector<float> ten(values.begin(), values.begin() + 10);
  std::vector<float> sorted_ten = ten;
  std::sort(sorted_ten.begin(), sorted_ten.end());
  auto f10 = noise_floor_db(level_frames(ten), 48000);
  ASSERT_TRUE(f10.has_value());
  EXPECT_NEAR(*f10, db(sorted_ten[1]), 1e-3);

  auto f25 = noise_floor_db(level_frames(values), 48000);
  ASSERT_TRUE(f25.has_value());
  EXPECT_NEAR(*f25, db(0.003), 1e-3);

  // A trailing partial frame does not count, however quiet.
  auto with_tail = level_frames(ten);
  with_tail.insert(with_tail.end(), 2399, 1e-5f);
  EXPECT_EQ(noise_floor_db(with_tail, 48000), f10);

  // Fewer than ten counting frames: 9 frames, or 10 with one at -140 dB.
  EXPECT_FALSE(noise_floor_db(level_frames(std::vector<float>(ten.begin(), ten.begin() + 9)), 48000));
  auto one_silent = ten;
  one_silent[4] = 1e-7f;
  EXPECT_FALSE(noise_floor_db(level_frames(one_silent), 48000));
  EXPECT_FALSE(noise_floor_db(std::vector<float>(48000, 0.0f), 48000));
  // 0.45 s is nine whole frames.
  EXPECT_FALSE(noise_floor_db(noise(0.1, 21600), 48000));
  EXPECT_TRUE(noise_floor_db(noise(0.1, 24000), 48000));
}

}  // namespace
