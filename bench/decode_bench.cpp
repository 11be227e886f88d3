// Decoding and resampling of a one-hour recording: times real time and peak
// memory. Makes a 48 kHz mono 16-bit WAV of speech-like sound in a temporary
// folder, converts it to FLAC, AAC in M4A and MP3 with the ffmpeg tool (when
// present), then decodes each and resamples the decoded audio.
//
//   build/decode_bench [minutes]     (default 60)
//
// Peak memory is the process's resident high-water mark during each step,
// reset before it: a resampling figure includes its one-hour input.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/audio/decode.hpp"
#include "engine/audio/resample.hpp"

using namespace tessmaril_lib;

namespace {

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void put(std::ofstream& f, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Voiced bursts (a 140 Hz buzz with formant-ish partials) separated by pauses,
// over a faint noise floor: enough structure for the lossy codecs to work.
void write_speechlike_wav(const std::string& path, std::size_t frames) {
  std::ofstream f(path, std::ios::binary);
  const std::uint32_t bytes = static_cast<std::uint32_t>(frames * 2);
  f.write("RIFF", 4);
  put(f, 36 + bytes, 4);
  f.write("WAVEfmt ", 8);
  put(f, 16, 4);
  put(f, 1, 2);
  put(f, 1, 2);
  put(f, 48000, 4);
  put(f, 96000, 4);
  put(f, 2, 2);
  put(f, 16, 2);
  f.write("data", 4);
  put(f, bytes, 4);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  std::vector<char> block;
  block.reserve(2 * 48000);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const double syllable = std::fmod(t, 0.9);
    const double env = syllable < 0.6 ? std::sin(3.14159265 * syllable / 0.6) : 0.0;
    double v = 0;
    for (int k = 1; k <= 12; ++k) v += std::sin(2 * 3.14159265 * 140.0 * k * t) / k;
    const float s = static_cast<float>(0.25 * env * v) + noise(rng);
    const auto q = static_cast<std::int16_t>(std::lrint(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    block.push_back(static_cast<char>(q & 0xFF));
    block.push_back(static_cast<char>((q >> 8) & 0xFF));
    if (block.size() == block.capacity()) {
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  }
  f.write(block.data(), static_cast<std::streamsize>(block.size()));
}

double seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  const double audio_s = minutes * 60.0;
  const auto frames = static_cast<std::size_t>(audio_s * 48000.0);
  const auto dir = std::filesystem::temp_directory_path() / ("tessmaril-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string wav = (dir / "talk.wav").string();
  std::printf("making %.0f min of 48 kHz mono audio in %s\n", minutes, dir.c_str());
  write_speechlike_wav(wav, frames);

  struct Input {
    std::string name, path, ffmpeg_args;
  };
  std::vector<Input> inputs = {{"WAV 16-bit", wav, ""}};
  const bool have_ffmpeg = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
  if (have_ffmpeg) {
    inputs.push_back({"FLAC", (dir / "talk.flac").string(), "-c:a flac"});
    inputs.push_back({"AAC in M4A 128k", (dir / "talk.m4a").string(), "-c:a aac -b:a 128k"});
    inputs.push_back({"MP3 128k", (dir / "talk.mp3").string(), "-c:a libmp3lame -b:a 128k"});
    for (const Input& in : inputs)
      if (!in.ffmpeg_args.empty() &&
          std::system(("ffmpeg -nostdin -y -v error -i " + wav + " " + in.ffmpeg_args + " " + in.path).c_str()) != 0)
        std::printf("could not make %s\n", in.name.c_str());
  }

  std::printf("\n%-18s %10s %12s %12s\n", "decode", "seconds", "x realtime", "peak MiB");
  audio::Decoded kept;
  // The WAV last: its samples stay for the resampling, out of the other
  // decodes' figures.
  for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
    const Input& in = *it;
    if (!std::filesystem::exists(in.path)) continue;
    reset_peak();
    Result<audio::Decoded> d = fail(err::decodeFailed);
    const double s = seconds([&] { d = audio::decode_mono_until(in.path, sidon::NEVER); });
    const double peak = peak_mib();
    if (!d.ok()) {
      std::printf("%-18s failed: %s\n", in.name.c_str(), std::string(d.error()).c_str());
      continue;
    }
    std::printf("%-18s %10.2f %12.0f %12.0f\n", in.name.c_str(), s, audio_s / s, peak);
    if (in.path == wav) kept = std::move(*d);
  }

  std::printf("\n%-18s %10s %12s %12s\n", "resample", "seconds", "x realtime", "peak MiB");
  struct Step {
    const char* name;
    std::uint32_t from, to;
  };
  for (const Step st : {Step{"48 -> 16 kHz", 48000, 16000}, Step{"16 -> 48 kHz", 16000, 48000},
                        Step{"44.1 -> 48 kHz", 44100, 48000}}) {
    // The input's own rate decides how long it lasts.
    const double dur = static_cast<double>(kept.samples.size()) / st.from;
    reset_peak();
    std::vector<float> out;
    const double s = seconds([&] { out = audio::resample(kept.samples, st.from, st.to); });
    std::printf("%-18s %10.2f %12.0f %12.0f   (%zu -> %zu samples)\n", st.name, s, dur / s, peak_mib(),
                kept.samples.size(), out.size());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
