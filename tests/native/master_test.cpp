// The mastering chain: order of its passes, fades, progress, cancel checks and
// its behaviour on edge signals.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/deplosive.hpp"
#include "engine/audio/gain_rider.hpp"
#include "engine/audio/limiter.hpp"
#include "engine/audio/loudness.hpp"
#include "engine/sidon/master.hpp"
#include "signals.hpp"

namespace {

using namespace tessmaril_lib;
using tessmaril_test::noise;
using tessmaril_test::peak_of;
using tessmaril_test::sine;

// A channel that records what is posted and can run an action on a message.
struct Recorder {
  std::vector<std::string> messages;
  std::function<void(const std::string&)> on_message;
  ProgressChannel channel() {
    auto sink = std::make_shared<ChannelSink>();
    sink->post = [this](std::string m) {
      messages.push_back(m);
      if (on_message) on_message(m);
      return true;
    };
    return sink;
  }
};

// Speech-like test material: level changes and a couple of low thumps.
std::vector<float> material(std::size_t n) {
  auto x = noise(0.05, n, 9);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    x[i] *= static_cast<float>(1.0 + 0.8 * std::sin(2.0 * std::numbers::pi * 0.7 * t));
  }
  for (std::size_t at : {24000u, 70000u})
    for (std::size_t i = 0; i < 480 && at + i < n; ++i)
      x[at + i] += static_cast<float>(0.6 * std::sin(2.0 * std::numbers::pi * 50.0 * static_cast<double>(i) / 48000.0));
  return x;
}

// High-pass, de-plosive, gain rider, loudness, as separate calls.
void passes(std::vector<float>& x) {
  sidon::kHighpass70.run(x);
  audio::deplosive(x, 48000);
  audio::gain_rider(x, 48000);
  audio::loudnorm(x, 48000, -16.0);
}

TEST(Master, RunsThePassesInOrderThenFadesBothEnds) {
  for (std::size_t n : {1u, 2u, 10u, 719u, 720u, 1000u, 1440u, 48000u, 120000u}) {
    auto x = material(n);
    auto want = x;
    passes(want);
    // Fade-in over 720 samples (always divided by 720); fade-out over
    // m = min(n, 720), divided by m.
    const std::size_t m = std::min<std::size_t>(n, 720);
    for (std::size_t i = 0; i < m; ++i) want[i] *= static_cast<float>(i) / 720.0f;
    for (std::size_t k = 0; k < m; ++k) want[n - 1 - k] *= static_cast<float>(k) / static_cast<float>(m);

    ASSERT_TRUE(sidon::master(x, sidon::NEVER).ok()) << n;
    EXPECT_EQ(x, want) << n;
    EXPECT_EQ(x.front(), 0.0f) << n;
    EXPECT_EQ(x.back(), 0.0f) << n;
    EXPECT_LE(peak_of(x), audio::kPeakCeiling) << n;
  }
  std::vector<float> empty;
  EXPECT_TRUE(sidon::master(empty, sidon::NEVER).ok());
}

TEST(Master, PostsNinetyThreeThenNinetySix) {
  Recorder rec;
  auto x = material(48000);
  ASSERT_TRUE(sidon::master(x, sidon::NEVER, rec.channel()).ok());
  EXPECT_EQ(rec.messages, (std::vector<std::string>{progress_json("mastering", 93.0f),
                                                     progress_json("mastering", 96.0f)}));
}

TEST(Master, AnswersCancelledAtEachCheck) {
  const auto input = material(96000);

  // Set before the call: nothing is touched.
  {
    CancelFlag cancel{true};
    Recorder rec;
    auto x = input;
    auto r = sidon::master(x, cancel, rec.channel());
    EXPECT_EQ(r.error(), err::cancelled);
    EXPECT_EQ(x, input);
    EXPECT_EQ(rec.messages.size(), 1u);
  }
  // Set while the first message is posted: seen before the filter.
  // Set while the second is posted (after the de-plosive pass): the gain rider
  // sees it at its first look and changes nothing.
  struct Case {
    double on_progress;
    bool filtered;
  };
  for (const Case c : {Case{93.0, false}, Case{96.0, true}}) {
    CancelFlag cancel{false};
    Recorder rec;
    rec.on_message = [&](const std::string& m) {
      if (m == progress_json("mastering", static_cast<float>(c.on_progress))) cancel = true;
    };
    auto x = input;
    auto r = sidon::master(x, cancel, rec.channel());
    EXPECT_EQ(r.error(), err::cancelled) << c.on_progress;
    auto want = input;
    if (c.filtered) {
      sidon::kHighpass70.run(want);
      audio::deplosive(want, 48000);
    }
    EXPECT_EQ(x, want) << c.on_progress;
  }
}

TEST(Master, HoldsTheCeilingOnLoudNoiseAndKeepsSilenceSilent) {
  // White noise at -3 dBFS RMS.
  auto loud = noise(std::pow(10.0, -3.0 / 20.0), 480000, 17);
  ASSERT_TRUE(sidon::master(loud, sidon::NEVER).ok());
  EXPECT_LE(peak_of(loud), audio::kPeakCeiling);
  EXPECT_NEAR(*audio::loudness(loud, 48000), -16.0, 0.5);

  std::vector<float> silence(240000, 0.0f);
  ASSERT_TRUE(sidon::master(silence, sidon::NEVER).ok());
  EXPECT_EQ(silence, std::vector<float>(240000, 0.0f));
}

TEST(Master, ShortInputIsNotNormalised) {
  // 300 ms: no 400 ms gating block, so the level stays where it was; one
  // second of the same tone is brought to -16 LUFS.
  auto short_tone = sine(1000.0, 0.05, 14400);
  ASSERT_TRUE(sidon::master(short_tone, sidon::NEVER).ok());
  EXPECT_NEAR(peak_of(short_tone), 0.05, 0.001);

  auto long_tone = sine(1000.0, 0.05, 48000);
  ASSERT_TRUE(sidon::master(long_tone, sidon::NEVER).ok());
  EXPECT_NEAR(*audio::loudness(long_tone, 48000), -16.0, 0.1);
}

}  // namespace
