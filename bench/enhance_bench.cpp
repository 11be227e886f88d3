// The whole strength-0 enhancement of a one-hour 48 kHz recording (a 24-bit
// WAV file): decode and master alone, then the whole job to each output
// format. Each measurement runs in a child process of its own, so its peak
// memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench_signal.hpp"
#include "engine/commands.hpp"
#include "engine/sidon/enhance.hpp"

using namespace tessmaril_lib;
using tessmaril_bench::Stopwatch;

namespace {

constexpr double kSeconds = 3600.0;
constexpr std::uint32_t kRate = 48000;

void write_wav24(const std::string& path, std::size_t n) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(n * 3);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 3);
  u16(3);
  u16(24);
  f.write("data", 4);
  u32(bytes);
  tessmaril_bench::Speechlike gen(kRate);
  std::vector<char> chunk;
  for (std::size_t done = 0; done < n;) {
    const std::size_t m = std::min<std::size_t>(n - done, 1 << 16);
    chunk.resize(m * 3);
    for (std::size_t i = 0; i < m; ++i) {
      const auto v = static_cast<std::int32_t>(std::lround(gen.next() * 8388607.0f));
      chunk[3 * i] = static_cast<char>(v & 0xff);
      chunk[3 * i + 1] = static_cast<char>((v >> 8) & 0xff);
      chunk[3 * i + 2] = static_cast<char>((v >> 16) & 0xff);
    }
    f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    done += m;
  }
}

// Runs `work` in a child; prints its time and peak memory.
void measure(const char* name, const std::function<bool()>& work) {
  std::fflush(stdout);  // or the child repeats what is still buffered
  const pid_t pid = fork();
  if (pid == 0) {
    Stopwatch sw;
    const bool ok = work();
    const double t = sw.seconds();
    if (ok) std::printf("%-28s %7.2f s  %6.0fx real time", name, t, kSeconds / t);
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  const double peak = static_cast<double>(u.ru_maxrss) / 1024.0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    std::printf("  peak %5.0f MiB (%.2f copies of the samples)\n", peak, peak / tessmaril_bench::mib(static_cast<std::size_t>(kSeconds * kRate)));
  else
    std::printf("%-28s failed\n", name);
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("tessmaril-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string input = (dir / "hour.wav").string();
  write_wav24(input, static_cast<std::size_t>(kSeconds * kRate));
  std::printf("one hour, 48 kHz, 24-bit WAV; samples %.0f MiB as floats\n",
              tessmaril_bench::mib(static_cast<std::size_t>(kSeconds * kRate)));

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
      auto r = enhance_audio(req, nullptr);
      if (!r) std::printf("%s: %.*s\n", format, static_cast<int>(r.error().size()), r.error().data());
      return r.ok();
    });
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().string() != input) std::filesystem::remove(e.path());
  }

  std::filesystem::remove_all(dir);
  return 0;
}
