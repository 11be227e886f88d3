// Guided blend and its alignment on a long recording: seconds of work and
// times real time per hour of 48 kHz audio.
//
//   blend_bench [seconds]     (default 3600)
//
// The source is syllable-like bursts of shaped noise and tones; the restored
// signal is that source 30 ms late, 1.3 times as loud, over faint noise, as a
// model's output would be. Each figure is the best of `kRuns` runs on fresh
// copies.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "engine/sidon/align.hpp"
#include "engine/sidon/blend.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr int kRuns = 2;

std::vector<float> make_source(std::size_t n) { return tessmaril_bench::voice_like(n, kRate); }

template <class F>
double best_seconds(F&& run) {
  return tessmaril_bench::best_seconds(kRuns, run);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
  const auto n = static_cast<std::size_t>(seconds * kRate);
  const auto source = make_source(n);
  std::vector<float> restored(n, 0.0f);
  std::mt19937 rng(2);
  std::normal_distribution<float> hiss(0.0f, 1e-3f);
  for (std::size_t i = 0; i < n; ++i) restored[i] = (i >= 1440 ? 1.3f * source[i - 1440] : 0.0f) + hiss(rng);

  std::vector<float> work;
  std::int64_t shift = 0;
  const double align_s = best_seconds([&] {
    work = restored;
    shift = *tessmaril_lib::sidon::align_restored(work, source, kRate);
  });
  std::printf("recording            %.0f s at 48 kHz (%zu samples)\n", seconds, n);
  std::printf("alignment            %8.3f s   %7.0fx real time   %6.2f s per hour   (shift %lld)\n",
              align_s, seconds / align_s, align_s * 3600.0 / seconds, static_cast<long long>(shift));
  for (float amount : {0.5f, 1.0f}) {
    const double blend_s = best_seconds([&] {
      work = restored;
      tessmaril_lib::sidon::guided_blend(work, source, kRate, amount);
    });
    std::printf("blend, amount %.1f    %8.3f s   %7.0fx real time   %6.2f s per hour   (alignment included)\n",
                static_cast<double>(amount), blend_s, seconds / blend_s, blend_s * 3600.0 / seconds);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory          %.0f MiB (three signal buffers of %.0f MiB each)\n",
              static_cast<double>(ru.ru_maxrss) / 1024.0, static_cast<double>(n) * 4.0 / 1048576.0);
  return 0;
}
