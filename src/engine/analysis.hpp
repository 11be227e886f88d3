// The quality analysis of one recording: measure it, restore its liveliest
// eight seconds at full strength to see how well restoration keeps its
// rhythm, recommend a strength and, when asked, write listening takes of that
// passage.
//
//   auto a = run_quality_analysis(path, /*listen=*/true, *job_cancel);   // on a worker thread
//   if (!a) return fail(a.error());
//   to_json(*a);   // the QualityAnalysis keys, then "listen"
//
// One analysis runs at a time (QUALITY_ANALYSIS_LOCK, held for the whole run;
// a second one waits before it decodes). Lock order: this lock, then the
// shared decode of the path, then the engine slot per inference window.
//
// Cancellation: without takes the run reads `cancel` (the job's run flag)
// during the decode and all through the restoration of its excerpt
// ("err.cancelled"); with takes it passes sidon::NEVER and runs to its end.
//
// Errors: the decoder's keys; "err.invalidTrim" (no samples); the model's
// keys ("err.noHome", "err.engineMissing", "err.prepFailed",
// "err.inferenceFailed"); with takes "err.saveFailed" and "err.encodeFailed"
// from writing them. No partial answer is ever given.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "engine/errors.hpp"
#include "engine/flags.hpp"
#include "engine/listen/takes.hpp"
#include "engine/quality/recommend.hpp"

namespace tessmaril_lib {

struct Analysis {
  quality::QualityAnalysis quality;
  std::optional<listen::Listen> listen;  // none when no takes were asked for
};

// Serialises whole analyses. Guards no data. Never destroyed.
extern std::mutex& QUALITY_ANALYSIS_LOCK;

Result<Analysis> run_quality_analysis(const std::string& path, bool listen, const CancelFlag& cancel);

// The answer of analyze_quality: the eleven keys of the QualityAnalysis at the
// top level, then "listen" (null without takes).
std::string to_json(const Analysis& a);

}  // namespace tessmaril_lib
