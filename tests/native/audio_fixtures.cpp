/*
 * Builds audio test fixtures by writing sine tones as float WAV files, converting them with the
 * ffmpeg command-line tool, and then either concatenating the results or slicing them at packet
 * boundaries reported by ffprobe. encode_part is the shared step: it renders one part's tone,
 * writes `<path>.part<k>.wav` and encodes it. write_joined appends whole encodings,
 * write_joined_cuts drops packets before a lead-in time, and write_interleaved alternates runs of
 * packets from each part. packets_of supplies byte offsets and ends with a sentinel at the file
 * size, so a slice always ends where the next packet begins.
 */
#include "audio_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>

#include "test_files.hpp"

namespace tessmaril_test {

// Sample i has phase 2π·freq·i/rate, so freq 1000 at rate 48000 gives 48 samples per cycle.
std::vector<float> sine(double freq, double rate, std::size_t n, double amp) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return v;
}

namespace {
void put16(std::ofstream& f, std::uint16_t v) {
  // Low byte first, as RIFF is little-endian: 0x1234 is written as 0x34 then 0x12.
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
  // Bytes per frame across all channels: 2 channels of 32 bits give 8, so the byte rate written
  // below is rate·8.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  f.write("RIFF", 4);
  // The RIFF size counts what follows this field: 4 for "WAVE", 24 for the fmt chunk and 8 for the
  // data header, hence 36 plus the data.
  put32(f, 36 + size);
  f.write("WAVEfmt ", 8);
  // A 16-byte fmt chunk is the plain layout with no extension fields.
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
  // Format tag 3 with 32 bits marks the data as IEEE float samples.
  write_wav(path, 3, channels, rate, 32, bytes);
}

namespace {

// Encodes `seconds` of part `k`'s tone, then `silence` seconds of nothing,
// with `codec` into `<path>.part<k><suffix>` (`suffix` carrying the
// extension of `path`). Answers that name, empty on failure.
std::string encode_part(const std::string& path, std::size_t k, const Part& p, double seconds, double silence,
                        const std::string& codec, const std::string& suffix) {
  const auto n = static_cast<std::size_t>(seconds * p.rate);
  auto mono = sine(p.hz, p.rate, n, 0.5);
  // The zero-filling resize appends the silence after the tone.
  mono.resize(n + static_cast<std::size_t>(silence * p.rate), 0.0f);
  std::vector<float> interleaved(mono.size() * p.channels);
  // Every channel gets the same mono sample: with 2 channels, indices 0 and 1 both read mono[0].
  for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = mono[i / p.channels];
  const std::string stem = path + ".part" + std::to_string(k);
  const std::string wav = stem + ".wav", coded = stem + suffix;
  write_wav_f32(wav, p.rate, p.channels, interleaved);
  // Paths are single-quoted for the shell; a nonzero ffmpeg exit yields the empty name.
  return ffmpeg("-i '" + wav + "' " + codec + " '" + coded + "'") ? coded : std::string();
}

// Keeps the dot: "out.mp3" gives ".mp3".
std::string extension(const std::string& path) { return path.substr(path.find_last_of('.')); }

// An encoded file's packets (for MPEG audio, its frames): where each begins
// in the file and its time in seconds, ending with the file's end.
struct Packet {
  std::size_t pos;
  double time;
};
std::vector<Packet> packets_of(const std::string& path, std::size_t file_size) {
  std::istringstream lines(
      run("ffprobe -v error -select_streams a:0 -show_entries packet=pos,pts_time -of compact=p=0 '" + path + "'"));
  std::vector<Packet> packets;
  for (std::string line; std::getline(lines, line);) {
    std::optional<std::size_t> pos;
    double time = 0.0;
    std::istringstream fields(line);
    // Fields are matched by prefix, so their order on the line does not matter.
    for (std::string field; std::getline(fields, field, '|');) {
      if (field.rfind("pos=", 0) == 0) pos = std::stoull(field.substr(4));
      if (field.rfind("pts_time=", 0) == 0) time = std::stod(field.substr(9));
    }
    // Side data of a packet comes on lines of its own.
    if (pos) packets.push_back({*pos, time});
  }
  // The sentinel at the file size lets callers take packet j's bytes as [pos_j, pos_{j+1}) for the
  // last packet too.
  packets.push_back({file_size, 0.0});
  return packets;
}

}  // namespace

bool write_joined(const std::string& path, const std::vector<Part>& parts, const std::string& codec) {
  std::ofstream joined(path, std::ios::binary);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string coded = encode_part(path, k, parts[k], parts[k].seconds, 0.0, codec, extension(path));
    if (coded.empty()) return false;
    // Appends the encoded file's bytes unchanged.
    joined << std::ifstream(coded, std::ios::binary).rdbuf();
  }
  return joined.flush().good();
}

bool write_joined_cuts(const std::string& path, const std::vector<Part>& parts, const std::string& codec) {
  // Well past the encoder's and decoder's delays: the frames after it hold
  // the tone from their first sample.
  constexpr double kLead = 0.25;
  std::ofstream joined(path, std::ios::binary);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    // The `.whole` name leaves the plain part name free for the cut copy written below.
    const std::string whole =
        encode_part(path, k, parts[k], kLead + parts[k].seconds, 0.2, codec, ".whole" + extension(path));
    if (whole.empty()) return false;
    const std::string bytes = read_file(whole);
    const auto packets = packets_of(whole, bytes.size());
    // The sentinel is excluded from the search. With MP3 at 44100 Hz (1152-sample frames, about
    // 0.026 s each), frame 10 starts near 0.261 s and becomes the cut.
    const auto cut = std::find_if(packets.begin(), packets.end() - 1, [](const Packet& p) { return p.time >= kLead; });
    if (cut == packets.end() - 1) return false;
    // Keeps everything from the cut packet onward, including the trailing silence.
    const std::string part = bytes.substr(cut->pos);
    write_file(path + ".part" + std::to_string(k) + extension(path), part);
    joined << part;
  }
  return joined.flush().good();
}

std::size_t write_interleaved(const std::string& path, const std::vector<Part>& parts, const std::string& codec,
                              std::size_t per_turn) {
  std::vector<std::string> bytes;
  std::vector<std::vector<Packet>> frames;
  std::size_t count = SIZE_MAX;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string coded = encode_part(path, k, parts[k], parts[k].seconds, 0.0, codec, extension(path));
    if (coded.empty()) return 0;
    bytes.push_back(read_file(coded));
    frames.push_back(packets_of(coded, bytes.back().size()));
    // Subtracting 1 drops the sentinel, so count is the number of packets in the shortest part.
    count = std::min(count, frames.back().size() - 1);
  }
  std::ofstream out(path, std::ios::binary);
  // The final group may be short: count 10 with per_turn 4 gives groups [0,4), [4,8) and [8,10).
  for (std::size_t first = 0; first < count; first += std::min(per_turn, count - first)) {
    const std::size_t last = first + std::min(per_turn, count - first);
    for (std::size_t k = 0; k < parts.size(); ++k)
      out << bytes[k].substr(frames[k][first].pos, frames[k][last].pos - frames[k][first].pos);
  }
  return out.flush().good() ? count : 0;
}

double tone_hz(const std::vector<float>& x, std::uint32_t rate, std::size_t from, std::size_t to) {
  std::size_t first = 0, last = 0, count = 0;
  // Starting at index 1 or later keeps x[i-1] in range.
  for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  if (count < 2) return 0.0;
  // count−1 whole periods span last−first samples: 11 crossings over 480 samples at 48000 give
  // 10·48000/480 = 1000 Hz.
  return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// -nostdin stops ffmpeg from reading the terminal during tests.
bool ffmpeg(const std::string& args) { return sh("ffmpeg -nostdin -y -v error " + args); }

}  // namespace tessmaril_test
