/*
 * Checks the waveform overview. waveform_of turns decoded samples into one peak per bucket, scaled
 * so the loudest reads 1, and adds a duration. The "waveform_data" command does the same from a
 * file on disk. Table cases pin down bucketing and edge inputs; file cases go through call() and
 * its JSON reply, including rejections and the process-wide cancel flag.
 */
#include "engine/waveform.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "audio_fixtures.hpp"
#include "support.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;

TEST(Waveform, PeaksOfDecodedAudio) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint32_t rate, buckets;
    std::vector<float> peaks;
    float duration;
  };
  // Buckets become equal chunks of ceil(L / buckets) samples, so the last chunk may be short and
  // fewer peaks than buckets can come back. In the first case the chunk peaks 0.2, 0.05, 0.4, 0.1
  // and 0.2, divided by 0.4, give the expected list. A lone 1e-7 reads 0.1, so the scale has a
  // floor and near-silence is not raised to full height.
  const Case cases[] = {
      // L = 10, 6 buckets: chunks of 2, five peaks.
      {"ten samples, six buckets", {0.1f, -0.2f, 0.05f, 0.0f, 0.4f, 0.3f, -0.1f, 0.1f, 0.2f, 0.2f}, 10, 6,
       {0.5f, 0.125f, 1.0f, 0.25f, 0.5f}, 1.0f},
      {"no buckets is one peak", {0.1f, -0.3f, 0.2f}, 3, 0, {1.0f}, 1.0f},
      {"more buckets than samples", {0.2f, -0.4f, 0.1f}, 48000, 10, {0.5f, 1.0f, 0.25f}, 3.0f / 48000.0f},
      {"loudest 0.5 reads 1", {0.25f, 0.5f, -0.125f, 0.0f}, 4, 4, {0.5f, 1.0f, 0.25f, 0.0f}, 1.0f},
      {"silence stays 0", std::vector<float>(8, 0.0f), 8, 4, {0.0f, 0.0f, 0.0f, 0.0f}, 1.0f},
      {"all but silent is not lifted", {1e-7f, 0.0f}, 2, 2, {0.1f, 0.0f}, 1.0f},
      {"NaN never counts", {nan, 0.5f, nan, nan, -0.25f, nan}, 6, 3, {1.0f, 0.0f, 0.5f}, 1.0f},
      {"rate 0 gives duration 0", {0.5f}, 0, 1, {1.0f}, 0.0f},
      {"no samples", {}, 16000, 5, {}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The duration is the sample count over the rate; a rate of 0 yields 0.
    const WaveformData w = waveform_of({c.samples, c.rate}, c.buckets);
    EXPECT_FLOAT_EQ(w.duration, c.duration);
    ASSERT_EQ(w.peaks.size(), c.peaks.size());
    for (std::size_t i = 0; i < c.peaks.size(); ++i) EXPECT_FLOAT_EQ(w.peaks[i], c.peaks[i]) << i;
  }
}

TEST(Waveform, CommandAnswersFromTheFile) {
  TempDir dir;
  // One second at 48 kHz: left loud in the first half, right quieter in the
  // second; the peaks show the mean of the two.
  std::vector<float> stereo(2 * 48000, 0.0f);
  // This sine helper takes frequency, rate, count and amplitude. Only one channel is set in each
  // half, so the mono mix is 0.4 in the first half and 0.2 in the second, which scale to 1 and
  // 0.5.
  const auto left = sine(100.0, 48000, 24000, 0.8), right = sine(100.0, 48000, 24000, 0.4);
  for (std::size_t i = 0; i < 24000; ++i) {
    stereo[2 * i] = left[i];
    stereo[2 * (24000 + i) + 1] = right[i];
  }
  const std::string path = dir.file("two voices.wav");
  write_wav_f32(path, 48000, 2, stereo);

  auto out = call("waveform_data", {{"path", path}, {"buckets", 600}});
  ASSERT_EQ(out.reply.kind, Reply::Kind::Json) << out.reply.json;
  const auto j = nlohmann::json::parse(out.reply.json);
  // The reply must begin with exactly this text, so a whole-number duration is written as 1, not
  // 1.0, and duration comes before peaks.
  EXPECT_EQ(out.reply.json.rfind("{\"duration\":1,\"peaks\":[", 0), 0u) << out.reply.json.substr(0, 40);
  const auto peaks = j["peaks"].get<std::vector<float>>();
  ASSERT_EQ(peaks.size(), 600u);  // chunks of 80 samples
  EXPECT_EQ(*std::max_element(peaks.begin(), peaks.end()), 1.0f);
  // A 100 Hz cycle is 480 samples, so every sixth chunk holds a crest.
  float first_half = 0, second_half = 0;
  for (std::size_t i = 0; i < 300; ++i) first_half = std::max(first_half, peaks[i]);
  for (std::size_t i = 300; i < 600; ++i) second_half = std::max(second_half, peaks[i]);
  EXPECT_EQ(first_half, 1.0f);
  EXPECT_NEAR(second_half, 0.5f, 1e-6f);

  auto one = nlohmann::json::parse(call("waveform_data", {{"path", path}, {"buckets", 0}}).reply.json);
  EXPECT_EQ(one["peaks"], nlohmann::json::parse("[1]"));

  const std::string quiet = dir.file("quiet.wav");
  // 4000 silent samples at 16 kHz give a duration of 0.25 and four zero peaks, since silence is
  // never scaled up.
  write_wav_f32(quiet, 16000, 1, std::vector<float>(16000 / 4, 0.0f));
  EXPECT_EQ(call("waveform_data", {{"path", quiet}, {"buckets", 4}}).reply.json,
            R"({"duration":0.25,"peaks":[0,0,0,0]})");
}

TEST(Waveform, DecodeFailuresKeepTheirKey) {
  TempDir dir;
  const std::string text = dir.file("readme.mp3");
  std::ofstream(text) << "not audio";
  struct Case {
    std::string path;
    const char* rejection;
  };
  // An unreadable file and a missing one must each reach the caller with its own error key while
  // the global cancel flag is set.
  for (const Case& c : {Case{text, "\"err.badAudio\""}, Case{dir.file("gone.wav"), "\"err.openFailed\""}}) {
    // A cancel of a running job does not stop a waveform either.
    sidon::CANCEL.set();
    auto out = call("waveform_data", {{"path", c.path}, {"buckets", 10}});
    // The shared flag is reset straight after each call so it does not leak into later tests.
    sidon::CANCEL.renew();
    EXPECT_EQ(out.reply.kind, Reply::Kind::Reject);
    EXPECT_EQ(out.reply.json, c.rejection);
  }
  const std::string good = dir.file("fine.wav");
  write_wav_f32(good, 8000, 1, sine(440.0, 8000, 800, 0.5));
  sidon::CANCEL.set();
  auto out = call("waveform_data", {{"path", good}, {"buckets", 10}});
  sidon::CANCEL.renew();
  EXPECT_EQ(out.reply.kind, Reply::Kind::Json) << out.reply.json;
}

// One sample no recording holds (written by a float file after an overflow)
// must not blank the overview: every bucket of a steady tone still reads its
// level.
TEST(Waveform, OneBadSampleLeavesTheOverviewIntact) {
  TempDir dir;
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f}) {
    SCOPED_TRACE(bad);
    auto x = sine(1000.0, 48000, 48000, 0.5);
    // Sample 12345 falls in the third of the eight 6000-sample buckets. If it counted, 1e30 or
    // infinity would become the scale and push every other bucket toward 0.
    x[12345] = bad;
    const std::string path = dir.file("glitch.wav");
    write_wav_f32(path, 48000, 1, x);
    auto out = call("waveform_data", {{"path", path}, {"buckets", 8}});
    ASSERT_EQ(out.reply.kind, Reply::Kind::Json) << out.reply.json;
    const auto peaks = nlohmann::json::parse(out.reply.json)["peaks"];
    ASSERT_EQ(peaks.size(), 8u);
    for (const auto& p : peaks) {
      ASSERT_TRUE(p.is_number()) << out.reply.json;
      // With the bad sample ignored, a 0.5 tone scales to about 1 in every bucket.
      EXPECT_NEAR(p.get<float>(), 1.0f, 1e-3f) << out.reply.json;
    }
  }
}
