// Each output writer on one hour of generated mono 48 kHz audio, in times
// real time (wall clock), plus the size of what it wrote.
//
//   cmake --build build --target benches && build/writers [seconds] [name filter]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/aac/writer.hpp"
#include "engine/audio/wav.hpp"
#include "engine/errors.hpp"
#include "engine/sidon/flac.hpp"

using namespace tessmaril_lib;
namespace fs = std::filesystem;

namespace {

// Voice-like material: a few harmonics of a gliding pitch under a syllable
// envelope, with pauses and a quiet noise floor.
std::vector<float> program(std::size_t n) {
  std::vector<float> v(n);
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  float phase = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // t restarts every 480000 samples (10 s at 48 kHz), so the pitch and syllable pattern repeats
    // every 10 s and t stays below 10.
    const float t = static_cast<float>(i % 480000) / 48000.0f;
    // The pitch glides between 100 and 180 Hz.
    const float pitch = 140.0f + 40.0f * std::sin(0.7f * t);
    phase += 6.2831853f * pitch / 48000.0f;
    // Wrapping the phase accumulator to one turn keeps its float value small over an hour of
    // samples.
    if (phase > 6.2831853f) phase -= 6.2831853f;
    // A half-wave rectified 3.5 Hz sine gives bursts of about 0.14 s separated by silences of the
    // same length.
    const float syllable = std::max(0.0f, std::sin(6.2831853f * 3.5f * t));
    // Every fourth 240000-sample block (5 s) is silent, for example seconds 15 to 20 and 35 to 40.
    const float talk = (i / 240000) % 4 == 3 ? 0.0f : 1.0f;
    // The three harmonics peak at 0.47 in total, plus Gaussian noise with a deviation of 0.002.
    v[i] = talk * syllable * (0.3f * std::sin(phase) + 0.12f * std::sin(2.0f * phase) + 0.05f * std::sin(5.0f * phase)) +
           noise(rng);
  }
  return v;
}

const char* g_only = nullptr;  // measure only writers whose name contains this

// Times only `run`, then reads the size of the file at `path`, printing 0.0 MB when the size
// cannot be read. It prints speed as audio seconds divided by wall seconds, so 3600 s written in 2
// s shows as 1800x.
void measure(const char* name, double seconds, const std::string& path, const std::function<Result<void>()>& run) {
  if (g_only && !std::strstr(name, g_only)) return;
  const auto t0 = std::chrono::steady_clock::now();
  const Result<void> r = run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::error_code ec;
  const auto bytes = fs::file_size(path, ec);
  std::printf("%-26s %8.2f s  %9.0fx real time  %8.1f MB%s%s\n", name, wall, seconds / wall,
              ec ? 0.0 : static_cast<double>(bytes) / 1e6, r.ok() ? "" : "  FAILED: ",
              r.ok() ? "" : std::string(r.error()).c_str());
  // Removing the file makes the next writer that shares this path report the size of its own
  // output; any removal error is kept in ec and ignored.
  fs::remove(path, ec);
}

}  // namespace

int main(int argc, char** argv) {
  // atof yields 0 for text it cannot parse, which gives zero samples.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
  if (argc > 2) g_only = argv[2];
  // The default of 3600 s gives 172,800,000 samples, about 691 MB of floats.
  const auto n = static_cast<std::size_t>(seconds * 48000.0);
  const auto samples = program(n);
  const fs::path dir = fs::temp_directory_path();
  std::printf("%.0f s of mono 48 kHz audio (%zu samples); FLAC threads: %u\n", seconds, n, sidon::flac_threads());

  const std::string flac = (dir / "tessmaril-bench.flac").string();
  measure("FLAC 24-bit", seconds, flac, [&] { return sidon::write_flac(samples, 48000, flac); });
  measure("FLAC 24-bit, 1 thread", seconds, flac, [&] { return sidon::write_flac(samples, 48000, flac, 1); });
  const std::string wav = (dir / "tessmaril-bench.wav").string();
  measure("WAV 24-bit", seconds, wav, [&] { return audio::write_wav24(wav, samples, 48000); });
  measure("WAV 16-bit", seconds, wav, [&] { return audio::write_wav(wav, samples, 48000); });
  const std::string m4a = (dir / "tessmaril-bench.m4a").string();
  measure("M4A AAC-LC 256 kbit/s", seconds, m4a, [&] { return aac::write_m4a(m4a, samples, 48000, 256); });
  measure("M4A AAC-LC 64 kbit/s", seconds, m4a, [&] { return aac::write_m4a(m4a, samples, 48000, 64); });

  // ru_maxrss is divided as kilobytes, the unit Linux reports it in.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory %.0f MB (input alone %.0f MB)\n", static_cast<double>(ru.ru_maxrss) / 1024.0,
              static_cast<double>(n * sizeof(float)) / 1e6);
}
