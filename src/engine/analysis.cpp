/*
 * Analyses one recording's quality. It decodes the file to mono, surveys it in eight-second
 * windows, and copies out only the liveliest window. A reference rendering of that excerpt is then
 * compared with a restored one, and quality::recommend combines that similarity with the survey's
 * metrics. Without takes the excerpt is restored once at strength 100; with takes render_stops
 * produces several renders, render 3 is the one compared, and listen::write turns them into
 * listening takes. analyze_quality wraps the run in memory::or_too_long and answers JSON.
 */
#include "engine/analysis.hpp"

#include <utility>
#include <vector>

#include "engine/audio/decode.hpp"
#include "engine/commands.hpp"
#include "engine/json_write.hpp"
#include "engine/memory_budget.hpp"
#include "engine/numeric.hpp"
#include "engine/quality/metrics.hpp"
#include "engine/sidon/engine.hpp"
#include "engine/sidon/enhance.hpp"
#include "engine/sidon/renders.hpp"

namespace tessmaril_lib {

std::mutex& QUALITY_ANALYSIS_LOCK = *new std::mutex();

namespace {

constexpr float kPassageSeconds = 8.0f;

struct Excerpt {
  quality::SignalMetrics metrics;
  std::vector<float> samples;  // at most eight seconds, at the recording's rate
  std::uint32_t rate = 0;
  std::size_t start = 0;  // in samples of the recording
};

// Decodes and measures the recording and keeps only its liveliest passage;
// the whole decode is let go before any restoration starts.
Result<Excerpt> excerpt_of(const std::string& path, const CancelFlag& cancel) {
  // The models restore an excerpt once the decode is measured.
  auto decoded =
      audio::decode_mono_shared(path, cancel, memory::budget_for(memory::Job::analysis, {}, sidon::models_cost()));
  if (!decoded) return fail(decoded.error());
  const std::vector<float>& x = (*decoded)->samples;
  Excerpt e;
  e.rate = (*decoded)->rate;
  // At 48 kHz the window is 384,000 samples; at 44.1 kHz it is 352,800.
  const auto window = saturate_cast<std::size_t>(static_cast<float>(e.rate) * kPassageSeconds);
  auto survey = quality::survey(x, e.rate, window, cancel);
  if (!survey) return fail(survey.error());
  // The survey runs before this check, so an empty recording fails as invalidTrim only after being
  // surveyed.
  if (x.empty()) return fail(err::invalidTrim);
  e.metrics = survey->metrics;
  e.start = survey->liveliest;
  // The end is capped at the recording's length, so a 5 s recording at 48 kHz keeps at most
  // 240,000 samples.
  const std::size_t end = std::min(x.size(), e.start + window);
  // The passage is copied out, so the shared decode can be released when `decoded` goes out of
  // scope on return.
  e.samples.assign(x.begin() + static_cast<std::ptrdiff_t>(e.start), x.begin() + static_cast<std::ptrdiff_t>(end));
  return e;
}

}  // namespace

Result<Analysis> run_quality_analysis(const std::string& path, bool listen, const CancelFlag& job_cancel) {
  // The lock covers the decode as well as the restoration, so a waiting analysis holds no decoded
  // audio.
  std::lock_guard one_at_a_time(QUALITY_ANALYSIS_LOCK);
  const CancelFlag& cancel = listen ? sidon::NEVER : job_cancel;
  auto e = excerpt_of(path, cancel);
  if (!e) return fail(e.error());

  auto reference = sidon::reference_samples(e->samples, e->rate);
  if (!reference) return fail(reference.error());

  if (!listen) {
    // The excerpt's samples are moved into the restoration; this branch does not use them
    // afterwards.
    auto restored = sidon::enhance_samples(std::move(e->samples), e->rate, cancel, 100.0f);
    if (!restored) return fail(restored.error());
    const float similarity = quality::envelope_similarity(*reference, *restored);
    return Analysis{quality::recommend(e->metrics, similarity), std::nullopt};
  }

  auto renders = sidon::render_stops(e->samples, e->rate);
  if (!renders) return fail(renders.error());
  const float similarity = quality::envelope_similarity(*reference, (*renders)[3]);
  Analysis a{quality::recommend(e->metrics, similarity), std::nullopt};
  // The as-recorded take is made at the length of render 0 so that it lines up with the renders.
  const std::vector<float> before = listen::as_recorded(e->samples, e->rate, (*renders)[0].size());
  // The passage start is given in seconds, e.g. sample 960,000 at 48 kHz is 20.0 s.
  const float start = static_cast<float>(e->start) / static_cast<float>(e->rate);
  auto takes = listen::write(before, *renders, start);
  if (!takes) return fail(takes.error());
  a.listen = std::move(*takes);
  return a;
}

std::string to_json(const Analysis& a) {
  JsonWriter w;
  w.begin_object();
  quality::write_fields(w, a.quality);
  w.key("listen");
  if (a.listen)
    listen::write_json(w, *a.listen);
  else
    w.null();
  w.end_object();
  return std::move(w).str();
}

Result<std::string> analyze_quality(const std::string& path, std::optional<bool> listen, const CancelFlag& cancel) {
  return memory::or_too_long([&]() -> Result<std::string> {
    // A missing `listen` argument means no takes.
    auto a = run_quality_analysis(path, listen.value_or(false), cancel);
    if (!a) return fail(a.error());
    return to_json(*a);
  });
}

}  // namespace tessmaril_lib
