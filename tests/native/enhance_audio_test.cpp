// enhance_audio end to end through the dispatcher, at strength 0 (no model):
// decoding, restoration's no-model path, mastering, export and naming.
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio_fixtures.hpp"
#include "engine/audio/decode.hpp"
#include "engine/flags.hpp"
#include "support.hpp"
#include "test_files.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;
namespace fs = std::filesystem;

namespace {

class EnhanceAudio : public testing::Test {
 protected:
  void SetUp() override {
    sidon::CANCEL.renew();
    input = src.file("Talk.wav");
    // Two seconds of a stereo 44.1 kHz recording: decoded, mixed down and
    // resampled to 48 kHz on the way.
    int status = -1;
    run("sox -n -r 44100 -c 2 -b 16 '" + input + "' synth 2 sine 300 sine 500 gain -12 2>&1", &status);
    ASSERT_EQ(status, 0);
  }

  Outcome enhance(const std::string& format, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json req = {{"inputPath", input}, {"strength", 0},       {"format", format},
                          {"outputPath", nullptr}, {"outputDir", out.str()}, {"trimStart", nullptr},
                          {"trimEnd", nullptr},  {"bitrate", nullptr}};
    req.update(extra);
    return call("enhance_audio", {{"req", req}, {"channel", {{"__channel", 1}}}});
  }

  static std::string stage(const std::string& message) {
    auto m = nlohmann::json::parse(message);
    return m.at("stage").get<std::string>() + " " + m.at("progress").dump();
  }

  TempDir src, out;
  std::string input;
};

TEST_F(EnhanceAudio, EachFormatWrittenAndNamed) {
  struct Case {
    std::string format, check;
  };
  const Case cases[] = {
      {"wav", "soxi -r -b -s"},
      {"flac", "flac -t -s"},
      {"m4a", "ffprobe -v error -of csv=p=0 -show_entries stream=codec_name,sample_rate,channels"},
  };
  for (const Case& c : cases) {
    Outcome o = enhance(c.format);
    ASSERT_EQ(o.reply.kind, Reply::Kind::Json) << c.format << ": " << o.reply.json;
    const std::string path = out.file("Talk_tessmaril." + c.format);
    EXPECT_EQ(o.reply.json, nlohmann::json({{"outputPath", path}}).dump());
    ASSERT_GE(o.messages.size(), 3u);
    EXPECT_EQ(stage(o.messages.front()), "loading 5");
    EXPECT_EQ(stage(o.messages[o.messages.size() - 2]), "exporting 96");
    EXPECT_EQ(stage(o.messages.back()), "done 100");
    int status = -1;
    std::string info;
    if (c.format == "wav") {
      for (const char* opt : {"-r", "-b", "-s"}) info += run(std::string("soxi ") + opt + " '" + path + "'", &status);
      EXPECT_EQ(info, "48000\n24\n96000\n");
    } else if (c.format == "flac") {
      run("flac -t -s '" + path + "' 2>&1", &status);
      EXPECT_EQ(run("metaflac --show-total-samples --show-sample-rate --show-bps '" + path + "'"),
                "96000\n48000\n24\n");
    } else {
      info = run(c.check + " '" + path + "'", &status);
      EXPECT_EQ(info, "aac,48000,1\n");
    }
    EXPECT_EQ(status, 0) << c.format << " " << info;
  }
  EXPECT_EQ(out.entries(),
            (std::vector<std::string>{"Talk_tessmaril.flac", "Talk_tessmaril.m4a", "Talk_tessmaril.wav"}));
  EXPECT_FALSE(CURRENT_PART.peek().has_value());

  // Once more: the name is taken, the next one is used.
  Outcome again = enhance("flac");
  EXPECT_EQ(again.reply.json, nlohmann::json({{"outputPath", out.file("Talk_tessmaril (2).flac")}}).dump());
}

// An explicit output path is used as sent: its extension stays, whatever the
// format writes into it.
TEST_F(EnhanceAudio, TrimmedToAnExplicitPath) {
  const std::string path = out.file("excerpt.wav");
  Outcome o = enhance("flac", {{"outputPath", path}, {"outputDir", nullptr}, {"trimStart", 0.5}, {"trimEnd", 1.5}});
  ASSERT_EQ(o.reply.kind, Reply::Kind::Json) << o.reply.json;
  EXPECT_EQ(o.reply.json, nlohmann::json({{"outputPath", path}}).dump());
  EXPECT_EQ(read_file(path).substr(0, 4), "fLaC");
  EXPECT_EQ(run("metaflac --show-total-samples '" + path + "'"), "48000\n");
  EXPECT_EQ(out.entries(), std::vector<std::string>{"excerpt.wav"});
}

// One sample that no recording holds, in a float file, must not silence
// what follows it: the output holds the tone on both sides of it.
TEST_F(EnhanceAudio, OneBadSampleDoesNotSilenceTheRest) {
  const float inf = std::numeric_limits<float>::infinity();
  input = src.file("glitch.wav");
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f}) {
    auto x = sine(1000.0, 48000, 48000 * 2, 0.3);
    x[48000] = bad;
    write_wav_f32(input, 48000, 1, x);
    for (const std::string format : {"wav", "flac", "m4a"}) {
      SCOPED_TRACE(std::to_string(bad) + " to " + format);
      const std::string path = out.file("glitch." + format);
      Outcome o = enhance(format, {{"outputPath", path}, {"outputDir", nullptr}});
      ASSERT_EQ(o.reply.kind, Reply::Kind::Json) << o.reply.json;
      auto d = audio::decode_mono_until(path, sidon::NEVER);
      ASSERT_TRUE(d.ok()) << d.error();
      auto rms = [&](std::size_t from, std::size_t to) {
        double e = 0.0;
        for (std::size_t i = from; i < to; ++i) e += double{d->samples[i]} * double{d->samples[i]};
        return std::sqrt(e / static_cast<double>(to - from));
      };
      ASSERT_GE(d->samples.size(), 96000u);
      const double before = rms(12000, 44000), after = rms(52000, 84000);
      EXPECT_GT(before, 0.05);
      EXPECT_NEAR(after / before, 1.0, 0.1);
      fs::remove(path);
    }
  }
}

// Two MP3 files joined byte for byte, the second at half the rate: the
// overview and the result last as long as both parts, at their pitch.
TEST_F(EnhanceAudio, ARecordingWhoseRateChangesKeepsItsLengthAndPitch) {
  input = src.file("joined.mp3");
  ASSERT_TRUE(write_joined(input, {{44100, 1, 440, 2}, {22050, 1, 660, 2}}, "-c:a libmp3lame -b:a 64k"));
  // MP3 adds some 0.1 s of priming, padding and header frames per part.
  Outcome overview = call("waveform_data", {{"path", input}, {"buckets", 100}});
  ASSERT_EQ(overview.reply.kind, Reply::Kind::Json) << overview.reply.json;
  const double duration = nlohmann::json::parse(overview.reply.json).at("duration").get<double>();
  EXPECT_GE(duration, 4.0);
  EXPECT_LE(duration, 4.2);

  Outcome o = enhance("wav");
  ASSERT_EQ(o.reply.kind, Reply::Kind::Json) << o.reply.json;
  auto d = audio::decode_mono_until(out.file("joined_tessmaril.wav"), sidon::NEVER);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_EQ(d->rate, 48000u);
  EXPECT_NEAR(static_cast<double>(d->samples.size()) / 48000.0, duration, 0.01);
  const double hz[] = {440.0, 660.0};
  for (std::size_t k = 0; k < 2; ++k) {
    const auto from = static_cast<std::size_t>((2.0 * static_cast<double>(k) + 0.35) * 48000.0);
    const auto to = static_cast<std::size_t>((2.0 * static_cast<double>(k) + 1.65) * 48000.0);
    ASSERT_LE(to, d->samples.size());
    EXPECT_NEAR(tone_hz(d->samples, 48000, from, to), hz[k], hz[k] * 0.01) << "part " << k;
  }
}

}  // namespace
