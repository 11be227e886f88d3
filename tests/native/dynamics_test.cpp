// High-pass biquads, gain rider and de-plosive on generated signals, against
// reference values computed independently here (double precision, closed
// forms).
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/biquad.hpp"
#include "engine/audio/deplosive.hpp"
#include "engine/audio/gain_rider.hpp"
#include "engine/sidon/master.hpp"
#include "signals.hpp"

namespace {

using namespace tessmaril_lib::audio;
using tessmaril_lib::sidon::kHighpass70;
using tessmaril_test::noise;
using tessmaril_test::sine;

struct Coefficients {
  double b0, b1, b2, a1, a2;
};

// The cookbook high-pass with Q 0.707 (alpha = sin w0 / 1.414), in double.
Coefficients cookbook_highpass(double hz, double rate) {
  const double w0 = 2.0 * std::numbers::pi * hz / rate;
  const double alpha = std::sin(w0) / 1.414, co = std::cos(w0), a0 = 1.0 + alpha;
  return {(1.0 + co) / 2.0 / a0, -(1.0 + co) / a0, (1.0 + co) / 2.0 / a0, -2.0 * co / a0, (1.0 - alpha) / a0};
}

// Direct form I in double, from zero state.
std::vector<double> filter_df1(const Coefficients& c, const std::vector<float>& x) {
  std::vector<double> y(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    y[i] = c.b0 * double{x[i]} + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = double{x[i]};
    y2 = y1;
    y1 = y[i];
  }
  return y;
}

void expect_coefficients(const Biquad& f, const Coefficients& want, double tol, const char* what) {
  EXPECT_NEAR(f.b0, want.b0, tol) << what;
  EXPECT_NEAR(f.b1, want.b1, tol) << what;
  EXPECT_NEAR(f.b2, want.b2, tol) << what;
  EXPECT_NEAR(f.a1, want.a1, tol) << what;
  EXPECT_NEAR(f.a2, want.a2, tol) << what;
}

TEST(Biquad, HighpassCoefficientsMatchTheCookbook) {
  // The fixed 70 Hz mastering filter: within the rounding of 8 digits.
  expect_coefficients(kHighpass70, cookbook_highpass(70.0, 48000.0), 2e-7, "fixed 70 Hz");
  EXPECT_EQ(kHighpass70.b1, -2.0f * kHighpass70.b0);
  EXPECT_EQ(kHighpass70.b2, kHighpass70.b0);
  // Computed in 32-bit float for any rate.
  for (double rate : {48000.0, 44100.0, 16000.0}) {
    expect_coefficients(Biquad::highpass(150.0f, static_cast<std::uint32_t>(rate)),
                        cookbook_highpass(150.0, rate), 2e-6, "150 Hz");
    expect_coefficients(Biquad::highpass(70.0f, static_cast<std::uint32_t>(rate)),
                        cookbook_highpass(70.0, rate), 2e-6, "70 Hz");
  }
}

TEST(Biquad, RunsDirectFormOneFromRest) {
  auto x = noise(0.3, 4800, 11);
  x[0] = 1.0f;
  const auto want = filter_df1({kHighpass70.b0, kHighpass70.b1, kHighpass70.b2, kHighpass70.a1, kHighpass70.a2}, x);
  kHighpass70.run(x);
  // 32-bit rounding near the close poles grows to some 1e-4 of the level.
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], want[i], 2e-4) << i;

  // -3 dB at the corner, flat above, steep below.
  auto gain_at = [](double hz) {
    auto s = sine(hz, 1.0, 96000);
    kHighpass70.run(s);
    return tessmaril_test::peak_of(std::vector<float>(s.begin() + 48000, s.end()));
  };
  EXPECT_NEAR(gain_at(70.0), std::sqrt(0.5), 0.003);
  EXPECT_NEAR(gain_at(1000.0), 1.0, 0.001);
  EXPECT_LT(gain_at(20.0), 0.09);
}

// ---- gain rider ---------------------------------------------------------------

// Segments of a 1 kHz sine, each a whole number of 10 ms frames at a steady
// level; every frame starts at the sine's crest so the first sample of frame k
// shows gain[k] exactly.
std::vector<float> steps(const std::vector<std::pair<std::size_t, float>>& frames_and_levels) {
  std::vector<float> x;
  for (auto [frames, level] : frames_and_levels)
    for (std::size_t i = 0; i < frames * 480; ++i)
      x.push_back(level * static_cast<float>(std::cos(2.0 * std::numbers::pi * static_cast<double>(i % 48) / 48.0)));
  return x;
}

std::vector<double> frame_gains(const std::vector<float>& in, const std::vector<float>& out) {
  std::vector<double> g;
  for (std::size_t i = 0; i + 480 <= in.size(); i += 480) g.push_back(double{out[i]} / double{in[i]});
  return g;
}

TEST(GainRider, LeavesASteadyToneAndTooLittleAudioAlone) {
  auto tone = steps({{500, 0.3f}});
  const auto before = tone;
  gain_rider(tone, 48000);
  EXPECT_EQ(tone, before);

  auto short_one = noise(0.1, 3839, 5);  // under 8 frames
  const auto short_before = short_one;
  gain_rider(short_one, 48000);
  EXPECT_EQ(short_one, short_before);

  // 7 of 100 frames within 34 dB of the loud end: fewer than 8 active frames.
  auto sparse = steps({{93, 0.0001f}, {7, 0.5f}});
  const auto sparse_before = sparse;
  gain_rider(sparse, 48000);
  EXPECT_EQ(sparse, sparse_before);
}

TEST(GainRider, TwentyDbStepsReachTheLimitsAlongTheSmoothingCurves) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, float>> segments;
    std::size_t step_frame;  // where the level leaves the target
    double target;           // the limited gain beyond it
    double tau_frames;       // 140 rising, 40 falling
  };
  // Boost: the target level is the loud majority, the quiet stretch is 20 dB
  // under it (half the distance would be +10 dB; limited to 2.82).
  // Cut: the quiet majority is the target, a stretch 20 dB over it gets 0.5.
  const Case cases[] = {
      {"boost", {{1500, 0.3f}, {1000, 0.03f}}, 1500, 2.82, 140.0},
      {"cut", {{1500, 0.03f}, {1000, 0.3f}}, 1500, 0.5, 40.0},
  };
  for (const Case& c : cases) {
    auto x = steps(c.segments);
    const auto in = x;
    gain_rider(x, 48000);
    const auto g = frame_gains(in, x);
    for (std::size_t k = 0; k < c.step_frame; ++k) ASSERT_NEAR(g[k], 1.0, 1e-6) << c.what << " frame " << k;
    for (std::size_t k = c.step_frame; k < g.size(); ++k) {
      const double j = static_cast<double>(k - c.step_frame + 1);
      const double want = c.target + (1.0 - c.target) * std::exp(-j / c.tau_frames);
      ASSERT_NEAR(g[k], want, 1e-4) << c.what << " frame " << k;
    }
    EXPECT_NEAR(g.back(), c.target, 0.002) << c.what;
  }
}

TEST(GainRider, HoldsTheGainThroughPausesAndInterpolatesAcrossFrames) {
  // Quiet majority (the target), a loud phrase pulling the gain down, then a
  // pause 46 dB under the loud level: the pause keeps the reduced gain.
  auto x = steps({{1500, 0.03f}, {100, 0.3f}, {200, 0.0015f}});
  const auto in = x;
  gain_rider(x, 48000);
  const auto g = frame_gains(in, x);
  const double held = g[1599];
  EXPECT_LT(held, 0.55);
  for (std::size_t k = 1600; k < 1800; ++k) ASSERT_NEAR(g[k], held, 1e-6) << k;
  // Within a frame the gain runs linearly from this frame's value to the next.
  for (std::size_t k : {1500u, 1540u}) {
    for (std::size_t j : {0u, 96u, 240u, 432u}) {  // crests of the tone
      const double want = g[k] + (g[k + 1] - g[k]) * static_cast<double>(j) / 480.0;
      EXPECT_NEAR(x[k * 480 + j] / in[k * 480 + j], want, 1e-6) << k << "+" << j;
    }
  }
}

// ---- plosives -----------------------------------------------------------------

constexpr std::size_t kF = 480;

// Background noise with a 50 Hz thump filling each listed 10 ms frame.
std::vector<float> thumps(std::size_t frames, const std::vector<std::size_t>& at) {
  auto x = noise(0.03, frames * kF, 21);
  for (std::size_t k : at)
    for (std::size_t i = 0; i < kF; ++i)
      x[k * kF + i] += static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 50.0 * static_cast<double>(i) / 48000.0));
  return x;
}

TEST(FindPlosives, WidensFramesAndMergesRegionsThatTouch) {
  struct Case {
    const char* what;
    std::vector<std::size_t> thump_frames;
    std::vector<Region> want;  // in frames
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {50}, {{47, 54}}},
      {"at frame 1", {1}, {{0, 5}}},
      {"two apart", {50, 52}, {{47, 56}}},
      {"seven apart touch", {50, 57}, {{47, 61}}},
      {"eight apart stay", {50, 58}, {{47, 54}, {55, 62}}},
      {"at the end", {198}, {{195, 200}}},
  };
  for (const Case& c : cases) {
    std::vector<Region> want;
    for (Region r : c.want) want.push_back({r.start * kF, r.end * kF});
    EXPECT_EQ(*find_plosives(thumps(200, c.thump_frames), 48000), want) << c.what;
  }
  EXPECT_TRUE(find_plosives(thumps(3, {1}), 48000)->empty());  // under 40 ms
}

TEST(Deplosive, CrossfadesEachRegionIntoItsHighPassedCopy) {
  auto x = thumps(200, {50, 57, 120});
  const auto in = x;
  EXPECT_EQ(*deplosive(x, 48000), 2u);

  const Coefficients hp = cookbook_highpass(150.0, 48000.0);
  // The second region is 7 frames (3,360 samples), faded over 840 at each end.
  const std::vector<std::pair<std::size_t, std::size_t>> regions = {{47 * kF, 61 * kF}, {117 * kF, 124 * kF}};
  std::size_t next = 0;
  for (auto [start, end] : regions) {
    for (std::size_t i = next; i < start; ++i) ASSERT_EQ(x[i], in[i]) << i;
    const std::size_t m = end - start, fade = m / 4;
    const auto filtered = filter_df1(hp, std::vector<float>(in.begin() + start, in.begin() + end));
    for (std::size_t i = 0; i < m; ++i) {
      const double r = std::min(1.0, i < fade ? double(i) / fade : i + fade < m ? 1.0 : double(m - i) / fade);
      const double w = 0.5 - 0.5 * std::cos(std::numbers::pi * r);
      ASSERT_NEAR(x[start + i], (1.0 - w) * double{in[start + i]} + w * filtered[i], 2e-5) << start << "+" << i;
    }
    next = end;
  }
  for (std::size_t i = next; i < x.size(); ++i) ASSERT_EQ(x[i], in[i]) << i;

  auto clean = noise(0.1, 96000, 4);
  const auto clean_before = clean;
  EXPECT_EQ(*deplosive(clean, 48000), 0u);
  EXPECT_EQ(clean, clean_before);
}

}  // namespace
