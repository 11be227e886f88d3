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

// One part of a stream joined from separately encoded files: `seconds` of a
// tone of `hz` at amplitude 0.5 in each of `channels` channels at `rate`.
struct Part {
  std::uint32_t rate;
  std::uint16_t channels;
  double hz;
  double seconds;
};
// Encodes each part with ffmpeg's output options `codec` into a file of the
// extension of `path` and joins the files byte for byte (MP3s one after the
// other, Ogg streams chained), as `cat` would. True on success.
bool write_joined(const std::string& path, const std::vector<Part>& parts, const std::string& codec);

// The frequency of a tone in samples [from, to) of `x` at `rate`, from the
// number and span of its rising zero crossings; 0 when it has fewer than two.
double tone_hz(const std::vector<float>& x, std::uint32_t rate, std::size_t from, std::size_t to);

// Runs a shell command quietly; true when it exits with 0.
bool sh(const std::string& command);
// `ffmpeg -y -v error <args>`; true on success.
bool ffmpeg(const std::string& args);

}  // namespace tessmaril_test
