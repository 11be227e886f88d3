// Decoding an MPEG audio stream whose rate changes at every frame, against
// the very same frames joined once (all of one part, then all of the next):
// times real time for each, their ratio, and how soon the every-frame decode
// answers a cancel set half way through it.
//
//   rate_change_bench [minutes]      (default 10: minutes per part)
//
// Three parts, at 22,050, 44,100 and 48,000 Hz, are tones encoded with the
// ffmpeg tool (LAME without a bit reservoir, so that every frame decodes on
// its own) in a temporary folder. Each decode is the best of three.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "audio_fixtures.hpp"
#include "bench_support.hpp"
#include "engine/audio/decode.hpp"

using namespace tessmaril_lib;
using tessmaril_test::Part;

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const auto dir = std::filesystem::temp_directory_path() / ("tessmaril-rate-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<Part> parts = {
      {22050, 1, 440, minutes * 60}, {44100, 2, 660, minutes * 60}, {48000, 1, 880, minutes * 60}};
  const std::string codec = "-c:a libmp3lame -b:a 64k -reservoir 0";
  const std::string every = (dir / "every frame.mp3").string(), once = (dir / "joined once.mp3").string();
  std::printf("making 3 parts of %.0f min in %s\n", minutes, dir.c_str());
  const std::size_t frames = tessmaril_test::write_interleaved(every, parts, codec, 1);
  if (frames == 0 || tessmaril_test::write_interleaved(once, parts, codec, SIZE_MAX) != frames) {
    std::fprintf(stderr, "could not make the streams (is ffmpeg installed?)\n");
    std::filesystem::remove_all(dir);
    return 1;
  }

  std::printf("\n%-14s %10s %12s %12s\n", "decode", "seconds", "x realtime", "audio s");
  double times[2] = {0, 0};
  const std::string* paths[2] = {&once, &every};
  const char* names[2] = {"joined once", "every frame"};
  for (int i = 0; i < 2; ++i) {
    Result<audio::Decoded> d = fail(err::decodeFailed);
    times[i] = tessmaril_bench::best_seconds(3, [&] { d = audio::decode_mono_until(*paths[i], sidon::NEVER); });
    if (!d.ok()) {
      std::printf("%-14s failed: %s\n", names[i], std::string(d.error()).c_str());
      continue;
    }
    const double audio_s = static_cast<double>(d->samples.size()) / d->rate;
    std::printf("%-14s %10.2f %12.0f %12.1f\n", names[i], times[i], audio_s / times[i], audio_s);
  }
  std::printf("\nevery frame / joined once: %.2f\n", times[1] / times[0]);

  // A cancel half way through the every-frame decode.
  CancelFlag cancel{false};
  std::chrono::steady_clock::time_point set_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(times[1] / 2));
    set_at = std::chrono::steady_clock::now();
    cancel.store(true);
  });
  const auto answer = audio::decode_mono_until(every, cancel);
  const auto answered_at = std::chrono::steady_clock::now();
  canceller.join();
  std::printf("cancel half way: %s %.1f ms after the flag was set\n",
              answer.ok() ? "finished anyway" : std::string(answer.error()).c_str(),
              std::chrono::duration<double, std::milli>(answered_at - set_at).count());
  std::filesystem::remove_all(dir);
  return 0;
}
