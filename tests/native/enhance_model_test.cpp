// Restoration above strength 0 with the generated stand-in models: progress
// window by window, the blending and full-strength paths, output length,
// cancel checks, and the whole chain against its parts run by hand.
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blend_reference.hpp"
#include "engine/audio/resample.hpp"
#include "engine/commands.hpp"
#include "engine/sidon/blend.hpp"
#include "engine/sidon/enhance.hpp"
#include "engine/sidon/master.hpp"
#include "engine/sidon/windows.hpp"
#include "model_support.hpp"
#include "signals.hpp"
#include "support.hpp"

namespace {

using namespace tessmaril_lib;
using tessmaril_test::ModelScope;
using tessmaril_test::TempDir;

// Holds what one enhance call returned together with every message posted on its sink; result
// starts as startFailed, so an Outcome that enhance never filled holds an error.
struct Outcome {
  Result<std::vector<float>> result = fail(err::startFailed);
  std::vector<std::string> messages;
};

// `on_message` sees every message as it is posted (to set a cancel flag).
Outcome enhance_file(const std::string& path, float strength, const CancelFlag& cancel = sidon::NEVER,
                 std::function<void(const std::string&)> on_message = {},
                 std::optional<float> start = std::nullopt, std::optional<float> end = std::nullopt) {
  Outcome run;
  auto sink = std::make_shared<ChannelSink>();
  // Each message is recorded in posting order and accepted with true; on_message runs first, so a
  // cancel flag set there is already set when the engine goes on.
  sink->post = [&](std::string m) {
    if (on_message) on_message(m);
    run.messages.push_back(std::move(m));
    return true;
  };
  // start and end are trim times in seconds; with both nullopt the whole recording is kept.
  run.result = sidon::enhance(path, strength, start, end, cancel, sink);
  return run;
}

// A speech-like recording of `seconds` at `rate`, written as a float WAV.
std::vector<float> write_speech(const std::string& path, double seconds, std::uint32_t rate,
                                std::uint32_t seed = 3) {
  // The sample count is seconds times rate, truncated: 10 s at 16 kHz gives 160,000.
  const auto n = static_cast<std::size_t>(seconds * rate);
  auto x = tessmaril_test::speech_like(n, rate, seed);
  tessmaril_test::write_wav_f32(path, x, rate);
  return x;
}

// Builds the exact message list of a run that uses the model: loading at 5, preparing at 8, the
// restoring values, finishing at 91 only when a blend follows, then mastering at 93 and 96.
std::vector<std::string> model_messages(std::vector<float> restoring, bool finishing) {
  std::vector<std::string> m = {progress_json("loading", 5.0f), progress_json("preparing", 8.0f)};
  for (float p : restoring) m.push_back(progress_json("restoring", p));
  if (finishing) m.push_back(progress_json("finishing", 91.0f));
  m.push_back(progress_json("mastering", 93.0f));
  m.push_back(progress_json("mastering", 96.0f));
  return m;
}

TEST(EnhanceWithModel, ProgressRisesWindowByWindow) {
  ModelScope models("standin");
  TempDir dir;
  const std::string twenty = dir.file("20s.wav"), ten16k = dir.file("10s-16k.wav");
  write_speech(twenty, 20.0, 48000);  // three windows
  write_speech(ten16k, 10.0, 16000);  // two windows
  // Restoring starts at 25 and rises to 90 in equal steps, one per window: three windows step by
  // 65/3 (46.666668, 68.333336, 90), two windows by 32.5 (57.5, 90).
  const std::vector<float> three = {25.0f, 46.666668f, 68.333336f, 90.0f};
  const std::vector<float> two = {25.0f, 57.5f, 90.0f};

  struct Case {
    const char* what;
    const std::string& path;
    float strength;
    std::vector<std::string> want;
    std::size_t length;
  };
  // Strengths 50 and 0.001 post finishing and strengths 100 and 150 do not; output is always 48
  // kHz, so 20 s gives 960,000 samples and 10 s at 16 kHz gives 480,000.
  const Case cases[] = {
      {"20 s, strength 50", twenty, 50.0f, model_messages(three, true), 960000},
      {"20 s, strength 100", twenty, 100.0f, model_messages(three, false), 960000},
      {"20 s, strength 150", twenty, 150.0f, model_messages(three, false), 960000},
      {"10 s at 16 kHz, strength 50", ten16k, 50.0f, model_messages(two, true), 480000},
      {"10 s at 16 kHz, strength 0.001", ten16k, 0.001f, model_messages(two, true), 480000},
  };
  for (const Case& c : cases) {
    Outcome run = enhance_file(c.path, c.strength);
    ASSERT_TRUE(run.result.ok()) << c.what << ": " << run.result.error();
    EXPECT_EQ(run.messages, c.want) << c.what;
    EXPECT_EQ(run.result->size(), c.length) << c.what;
    for (float v : *run.result) ASSERT_TRUE(std::isfinite(v)) << c.what;
  }

  // At and below the float epsilon, and for NaN, the model is not used.
  const std::vector<std::string> no_model = {
      progress_json("loading", 5.0f), progress_json("preparing", 8.0f), progress_json("mastering", 60.0f),
      progress_json("mastering", 93.0f), progress_json("mastering", 96.0f)};
  // Without the model, progress goes from preparing straight to a mastering message at 60, with no
  // restoring or finishing.
  for (float s : {1e-7f, std::numeric_limits<float>::epsilon(), std::numeric_limits<float>::quiet_NaN()}) {
    Outcome run = enhance_file(ten16k, s);
    ASSERT_TRUE(run.result.ok()) << s;
    EXPECT_EQ(run.messages, no_model) << s;
  }
}

TEST(EnhanceWithModel, AnswersExactlyTheOutputLength) {
  ModelScope models("standin");
  TempDir dir;
  struct Case {
    std::uint32_t rate;
    std::size_t samples;
    float strength;
    std::optional<float> start, end;
  };
  const Case cases[] = {
      {44100, 441000, 50.0f, {}, {}}, {22050, 100001, 50.0f, {}, {}}, {16000, 33333, 100.0f, {}, {}},
      {8000, 12345, 25.0f, {}, {}},   {11025, 99999, 100.0f, {}, {}}, {44100, 441000, 75.0f, 0.5f, 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.samples << " samples, strength " << c.strength);
    const std::string path = dir.file(std::to_string(c.rate) + "-" + std::to_string(c.samples) + ".wav");
    tessmaril_test::write_wav_f32(path, tessmaril_test::speech_like(c.samples, c.rate, 5), c.rate);
    Outcome run = enhance_file(path, c.strength, sidon::NEVER, {}, c.start, c.end);
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    const double rate = c.rate;
    // With trimming, the kept count is floor(end·rate) − floor(start·rate): 0.5 to 1.5 s at 44,100
    // Hz keeps 66,150 − 22,050 = 44,100 samples.
    const double kept = c.start ? std::floor(static_cast<double>(*c.end) * rate) -
                                      std::floor(static_cast<double>(*c.start) * rate)
                                : static_cast<double>(c.samples);
    // The output is floor(48000 / rate · kept): 100,001 samples at 22,050 Hz give
    // floor(217,689.25) = 217,689, and output_length must give the same.
    const auto want = static_cast<std::size_t>(std::floor(48000.0 / c.rate * kept));
    EXPECT_EQ(run.result->size(), want);
    EXPECT_EQ(sidon::output_length(static_cast<std::size_t>(kept), c.rate), want);
  }
  // A zero rate yields zero samples.
  EXPECT_EQ(sidon::output_length(1000, 0), 0u);
}

// The enhancement equals its stages run by hand: conditioning, windows, the
// dry signal at 48 kHz cut to N, the blend at clamp(s / 50, 0.1, 1), mastering.
TEST(EnhanceWithModel, IsItsStagesInOrder) {
  ModelScope models("standin");
  TempDir dir;
  struct Case {
    std::uint32_t rate;
    float strength;
    float amount;  // 0: no blend
  };
  // amount is the expected blend weight: 0.001 rises to the floor 0.1, 25 gives 0.5, 60 and 75 cap
  // at 1, and strength 100 uses 0, for which the blend step is skipped.
  const Case cases[] = {{48000, 0.001f, 0.1f}, {48000, 25.0f, 0.5f}, {44100, 75.0f, 1.0f},
                        {44100, 100.0f, 0.0f}, {16000, 60.0f, 1.0f}};
  std::vector<std::vector<float>> answers;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, strength " << c.strength);
    const std::string path = dir.file(std::to_string(c.rate) + ".wav");
    const auto source = write_speech(path, 12.0, c.rate, 8);
    Outcome run = enhance_file(path, c.strength);
    ASSERT_TRUE(run.result.ok()) << run.result.error();

    const std::size_t n = sidon::output_length(source.size(), c.rate);
    // The windows are restored from the conditioned source up to the output length n, with no
    // cancel and an empty sink.
    auto want = sidon::restore_windows(*sidon::condition_input(source, c.rate), n, sidon::NEVER, {});
    ASSERT_TRUE(want.ok()) << want.error();
    if (c.amount > 0.0f) {
      auto dry = audio::resample(source, c.rate, 48000);
      // The resampled dry signal is cut to n so it lines up sample for sample with the restored
      // windows; it is only ever shortened here, never padded.
      dry.resize(std::min(n, dry.size()));
      sidon::guided_blend(*want, dry, 48000, c.amount);
    }
    ASSERT_TRUE(sidon::master(*want, sidon::NEVER).ok());
    // Exact equality, with no tolerance: the engine's result must match these stages run in this
    // order on the same floats.
    EXPECT_EQ(*run.result, *want);
    // Only the two 48 kHz cases are kept, the ones at strengths 0.001 and 25.
    if (c.rate == 48000) answers.push_back(*run.result);
  }
  // The amount shows: the same recording at strengths 0.001 and 25 differs.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_NE(answers[0], answers[1]);
}

TEST(EnhanceWithModel, CancelIsSeenBetweenWindowsBeforeTheBlendAndInMastering) {
  ModelScope models("standin");
  TempDir dir;
  const std::string path = dir.file("20s.wav");
  write_speech(path, 20.0, 48000);
  struct Case {
    float strength;
    std::string set_on;    // the message on which cancel is set
    std::string last;      // the last message posted
  };
  const Case cases[] = {
      // During the third window (its progress is posted as it ends): seen
      // before the blend, after "finishing"; at full strength in mastering.
      {50.0f, progress_json("restoring", 90.0f), progress_json("finishing", 91.0f)},
      {100.0f, progress_json("restoring", 90.0f), progress_json("mastering", 93.0f)},
      // After the first window: the second never starts.
      {50.0f, progress_json("restoring", 46.666668f), progress_json("restoring", 46.666668f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strength);
    // The flag is set from inside the sink callback, so the engine meets it at its first check
    // after the message named in set_on.
    CancelFlag cancel{false};
    Outcome run = enhance_file(path, c.strength, cancel, [&](const std::string& m) {
      if (m == c.set_on) cancel = true;
    });
    // Every case ends in err::cancelled, and the last posted message shows the last stage reached
    // before the flag was seen.
    EXPECT_EQ(run.result.error(), err::cancelled);
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back(), c.last);
  }
}

TEST(EnhanceWithModel, CancelDuringTheLastWindowOfAJobWritesNothing) {
  ModelScope models("standin");
  TempDir dir;
  const std::string path = dir.file("20s.wav");
  write_speech(path, 20.0, 48000);
  for (const char* format : {"wav", "flac"}) {
    CancelFlag cancel{false};
    auto sink = std::make_shared<ChannelSink>();
    sink->post = [&](std::string m) {
      // The flag is set on the last window's progress message, after all restoring has been
      // posted.
      if (m == progress_json("restoring", 90.0f)) cancel = true;
      return true;
    };
    EnhanceReq req;
    req.inputPath = path;
    req.format = format;
    req.strength = 50.0f;
    // enhance_audio runs the whole job with the request's other fields left at their defaults, and
    // the cancel comes back as its error.
    EXPECT_EQ(enhance_audio(req, sink, cancel).error(), err::cancelled) << format;
    std::size_t entries = 0;
    // Count every directory entry except the input; after a cancelled job, for either format,
    // there must be none.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path() != path ? 1 : 0;
    EXPECT_EQ(entries, 0u) << format;
  }
}

}  // namespace
