// Signals and file helpers shared by the writer and pipeline tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tessmaril_test {

// Samples of a sine that starts at phase 0, where sample i is amplitude·sin(2π·hz·i/rate). For
// example, at the default 48000 Hz a 1000 Hz tone repeats every 48 samples.
inline std::vector<float> sine(std::size_t n, float hz, float amplitude, float rate = 48000.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = amplitude * std::sin(6.2831853f * hz * static_cast<float>(i) / rate);
  return v;
}

// Uniform noise in [-amplitude, amplitude]. The default seed fixes the generator, so within one
// build each call with the same arguments yields the same samples.
inline std::vector<float> noise(std::size_t n, float amplitude, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// The file's whole contents as raw bytes, read in binary mode so no line endings are translated.
inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads a little-endian 32-bit value starting at byte `at`. The casts to unsigned char keep bytes
// above 0x7F from sign-extending. For example, the bytes 01 02 00 00 give 0x0201. The caller must
// ensure at+3 is inside `b`.
inline std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

inline std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// Runs a shell command; its standard output, and its exit status in `status`.
std::string run(const std::string& command, int* status = nullptr);

}  // namespace tessmaril_test
