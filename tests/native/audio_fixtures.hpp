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

// MPEG audio streams whose rate changes between two frames of sound, as a
// recording of a live stream may. `codec` (ffmpeg's output options) must make
// frames that decode on their own: no bit reservoir, no tags, no info frame.
//
// write_joined_cuts joins the parts byte for byte, each `seconds` of its tone
// cut at a frame boundary from the middle of a longer encoding (so that its
// first frame is already full of the tone) and followed by a fifth of a
// second of silence. Each part is also left alone in `<path>.part<k><ext>`.
bool write_joined_cuts(const std::string& path, const std::vector<Part>& parts, const std::string& codec);
// write_interleaved encodes each part whole and takes `per_turn` frames from
// each in turn, the same number from every part: as many as the shortest
// holds. With `per_turn` 1 the rate changes at every frame; past that count
// the parts are joined once. Answers the frames taken from each part, 0 on
// failure.
std::size_t write_interleaved(const std::string& path, const std::vector<Part>& parts, const std::string& codec,
                              std::size_t per_turn);

// The frequency of a tone in samples [from, to) of `x` at `rate`, from the
// number and span of its rising zero crossings; 0 when it has fewer than two.
double tone_hz(const std::vector<float>& x, std::uint32_t rate, std::size_t from, std::size_t to);

// Runs a shell command quietly; true when it exits with 0.
bool sh(const std::string& command);
// `ffmpeg -y -v error <args>`; true on success.
bool ffmpeg(const std::string& args);

}  // namespace tessmaril_test
