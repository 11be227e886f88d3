// Which parts of the machine a model load may use, from TESSMARIL_COMPUTE.
//
// The variable keeps the names of the Apple compute units ("cpu", "ane",
// "all"; anything else, or unset, means CPU and GPU). Here the models run on
// ONNX Runtime's CPU provider; a unit that allows an accelerator puts that
// accelerator's provider first only when the runtime in use carries it.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace tessmaril_lib::coreml {

enum class ComputeUnits { cpu_only, cpu_and_gpu, cpu_and_neural_engine, all };

// Exact, case-sensitive match of the variable's value; none (unset or not
// UTF-8) and any other text give cpu_and_gpu.
ComputeUnits compute_units(const std::optional<std::string>& value);

// Session settings for one load.
struct SessionPlan {
  // Worker threads keep spinning briefly between operators: faster windows at
  // the price of busy cores. "cpu" turns it off to leave the cores to others.
  bool allow_spinning = true;
  // ONNX Runtime provider name (as GetAvailableProviders spells it) to run
  // before the CPU, or empty for the CPU alone.
  std::string accelerator;
};

// `available` is the runtime's provider list. GPU-class providers serve the
// units that allow a GPU, NPU-class ones the units that allow the Neural
// Engine; "all" prefers a GPU.
SessionPlan session_plan(ComputeUnits units, std::span<const std::string> available);

}  // namespace tessmaril_lib::coreml
