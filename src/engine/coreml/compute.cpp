/*
 * Turns the TESSMARIL_COMPUTE text into a compute unit, and the unit into session settings.
 * session_plan checks two fixed provider lists, each in order of preference, against the runtime's
 * list and keeps the first match. An empty accelerator leaves the model on the CPU alone.
 */
#include "engine/coreml/compute.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tessmaril_lib::coreml {

namespace {
constexpr std::array<std::string_view, 2> kGpuProviders = {"CUDAExecutionProvider",
                                                           "WebGpuExecutionProvider"};
constexpr std::array<std::string_view, 2> kNpuProviders = {"QNNExecutionProvider",
                                                           "OpenVINOExecutionProvider"};

// Preference follows `wanted`, not `available`: when both CUDA and WebGpu are offered, CUDA is
// taken. The result is empty when none is offered.
template <std::size_t N>
std::string first_present(const std::array<std::string_view, N>& wanted,
                          std::span<const std::string> available) {
  for (std::string_view w : wanted)
    if (std::find(available.begin(), available.end(), w) != available.end()) return std::string(w);
  return {};
}
}  // namespace

ComputeUnits compute_units(const std::optional<std::string>& value) {
  if (!value) return ComputeUnits::cpu_and_gpu;
  if (*value == "ane") return ComputeUnits::cpu_and_neural_engine;
  if (*value == "all") return ComputeUnits::all;
  if (*value == "cpu") return ComputeUnits::cpu_only;
  return ComputeUnits::cpu_and_gpu;
}

SessionPlan session_plan(ComputeUnits units, std::span<const std::string> available) {
  SessionPlan plan;
  switch (units) {
    case ComputeUnits::cpu_only:
      // Only this unit turns spinning off; every other unit keeps the default of true.
      plan.allow_spinning = false;
      break;
    case ComputeUnits::cpu_and_gpu:
      plan.accelerator = first_present(kGpuProviders, available);
      break;
    case ComputeUnits::cpu_and_neural_engine:
      plan.accelerator = first_present(kNpuProviders, available);
      break;
    case ComputeUnits::all:
      plan.accelerator = first_present(kGpuProviders, available);
      // Example: with available {CPUExecutionProvider, QNNExecutionProvider}, no GPU provider
      // matches, so the NPU list gives QNNExecutionProvider.
      if (plan.accelerator.empty()) plan.accelerator = first_present(kNpuProviders, available);
      break;
  }
  return plan;
}

}  // namespace tessmaril_lib::coreml
