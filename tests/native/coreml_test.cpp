/*
 * Checks how a compute setting maps to compute units and a session plan, and how Sidon loads and
 * runs a predictor and vocoder pair. Each model test first writes a generated pair of a given kind
 * into a temporary folder with make_models, then loads it and runs one window of features. Load
 * failures must answer "err.prepFailed" and print one stderr line per failed load; run failures
 * must answer "err.inferenceFailed". The helpers marray, run and read_f32 are also driven
 * directly, outside a window.
 */
#include <cmath>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/coreml/compute.hpp"
#include "engine/coreml/runner.hpp"
#include "engine/coreml/sidon.hpp"
#include "model_support.hpp"
#include "support.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_lib::coreml;
using tessmaril_test::make_models;
using tessmaril_test::ScopedEnv;
using tessmaril_test::TempDir;

namespace {

// A window of these generated pairs returns this many samples. kFeatures holds 499 × 160 = 79840
// values, the element count of the {1, 499, 160} input shape used below.
constexpr std::size_t kWindowSamples = 479040;
const std::vector<float> kFeatures(79840, 0.5f);

// Splits on '\n' without keeping an empty line after a trailing newline: "a\nb\n" gives two lines,
// "a" gives one and "" gives none. The tests use it to count stderr lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Loads a generated pair of `kind` from `dir`.
Result<Sidon> load_kind(const char* kind, const TempDir& dir) {
  // The pair must exist on disk before Sidon::load reads the folder.
  make_models(kind, dir.str());
  return Sidon::load(dir.str());
}

// Only the exact lower-case names are recognised; unset, empty, upper case or a trailing space all
// fall back to cpu_and_gpu.
TEST(ComputeUnits, ExactNamesOnly) {
  const std::pair<std::optional<std::string>, ComputeUnits> cases[] = {
      {"ane", ComputeUnits::cpu_and_neural_engine},
      {"all", ComputeUnits::all},
      {"cpu", ComputeUnits::cpu_only},
      {std::nullopt, ComputeUnits::cpu_and_gpu},
      {"ANE", ComputeUnits::cpu_and_gpu},
      {"gpu", ComputeUnits::cpu_and_gpu},
      {"cpu ", ComputeUnits::cpu_and_gpu},
      {"", ComputeUnits::cpu_and_gpu},
  };
  for (const auto& [value, units] : cases)
    EXPECT_EQ(compute_units(value), units) << value.value_or("(unset)");
}

// An empty accelerator means the plan uses none. With both present, `all` chooses CUDA even though
// QNN comes first in the list.
TEST(ComputeUnits, AcceleratorOnlyWhenPresentAndAllowed) {
  const std::vector<std::string> cpu = {"CPUExecutionProvider"};
  const std::vector<std::string> gpu = {"CUDAExecutionProvider", "CPUExecutionProvider"};
  const std::vector<std::string> npu = {"QNNExecutionProvider", "CPUExecutionProvider"};
  const std::vector<std::string> both = {"QNNExecutionProvider", "CUDAExecutionProvider",
                                         "CPUExecutionProvider"};
  struct Case {
    ComputeUnits units;
    // A reference, so each case binds to one of the vectors above, which outlive the cases array.
    const std::vector<std::string>& available;
    bool spinning;
    std::string accelerator;
  };
  const Case cases[] = {
      {ComputeUnits::cpu_only, both, false, ""},
      {ComputeUnits::cpu_and_gpu, cpu, true, ""},
      {ComputeUnits::cpu_and_gpu, gpu, true, "CUDAExecutionProvider"},
      {ComputeUnits::cpu_and_gpu, npu, true, ""},
      {ComputeUnits::cpu_and_neural_engine, gpu, true, ""},
      {ComputeUnits::cpu_and_neural_engine, both, true, "QNNExecutionProvider"},
      {ComputeUnits::all, npu, true, "QNNExecutionProvider"},
      {ComputeUnits::all, both, true, "CUDAExecutionProvider"},
      {ComputeUnits::all, cpu, true, ""},
  };
  for (const Case& c : cases) {
    SessionPlan plan = session_plan(c.units, c.available);
    EXPECT_EQ(plan.allow_spinning, c.spinning) << static_cast<int>(c.units);
    EXPECT_EQ(plan.accelerator, c.accelerator) << static_cast<int>(c.units);
  }
}

// The ramp pair's sample j is exactly j. "gpu" is not an exact name, so that pass runs under the
// fallback units.
TEST(Runner, RampWindowUnderEveryComputeSetting) {
  TempDir dir;
  make_models("ramp", dir.str());
  for (const char* compute : {"cpu", "ane", "all", "gpu"}) {
    // ScopedEnv sets TESSMARIL_COMPUTE for this pass only, before load reads it.
    ScopedEnv env("TESSMARIL_COMPUTE", compute);
    auto net = Sidon::load(dir.str());
    ASSERT_TRUE(net.ok()) << compute;
    auto audio = net->window(kFeatures);
    ASSERT_TRUE(audio.ok()) << compute;
    ASSERT_EQ(audio->size(), kWindowSamples);
    for (std::size_t j = 0; j < audio->size(); ++j)
      ASSERT_EQ((*audio)[j], static_cast<float>(j)) << j;
  }
}

TEST(Runner, Float16OutputIsWidenedExactly) {
  TempDir dir;
  auto net = load_kind("float16", dir);
  ASSERT_TRUE(net.ok());
  auto audio = net->window(kFeatures);
  ASSERT_TRUE(audio.ok());
  ASSERT_EQ(audio->size(), kWindowSamples);
  // Half-precision extremes: signed zeros, the largest finite half (65504), the smallest normal
  // (2^-14), the smallest subnormal (2^-24) and negative infinity.
  const float specials[] = {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 0x1p-14f, 0x1p-24f, -INFINITY};
  for (std::size_t j = 0; j < 8; ++j) {
    std::uint32_t got, want;
    // Comparing bits rather than values, so 0 and -0 differ and the sign must survive the
    // widening.
    std::memcpy(&got, &(*audio)[j], 4);
    std::memcpy(&want, &specials[j], 4);
    EXPECT_EQ(got, want) << "special " << j;  // bit for bit, so -0 keeps its sign
  }
  // Multiples of 0.25 below 250 are exact in half precision, so exact equality holds.
  for (std::size_t j = 8; j < audio->size(); ++j)
    ASSERT_EQ((*audio)[j], static_cast<float>((j - 8) % 1000) * 0.25f) << j;
}

TEST(Runner, DamagedPackagesFailTheLoadWithOneLine) {
  struct Case {
    const char* name;
    bool damage_predictor, damage_vocoder;
    const char* named;  // the package the line must name
  };
  const Case cases[] = {
      {"predictor", true, false, "Sidon-Predictor.mlmodelc"},
      // The vocoder is not tried after the predictor fails: still one line.
      {"both", true, true, "Sidon-Predictor.mlmodelc"},
      {"vocoder", false, true, "Sidon-Vocoder.mlmodelc"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make_models("ramp", dir.str());
    // Overwrites the package's model.onnx with a few text bytes, which leaves the folder present
    // but unloadable.
    auto damage = [&](const char* package) {
      std::ofstream(dir.str() + "/" + package + "/model.onnx", std::ios::trunc) << "damaged";
    };
    if (c.damage_predictor) damage("Sidon-Predictor.mlmodelc");
    if (c.damage_vocoder) damage("Sidon-Vocoder.mlmodelc");
    testing::internal::CaptureStderr();
    auto net = Sidon::load(dir.str());
    const auto lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_FALSE(net.ok()) << c.name;
    EXPECT_EQ(net.error(), "err.prepFailed") << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string prefix =
        "[tessmaril] Core ML could not load " + dir.str() + "/" + c.named + ": ";
    // rfind at position 0 returning 0 is a starts-with check.
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size()) << "the runtime's reason is missing";
  }
}

TEST(Runner, GeneratedBrokenPairAndMissingFolder) {
  TempDir dir;
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_kind("broken", dir).error(), "err.prepFailed");
  EXPECT_EQ(load_model(dir.str() + "/nowhere.mlmodelc").error(), "err.prepFailed");
  // One line per failed load: the broken pair and the missing folder.
  EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()).size(), 2u);
}

// The noaudio pair's vocoder names its output "waveform", so the window's lookup fails while a
// direct run under that name succeeds.
TEST(Runner, MissingOutputIsAnInferenceFailure) {
  TempDir dir;
  auto net = load_kind("noaudio", dir);
  ASSERT_TRUE(net.ok());
  auto audio = net->window(kFeatures);
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error(), "err.inferenceFailed");
  // The vocoder itself works under its own output name.
  auto in = marray({1, 499, 1024}, {});
  ASSERT_TRUE(in.ok());
  auto out = run(net->vocoder, "features", "waveform", *in);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(read_f32(*out).size(), kWindowSamples);
}

TEST(Runner, BadInputsAreInferenceFailures) {
  TempDir dir;
  auto net = load_kind("ramp", dir);
  ASSERT_TRUE(net.ok());
  auto good = marray({1, 499, 160}, kFeatures);
  ASSERT_TRUE(good.ok());
  auto wrong_shape = marray({1, 499, 100}, kFeatures);
  ASSERT_TRUE(wrong_shape.ok());
  EXPECT_EQ(run(net->predictor, "input_features", "features", *wrong_shape).error(),
            "err.inferenceFailed");
  EXPECT_EQ(run(net->predictor, "nonsense", "features", *good).error(), "err.inferenceFailed");
  EXPECT_EQ(run(net->predictor, "input_features", "nonsense", *good).error(),
            "err.inferenceFailed");
  EXPECT_EQ(run(Model{}, "input_features", "features", *good).error(), "err.inferenceFailed");
  EXPECT_EQ(marray({1, -1, 160}, kFeatures).error(), "err.inferenceFailed");
  // 2^20 cubed is 2^60 elements, far too many to allocate, so the array is refused.
  EXPECT_EQ(marray({1 << 20, 1 << 20, 1 << 20}, kFeatures).error(), "err.inferenceFailed");
  // A short feature vector leaves zeros behind it; the window still runs.
  EXPECT_TRUE(net->window(std::vector<float>(10, 1.0f)).ok());
}

// marray copies values in order, pads with zeros up to the shape's element count, and drops the
// values beyond it.
TEST(Runner, MarrayCopiesAndPads) {
  const std::vector<float> values = {1.5f, -2.0f, 3.25f};
  auto a = marray({1, 2, 3}, values);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(read_f32(*a), (std::vector<float>{1.5f, -2.0f, 3.25f, 0.0f, 0.0f, 0.0f}));
  auto b = marray({1, 1, 2}, values);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(read_f32(*b), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_TRUE(read_f32(MultiArray{}).empty());
}

}  // namespace
