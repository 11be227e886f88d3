// Generated one-hour recordings and measuring helpers for the benchmarks.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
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

}  // namespace tessmaril_bench
