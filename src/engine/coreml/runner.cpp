#include "engine/coreml/runner.hpp"

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>

#include "engine/coreml/compute.hpp"
#include "engine/env.hpp"

namespace tessmaril_lib::coreml {

struct ModelState {
  // Ort's Run is logically const but not declared so.
  mutable Ort::Session session;
};

struct ArrayState {
  std::vector<float> storage;  // backs input tensors; outputs own their memory
  Ort::Value value{nullptr};
};

namespace {

// The runtime's process-wide environment, made on first use and never
// destroyed (worker threads may still run models while the process exits).
// Its own logging is off: the load failure line below is the only output.
Ort::Env& ort_env() {
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "tessmaril");
  return *env;
}

void add_accelerator(Ort::SessionOptions& opts, const std::string& provider) {
  if (provider.empty()) return;
  // An accelerator that will not attach leaves the model on the CPU.
  try {
    if (provider == "CUDAExecutionProvider") {
      Ort::CUDAProviderOptions cuda;
      opts.AppendExecutionProvider_CUDA_V2(*cuda);
    } else {
      opts.AppendExecutionProvider(provider, {});
    }
  } catch (const Ort::Exception&) {
  }
}

Ort::SessionOptions session_options() {
  SessionPlan plan = session_plan(compute_units(env_text("TESSMARIL_COMPUTE")),
                                  Ort::GetAvailableProviders());
  Ort::SessionOptions opts;
  opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  opts.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  if (!plan.allow_spinning) opts.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
  add_accelerator(opts, plan.accelerator);
  return opts;
}

}  // namespace

Result<Model> load_model(const std::string& package) {
  try {
    Ort::SessionOptions opts = session_options();
    const std::string file = package + "/model.onnx";
    auto state = std::make_shared<ModelState>(ModelState{Ort::Session(ort_env(), file.c_str(), opts)});
    return Model{std::move(state)};
  } catch (const std::exception& e) {
    std::string line = "[tessmaril] Core ML could not load " + package + ": " + e.what() + "\n";
    std::fputs(line.c_str(), stderr);
    return fail(err::prepFailed);
  }
}

Result<MultiArray> marray(std::array<std::int64_t, 3> shape, std::span<const float> values) {
  std::size_t count = 1;
  for (std::int64_t d : shape) {
    // A bound far above any model of ours keeps the product from overflowing.
    if (d < 0 || d > (std::int64_t{1} << 31)) return fail(err::inferenceFailed);
    count *= static_cast<std::size_t>(d);
    if (count > (std::size_t{1} << 31)) return fail(err::inferenceFailed);
  }
  try {
    auto state = std::make_shared<ArrayState>();
    state->storage.assign(count, 0.0f);
    std::copy_n(values.begin(), std::min(count, values.size()), state->storage.begin());
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    state->value = Ort::Value::CreateTensor<float>(memory, state->storage.data(), count,
                                                   shape.data(), shape.size());
    return MultiArray{std::move(state)};
  } catch (const std::exception&) {
    return fail(err::inferenceFailed);
  }
}

Result<MultiArray> run(const Model& model, std::string_view input, std::string_view output,
                       const MultiArray& in) {
  if (!model.state || !in.state) return fail(err::inferenceFailed);
  try {
    const std::string in_name(input), out_name(output);
    const char* in_names[] = {in_name.c_str()};
    const char* out_names[] = {out_name.c_str()};
    std::vector<Ort::Value> outs = model.state->session.Run(
        Ort::RunOptions{nullptr}, in_names, &in.state->value, 1, out_names, 1);
    if (outs.size() != 1 || !outs[0].IsTensor()) return fail(err::inferenceFailed);
    auto type = outs[0].GetTensorTypeAndShapeInfo().GetElementType();
    // Only these two can be read as floats; anything else would be misread.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16)
      return fail(err::inferenceFailed);
    auto state = std::make_shared<ArrayState>();
    state->value = std::move(outs[0]);
    return MultiArray{std::move(state)};
  } catch (const std::exception&) {
    return fail(err::inferenceFailed);
  }
}

std::vector<float> read_f32(const MultiArray& array) {
  if (!array.state || !array.state->value) return {};
  try {
    const Ort::Value& v = array.state->value;
    auto info = v.GetTensorTypeAndShapeInfo();
    const std::size_t n = info.GetElementCount();
    std::vector<float> out(n);
    if (info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
      const Ort::Float16_t* p = v.GetTensorData<Ort::Float16_t>();
      std::transform(p, p + n, out.begin(), [](Ort::Float16_t h) { return h.ToFloat(); });
    } else {
      const float* p = v.GetTensorData<float>();
      std::copy(p, p + n, out.begin());
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace tessmaril_lib::coreml
