// The quality analysis run with the generated stand-in models: the renders
// are the enhancement at each stop, the takes hold the liveliest passage, the
// answer's JSON form, cancellation, one run at a time, and the errors.
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blend_reference.hpp"
#include "engine/analysis.hpp"
#include "engine/audio/loudness.hpp"
#include "engine/audio/resample.hpp"
#include "engine/sidon/master.hpp"
#include "engine/quality/metrics.hpp"
#include "engine/sidon/enhance.hpp"
#include "engine/sidon/renders.hpp"
#include "listen_support.hpp"
#include "model_support.hpp"
#include "signals.hpp"
#include "support.hpp"
#include "test_files.hpp"

namespace {

using namespace tessmaril_lib;
using tessmaril_test::ListenFolder;
using tessmaril_test::ModelScope;
using tessmaril_test::TempDir;

// The expected keys of the analyze_quality answer, in order. ordered_json keeps keys in the order
// they were inserted, so comparing with keys_of checks their order as well as their presence.
const std::vector<std::string> kAnswerKeys = {
    "recommendedStrength", "quality",        "confidence",   "reasons", "envelopeSimilarity", "clippingRatio",
    "highBandRatio",       "spectralFlatness", "frameDynamicDb", "sampleRate", "snrDb",           "listen"};

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> k;
  for (auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

// Cancels the current run for one scope; the next run starts afresh.
struct CancelSet {
  CancelSet() { sidon::CANCEL.set(); }
  ~CancelSet() { sidon::CANCEL.renew(); }
};

std::vector<float> write_speech(const std::string& path, std::size_t n, std::uint32_t rate, std::uint32_t seed) {
  auto x = tessmaril_test::speech_like(n, rate, seed);
  tessmaril_test::write_wav_f32(path, x, rate);
  return x;
}

Result<std::vector<float>> enhance_file(const std::string& path, float strength) {
  return sidon::enhance(path, strength, std::nullopt, std::nullopt, sidon::NEVER, nullptr);
}

// The 16-bit sample a take holds for `v`.
std::int16_t pcm16(float v) { return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f); }

// A take is a 44-byte header followed by 16-bit samples. The rate field at byte 24 must read
// 48000, and every sample must match pcm16 of the expected float.
void expect_take_holds(const std::string& path, const std::vector<float>& x) {
  const std::string b = tessmaril_test::read_file(path);
  ASSERT_EQ(b.size(), 44 + 2 * x.size()) << path;
  EXPECT_EQ(tessmaril_test::le32(b, 24), 48000u);
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(static_cast<std::int16_t>(tessmaril_test::le16(b, 44 + 2 * i)), pcm16(x[i])) << path << " at " << i;
}

// render_stops must give four renders, at strengths 0, 25, 50 and 100. Each must equal a full
// enhancement of the file at that strength. The nonzero stops have exactly output_length samples,
// while stop 0 may fall short by fewer than 200.
TEST(AnalysisRenders, AreTheEnhancementAtEachStop) {
  ModelScope models("standin");
  TempDir dir;
  const std::string path = dir.file("speech.wav");
  const auto x = write_speech(path, 44100 * 5 + 17, 44100, 4);
  const std::size_t target = sidon::output_length(x.size(), 44100);

  auto renders = sidon::render_stops(x, 44100);
  ASSERT_TRUE(renders.ok()) << renders.error();
  const float stops[] = {0.0f, 25.0f, 50.0f, 100.0f};
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(stops[k]);
    auto whole = enhance_file(path, stops[k]);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ((*renders)[k], *whole);
    if (k > 0) {
      EXPECT_EQ((*renders)[k].size(), target);
    }
  }
  EXPECT_LE((*renders)[0].size(), target);
  EXPECT_GT((*renders)[0].size(), target - 200);

  auto full = sidon::enhance_samples(x, 44100, sidon::NEVER, 100.0f);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (*renders)[3]);
  auto half = sidon::enhance_samples(x, 44100, sidon::NEVER, 50.0f);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(*half, (*renders)[2]);

  // The reference: at 48 kHz, cut to length, at -16 LUFS (peaks limited),
  // faded at both ends.
  auto reference = sidon::reference_samples(x, 44100);
  ASSERT_TRUE(reference.ok());
  auto by_hand = audio::resample(x, 44100, 48000);
  by_hand.resize(std::min(by_hand.size(), target));
  audio::loudnorm(by_hand, 48000, -16.0);
  sidon::fade_ends(by_hand);
  EXPECT_EQ(*reference, by_hand);
  EXPECT_EQ(reference->front(), 0.0f);
  EXPECT_EQ(reference->back(), 0.0f);

  // Nothing to work on, or no rate.
  EXPECT_EQ(sidon::render_stops({}, 44100).error(), err::emptyAudio);
  EXPECT_EQ(sidon::render_stops(x, 0).error(), err::badAudio);
  EXPECT_EQ(sidon::enhance_samples({}, 44100, sidon::NEVER, 100.0f).error(), err::emptyAudio);
  EXPECT_EQ(sidon::enhance_samples(x, 0, sidon::NEVER, 100.0f).error(), err::badAudio);
  EXPECT_EQ(sidon::reference_samples({}, 44100).error(), err::emptyAudio);
  // The restoration reads its flag before the window.
  CancelFlag set{true};
  EXPECT_EQ(sidon::enhance_samples(x, 44100, set, 100.0f).error(), err::cancelled);
}

// Twenty seconds at 48 kHz, with the first twelve scaled by 1e-4. The liveliest 384,000 samples
// (eight seconds) must therefore start after 11 s. The listen start is that sample index divided
// by 48,000, in seconds.
TEST(AnalysisRun, TakesHoldTheLiveliestEightSeconds) {
  ModelScope models("standin");
  ListenFolder folder;
  TempDir dir;
  const std::string path = dir.file("late.wav");
  // Twelve seconds of near-silence, then eight of speech.
  auto x = tessmaril_test::speech_like(48000 * 20, 48000, 6);
  for (std::size_t i = 0; i < 48000 * 12; ++i) x[i] *= 1e-4f;
  tessmaril_test::write_wav_f32(path, x, 48000);

  auto a = run_quality_analysis(path, true, sidon::NEVER);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(a->listen.has_value());

  const std::size_t start = quality::liveliest_window(x, 48000, 384000);
  EXPECT_GT(start, 48000u * 11);
  EXPECT_EQ(a->listen->start, static_cast<float>(start) / 48000.0f);
  const std::vector<float> excerpt(x.begin() + static_cast<std::ptrdiff_t>(start),
                                   x.begin() + static_cast<std::ptrdiff_t>(start + 384000));
  auto renders = sidon::render_stops(excerpt, 48000);
  ASSERT_TRUE(renders.ok());
  for (std::size_t k = 0; k < 4; ++k) expect_take_holds(a->listen->stops[k].path, (*renders)[k]);
  // The before take is the excerpt as recorded, cut to the length of the stop-0 render.
  expect_take_holds(a->listen->before, listen::as_recorded(excerpt, 48000, (*renders)[0].size()));

  // The expected answer combines metrics of the whole recording with a similarity taken only from
  // the excerpt. That similarity compares the excerpt's reference with its full-strength render.
  const float similarity = quality::envelope_similarity(*sidon::reference_samples(excerpt, 48000), (*renders)[3]);
  const Analysis want{quality::recommend(quality::signal_metrics(x, 48000), similarity), a->listen};
  EXPECT_EQ(to_json(*a), to_json(want));
  EXPECT_GT(a->quality.envelopeSimilarity, 0.0f);
}

// Three seconds at 22,050 Hz is shorter than the eight-second passage. Omitting listen, passing
// null or passing false must all give the same answer, with listen null and no file written.
TEST(AnalysisRun, WithoutTakesAnswersListenNullAndWritesNothing) {
  ModelScope models("standin");
  ListenFolder folder;
  TempDir dir;
  const std::string path = dir.file("short.wav");
  const auto x = write_speech(path, 22050 * 3, 22050, 7);  // shorter than the passage

  const auto full = sidon::enhance_samples(x, 22050, sidon::NEVER, 100.0f);
  ASSERT_TRUE(full.ok());
  const float similarity = quality::envelope_similarity(*sidon::reference_samples(x, 22050), *full);
  const std::string want = to_json(Analysis{quality::recommend(quality::signal_metrics(x, 22050), similarity), {}});

  for (const auto& args : {nlohmann::json{{"path", path}}, nlohmann::json{{"path", path}, {"listen", nullptr}},
                           nlohmann::json{{"path", path}, {"listen", false}}}) {
    SCOPED_TRACE(args.dump());
    auto out = tessmaril_test::call("analyze_quality", args);
    ASSERT_EQ(out.reply.kind, Reply::Kind::Json) << out.reply.json;
    EXPECT_EQ(out.reply.json, want);
    const auto j = nlohmann::ordered_json::parse(out.reply.json);
    EXPECT_EQ(keys_of(j), kAnswerKeys);
    EXPECT_TRUE(j["listen"].is_null());
    EXPECT_EQ(j["sampleRate"], 22050);
    EXPECT_NE(std::find(j["reasons"].begin(), j["reasons"].end(), "bandwidth"), j["reasons"].end());
  }
  EXPECT_TRUE(folder.names().empty());

  // With takes, a recording shorter than the passage is taken whole.
  auto out = tessmaril_test::call("analyze_quality", {{"path", path}, {"listen", true}});
  ASSERT_EQ(out.reply.kind, Reply::Kind::Json) << out.reply.json;
  const auto j = nlohmann::ordered_json::parse(out.reply.json);
  EXPECT_EQ(keys_of(j), kAnswerKeys);
  EXPECT_EQ(keys_of(j["listen"]), (std::vector<std::string>{"start", "before", "stops", "auto"}));
  EXPECT_EQ(j["listen"]["start"], 0);
  EXPECT_EQ(j["listen"]["stops"].size(), 4u);
  EXPECT_TRUE(j["listen"]["auto"].is_null());
  EXPECT_EQ(folder.names().size(), 5u);
  auto bytes = tessmaril_test::call("listen_audio", {{"path", j["listen"]["stops"][3]["path"]}});
  ASSERT_EQ(bytes.reply.kind, Reply::Kind::Bytes);
  EXPECT_EQ(std::string(bytes.reply.bytes.begin(), bytes.reply.bytes.begin() + 4), "RIFF");
}

// With the cancel flag set, the run without takes answers err.cancelled and writes nothing. The
// run with takes still answers JSON and writes all five takes.
TEST(AnalysisRun, CancelStopsOnlyTheRunWithoutTakes) {
  ModelScope models("standin");
  ListenFolder folder;
  TempDir dir;
  const std::string path = dir.file("speech.wav");
  write_speech(path, 48000 * 3, 48000, 9);
  CancelSet cancel;
  auto without = tessmaril_test::call("analyze_quality", {{"path", path}});
  EXPECT_EQ(without.reply.json, "\"err.cancelled\"");
  EXPECT_TRUE(folder.names().empty());
  auto with = tessmaril_test::call("analyze_quality", {{"path", path}, {"listen", true}});
  EXPECT_EQ(with.reply.kind, Reply::Kind::Json) << with.reply.json;
  EXPECT_EQ(folder.names().size(), 5u);
}

// Digital silence gives the nospeech verdict at strength 0 with nospeech as the only reason. The
// five takes are still written, and no stop carries a gain or noise figure.
TEST(AnalysisRun, SilenceIsNoSpeechAndStillGetsTakes) {
  ModelScope models("standin");
  ListenFolder folder;
  TempDir dir;
  const std::string path = dir.file("silence.wav");
  tessmaril_test::write_wav_f32(path, std::vector<float>(48000 * 3, 0.0f), 48000);
  auto a = run_quality_analysis(path, true, sidon::NEVER);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->quality.quality, "nospeech");
  EXPECT_EQ(a->quality.recommendedStrength, 0);
  EXPECT_EQ(a->quality.reasons, std::vector<std::string>{"nospeech"});
  ASSERT_TRUE(a->listen);
  EXPECT_EQ(folder.names().size(), 5u);
  for (const auto& t : a->listen->stops) {
    EXPECT_FALSE(t.gainDb);
    EXPECT_FALSE(t.noiseDb);
  }
}

// Recordings from one sample at 8 kHz up to 2,000 at 44.1 kHz must still answer. The strength must
// be 0, 50 or 100. The before take must be the same size as the stop-0 take, and no larger than
// the header plus two bytes per output sample.
TEST(AnalysisRun, TinyRecordingsStillAnswer) {
  ModelScope models("standin");
  ListenFolder folder;
  TempDir dir;
  struct Case {
    std::size_t n;
    std::uint32_t rate;
  } cases[] = {{1, 8000}, {50, 16000}, {2000, 44100}, {480, 48000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " samples at " << c.rate);
    const std::string path = dir.file("tiny.wav");
    write_speech(path, c.n, c.rate, 12);
    auto a = run_quality_analysis(path, true, sidon::NEVER);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_TRUE(a->quality.recommendedStrength % 50 == 0 && a->quality.recommendedStrength <= 100);
    ASSERT_TRUE(a->listen);
    const auto before = std::filesystem::file_size(a->listen->before);
    EXPECT_EQ(std::filesystem::file_size(a->listen->stops[0].path), before);
    EXPECT_LE(before, 44 + 2 * sidon::output_length(c.n, c.rate));
    EXPECT_TRUE(run_quality_analysis(path, false, sidon::NEVER).ok());
  }
}

// Faults of a recording that are no part of its sound leave the analysis as
// it is: one sample that no recording holds (NaN, an infinity) is measured
// and restored as a silent sample, and a converter's constant offset is not
// taken for noise.
TEST(AnalysisRun, FaultsThatAreNoSoundKeepTheVerdict) {
  ModelScope models("standin");
  TempDir dir;
  const std::string path = dir.file("speech.wav");
  const auto x = tessmaril_test::speech_like(48000 * 3, 48000, 13);
  // The reference run zeroes the sample at 49,234. A NaN or an infinity in that place must then
  // produce the identical JSON answer.
  const std::size_t at = 48000 + 1234;
  auto silent_at = x;
  silent_at[at] = 0.0f;
  tessmaril_test::write_wav_f32(path, silent_at, 48000);
  auto clean = run_quality_analysis(path, false, sidon::NEVER);
  ASSERT_TRUE(clean.ok()) << clean.error();
  ASSERT_GT(clean->quality.envelopeSimilarity, 0.5f);

  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
    SCOPED_TRACE(bad);
    auto y = x;
    y[at] = bad;
    tessmaril_test::write_wav_f32(path, y, 48000);
    auto a = run_quality_analysis(path, false, sidon::NEVER);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(to_json(*a), to_json(*clean));
  }
  // The restoration itself hears the offset, so a large one may move the
  // similarity a little; the measurements do not see it at all.
  for (auto [offset, similarity_within] : {std::pair{0.02f, 0.02f}, std::pair{-0.3f, 0.15f}}) {
    SCOPED_TRACE(offset);
    auto y = silent_at;
    for (float& v : y) v += offset;
    tessmaril_test::write_wav_f32(path, y, 48000);
    auto a = run_quality_analysis(path, false, sidon::NEVER);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->quality.recommendedStrength, clean->quality.recommendedStrength);
    EXPECT_EQ(a->quality.quality, clean->quality.quality);
    EXPECT_EQ(a->quality.reasons, clean->quality.reasons);
    EXPECT_NEAR(a->quality.snrDb, clean->quality.snrDb, 0.5f);
    EXPECT_NEAR(a->quality.envelopeSimilarity, clean->quality.envelopeSimilarity, similarity_within);
  }
}

TEST(AnalysisRun, OneAtATime) {
  ModelScope models("standin");
  TempDir dir;
  const std::string path = dir.file("speech.wav");
  write_speech(path, 48000 * 2, 48000, 10);
  // While this test holds QUALITY_ANALYSIS_LOCK, the second call must still be waiting after 500
  // ms. Once the lock is released, that call must finish with JSON.
  std::unique_lock held(QUALITY_ANALYSIS_LOCK);  // an analysis in progress
  auto second = std::async(std::launch::async, [&] { return tessmaril_test::call("analyze_quality", {{"path", path}}); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  held.unlock();
  EXPECT_EQ(second.get().reply.kind, Reply::Kind::Json);
}

TEST(AnalysisRun, Errors) {
  TempDir dir;
  ListenFolder folder;
  const std::string path = dir.file("speech.wav");
  write_speech(path, 48000 * 2, 48000, 11);
  // A missing file comes back as the JSON string of its key. A RIFF file with no audio after it
  // gives badAudio.
  EXPECT_EQ(tessmaril_test::call("analyze_quality", {{"path", dir.file("missing.wav")}}).reply.json,
            "\"err.openFailed\"");
  tessmaril_test::write_file(dir.file("junk.wav"), "RIFF, but no audio after it");
  EXPECT_EQ(run_quality_analysis(dir.file("junk.wav"), true, sidon::NEVER).error(), err::badAudio);

  // No models anywhere: the model's key, and no take is written.
  tessmaril_test::ScopedEnv home("HOME", dir.str());
  tessmaril_test::ScopedEnv over("TESSMARIL_SIDON_DIR", std::nullopt);
  tessmaril_test::fake_clock::force_release();
  const std::uint64_t g = listen::GENERATION.load();
  for (bool listen : {false, true})
    EXPECT_EQ(run_quality_analysis(path, listen, sidon::NEVER).error(), err::engineMissing);
  EXPECT_EQ(listen::GENERATION.load(), g);
  EXPECT_TRUE(folder.names().empty());
}

}  // namespace
