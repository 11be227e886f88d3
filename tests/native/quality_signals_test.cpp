// The recommendation on real signals: spoken words from espeak-ng, clean and
// damaged the ways recordings are damaged (noise, clipping, a narrow band, a
// low rate), and silence.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"
#include "engine/audio/decode.hpp"
#include "engine/quality/metrics.hpp"
#include "engine/quality/recommend.hpp"
#include "signals.hpp"
#include "support.hpp"

namespace {

using namespace tessmaril_lib;
using tessmaril_test::TempDir;

// Spoken words at `rate` (espeak-ng speaks at 22,050 Hz; sox resamples).
audio::Decoded speech(const TempDir& dir, std::uint32_t rate) {
  const std::string raw = dir.file("espeak.wav"), out = dir.file("speech-" + std::to_string(rate) + ".wav");
  EXPECT_TRUE(tessmaril_test::sh("espeak-ng -w '" + raw +
                                 "' 'Tessmaril restores spoken words. This sentence, and the one after it, are "
                                 "its test. Listen closely to the difference.'"));
  EXPECT_TRUE(tessmaril_test::sh("sox '" + raw + "' -e floating-point -r " + std::to_string(rate) + " '" + out + "'"));
  auto d = audio::decode_mono_until(out, sidon::NEVER);
  EXPECT_TRUE(d.ok()) << out;
  return d.ok() ? std::move(*d) : audio::Decoded{};
}

std::string describe(const quality::SignalMetrics& m) {
  return "snr " + std::to_string(m.snr_db) + " loud " + std::to_string(m.loud_db) + " floor " +
         std::to_string(m.floor_db) + " flatness " + std::to_string(m.spectral_flatness) + " high band " +
         std::to_string(m.high_band_ratio) + " clipping " + std::to_string(m.clipping_ratio) + " dynamic " +
         std::to_string(m.frame_dynamic_db);
}

// sox's own effects on a copy of the speech, at 48 kHz.
audio::Decoded through_sox(const TempDir& dir, const std::string& effects) {
  const std::string out = dir.file("effect.wav");
  EXPECT_TRUE(tessmaril_test::sh("sox '" + dir.file("speech-48000.wav") + "' '" + out + "' " + effects));
  auto d = audio::decode_mono_until(out, sidon::NEVER);
  EXPECT_TRUE(d.ok()) << effects;
  return d.ok() ? std::move(*d) : audio::Decoded{};
}

std::vector<float> plus_noise(std::vector<float> x, double rms, unsigned seed) {
  const auto n = tessmaril_test::noise(rms, x.size(), seed);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += n[i];
  return x;
}

std::vector<float> scaled(std::vector<float> x, float gain, float clip) {
  for (float& v : x) v = std::clamp(v * gain, -clip, clip);
  return x;
}

TEST(QualitySignals, RecommendationOnSpeech) {
  TempDir dir;
  const audio::Decoded clean = speech(dir, 48000);
  ASSERT_FALSE(clean.samples.empty());
  const audio::Decoded narrow = through_sox(dir, "sinc -3400");  // a telephone-like band
  const audio::Decoded low = speech(dir, 16000);
  const audio::Decoded telephone = speech(dir, 8000);

  struct Case {
    const char* what;
    std::vector<float> x;
    std::uint32_t rate;
    std::vector<std::string> reasons;
    int strength;
    const char* quality;
  };
  const Case cases[] = {
      {"clean", clean.samples, 48000, {"preserve"}, 0, "clean"},
      {"clean over a faint room tone (-70 dBFS)", plus_noise(clean.samples, 3e-4, 1), 48000, {"preserve"}, 0,
       "clean"},
      {"noise at -45 dBFS", plus_noise(clean.samples, 0.0056, 2), 48000, {"noise"}, 50, "rough"},
      {"noise at -30 dBFS", plus_noise(clean.samples, 0.03, 3), 48000, {"noise"}, 100, "rough"},
      {"driven 18 dB into clipping", scaled(clean.samples, 8.0f, 1.0f), 48000, {"clipping"}, 100, "rough"},
      {"cut above 3.4 kHz", narrow.samples, 48000, {"bandwidth"}, 50, "balanced"},
      {"sampled at 16 kHz", low.samples, 16000, {"bandwidth"}, 100, "balanced"},
      // Its 4-10 kHz band is a single bin at the edge of the spectrum: too
      // little to tell noise by.
      {"sampled at 8 kHz", telephone.samples, 8000, {"bandwidth"}, 100, "balanced"},
      {"far too quiet (-66 dB)", scaled(clean.samples, 0.0005f, 1.0f), 48000, {"nospeech"}, 0, "nospeech"},
      {"silence", std::vector<float>(48000 * 5, 0.0f), 48000, {"nospeech"}, 0, "nospeech"},
      {"steady noise alone", tessmaril_test::noise(0.05, 48000 * 5, 4), 48000, {"nospeech"}, 0, "nospeech"},
  };
  // A constant offset (a converter's DC) is not part of the sound: each
  // recording is judged the same with one added.
  for (const auto& c : cases) {
    for (float offset : {0.0f, 0.02f, -0.02f}) {
      std::vector<float> x = c.x;
      for (float& v : x) v += offset;
      const quality::SignalMetrics m = quality::signal_metrics(x, c.rate);
      SCOPED_TRACE(std::string(c.what) + " offset " + std::to_string(offset) + ": " + describe(m));
      const quality::QualityAnalysis qa = quality::recommend(m, 0.95f);
      EXPECT_EQ(qa.reasons, c.reasons);
      EXPECT_EQ(qa.recommendedStrength, c.strength);
      EXPECT_EQ(qa.quality, c.quality);
      EXPECT_GE(qa.confidence, 0.62f);
      EXPECT_LE(qa.confidence, 0.9f);
    }
  }

  // Even a large offset leaves clean speech clean; only the samples it pushes
  // past the converter's rails count as clipping.
  std::vector<float> shifted = clean.samples;
  for (float& v : shifted) v += 0.3f;
  const quality::SignalMetrics m = quality::signal_metrics(shifted, 48000);
  const quality::SignalMetrics plain = quality::signal_metrics(clean.samples, 48000);
  EXPECT_NEAR(m.snr_db, plain.snr_db, 0.5f) << describe(m);
  EXPECT_NEAR(m.loud_db, plain.loud_db, 0.5f) << describe(m);
  EXPECT_NEAR(m.floor_db, plain.floor_db, 0.5f) << describe(m);
  EXPECT_NEAR(m.frame_dynamic_db, plain.frame_dynamic_db, 0.5f) << describe(m);
  EXPECT_NE(quality::recommend(m, 0.95f).quality, "nospeech");
}

}  // namespace
