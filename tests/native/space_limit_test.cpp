// Jobs in a process whose address space (RLIMIT_AS) or data segment
// (RLIMIT_DATA) is limited, as `ulimit -v` and container runtimes set them:
// every job answers and the process lives, and a job the memory budget
// admits finishes. Each job runs through the driver in a process of its own
// under prlimit, on generated recordings and the generated models.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "audio_fixtures.hpp"
#include "engine/audio/wav.hpp"
#include "engine/errors.hpp"
#include "engine/memory_budget.hpp"
#include "model_support.hpp"
#include "support.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct Limit {
  const char* option;  // prlimit's: "--as" or "--data"
  std::uint64_t bytes;
};

std::string describe(const Limit& l) { return std::string(l.option) + "=" + std::to_string(l.bytes / kMiB) + " MiB"; }

struct DriverAnswer {
  bool ended = false;                // answered or exited before the deadline
  int exit_code = -1;                // -1: ended by a signal
  std::string answer;                // "ok", an error key, or empty for none
  std::vector<std::string> stages;   // the progress stages posted, in order
  double seconds = 0;
};

// One command through the driver under `limit`.
DriverAnswer run_under(const Limit& limit, const std::string& cmd, const nlohmann::json& args) {
  const nlohmann::json req = {{"id", 1}, {"cmd", cmd}, {"args", args}};
  const ChildRun run = run_child({"/usr/bin/prlimit", std::string(limit.option) + "=" + std::to_string(limit.bytes), "--",
                                  built("tm-dispatch")},
                                 std::chrono::seconds(120), req.dump() + "\n");
  DriverAnswer a;
  a.ended = run.ended;
  a.exit_code = run.exit_code;
  a.seconds = run.seconds;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    if (j.contains("message")) a.stages.push_back(j["message"].value("stage", ""));
    if (j.contains("ok")) a.answer = "ok";
    if (j.contains("err") && j["err"].is_string()) a.answer = j["err"].get<std::string>();
  }
  return a;
}

DriverAnswer enhance_under(const Limit& limit, const std::string& input, float strength, const char* format,
                           const std::string& out_dir) {
  return run_under(limit, "enhance_audio",
                   {{"req", {{"inputPath", input}, {"strength", strength}, {"format", format}, {"outputDir", out_dir}}},
                    {"channel", {{"__channel", 1}}}});
}

std::string strength_text(float s) { return "strength " + std::to_string(static_cast<int>(s)); }

// For one scope, this thread and the processes it starts run on at most
// `n` processors: the model runtime and the writers start a thread for each,
// so what a job needs is then alike on every machine.
class AtMostProcessors {
 public:
  explicit AtMostProcessors(int n) {
    ::sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < n; ++c) {
      if (!CPU_ISSET(c, &old_)) continue;
      CPU_SET(c, &set);
      ++kept;
    }
    ::sched_setaffinity(0, sizeof set, &set);
  }
  ~AtMostProcessors() { ::sched_setaffinity(0, sizeof old_, &old_); }
  AtMostProcessors(const AtMostProcessors&) = delete;
  AtMostProcessors& operator=(const AtMostProcessors&) = delete;

 private:
  cpu_set_t old_;
};

bool is_key(const std::string& answer) {
  for (std::string_view k : err::all)
    if (answer == k) return true;
  return false;
}

bool posted(const DriverAnswer& a, const std::string& stage) {
  for (const std::string& s : a.stages)
    if (s == stage) return true;
  return false;
}

}  // namespace

// However little address space or data segment the process may have, a job
// at any strength answers (its result or a key) and the driver exits on its
// own: no thread of the model runtime or of the writers ends the process
// (before, the runtime's threads aborted it with an uncaught
// std::system_error "Resource temporarily unavailable" between 0.6 and
// 1.1 GiB, or its thread pool waited for ever on a thread it never started).
// At the most generous limits every job succeeds.
TEST(SpaceLimit, EveryJobAnswersAndTheProcessLives) {
  if (!kMemoryMeasurable) GTEST_SKIP() << "address-space limits mean nothing under a sanitizer";
  ModelScope models("standin");
  const AtMostProcessors four(4);
  TempDir dir;
  const std::string input = dir.file("talk.wav");
  ASSERT_TRUE(audio::write_wav(input, sine(220.0, 48000.0, 48000 * 30, 0.3), 48000).ok());
  const std::string out = dir.str() + "/out";
  std::filesystem::create_directory(out);

  struct Job {
    float strength;
    const char* format;
  };
  const Job jobs[] = {{0.0f, "m4a"}, {50.0f, "flac"}, {100.0f, "wav"}};
  const Limit limits[] = {{"--as", 600 * kMiB},  {"--as", 700 * kMiB},  {"--as", 800 * kMiB},
                          {"--as", 900 * kMiB},  {"--as", 1000 * kMiB}, {"--as", 1126 * kMiB},
                          {"--data", 150 * kMiB}, {"--data", 200 * kMiB}, {"--data", 250 * kMiB},
                          {"--data", 400 * kMiB}};
  const Limit& most = limits[5];
  for (const Limit& limit : limits) {
    for (const Job& job : jobs) {
      SCOPED_TRACE(describe(limit) + ", " + strength_text(job.strength) + " to " + job.format);
      const DriverAnswer a = enhance_under(limit, input, job.strength, job.format, out);
      ASSERT_TRUE(a.ended) << "no answer within 120 s";
      EXPECT_EQ(a.exit_code, 0) << "the driver did not exit on its own (a signal ended it)";
      EXPECT_TRUE(a.answer == "ok" || is_key(a.answer)) << "answer: '" << a.answer << "'";
      if (&limit == &most) {
        EXPECT_EQ(a.answer, "ok");
      }
      std::filesystem::remove_all(out);
      std::filesystem::create_directory(out);
    }
  }
}

// Under a limit, the budget counts what the limit counts: a job it admits
// finishes, and one that will not fit is refused at its start ("err.tooLong"
// before anything is prepared), never after the memory is spent. The model
// folder here holds 128 MiB of weights, which loading takes about twice over
// for a moment, and its runtime starts threads; the recordings run from half
// a minute to ten. (Before, the budget counted samples only: every length was
// admitted and the longer ones failed once the models were loading, as
// "err.prepFailed", "err.tooLong" or "err.encodeFailed", or not at all.)
TEST(SpaceLimit, AJobTheBudgetAdmitsFinishes) {
  if (!kMemoryMeasurable) GTEST_SKIP() << "address-space limits mean nothing under a sanitizer";
  ModelScope models("heavy");
  const AtMostProcessors four(4);
  TempDir dir;
  const std::string out = dir.str() + "/out";
  std::filesystem::create_directory(out);
  struct Recording {
    const char* name;
    double minutes;
  };
  const Recording recordings[] = {{"half a minute", 0.5}, {"two minutes", 2}, {"five minutes", 5}, {"ten minutes", 10}};
  std::vector<std::string> inputs;
  for (const Recording& r : recordings) {
    inputs.push_back(dir.file(std::string(r.name) + ".wav"));
    const auto n = static_cast<std::size_t>(r.minutes * 60.0 * 48000.0);
    ASSERT_TRUE(audio::write_wav(inputs.back(), sine(180.0, 48000.0, n, 0.3), 48000).ok());
  }
  const Limit limits[] = {{"--as", 800 * kMiB}, {"--data", 512 * kMiB}};
  for (const Limit& limit : limits) {
    for (float strength : {50.0f, 100.0f}) {
      std::vector<std::string> answers;
      for (std::size_t i = 0; i < std::size(recordings); ++i) {
        SCOPED_TRACE(describe(limit) + ", " + strength_text(strength) + ", " + recordings[i].name);
        const DriverAnswer a = enhance_under(limit, inputs[i], strength, "flac", out);
        ASSERT_TRUE(a.ended) << "no answer within 120 s";
        EXPECT_EQ(a.exit_code, 0) << "the driver did not exit on its own (a signal ended it)";
        answers.push_back(a.answer);
        if (a.answer != "ok") {
          EXPECT_EQ(a.answer, err::tooLong) << "an admitted job failed";
          EXPECT_FALSE(posted(a, "preparing")) << "refused only after the recording was decoded";
        }
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
      }
      // The budget neither refuses all nor admits all: the shortest fits, the
      // longest does not.
      EXPECT_EQ(answers.front(), "ok");
      EXPECT_EQ(answers.back(), err::tooLong);
    }
  }
}

// Loading models that do not fit answers "err.tooLong", whether the weights
// or the threads of the runtime are what does not fit, and the process lives
// (before, "err.prepFailed", and at the smallest limits the process ended on
// a signal). Prewarming has no budget of its own: the load meets the limit.
TEST(SpaceLimit, ModelsThatDoNotFitAnswerTooLong) {
  if (!kMemoryMeasurable) GTEST_SKIP() << "address-space limits mean nothing under a sanitizer";
  ModelScope models("heavy");
  const AtMostProcessors four(4);
  const Limit limits[] = {{"--as", 300 * kMiB},   {"--as", 400 * kMiB},   {"--as", 1024 * kMiB},
                          {"--data", 100 * kMiB}, {"--data", 200 * kMiB}, {"--data", 250 * kMiB},
                          {"--data", 640 * kMiB}};
  for (const Limit& limit : limits) {
    SCOPED_TRACE(describe(limit));
    const DriverAnswer a = run_under(limit, "prewarm_engine", nlohmann::json::object());
    ASSERT_TRUE(a.ended) << "no answer within 120 s";
    EXPECT_EQ(a.exit_code, 0) << "the driver did not exit on its own (a signal ended it)";
    // The 128 MiB of weights take twice that while they load.
    const bool fits = limit.bytes >= 640 * kMiB;
    EXPECT_EQ(a.answer, fits ? "ok" : std::string(err::tooLong));
  }
}

// A job whose own thread cannot start for want of address space answers
// "err.tooLong" (before, "err.startFailed", as if its work had been lost);
// one that starts runs. In a child process whose address space is limited
// to what it uses and a little more, less than a thread's stack.
TEST(SpaceLimit, AJobThreadWithNoRoomAnswersTooLong) {
  if (!kMemoryMeasurable) GTEST_SKIP() << "address-space limits mean nothing under a sanitizer";
  struct Case {
    const char* name;
    std::uint64_t extra;  // address space above what the child uses
    const char* answer;   // what the work or on_lost said
  };
  const Case cases[] = {{"room for a little, not for a stack", kMiB, err::tooLong.data()},
                        {"room for a stack", 64 * kMiB, "ran"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ForkedRun child = in_child([&](const Say& say) {
      const auto used = memory::read_readings("/proc", "/sys").space_used.value_or(0);
      const rlimit limit{used + c.extra, RLIM_INFINITY};
      ::setrlimit(RLIMIT_AS, &limit);
      spawn_blocking([say] { say("ran"); }, [say](std::string_view key) { say(key); });
      ::pause();  // until the thread or on_lost answers
    });
    EXPECT_TRUE(child.exited);
    const std::string& answer = child.answer;
    EXPECT_EQ(answer, c.answer);
  }
}
