// The loaded restoration network: the feature predictor and the vocoder.
//
//   auto net = coreml::Sidon::load(folder);       // both packages, or the key
//   auto audio = net->window(features);           // 499 x 160 in, 48 kHz out
//
// Predictor: "input_features" [1, 499, 160] -> "features" (499 x 1024 values).
// Vocoder:   "features" [1, 499, 1024] -> "audio" (mono samples at 48 kHz,
//            960 per feature row).
// The record owns one reference to each model; dropping it releases both. The
// engine slot is its only owner in the application and serialises its use.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/coreml/runner.hpp"
#include "engine/errors.hpp"

namespace tessmaril_lib::coreml {

inline constexpr std::int64_t kFeatureRows = 499;
inline constexpr std::int64_t kFeatureWidth = 160;
inline constexpr std::int64_t kPredictedWidth = 1024;

struct Sidon {
  Model predictor;
  Model vocoder;

  // Loads "<folder>/Sidon-Predictor.mlmodelc", then
  // "<folder>/Sidon-Vocoder.mlmodelc". The first failing load's key
  // ("err.prepFailed", with its standard-error line); the vocoder is not tried
  // when the predictor fails.
  static Result<Sidon> load(const std::string& folder);

  // One inference window: `features` are 79,840 values (499 rows of 160).
  // Answers the vocoder's samples, or "err.inferenceFailed".
  Result<std::vector<float>> window(std::span<const float> features) const;
};

}  // namespace tessmaril_lib::coreml
