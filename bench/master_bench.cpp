// The mastering chain on a one-hour 48 kHz recording: times real time of the
// whole chain and of each pass, and the memory it adds to the samples.
#include <cstdio>

#include "bench_signal.hpp"
#include "engine/audio/deplosive.hpp"
#include "engine/audio/gain_rider.hpp"
#include "engine/audio/limiter.hpp"
#include "engine/audio/loudness.hpp"
#include "engine/sidon/master.hpp"

using namespace tessmaril_lib;
using tessmaril_bench::Stopwatch;

int main() {
  constexpr double kSeconds = 3600.0;
  const std::size_t n = static_cast<std::size_t>(kSeconds * 48000.0);
  std::vector<float> x = tessmaril_bench::speechlike(n);
  const double rss_before = tessmaril_bench::peak_rss_mib();

  Stopwatch whole;
  auto r = sidon::master(x, sidon::NEVER);
  const double t_whole = whole.seconds();
  const double rss_after = tessmaril_bench::peak_rss_mib();
  if (!r) {
    std::printf("mastering failed: %.*s\n", static_cast<int>(r.error().size()), r.error().data());
    return 1;
  }
  std::printf("mastering chain, 1 h at 48 kHz: %.2f s, %.0fx real time\n", t_whole, kSeconds / t_whole);
  std::printf("  samples %.0f MiB; peak RSS %.0f MiB before, %.0f MiB after (+%.0f MiB)\n",
              tessmaril_bench::mib(n), rss_before, rss_after, rss_after - rss_before);

  // Each pass again on the mastered buffer (their cost hardly depends on the
  // material).
  auto pass = [&](const char* name, auto&& run) {
    Stopwatch sw;
    run();
    const double t = sw.seconds();
    std::printf("  %-12s %6.2f s  %6.0fx\n", name, t, kSeconds / t);
  };
  pass("high-pass", [&] { sidon::kHighpass70.run(x); });
  pass("de-plosive", [&] { audio::deplosive(x, 48000); });
  pass("gain rider", [&] { audio::gain_rider(x, 48000); });
  pass("meter", [&] { (void)audio::loudness(x, 48000); });
  pass("limiter", [&] { audio::limit_peaks(x, 48000, audio::kPeakCeiling); });
  return 0;
}
