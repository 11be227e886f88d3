/*
 * Turns a recording's measurements and an envelope similarity into a treatment strength, a quality
 * label, a confidence and a list of reasons, and writes that result as JSON fields. recommend
 * first copies the raw measurements into the answer so they are reported even when it returns
 * early. It then tries the no-speech test, and after that the rules that raise the strength, each
 * appending its reason. write_fields only serialises what recommend filled in.
 */
#include "engine/quality/recommend.hpp"

#include <algorithm>
#include <cmath>

namespace tessmaril_lib::quality {

namespace {

// Compares each stored std::string against the literal, so the reason texts pushed in recommend
// must match these lookups exactly.
bool has(const std::vector<std::string>& reasons, const char* reason) {
  return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

}  // namespace

QualityAnalysis recommend(const SignalMetrics& m, float similarity) {
  QualityAnalysis qa;
  qa.envelopeSimilarity = similarity;
  qa.clippingRatio = m.clipping_ratio;
  qa.highBandRatio = m.high_band_ratio;
  qa.spectralFlatness = m.spectral_flatness;
  qa.frameDynamicDb = m.frame_dynamic_db;
  qa.sampleRate = m.sample_rate;
  qa.snrDb = m.snr_db;

  // A recording that is too quiet overall, or whose loud and quiet frames lie within 6 dB of each
  // other, skips every other rule. Example: loud -20 dB and floor -24 dB is 4 dB apart, so it
  // counts as no speech.
  if (m.loud_db < -60.0f || m.loud_db - m.floor_db < 6.0f) {
    qa.recommendedStrength = 0;
    qa.quality = "nospeech";
    qa.confidence = 0.9f;
    qa.reasons = {"nospeech"};
    return qa;
  }

  std::uint8_t s = 0;
  auto& reasons = qa.reasons;
  // at_least only ever raises s. The plain assignments either set 50 while s is still 0 or set
  // 100, the maximum, so s never drops and its final value is one of 0, 50 or 100.
  auto at_least = [&s](std::uint8_t v) { s = std::max(s, v); };
  if (m.snr_db < 36.0f || m.spectral_flatness > 0.35f) {
    reasons.push_back("noise");
    s = 50;
  }
  if (m.snr_db < 25.0f) s = 100;
  if (m.clipping_ratio >= 0.005f) {
    reasons.push_back("clipping");
    s = 100;
  } else if (m.clipping_ratio >= 0.001f) {
    at_least(50);
    reasons.push_back("clipping");
  }
  if (m.sample_rate <= 16000) {
    reasons.push_back("bandwidth");
    s = 100;
  } else if (m.sample_rate <= 24000 || m.high_band_ratio < 0.00025f) {
    at_least(50);
    reasons.push_back("bandwidth");
  }
  if (similarity < 0.9f) {
    at_least(50);
    reasons.push_back("restoration");
  }
  if (m.frame_dynamic_db > 32.0f) reasons.push_back("levels");
  if (reasons.empty()) reasons.push_back("preserve");

  qa.recommendedStrength = s;
  // Strength 0 still reads "clean" when the only reason is "levels" or "preserve".
  qa.quality = s == 0 ? "clean" : has(reasons, "clipping") || has(reasons, "noise") ? "rough" : "balanced";
  // Example: snr 45 gives 0.62 + 0.02 * 9 = 0.80; snr 50 gives 0.90; snr 36 gives the floor of
  // 0.62.
  qa.confidence = std::min(std::max(0.62f + 0.02f * std::fabs(m.snr_db - 36.0f), 0.62f), 0.9f);
  return qa;
}

void write_fields(JsonWriter& w, const QualityAnalysis& qa) {
  // The integer fields are widened to uint64 so they are written as integers, not floats.
  w.key("recommendedStrength").number(std::uint64_t{qa.recommendedStrength});
  w.key("quality").string(qa.quality);
  w.key("confidence").number(qa.confidence);
  w.key("reasons").begin_array();
  for (const auto& r : qa.reasons) w.string(r);
  w.end_array();
  w.key("envelopeSimilarity").number(qa.envelopeSimilarity);
  w.key("clippingRatio").number(qa.clippingRatio);
  w.key("highBandRatio").number(qa.highBandRatio);
  w.key("spectralFlatness").number(qa.spectralFlatness);
  w.key("frameDynamicDb").number(qa.frameDynamicDb);
  w.key("sampleRate").number(std::uint64_t{qa.sampleRate});
  w.key("snrDb").number(qa.snrDb);
}

}  // namespace tessmaril_lib::quality
