// How soon a long enhance_audio job, and an analysis without takes, answer a
// cancel, stage by stage.
//
//   cancel_bench [minutes] [rate] [strength... | analysis]   (default 65 48000 0 50 analysis)
//
// Writes a speech-like 24-bit WAV of `minutes` at `rate` Hz, runs the whole
// job once per strength to learn its stages (the progress messages and when
// they come), then runs it again for each stage, setting the job's cancel
// flag at a tenth, half and nine tenths of the way through the stage, and
// prints the time from the cancel to the job's answer. Each cancelled job
// must answer "err.cancelled" and leave nothing: no output, no partial file,
// no CURRENT_PART. The analysis (analyze_quality without takes) posts no
// progress: it is cancelled at a tenth, three tenths, ... of its whole time.
// Models: TESSMARIL_SIDON_DIR, else
// tiny stand-ins made with tests/models/make_models.py (their inference is
// cheap, so the figures are the engine's own).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_signal.hpp"
#include "bench_support.hpp"
#include "engine/commands.hpp"
#include "engine/flags.hpp"

using namespace tessmaril_lib;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

// A stretch of the job that one label covers: "mastering" is told apart by
// its progress (60: resampling, 93: filter and de-plosive, 96: gain rider and
// loudness), "restoring" is one stretch from its first window to its last.
struct Phase {
  std::string label;
  std::size_t first_message = 0;  // index of the message that starts it
  double start = 0, length = 0;   // seconds from the job's start
};

std::string label_of(const std::string& message) {
  const auto m = nlohmann::json::parse(message);
  const std::string stage = m.at("stage").get<std::string>();
  return stage == "mastering" ? stage + " " + m.at("progress").dump() : stage;
}

EnhanceReq request(const std::string& input, const fs::path& out, float strength) {
  EnhanceReq req;
  req.inputPath = input;
  req.strength = strength;
  req.format = "wav";
  req.outputDir = out.string();
  return req;
}

// The job once to its end: its phases.
std::vector<Phase> phases_of(const std::string& input, const fs::path& out, float strength, double& total) {
  std::vector<std::pair<std::string, double>> seen;
  const auto t0 = Clock::now();
  auto sink = std::make_shared<ChannelSink>();
  sink->post = [&](std::string m) {
    seen.emplace_back(label_of(m), since(t0, Clock::now()));
    return true;
  };
  CancelFlag never{false};
  auto r = enhance_audio(request(input, out, strength), sink, never);
  total = since(t0, Clock::now());
  if (!r) std::printf("the job failed: %.*s\n", static_cast<int>(r.error().size()), r.error().data());
  for (const auto& e : fs::directory_iterator(out)) fs::remove(e.path());
  std::vector<Phase> phases;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!phases.empty() && phases.back().label == seen[i].first) continue;
    phases.push_back({seen[i].first, i, seen[i].second, 0});
  }
  for (std::size_t p = 0; p < phases.size(); ++p)
    phases[p].length = (p + 1 < phases.size() ? phases[p + 1].start : total) - phases[p].start;
  return phases;
}

// A thread that sets a job's cancel flag `delay` seconds after the moment it
// is armed with, unless the job has answered by then. `on_cancel` runs on
// that thread just before the flag is set.
class Canceller {
 public:
  Canceller(CancelFlag& flag, double delay, std::function<void()> on_cancel = {})
      : thread_([this, &flag, delay, on_cancel = std::move(on_cancel)] { run(flag, delay, on_cancel); }) {}
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;
  ~Canceller() {
    if (thread_.joinable()) end();
  }

  // Starts the countdown from `from`; later calls change nothing.
  void arm(Clock::time_point from) {
    std::lock_guard g(m_);
    if (!from_) from_ = from;
    cv_.notify_all();
  }

  // The job has answered: no cancel after this. The moment the flag was set,
  // if it was.
  std::optional<Clock::time_point> end() {
    {
      std::lock_guard g(m_);
      ended_ = true;
      cv_.notify_all();
    }
    thread_.join();
    return cancelled_at_;
  }

 private:
  void run(CancelFlag& flag, double delay, const std::function<void()>& on_cancel) {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return from_ || ended_; });
    if (ended_) return;
    const auto when = *from_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));
    if (cv_.wait_until(g, when, [&] { return ended_; })) return;
    cancelled_at_ = Clock::now();
    if (on_cancel) on_cancel();
    flag.store(true, std::memory_order_relaxed);
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> from_, cancelled_at_;
  bool ended_ = false;
  std::thread thread_;  // last: it starts once the rest exists
};

struct Cancelled {
  std::optional<double> latency;  // none: the job ended before the cancel
  std::string stage;              // the stage the job was in when cancelled
  std::string fault;              // empty when the job answered as it must
};

// The job again, its flag set `delay` seconds after message `at` arrives.
Cancelled cancel_at(const std::string& input, const fs::path& out, float strength, std::size_t at, double delay) {
  CancelFlag cancel{false};
  std::mutex m;
  std::size_t count = 0;
  std::string current, stage;
  Canceller canceller(cancel, delay, [&] {
    std::lock_guard g(m);
    stage = current;
  });
  auto sink = std::make_shared<ChannelSink>();
  sink->post = [&](std::string message) {
    bool reached = false;
    {
      std::lock_guard g(m);
      current = label_of(message);
      reached = count++ == at;
    }
    if (reached) canceller.arm(Clock::now());  // outside `m`, which the canceller takes
    return true;
  };
  auto r = enhance_audio(request(input, out, strength), sink, cancel);
  const auto answered = Clock::now();
  const std::optional<Clock::time_point> cancelled_at = canceller.end();

  Cancelled c;
  c.stage = stage;
  if (cancelled_at) c.latency = since(*cancelled_at, answered);
  if (!cancelled_at) c.fault = "ended before the cancel";
  else if (r.ok()) c.fault = "finished: " + r.value();
  else if (r.error() != err::cancelled) c.fault = std::string(r.error());
  if (fs::directory_iterator(out) != fs::directory_iterator()) c.fault += " (left a file)";
  if (CURRENT_PART.peek()) c.fault += " (CURRENT_PART set)";
  for (const auto& e : fs::directory_iterator(out)) fs::remove(e.path());
  return c;
}

// The analysis without takes, its flag set `delay` seconds after it starts;
// `delay` < 0: not cancelled. Answers the seconds from the cancel (or, when
// there was none, from the start) to the answer, whether a cancel was set
// before the answer, and whether the answer was the one due.
struct Analysed {
  double seconds = 0;
  bool cancelled = false;
  bool due = false;
};
Analysed analyse(const std::string& input, double delay) {
  CancelFlag cancel{false};
  Canceller canceller(cancel, delay);
  const auto t0 = Clock::now();
  if (delay >= 0) canceller.arm(t0);
  auto r = analyze_quality(input, false, cancel);
  const auto answered = Clock::now();
  const std::optional<Clock::time_point> cancelled_at = canceller.end();
  const bool cancelled = cancelled_at.has_value();
  const bool due = cancelled ? !r.ok() && r.error() == err::cancelled : r.ok();
  return {since(cancelled_at.value_or(t0), answered), cancelled, due};
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 65.0;
  const auto rate = static_cast<std::uint32_t>(argc > 2 ? std::atol(argv[2]) : 48000);
  std::vector<float> strengths;
  bool analysis = argc <= 3;
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "analysis") analysis = true;
    else strengths.push_back(static_cast<float>(std::atof(argv[i])));
  }
  if (argc <= 3) strengths = {0.0f, 50.0f};
  if (!tessmaril_bench::ensure_models("standin")) return 1;

  const fs::path dir = fs::temp_directory_path() / ("tessmaril-cancel-bench-" + std::to_string(::getpid()));
  const fs::path out = dir / "out";
  fs::create_directories(out);
  const std::string input = (dir / "recording.wav").string();
  tessmaril_bench::write_speechlike_wav24(input, static_cast<std::size_t>(minutes * 60.0 * rate), rate);

  for (float strength : strengths) {
    double total = 0;
    const std::vector<Phase> phases = phases_of(input, out, strength, total);
    std::printf("\nstrength %g, %g minutes at %u Hz: the whole job %.1f s\n", static_cast<double>(strength), minutes,
                rate, total);
    std::printf("  %-14s %8s %8s %10s %10s  %s\n", "stage", "starts", "lasts", "cancel at", "answered",
                "(in the stage)");
    std::vector<std::pair<std::string, double>> worst;  // per stage the job was in
    for (const Phase& p : phases) {
      if (p.label == "done") continue;
      const std::vector<double> fractions =
          p.length < 0.05 ? std::vector<double>{0.0} : std::vector<double>{0.1, 0.5, 0.9};
      for (double f : fractions) {
        const Cancelled c = cancel_at(input, out, strength, p.first_message, f * p.length);
        std::printf("  %-14s %7.2fs %7.2fs %9.2fs ", p.label.c_str(), p.start, p.length, f * p.length);
        if (c.latency) std::printf("%9.3fs", *c.latency);
        else std::printf("%10s", "-");
        std::printf("  (%s) %s\n", c.stage.c_str(), c.fault.empty() ? "" : c.fault.c_str());
        std::fflush(stdout);
        if (!c.latency) continue;
        auto w = std::find_if(worst.begin(), worst.end(), [&](const auto& e) { return e.first == c.stage; });
        if (w == worst.end()) worst.emplace_back(c.stage, *c.latency);
        else w->second = std::max(w->second, *c.latency);
      }
    }
    std::printf("  longest wait per stage:");
    for (const auto& [stage, seconds] : worst) std::printf("  %s %.3f s;", stage.c_str(), seconds);
    std::printf("\n");
  }
  if (!analysis) {
    fs::remove_all(dir);
    return 0;
  }
  const Analysed whole = analyse(input, -1.0);
  std::printf("\nanalysis without takes, %g minutes at %u Hz: the whole run %.1f s%s\n", minutes, rate,
              whole.seconds, whole.due ? "" : " (failed)");
  std::printf("  %10s %10s\n", "cancel at", "answered");
  for (double f : {0.1, 0.3, 0.5, 0.7, 0.9}) {
    const Analysed a = analyse(input, f * whole.seconds);
    if (!a.cancelled) std::printf("  %9.2fs %10s ended before the cancel\n", f * whole.seconds, "-");
    else std::printf("  %9.2fs %9.3fs %s\n", f * whole.seconds, a.seconds, a.due ? "" : "not cancelled");
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
