// Audio fixtures made at test time: WAV files written here, other containers
// and codecs converted from them with the ffmpeg command-line tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessmaril_test {

// A sine of `amp` at `freq` Hz, `n` samples at `rate`.
std::vector<float> sine(double freq, double rate, std::size_t n, double amp);

// A RIFF WAVE file with the given format tag (1 PCM, 3 float), header fields
// and raw sample bytes.
void write_wav(const std::string& path, std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
               std::uint16_t bits, const std::vector<std::uint8_t>& data);
// 32-bit float WAV of interleaved samples.
void write_wav_f32(const std::string& path, std::uint32_t rate, std::uint16_t channels,
                   const std::vector<float>& interleaved);

// Runs a shell command quietly; true when it exits with 0.
bool sh(const std::string& command);
// `ffmpeg -y -v error <args>`; true on success.
bool ffmpeg(const std::string& args);

}  // namespace tessmaril_test
