// Where the models come from, and the private copy the engine loads them from.
//
// A folder "holds the models" when both "Sidon-Predictor.mlmodelc" and
// "Sidon-Vocoder.mlmodelc" exist directly inside it (any kind of entry,
// symbolic links followed; contents are not examined). Sources, in order:
//   1. the override folder TESSMARIL_SIDON_DIR (used in place, never copied);
//   2. the bundled folder: the executable's path less its last two components,
//      joined with "share/tessmaril/sidon" (<prefix>/bin/tessmaril ->
//      <prefix>/share/tessmaril/sidon);
//   3. the development folder compiled in (TESSMARIL_DEV_MODEL_DIR; empty: none).
// Unless the override is used, the packages are copied once into the prepared
// folder "$HOME/.local/share/se.quibel.tessmaril/models" through a temporary
// folder beside it ("<prepared>.tmp.<pid>") that then takes its place, so the
// prepared folder is never seen half-copied.
//
// Threads: any. `model_dir` takes MODEL_COPY_LOCK for the copy; its callers
// already hold the engine slot's lock (order: engine slot, then copy lock).
// The readiness questions take no lock and change nothing.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "engine/errors.hpp"

namespace tessmaril_lib::sidon {

inline constexpr const char* kPredictorPackage = "Sidon-Predictor.mlmodelc";
inline constexpr const char* kVocoderPackage = "Sidon-Vocoder.mlmodelc";

// Guards no data: held while the packages are copied. Never destroyed.
extern std::mutex& MODEL_COPY_LOCK;

// The places looked at, as read from the environment and the executable's
// path at one moment. Variables that are absent or not UTF-8 are none.
struct ModelPlaces {
  std::optional<std::string> override_dir;  // TESSMARIL_SIDON_DIR
  std::optional<std::string> home;          // HOME
  std::optional<std::string> bundle_dir;    // none when the executable's path is unknown
  std::string dev_dir;                      // empty: no development folder
};
ModelPlaces model_places();

// "<home>/.local/share/se.quibel.tessmaril/models", by plain concatenation.
std::string prepared_dir(const std::string& home);

bool has_models(const std::string& folder);

// The first source that holds the models, or none.
std::optional<std::string> source_dir();
std::optional<std::string> source_dir(const ModelPlaces& places);

// The folder to load the models from, copying them first when needed.
// "err.noHome" (no HOME and no complete override), "err.engineMissing" (no
// source holds both packages), "err.prepFailed" (the copy or the final rename
// failed; the cause is not reported).
Result<std::string> model_dir();
Result<std::string> model_dir(const ModelPlaces& places);

// Recursive copy of a package folder: folders and regular files (contents and
// permission bits), replacing files at the destination. Symbolic links below
// `source` are never followed: such an entry (or any other special file)
// fails the copy. The first failure ends it; what was copied stays.
std::error_code copy_dir(const std::string& source, const std::string& destination);

// True as soon as the models can be obtained (prepared, or a source holds
// them).
bool engine_ready();
bool engine_ready(const ModelPlaces& places);

// True only when no copy is needed any more (a complete override, or a
// complete prepared folder).
bool engine_installed();
bool engine_installed(const ModelPlaces& places);

}  // namespace tessmaril_lib::sidon
