/*
 * Loads the predictor and vocoder packages of one folder and chains them. Each window's features
 * go through the predictor, and the predictor's output, reshaped, feeds the vocoder.
 */
#include "engine/coreml/sidon.hpp"

namespace tessmaril_lib::coreml {

Result<Sidon> Sidon::load(const std::string& folder) {
  auto predictor = load_model(folder + "/Sidon-Predictor.mlmodelc");
  if (!predictor) return fail(predictor.error());
  auto vocoder = load_model(folder + "/Sidon-Vocoder.mlmodelc");
  if (!vocoder) return fail(vocoder.error());
  return Sidon{std::move(*predictor), std::move(*vocoder)};
}

Result<std::vector<float>> Sidon::window(std::span<const float> features) const {
  // Fewer than 79,840 features are zero-padded by marray; any extra ones are ignored.
  auto in = marray({1, kFeatureRows, kFeatureWidth}, features);
  if (!in) return fail(in.error());
  auto predicted = run(predictor, "input_features", "features", *in);
  if (!predicted) return fail(predicted.error());
  std::vector<float> hidden = read_f32(*predicted);
  auto mid = marray({1, kFeatureRows, kPredictedWidth}, hidden);
  if (!mid) return fail(mid.error());
  // The copy in mid now holds the 510,976 predicted values, so this one is freed before the
  // vocoder runs.
  hidden = {};
  auto audio = run(vocoder, "features", "audio", *mid);
  if (!audio) return fail(audio.error());
  return read_f32(*audio);
}

}  // namespace tessmaril_lib::coreml
