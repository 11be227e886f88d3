// Generated test signals (mono 32-bit float) shared by the audio tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <random>
#include <vector>

namespace tessmaril_test {

// A sine of `hz` with peak `amplitude`, computed in double and rounded.
inline std::vector<float> sine(double hz, double amplitude, std::size_t n, std::uint32_t rate = 48000,
                               double phase = 0.0) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(amplitude *
                              std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
  return x;
}

// Gaussian white noise with the given RMS, reproducible from `seed`.
inline std::vector<float> noise(double rms, std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, rms);
  std::vector<float> x(n);
  for (auto& v : x) v = static_cast<float>(d(rng));
  return x;
}

inline float peak_of(const std::vector<float>& x) {
  float p = 0.0f;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

// Writes a mono 32-bit float WAV file (format 3), exact to the bit.
inline void write_wav_f32(const std::string& path, const std::vector<float>& x, std::uint32_t rate) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(x.size() * 4);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(32);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(bytes));
}

}  // namespace tessmaril_test
