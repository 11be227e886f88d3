// The quality analysis of a one-hour 48 kHz recording (a 24-bit WAV file),
// with tiny stand-in models whose inference costs next to nothing: the whole
// analysis without takes (decode, measurements, the passage, one restoration
// window, mastering), the same with takes, and the measurements alone. Each
// runs in a child process of its own, so its peak memory is its own.
//
// Models: the folder in TESSMARIL_SIDON_DIR, else a "standin" pair generated
// with tests/models/make_models.py (run from a build tree inside the source
// tree). The trained models' one inference window is not part of the figure.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_signal.hpp"
#include "bench_support.hpp"
#include "engine/analysis.hpp"
#include "engine/audio/decode.hpp"
#include "engine/quality/metrics.hpp"

using namespace tessmaril_lib;
namespace fs = std::filesystem;

namespace {

constexpr double kSeconds = 3600.0;
constexpr std::uint32_t kRate = 48000;
constexpr auto kSamples = static_cast<std::size_t>(kSeconds * kRate);

bool analyse(const std::string& input, bool listen) {
  auto a = run_quality_analysis(input, listen, sidon::NEVER);
  if (!a) std::printf("analysis: %.*s\n", static_cast<int>(a.error().size()), a.error().data());
  std::error_code ec;
  fs::remove_all(listen::folder(), ec);
  return a.ok();
}

}  // namespace

int main() {
  const bool own_models = std::getenv("TESSMARIL_SIDON_DIR") == nullptr;
  if (!tessmaril_bench::ensure_models("standin")) return 1;
  const auto dir = fs::temp_directory_path() / ("tessmaril-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string input = (dir / "hour.wav").string();
  tessmaril_bench::write_speechlike_wav24(input, kSamples, kRate);
  std::printf("one hour, 48 kHz, 24-bit WAV; samples %.0f MiB as floats\n", tessmaril_bench::mib(kSamples));

  // The models are loaded inside each run: a first analysis pays that too.
  tessmaril_bench::measure_in_child("analysis without takes", kSeconds, kSamples,
                                    [&] { return analyse(input, false); });
  tessmaril_bench::measure_in_child("analysis with takes", kSeconds, kSamples, [&] { return analyse(input, true); });

  tessmaril_bench::measure_in_child("decode + measurements", kSeconds, kSamples, [&] {
    auto d = audio::decode_mono_until(input, sidon::NEVER);
    if (!d) return false;
    tessmaril_bench::Stopwatch metrics;
    volatile float snr = quality::signal_metrics(d->samples, d->rate).snr_db;
    const double metrics_s = metrics.seconds();
    tessmaril_bench::Stopwatch window;
    volatile std::size_t start = quality::liveliest_window(d->samples, d->rate, 8 * d->rate);
    const double window_s = window.seconds();
    (void)snr;
    (void)start;
    std::printf("  signal_metrics %.2f s (%.0fx), liveliest_window %.2f s (%.0fx)\n", metrics_s,
                kSeconds / metrics_s, window_s, kSeconds / window_s);
    return true;
  });

  fs::remove_all(dir);
  if (own_models) fs::remove_all(std::getenv("TESSMARIL_SIDON_DIR"));
  return 0;
}
