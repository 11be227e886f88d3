// A cancel reaches a long enhancement in every stage: each answers
// "err.cancelled" within a second and leaves nothing behind.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "engine/audio/wav.hpp"
#include "engine/flags.hpp"
#include "model_support.hpp"
#include "signals.hpp"
#include "support.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The recording: long enough that, at 44.1 kHz, resampling, conditioning and
// the blend each take well over a second where nothing reads the flag.
constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kSeconds = 12 * 60;

// Noise in 4 Hz syllables with pauses and a slow level change: something
// for every pass of the chain to work on.
std::vector<float> talk(std::size_t n) {
  std::vector<float> x = noise(0.1, n, 5);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double syllable = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 4.0 * t);
    const double phrase = std::fmod(t, 5.0) < 4.5 ? 1.0 : 0.02;
    x[i] *= static_cast<float>(syllable * phrase * (1.0 + 0.5 * std::sin(t / 10.0)));
  }
  return x;
}

// One enhance_audio through the dispatcher; `stage` wakes whoever waits for a
// progress message.
class Job {
 public:
  Job(const std::string& input, const std::string& out_dir, float strength, const std::string& format)
      : answer_(dispatch_async(
            "enhance_audio",
            {{"req", {{"inputPath", input}, {"strength", strength}, {"format", format}, {"outputDir", out_dir}}},
             {"channel", {{"__channel", 1}}}},
            [this](const std::string& m) {
              std::lock_guard g(lock_);
              messages_.push_back(m);
              seen_.notify_all();
            })) {}

  // Waits until `message` has been posted; false when the job answered first.
  bool reach(const std::string& message) {
    std::unique_lock g(lock_);
    for (;;) {
      if (std::find(messages_.begin(), messages_.end(), message) != messages_.end()) return true;
      if (answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
      seen_.wait_for(g, std::chrono::milliseconds(20));
    }
  }

  std::future<Reply>& answer() { return answer_; }

 private:
  std::mutex lock_;
  std::condition_variable seen_;
  std::vector<std::string> messages_;
  std::future<Reply> answer_;
};

std::string progress(const char* stage, int percent) {
  return std::string(R"({"progress":)") + std::to_string(percent) + R"(,"stage":")" + stage +
         R"(","etaSecs":null})";
}

TEST(Cancel, EveryStageOfALongJobAnswersWithinASecondAndLeavesNothing) {
  ModelScope models("standin");
  TempDir src, out;
  const std::string input = src.file("talk.wav");
  ASSERT_TRUE(audio::write_wav(input, talk(kSeconds * kRate), kRate).ok());

  struct Case {
    float strength;
    std::string during;  // the progress message that opens the stage
    std::string format = "wav";
  };
  const Case cases[] = {
      {0.0f, progress("loading", 5)},              // decoding
      {0.0f, progress("mastering", 60)},           // to 48 kHz
      {0.0f, progress("mastering", 93)},           // filter and de-plosive
      {0.0f, progress("mastering", 96)},           // gain rider and loudness
      {0.0f, progress("exporting", 96), "flac"},   // the writers: the two that take longest
      {50.0f, progress("preparing", 8)},           // the source to 48 kHz, conditioning for the model
      {50.0f, progress("restoring", 25)},          // the windows
      {50.0f, progress("finishing", 91)},          // the blend
      {50.0f, progress("mastering", 93)},
      {50.0f, progress("mastering", 96)},
      {50.0f, progress("exporting", 96), "m4a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.strength) + " " + c.during);
    ASSERT_EQ(call("begin_run").reply.json, "null");
    Job job(input, out.str(), c.strength, c.format);
    ASSERT_TRUE(job.reach(c.during)) << "answered before the stage: " << job.answer().get().json;
    // Into the stage's first pass, then the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto cancelled = Clock::now();
    call("cancel_job");
    const bool in_time = job.answer().wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    const Reply reply = job.answer().get();
    const double took = std::chrono::duration<double>(Clock::now() - cancelled).count();
    EXPECT_TRUE(in_time) << "answered " << took << " s after the cancel";
    std::printf("strength %.0f, %s: answered %.3f s after the cancel\n", static_cast<double>(c.strength),
                c.during.c_str(), took);
    EXPECT_EQ(reply.json, "\"err.cancelled\"");
    EXPECT_TRUE(fs::is_empty(out.path())) << "something was left in the output folder";
    EXPECT_FALSE(CURRENT_PART.peek().has_value());
    call("end_run");
    for (const auto& e : fs::directory_iterator(out.path())) fs::remove_all(e.path());
  }
  call("begin_run");  // the next test's run is not cancelled
  call("end_run");
}

}  // namespace
