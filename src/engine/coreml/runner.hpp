// The model runner: loads one model package and runs predictions on named
// multi-arrays, on ONNX Runtime (CPU).
//
//   auto model = coreml::load_model(dir + "/Sidon-Predictor.mlmodelc");
//   if (!model) return fail(model.error());                // "err.prepFailed"
//   auto in = coreml::marray({1, 499, 160}, features);      // copies the values
//   auto out = coreml::run(*model, "input_features", "features", *in);
//   std::vector<float> values = coreml::read_f32(*out);     // Float16 widened
//
// A model package is a folder holding `model.onnx` and any external-data
// files it names. Inputs are Float32; outputs may be Float32 or Float16 and are
// read in storage (row-major) order.
//
// Threads: every function may be called from any thread. A Model may be run
// from several threads at once; the engine slot runs one prediction at a time
// anyway. Models and arrays are reference-counted handles: copies share the
// underlying object, which is released with the last copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.hpp"

namespace tessmaril_lib::coreml {

struct ModelState;
struct ArrayState;

// One loaded model package.
struct Model {
  std::shared_ptr<ModelState> state;
};

// A tensor of Float32 (inputs) or Float32/Float16 (outputs) values.
struct MultiArray {
  std::shared_ptr<ArrayState> state;
};

// Loads the package at `package` with the compute units that
// TESSMARIL_COMPUTE names, read anew at every call. A prediction runs on its
// caller and pool_threads_per_session() threads of the model's own, whose
// stacks are mapped before the model is read (see pool_threads.hpp). On
// failure writes one line "[tessmaril] Core ML could not load <package>:
// <runtime's message>" to standard error and answers "err.tooLong" when
// memory or address space ran out (for the stacks, the weights or the
// runtime's own buffers), else "err.prepFailed".
Result<Model> load_model(const std::string& package);

// The threads of each loaded model's pool: model_threads() less the caller.
unsigned pool_threads_per_session();

// A Float32 array of `shape`, holding the first min(element count,
// values.size()) values in order and zeros after them. "err.inferenceFailed"
// for a negative or oversized shape, "err.tooLong" when its memory cannot be
// had. Nothing is logged.
Result<MultiArray> marray(std::array<std::int64_t, 3> shape, std::span<const float> values);

// One prediction: feeds `in` as the input named `input` and answers the output
// named `output`. "err.tooLong" when the runtime ran out of memory,
// "err.inferenceFailed" when the input does not fit the model, the
// prediction fails otherwise, or the output is missing or not a
// Float32/Float16 tensor. Nothing is logged.
Result<MultiArray> run(const Model& model, std::string_view input, std::string_view output,
                       const MultiArray& in);

// The array's elements in storage order as 32-bit floats; Float16 values are
// widened exactly. An empty handle gives an empty vector; a failed allocation
// throws std::bad_alloc, which the job's memory::or_too_long answers.
std::vector<float> read_f32(const MultiArray& array);

}  // namespace tessmaril_lib::coreml
