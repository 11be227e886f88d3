// The whole strength-0 enhancement of a one-hour 48 kHz recording (a 24-bit
// WAV file): decode and master alone, then the whole job to each output
// format. Each measurement runs in a child process of its own, so its peak
// memory is its own.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "bench_signal.hpp"
#include "engine/commands.hpp"
#include "engine/sidon/enhance.hpp"

using namespace tessmaril_lib;

namespace {

constexpr double kSeconds = 3600.0;
constexpr std::uint32_t kRate = 48000;
constexpr auto kSamples = static_cast<std::size_t>(kSeconds * kRate);

void measure(const char* name, const std::function<bool()>& work) {
  tessmaril_bench::measure_in_child(name, kSeconds, kSamples, work);
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("tessmaril-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string input = (dir / "hour.wav").string();
  tessmaril_bench::write_speechlike_wav24(input, kSamples, kRate);
  std::printf("one hour, 48 kHz, 24-bit WAV; samples %.0f MiB as floats\n", tessmaril_bench::mib(kSamples));

  measure("enhance (decode + master)", [&] {
    auto r = sidon::enhance(input, 0.0f, std::nullopt, std::nullopt, sidon::NEVER, nullptr);
    if (!r) std::printf("enhance: %.*s\n", static_cast<int>(r.error().size()), r.error().data());
    return r.ok();
  });

  for (const char* format : {"flac", "wav", "m4a"}) {
    const std::string name = std::string("enhance_audio to ") + format;
    measure(name.c_str(), [&] {
      EnhanceReq req;
      req.inputPath = input;
      req.format = format;
      req.outputDir = dir.string();
      auto r = enhance_audio(req, nullptr, sidon::NEVER);
      if (!r) std::printf("%s: %.*s\n", format, static_cast<int>(r.error().size()), r.error().data());
      return r.ok();
    });
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().string() != input) std::filesystem::remove(e.path());
  }

  std::filesystem::remove_all(dir);
  return 0;
}
