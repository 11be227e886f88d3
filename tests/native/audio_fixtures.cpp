#include "audio_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>

namespace tessmaril_test {

std::vector<float> sine(double freq, double rate, std::size_t n, double amp) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return v;
}

namespace {
void put16(std::ofstream& f, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  f.write(b, 2);
}
void put32(std::ofstream& f, std::uint32_t v) {
  put16(f, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(f, static_cast<std::uint16_t>(v >> 16));
}
}  // namespace

void write_wav(const std::string& path, std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
               std::uint16_t bits, const std::vector<std::uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  const auto size = static_cast<std::uint32_t>(data.size());
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  f.write("RIFF", 4);
  put32(f, 36 + size);
  f.write("WAVEfmt ", 8);
  put32(f, 16);
  put16(f, format);
  put16(f, channels);
  put32(f, rate);
  put32(f, rate * align);
  put16(f, align);
  put16(f, bits);
  f.write("data", 4);
  put32(f, size);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_wav_f32(const std::string& path, std::uint32_t rate, std::uint16_t channels,
                   const std::vector<float>& interleaved) {
  std::vector<std::uint8_t> bytes(interleaved.size() * 4);
  std::memcpy(bytes.data(), interleaved.data(), bytes.size());
  write_wav(path, 3, channels, rate, 32, bytes);
}

bool write_joined(const std::string& path, const std::vector<Part>& parts, const std::string& codec) {
  const std::string ext = path.substr(path.find_last_of('.'));
  std::ofstream joined(path, std::ios::binary);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const Part& p = parts[k];
    const auto n = static_cast<std::size_t>(p.seconds * p.rate);
    const auto tone = sine(p.hz, p.rate, n, 0.5);
    std::vector<float> interleaved(n * p.channels);
    for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = tone[i / p.channels];
    const std::string wav = path + ".part" + std::to_string(k) + ".wav", coded = path + ".part" + std::to_string(k) + ext;
    write_wav_f32(wav, p.rate, p.channels, interleaved);
    if (!ffmpeg("-i '" + wav + "' " + codec + " '" + coded + "'")) return false;
    joined << std::ifstream(coded, std::ios::binary).rdbuf();
  }
  return joined.flush().good();
}

double tone_hz(const std::vector<float>& x, std::uint32_t rate, std::size_t from, std::size_t to) {
  std::size_t first = 0, last = 0, count = 0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  if (count < 2) return 0.0;
  return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool ffmpeg(const std::string& args) { return sh("ffmpeg -nostdin -y -v error " + args); }

}  // namespace tessmaril_test
