// What loading and running the models costs in address space, data segment
// and resident memory: the figures behind the model's fixed cost in the
// memory budget (coreml::load_cost, memory::threads_cost).
//
//   address_space_bench [windows]      (default 3)
//
// For each generated model folder (tests/models/make_models.py: "standin",
// a few hundred kilobytes; "heavy", 128 MiB of weights), each number of
// processors the process may use, and with one heap for all threads (as in a
// process started under an address-space limit) or the allocator's default,
// a child process loads the predictor, then the vocoder, then runs windows of
// silence, and prints VmSize, VmData and VmRSS above what it held before the
// first load, after each step and at their peak (VmPeak, VmHWM).
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/address_space.hpp"
#include "engine/coreml/load_cost.hpp"
#include "engine/coreml/runner.hpp"
#include "engine/coreml/sidon.hpp"
#include "engine/threads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessmaril_lib;

struct Status {
  double size = 0, peak = 0, data = 0, rss = 0, hwm = 0;  // MiB
};

Status status() {
  std::ifstream f("/proc/self/status");
  Status s;
  for (std::string line; std::getline(f, line);) {
    const auto field = [&](const char* key, double& into) {
      if (line.rfind(key, 0) == 0) into = std::atof(line.c_str() + std::string(key).size()) / 1024.0;
    };
    field("VmSize:", s.size);
    field("VmPeak:", s.peak);
    field("VmData:", s.data);
    field("VmRSS:", s.rss);
    field("VmHWM:", s.hwm);
  }
  return s;
}

void print(const char* step, const Status& base, const Status& now) {
  std::printf("    %-22s size %+8.1f (peak %+8.1f)  data %+8.1f  rss %+8.1f (peak %+8.1f) MiB\n", step,
              now.size - base.size, now.peak - base.size, now.data - base.data, now.rss - base.rss,
              now.hwm - base.rss);
}

double folder_mib(const fs::path& dir) {
  double bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) bytes += static_cast<double>(e.file_size());
  return bytes / 1048576.0;
}

// The measuring child: `cpus` processors, the folder at `models`.
int child(const std::string& models, int cpus, int windows) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < cpus; ++c) CPU_SET(c, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) return 1;
  std::printf("  %d processors (%u pool threads a model), %s, folder %.1f MiB\n", cpus,
              coreml::pool_threads_per_session(), memory::one_heap() ? "one heap" : "a heap per thread",
              folder_mib(models));
  const Status base = status();
  auto predictor = coreml::load_model(models + "/Sidon-Predictor.mlmodelc");
  if (!predictor) return 2;
  print("predictor loaded", base, status());
  auto vocoder = coreml::load_model(models + "/Sidon-Vocoder.mlmodelc");
  if (!vocoder) return 2;
  print("vocoder loaded", base, status());
  const coreml::Sidon net{*predictor, *vocoder};
  const std::vector<float> features(coreml::kFeatureRows * coreml::kFeatureWidth, 0.0f);
  for (int w = 1; w <= windows; ++w) {
    if (!net.window(features)) return 3;
    print(("window " + std::to_string(w)).c_str(), base, status());
  }
  // What the budget charges for all of the above (coreml::pair_cost).
  const memory::FixedCost c = coreml::pair_cost(coreml::package_bytes(models + "/Sidon-Predictor.mlmodelc"),
                                                coreml::package_bytes(models + "/Sidon-Vocoder.mlmodelc"), false);
  const double mib = 1048576.0;
  std::printf("    %-22s size %8.1f          data %8.1f MiB\n", "charged", static_cast<double>(c.data + c.space) / mib,
              static_cast<double>(c.data) / mib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  const int windows = argc > 1 ? std::atoi(argv[1]) : 3;
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const fs::path script = exe.parent_path().parent_path() / "tests/models/make_models.py";
  const fs::path dir = fs::temp_directory_path() / ("tessmaril-space-bench-" + std::to_string(::getpid()));
  std::printf("address space (size), data segment and resident memory above the process before the first load\n");
  for (const char* kind : {"standin", "heavy"}) {
    const fs::path models = dir / kind;
    const std::string make = "/usr/bin/python3 '" + script.string() + "' " + kind + " '" + models.string() + "'";
    if (std::system(make.c_str()) != 0) return 1;
    std::printf("%s models\n", kind);
    for (const bool limited : {true, false}) {
      for (const int cpus : {1, 2, 4, 8}) {
        if (cpus > static_cast<int>(std::thread::hardware_concurrency())) continue;
        std::fflush(stdout);
        // A process started under an address-space limit (however large)
        // keeps one heap.
        const std::string run = std::string(limited ? "/usr/bin/prlimit --as=1099511627776 -- " : "") + "'" +
                                exe.string() + "' --child '" + models.string() + "' " + std::to_string(cpus) + " " +
                                std::to_string(windows);
        if (std::system(run.c_str()) != 0) std::printf("  (child failed)\n");
      }
    }
  }
  fs::remove_all(dir);
  return 0;
}
