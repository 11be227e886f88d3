// The model path's own overhead per hour of audio, with tiny models whose
// inference costs next to nothing: input features, and the whole window loop
// (features, engine slot, inference of the tiny pair, placement, split).
//
//   model_bench [seconds]     (default 3600)
//
// Models: the folder in TESSMARIL_SIDON_DIR, else a "ramp" pair generated
// with tests/models/make_models.py, found from the build folder's parent
// (run it from a build tree inside the source tree). Each figure is the best
// of `kRuns` runs.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine/mel/features.hpp"
#include "engine/sidon/engine.hpp"
#include "engine/sidon/windows.hpp"

namespace {

constexpr int kRuns = 2;
namespace fs = std::filesystem;
using namespace tessmaril_lib;

template <class F>
double best_seconds(F&& run) {
  return tessmaril_bench::best_seconds(kRuns, run);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
  const auto n = static_cast<std::size_t>(seconds * 16000.0);
  if (!tessmaril_bench::ensure_models("ramp")) return 1;
  const std::vector<float> x = tessmaril_bench::voice_like(n, 16000);
  const std::size_t windows = sidon::window_count(n);
  auto per_hour = [&](double s) { return s * 3600.0 / seconds; };
  std::printf("recording            %.0f s at 16 kHz, %zu windows\n", seconds, windows);

  // Features alone, over the same window buffers the loop builds.
  std::vector<float> buffer(sidon::kWindowBuffer);
  const double features_s = best_seconds([&] {
    for (std::size_t k = 0; k < windows; ++k) {
      const std::size_t s = k * sidon::kWindowHop, e = std::min(n, s + sidon::kWindowContent);
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      std::copy(x.begin() + static_cast<std::ptrdiff_t>(s), x.begin() + static_cast<std::ptrdiff_t>(e),
                buffer.begin() + sidon::kWindowLead);
      volatile std::size_t rows = mel::input_features(buffer).rows;
      (void)rows;
    }
  });
  std::printf("input features       %8.3f s   %7.0fx real time   %6.2f s per hour   (%.2f ms a window)\n",
              features_s, seconds / features_s, per_hour(features_s), features_s * 1e3 / static_cast<double>(windows));

  if (!sidon::prewarm().ok()) {
    std::fprintf(stderr, "the models did not load\n");
    return 1;
  }
  const std::vector<float> zeros(79840, 0.0f);
  const double infer_s = best_seconds([&] {
    for (std::size_t k = 0; k < windows; ++k)
      (void)sidon::with_engine([&](coreml::Sidon& net) { return net.window(zeros); });
  });
  std::printf("tiny inference       %8.3f s   %7.0fx real time   %6.2f s per hour   (%.2f ms a window)\n",
              infer_s, seconds / infer_s, per_hour(infer_s), infer_s * 1e3 / static_cast<double>(windows));

  std::size_t out_len = 0;
  const double loop_s = best_seconds([&] {
    auto out = sidon::restore_windows(x, 3 * n, sidon::NEVER, {});
    out_len = out.ok() ? out->size() : 0;
  });
  if (out_len != 3 * n) {
    std::fprintf(stderr, "the window loop failed\n");
    return 1;
  }
  std::printf("window loop          %8.3f s   %7.0fx real time   %6.2f s per hour   (all of the above)\n",
              loop_s, seconds / loop_s, per_hour(loop_s));
  const double own = std::max(0.0, loop_s - features_s - infer_s);
  std::printf("  its own share      %8.3f s                        %6.2f s per hour   (placement, split, buffers)\n",
              own, per_hour(own));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory          %.0f MiB (input %.0f MiB, output %.0f MiB)\n",
              static_cast<double>(ru.ru_maxrss) / 1024.0, static_cast<double>(n) * 4.0 / 1048576.0,
              static_cast<double>(3 * n + sidon::kOutputSlack) * 4.0 / 1048576.0);
  return 0;
}
