// Peak memory of each job per hour of input, and of each stage of an
// enhancement: the figures behind the memory budget's costs per sample
// (src/engine/memory_budget.hpp).
//
//   memory_bench [minutes]     (default 60)
//
// Each job runs in a child process of its own on a generated speech-like
// 24-bit WAV. A thread samples the process's resident memory every
// millisecond and charges it to the stage the job last posted, so a stage's
// figure is the most it held above what the process held before the job.
// Model strengths use the tiny stand-in models of tests/models/make_models.py
// (their own weights are a few kilobytes; a real model adds its weights once,
// not per hour).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bench_signal.hpp"
#include "bench_support.hpp"
#include "engine/commands.hpp"

using namespace tessmaril_lib;

namespace {

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The resident memory of this process sampled every millisecond, each
// sample charged to the stage set last.
class StageMeter {
 public:
  StageMeter() : base_(resident_bytes()), thread_([this] { run(); }) {}
  ~StageMeter() {
    stop_ = true;
    thread_.join();
  }
  void stage(const std::string& name) {
    std::lock_guard held(lock_);
    stage_ = name;
    order_.try_emplace(name, order_.size());
  }
  double base() const { return base_; }
  // Stage names in the order they were first posted, with their peaks.
  std::vector<std::pair<std::string, double>> peaks() {
    std::lock_guard held(lock_);
    std::vector<std::pair<std::string, double>> out(order_.size());
    for (const auto& [name, at] : order_) out[at] = {name, peak_[name]};
    return out;
  }

 private:
  void run() {
    while (!stop_) {
      const double now = resident_bytes();
      {
        std::lock_guard held(lock_);
        double& p = peak_[stage_];
        if (now > p) p = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  double base_;
  std::mutex lock_;
  std::string stage_ = "start";
  std::map<std::string, std::size_t> order_{{"start", 0}};
  std::map<std::string, double> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string stage_of(const std::string& json) {
  const auto at = json.find("\"stage\":\"");
  if (at == std::string::npos) return {};
  const auto from = at + 9;
  const std::string name = json.substr(from, json.find('"', from) - from);
  // Strength 0 posts "mastering" 60 before it resamples: a stage of its own.
  return json.find("\"progress\":60,") == std::string::npos ? name : "resampling (mastering 60)";
}

struct Case {
  std::string name;
  std::uint32_t rate;
  float strength;
  std::function<Result<std::string>(const std::string& input, ProgressChannel)> job;
};

// Runs one job in a child, printing its peak above the process's memory
// before the job, per hour of input and per decoded sample, stage by stage.
void measure(const Case& c, const std::string& input, double seconds) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    StageMeter meter;
    auto channel = std::make_shared<ChannelSink>();
    channel->post = [&](std::string json) {
      meter.stage(stage_of(json));
      return true;
    };
    tessmaril_bench::Stopwatch sw;
    const Result<std::string> r = c.job(input, channel);
    const double t = sw.seconds();
    meter.stage("end");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!r) {
      std::printf("%-36s %s\n", c.name.c_str(), std::string(r.error()).c_str());
      _exit(1);
    }
    const double samples = seconds * c.rate;
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const double peak = static_cast<double>(u.ru_maxrss) * 1024.0 - meter.base();
    std::printf("%-36s %7.1f s  peak %6.0f MiB  %6.0f MiB per hour  %5.2f bytes per decoded sample\n",
                c.name.c_str(), t, peak / 1048576.0, peak / 1048576.0 * 3600.0 / seconds, peak / samples);
    for (const auto& [stage, bytes] : meter.peaks()) {
      if (bytes <= 0) continue;
      std::printf("    %-22s %6.0f MiB  %5.2f bytes per decoded sample\n", stage.c_str(),
                  (bytes - meter.base()) / 1048576.0, (bytes - meter.base()) / samples);
    }
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  const double seconds = minutes * 60.0;
  if (!tessmaril_bench::ensure_models("ramp")) return 1;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tessmaril-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("%.0f minutes of speech-like 24-bit WAV; peaks above the process before the job\n", minutes);

  const auto enhance = [&](float strength, const char* format) {
    return [=, &dir](const std::string& input, ProgressChannel ch) -> Result<std::string> {
      EnhanceReq req;
      req.inputPath = input;
      req.strength = strength;
      req.format = format;
      req.outputDir = dir.string();
      auto r = enhance_audio(req, std::move(ch), sidon::NEVER);
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() != ".wav" || e.path().stem().string().ends_with("_tessmaril")) fs::remove(e.path());
      return r;
    };
  };
  const auto waveform = [](const std::string& input, ProgressChannel) { return waveform_data(input, 600); };
  const auto analysis = [](const std::string& input, ProgressChannel) { return analyze_quality(input, false, sidon::NEVER); };

  for (const std::uint32_t rate : {48000u, 44100u}) {
    const std::string input = (dir / ("input" + std::to_string(rate) + ".wav")).string();
    tessmaril_bench::write_speechlike_wav24(input, static_cast<std::size_t>(seconds * rate), rate);
    const std::string at = rate == 48000 ? " @48 kHz" : " @44.1 kHz";
    const Case cases[] = {
        {"strength 0 to wav" + at, rate, 0.0f, enhance(0.0f, "wav")},
        {"strength 0 to flac" + at, rate, 0.0f, enhance(0.0f, "flac")},
        {"strength 0 to m4a" + at, rate, 0.0f, enhance(0.0f, "m4a")},
        {"strength 50 to wav" + at, rate, 50.0f, enhance(50.0f, "wav")},
        {"strength 100 to wav" + at, rate, 100.0f, enhance(100.0f, "wav")},
        {"waveform_data" + at, rate, 0.0f, waveform},
        {"analyze_quality" + at, rate, 0.0f, analysis},
    };
    for (const Case& c : cases) measure(c, input, seconds);
    fs::remove(input);
  }
  fs::remove_all(dir);
  return 0;
}
