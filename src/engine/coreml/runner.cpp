#include "engine/coreml/runner.hpp"

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <cstdlib>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "engine/coreml/compute.hpp"
#include "engine/coreml/pool_threads.hpp"
#include "engine/env.hpp"
#include "engine/threads.hpp"

namespace tessmaril_lib::coreml {

struct ModelState {
  // The session's pool threads run on these stacks until the session is
  // destroyed and joins them: declared first, so destroyed last.
  std::unique_ptr<PoolThreads> threads;
  // Ort's Run is logically const but not declared so.
  mutable Ort::Session session;
};

struct ArrayState {
  std::vector<float> storage;  // backs input tensors; outputs own their memory
  Ort::Value value{nullptr};
};

namespace {

// The runtime reports its use over the network from threads of its own that
// its environment starts, and a report thread that cannot start another one
// ends the process (it throws where nothing catches). Reports are turned off
// while the process loads, before anything can make the environment and
// before any other thread could read the environment variables.
[[maybe_unused]] const bool kReportsOff = ::setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0;

// Whether a failure of the runtime was for want of memory or address space:
// it reports an exception or a system error behind a failure by its text.
bool for_want_of_memory(std::string_view message) {
  for (std::string_view sign : {"bad_alloc", "Failed to allocate memory", "Cannot allocate memory"})
    if (message.find(sign) != std::string_view::npos) return true;
  return false;
}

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

// A prediction runs on the calling thread and `threads` of the session's
// pool; they are started on its stacks.
Ort::SessionOptions session_options(PoolThreads& threads, unsigned intra_op) {
  SessionPlan plan = session_plan(compute_units(env_text("TESSMARIL_COMPUTE")),
                                  Ort::GetAvailableProviders());
  Ort::SessionOptions opts;
  opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  opts.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  if (!plan.allow_spinning) opts.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
  opts.SetIntraOpNumThreads(static_cast<int>(intra_op));
  opts.SetCustomThreadCreationOptions(&threads);
  opts.SetCustomCreateThreadFn(start_pool_thread);
  opts.SetCustomJoinThreadFn(join_pool_thread);
  add_accelerator(opts, plan.accelerator);
  return opts;
}

}  // namespace

unsigned pool_threads_per_session() { return model_threads() - 1; }

Result<Model> load_model(const std::string& package) {
  auto threads = PoolThreads::reserve(pool_threads_per_session());
  if (!threads) return fail(threads.error());
  try {
    Ort::SessionOptions opts = session_options(**threads, pool_threads_per_session() + 1);
    const std::string file = package + "/model.onnx";
    auto state = std::make_shared<ModelState>(
        ModelState{std::move(*threads), Ort::Session(ort_env(), file.c_str(), opts)});
    return Model{std::move(state)};
  } catch (const std::exception& e) {
    std::string line = "[tessmaril] Core ML could not load " + package + ": " + e.what() + "\n";
    std::fputs(line.c_str(), stderr);
    const bool memory = dynamic_cast<const std::bad_alloc*>(&e) || for_want_of_memory(e.what());
    return fail(memory ? err::tooLong : err::prepFailed);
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
  } catch (const std::bad_alloc&) {
    return fail(err::tooLong);
  } catch (const std::exception& e) {
    return fail(for_want_of_memory(e.what()) ? err::tooLong : err::inferenceFailed);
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
  } catch (const std::bad_alloc&) {
    return fail(err::tooLong);
  } catch (const std::exception& e) {
    return fail(for_want_of_memory(e.what()) ? err::tooLong : err::inferenceFailed);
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
  } catch (const Ort::Exception&) {
    // A failed allocation is not an empty array: it travels on to the job's
    // or_too_long.
    return {};
  }
}

}  // namespace tessmaril_lib::coreml
