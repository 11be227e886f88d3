// The recommended treatment strength of a recording, with its reasons.
//
//   auto qa = quality::recommend(quality::signal_metrics(x, rate), similarity);
//   qa.recommendedStrength;   // 0, 50 or 100
//
// Rules, in order (a NaN measurement compares false and so neither triggers
// nor clears anything):
//   no speech   loud_db < -60 or loud_db - floor_db < 6: strength 0,
//               "nospeech" alone, quality "nospeech", confidence 0.9;
//   noise       snr_db < 36 or flatness > 0.35: 50; snr_db < 25: 100;
//   clipping    ratio >= 0.005: 100; >= 0.001: at least 50;
//   bandwidth   rate <= 16 kHz: 100; rate <= 24 kHz or high-band ratio
//               < 0.00025: at least 50;
//   restoration similarity < 0.9: at least 50;
//   levels      frame_dynamic_db > 32 (a reason, no strength);
//   otherwise   "preserve" alone.
// Quality is "clean" at strength 0, else "rough" with "clipping" or "noise",
// else "balanced"; confidence 0.62 + 0.02 * |snr_db - 36|, kept to 0.62..0.9.
// A plain function; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/json_write.hpp"
#include "engine/quality/metrics.hpp"

namespace tessmaril_lib::quality {

// Fields in the order of their JSON keys.
struct QualityAnalysis {
  std::uint8_t recommendedStrength = 0;  // 0, 50 or 100
  std::string quality;                   // "clean", "balanced", "rough", "nospeech"
  float confidence = 0.0f;               // 0.62..0.9
  std::vector<std::string> reasons;      // in the order found
  float envelopeSimilarity = 0.0f;
  float clippingRatio = 0.0f;
  float highBandRatio = 0.0f;
  float spectralFlatness = 0.0f;
  float frameDynamicDb = 0.0f;
  std::uint32_t sampleRate = 0;
  float snrDb = 0.0f;
};

QualityAnalysis recommend(const SignalMetrics& metrics, float similarity);

// Writes the eleven keys and values, in order, into the object `w` has open
// (the analysis answer carries them at its top level).
void write_fields(JsonWriter& w, const QualityAnalysis& qa);

}  // namespace tessmaril_lib::quality
