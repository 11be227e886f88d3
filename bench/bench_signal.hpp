// Generated one-hour recordings and measuring helpers for the benchmarks.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace tessmaril_bench {

// Speech-like material at `rate`: noise shaped into 4 Hz syllables and
// half-second pauses every few seconds, at a changing level, with a low thump
// now and then. Cheap to make (a linear congruential generator); produced in
// order, so a long file can be written without holding it.
class Speechlike {
 public:
  explicit Speechlike(std::uint32_t rate = 48000) : rate_(rate) {}
  float next() {
    state_ = state_ * 1664525u + 1013904223u;
    const double white = static_cast<double>(static_cast<std::int32_t>(state_)) / 2147483648.0;
    const double t = static_cast<double>(i_++) / rate_;
    const double syllable = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 4.0 * t);
    const double phrase = std::fmod(t, 5.0) < 4.5 ? 1.0 : 0.02;
    const double level = 0.05 * (1.0 + 0.7 * std::sin(2.0 * std::numbers::pi * t / 60.0));
    double v = white * level * syllable * phrase;
    const double in_thump = std::fmod(t, 7.0);
    if (in_thump < 0.01) v += 0.4 * std::sin(2.0 * std::numbers::pi * 50.0 * in_thump);
    return static_cast<float>(v);
  }

 private:
  double rate_;
  std::uint32_t state_ = 12345;
  std::size_t i_ = 0;
};

inline std::vector<float> speechlike(std::size_t n, std::uint32_t rate = 48000) {
  Speechlike gen(rate);
  std::vector<float> x(n);
  for (auto& v : x) v = gen.next();
  return x;
}

inline double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

inline double mib(std::size_t samples) { return static_cast<double>(samples * sizeof(float)) / (1024.0 * 1024.0); }

struct Stopwatch {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// Writes `n` samples of Speechlike material at `rate` as a mono 24-bit WAV
// file, a chunk at a time.
inline void write_speechlike_wav24(const std::string& path, std::size_t n, std::uint32_t rate = 48000) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(n * 3);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 3);
  u16(3);
  u16(24);
  f.write("data", 4);
  u32(bytes);
  Speechlike gen(rate);
  std::vector<char> chunk;
  for (std::size_t done = 0; done < n;) {
    const std::size_t m = std::min<std::size_t>(n - done, 1 << 16);
    chunk.resize(m * 3);
    for (std::size_t i = 0; i < m; ++i) {
      const auto v = static_cast<std::int32_t>(std::lround(gen.next() * 8388607.0f));
      chunk[3 * i] = static_cast<char>(v & 0xff);
      chunk[3 * i + 1] = static_cast<char>((v >> 8) & 0xff);
      chunk[3 * i + 2] = static_cast<char>((v >> 16) & 0xff);
    }
    f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    done += m;
  }
}

// Runs `work` in a child process of its own, so that its peak memory is its
// own; prints its time as a multiple of `audio_seconds`, and its peak memory
// also as copies of `samples` floats. `prepare` runs first in the child,
// untimed (making the input, say).
inline void measure_in_child(const char* name, double audio_seconds, std::size_t samples,
                             const std::function<bool()>& work, const std::function<void()>& prepare = {}) {
  std::fflush(stdout);  // or the child repeats what is still buffered
  const pid_t pid = fork();
  if (pid == 0) {
    if (prepare) prepare();
    Stopwatch sw;
    const bool ok = work();
    const double t = sw.seconds();
    if (ok) std::printf("%-40s %7.2f s  %6.0fx real time", name, t, audio_seconds / t);
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  const double peak = static_cast<double>(u.ru_maxrss) / 1024.0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    std::printf("  peak %5.0f MiB (%.2f copies of the samples)\n", peak, peak / mib(samples));
  else
    std::printf("%-40s failed\n", name);
}

}  // namespace tessmaril_bench
