// Restoration at strength 0 from a file on disk: progress, trim, output
// length, level, cancel.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/limiter.hpp"
#include "engine/commands.hpp"
#include "engine/audio/loudness.hpp"
#include "engine/sidon/enhance.hpp"
#include "model_support.hpp"
#include "signals.hpp"
#include "support.hpp"

namespace {

using namespace tessmaril_lib;
using tessmaril_test::peak_of;
using tessmaril_test::sine;
using tessmaril_test::TempDir;

// Holds the answer of one enhance call and every message its sink received, in posting order; the
// answer starts as a startFailed failure until the call's result replaces it.
struct EnhanceRun {
  Result<std::vector<float>> result = fail(err::startFailed);
  std::vector<std::string> messages;
};

// Wraps sidon::enhance with a sink whose post records each message, then passes it to on_message,
// which a test can use to raise the cancel flag mid-run, and answers true to every post.
EnhanceRun enhance_file(const std::string& path, float strength, std::optional<float> start = std::nullopt,
                 std::optional<float> end = std::nullopt, const CancelFlag& cancel = sidon::NEVER,
                 std::function<void(const std::string&)> on_message = {}) {
  EnhanceRun run;
  auto sink = std::make_shared<ChannelSink>();
  sink->post = [&](std::string m) {
    run.messages.push_back(m);
    if (on_message) on_message(m);
    return true;
  };
  run.result = sidon::enhance(path, strength, start, end, cancel, sink);
  return run;
}

// The whole message sequence of a strength-zero run: loading at 5, preparing at 8, then mastering
// at 60, 93 and 96, and nothing else.
std::vector<std::string> strength_zero_messages() {
  return {progress_json("loading", 5.0f), progress_json("preparing", 8.0f), progress_json("mastering", 60.0f),
          progress_json("mastering", 93.0f), progress_json("mastering", 96.0f)};
}

TEST(Enhance, StrengthZeroMastersTheSourceAtFortyEightKilohertz) {
  TempDir dir;
  const std::string path = dir.file("sine.wav");
  // 10^(-30/20) = 10^-1.5 ≈ 0.0316; the output must still reach -16 loudness, so mastering raises
  // the level rather than passing it through.
  const double amplitude = std::pow(10.0, -30.0 / 20.0);  // -30 dBFS peak
  tessmaril_test::write_wav_f32(path, sine(1000.0, amplitude, 480000), 48000);

  // A negative strength and a tiny positive one, 1e-7, must give the same messages and output as
  // exactly zero.
  for (float strength : {0.0f, -5.0f, 1e-7f}) {
    EnhanceRun run = enhance_file(path, strength);
    ASSERT_TRUE(run.result.ok()) << strength << ": " << run.result.error();
    EXPECT_EQ(run.messages, strength_zero_messages()) << strength;
    const auto& out = *run.result;
    // 480000 samples is 10 s at 48 kHz; the source is already at that rate, so the length is kept.
    ASSERT_EQ(out.size(), 480000u);
    EXPECT_NEAR(*audio::loudness(out, 48000), -16.0, 0.05);
    EXPECT_LE(peak_of(out), audio::kPeakCeiling);
    // Both ends are exactly zero, from the fade-in and fade-out.
    EXPECT_EQ(out.front(), 0.0f);
    EXPECT_EQ(out.back(), 0.0f);
    // The fade-in is a linear ramp over 720 samples: compare with the same
    // phase of the tone one second later.
    for (std::size_t i = 300; i < 720; ++i)
      ASSERT_NEAR(out[i], out[i + 48000] * static_cast<float>(i) / 720.0f, 1e-3) << i;
  }
}

TEST(Enhance, TrimsAndResamplesToTheOutputLength) {
  TempDir dir;
  const std::string at48 = dir.file("48k.wav"), at44 = dir.file("44k.wav");
  tessmaril_test::write_wav_f32(at48, sine(440.0, 0.3, 480000), 48000);
  tessmaril_test::write_wav_f32(at44, sine(440.0, 0.3, 441000, 44100), 44100);

  struct Case {
    const char* what;
    std::string path;
    std::optional<float> start, end;
    std::size_t want;
  };
  // Output lengths are counted at 48 kHz: 1 to 3 s gives 2 × 48000 = 96000; a start of -3 s acts
  // as 0, so 0 to 2 s gives 96000 too; the whole 44.1 kHz file (441000 samples, 10 s) gives
  // 480000.
  const Case cases[] = {
      {"1 to 3 s", at48, 1.0f, 3.0f, 96000},
      {"negative start", at48, -3.0f, 2.0f, 96000},
      {"44.1 kHz, whole", at44, std::nullopt, std::nullopt, 480000},
      {"44.1 kHz, 0.5 to 1.5 s", at44, 0.5f, 1.5f, 48000},
  };
  for (const Case& c : cases) {
    EnhanceRun run = enhance_file(c.path, 0.0f, c.start, c.end);
    ASSERT_TRUE(run.result.ok()) << c.what << ": " << run.result.error();
    EXPECT_EQ(run.result->size(), c.want) << c.what;
    EXPECT_EQ(run.messages, strength_zero_messages()) << c.what;
  }

  struct Bad {
    std::optional<float> start, end;
  };
  // End before start, an end of 0 with no start, an empty span, and a start past the 10 s file are
  // all refused with invalidTrim after only the loading message, so the trim is checked once the
  // file is loaded and before preparing.
  for (const Bad b : {Bad{3.0f, 1.0f}, Bad{std::nullopt, 0.0f}, Bad{2.0f, 2.0f}, Bad{11.0f, std::nullopt}}) {
    EnhanceRun run = enhance_file(at48, 0.0f, b.start, b.end);
    EXPECT_EQ(run.result.error(), err::invalidTrim);
    EXPECT_EQ(run.messages, std::vector<std::string>{progress_json("loading", 5.0f)});
  }
}

TEST(Enhance, CancelDuringMasteringAnswersCancelled) {
  TempDir dir;
  const std::string path = dir.file("tone.wav");
  tessmaril_test::write_wav_f32(path, sine(1000.0, 0.1, 96000), 48000);
  CancelFlag cancel{false};
  EnhanceRun run = enhance_file(path, 0.0f, std::nullopt, std::nullopt, cancel, [&](const std::string& m) {
    // The flag is raised on the last progress message, so cancel must still be honoured after
    // mastering reports 96.
    if (m == progress_json("mastering", 96.0f)) cancel = true;
  });
  EXPECT_EQ(run.result.error(), err::cancelled);
}

TEST(Enhance, CancelDuringMasteringOfAJobWritesNothing) {
  TempDir dir;
  const std::string path = dir.file("tone.wav");
  tessmaril_test::write_wav_f32(path, sine(1000.0, 0.1, 96000), 48000);
  for (const char* format : {"wav", "flac", "m4a"}) {
    CancelFlag cancel{false};
    std::vector<std::string> messages;
    auto sink = std::make_shared<ChannelSink>();
    sink->post = [&](std::string m) {
      // Cancelling on the 93 message must stop the job there: no later message is posted, and the
      // folder holds only the source, so no output file of any format is left behind.
      if (m == progress_json("mastering", 93.0f)) cancel = true;
      messages.push_back(std::move(m));
      return true;
    };
    EnhanceReq req;
    req.inputPath = path;
    req.format = format;
    auto answer = enhance_audio(req, sink, cancel);
    EXPECT_EQ(answer.error(), err::cancelled) << format;
    EXPECT_EQ(messages.back(), progress_json("mastering", 93.0f)) << format;
    std::size_t entries = 0;
    // Counts every entry in the folder except the input file.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path() != path ? 1 : 0;
    EXPECT_EQ(entries, 0u) << format;
  }
}

TEST(Enhance, AboveStrengthZeroNeverAnswersTheUntreatedSignal) {
  // No model anywhere (an empty home, no override folder): the model paths
  // answer the lookup's key and never fall back to the untreated signal.
  // Models an earlier test left loaded would be used without any lookup.
  tessmaril_test::fake_clock::force_release();
  TempDir dir;
  // HOME is copied into a string before setenv, which may invalidate the pointer getenv returned.
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  ::setenv("HOME", dir.str().c_str(), 1);
  ::unsetenv("TESSMARIL_SIDON_DIR");
  const std::string path = dir.file("tone.wav");
  tessmaril_test::write_wav_f32(path, sine(1000.0, 0.1, 96000), 48000);
  // Strengths from just above zero to beyond 100 all need the model; each must fail with
  // engineMissing and never post mastering at 60, which marks the strength-zero path.
  for (float strength : {0.001f, 50.0f, 100.0f, 150.0f}) {
    EnhanceRun run = enhance_file(path, strength);
    EXPECT_EQ(run.result.error(), err::engineMissing) << strength;
    for (const auto& m : run.messages) EXPECT_NE(m, progress_json("mastering", 60.0f)) << strength;
  }
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
