// Shared pieces of the benchmarks: timing and a voice-like test signal.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace tessmaril_bench {

// The shortest of `runs` runs of `run`, in seconds.
template <class F>
double best_seconds(int runs, F&& run) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Syllable-like bursts at `rate`: a low tone and noise under a raised-cosine
// envelope, 80 to 250 ms long, 30 to 230 ms apart. Same seed, same signal.
inline std::vector<float> voice_like(std::size_t n, std::uint32_t rate) {
  const float fr = static_cast<float>(rate);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> x(n);
  std::size_t pos = 0;
  while (pos < n) {
    const auto len = static_cast<std::size_t>((0.08f + 0.17f * u(rng)) * fr);
    const float f0 = 100.0f + 120.0f * u(rng), amp = 0.05f + 0.25f * u(rng);
    for (std::size_t i = 0; i < len && pos + i < n; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(len);
      const float env = 0.5f - 0.5f * std::cos(6.2831855f * t);
      const float tone = std::sin(6.2831855f * f0 * static_cast<float>(i) / fr);
      x[pos + i] = amp * env * (0.7f * tone + 0.3f * (2.0f * u(rng) - 1.0f));
    }
    pos += len + static_cast<std::size_t>((0.03f + 0.2f * u(rng)) * fr);
  }
  return x;
}

// Points TESSMARIL_SIDON_DIR at a pair of tiny models of `kind` made with
// tests/models/make_models.py (found from the build folder's parent), unless
// it is set already. False when they could not be made.
inline bool ensure_models(const char* kind) {
  namespace fs = std::filesystem;
  if (std::getenv("TESSMARIL_SIDON_DIR")) return true;
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const fs::path script = exe.parent_path().parent_path() / "tests/models/make_models.py";
  const fs::path dir = fs::temp_directory_path() / ("tessmaril-bench-models-" + std::to_string(::getpid()));
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' " + kind + " '" + dir.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "could not make models with %s; set TESSMARIL_SIDON_DIR\n", script.c_str());
    return false;
  }
  ::setenv("TESSMARIL_SIDON_DIR", dir.c_str(), 1);
  return true;
}

}  // namespace tessmaril_bench
