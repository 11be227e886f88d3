// A real 24-bit WAV result past 4 GiB, written by our writer and read back:
// its header, ffprobe's length, and both of our decoders (FFmpeg's and
// GStreamer's) sample for sample at both ends. Not a test: it writes about
// 4.3 GB and each decoder holds the whole recording (about 6 GB, 8 GB while
// its buffer grows), so run it alone:
//
//   cmake --build build --target wav_over_4gib
//   flock /tmp/tessmaril-heavy.lock build/wav_over_4gib [folder] [extra seconds]
//
// The file goes into `folder` (the temporary folder by default) and is
// removed at the end. Exit status 0 when the file, ffprobe and the built-in
// decoder agree on the exact length and the samples at both ends.
//
// GStreamer's result is shown but not judged: up to at least 1.22 (Debian
// 12) its WAV reader clips every chunk size to 2 GiB - 1 before it looks at
// ds64, so it cannot read past 2 GiB of data in any WAV, plain or RF64; here,
// where the rest is silence, it then walks the zeros as empty chunks and the
// system decoder gives up after its ten seconds for opening. Later GStreamer
// takes the data size from ds64.
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "bench_signal.hpp"
#include "engine/audio/decode.hpp"
#include "engine/audio/wav.hpp"
#include "engine/numeric.hpp"

using namespace tessmaril_lib;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kMark = kRate;  // one second of tone at each end

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::uint64_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// What a 24-bit reader gives back for `x`.
float stored(float x) { return static_cast<float>(saturate_cast<std::int32_t>(clip_unit(x) * 8388607.0f)) / 8388608.0f; }

bool g_ok = true;
void check(bool good, const char* what) {
  std::printf("  %-58s %s\n", what, good ? "ok" : "WRONG");
  g_ok = g_ok && good;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const double extra = argc > 2 ? std::atof(argv[2]) : 60.0;
  // The least whole number of samples whose RIFF size (36 + 3 n) no longer
  // fits 32 bits, and `extra` seconds more.
  const std::size_t n = (0xFFFFFFFFull - 36) / 3 + 1 + static_cast<std::size_t>(extra * kRate);
  const std::uint64_t data = 3ull * n;
  std::printf("%zu samples (%.1f h at 48 kHz), %llu bytes of data\n", n, static_cast<double>(n) / kRate / 3600.0,
              static_cast<unsigned long long>(data));

  // Silence in untouched pages of zeros costs no memory; a tone at each end
  // shows where the samples were cut.
  const std::size_t bytes = n * sizeof(float);
  void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  float* x = static_cast<float*>(map);
  for (std::size_t i = 0; i < kMark; ++i) {
    x[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
    x[n - kMark + i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kRate));
  }
  const std::span<const float> samples(x, n);

  const std::string path = (dir / "tessmaril-over-4gib.wav").string();
  const tessmaril_bench::Stopwatch writing;
  const auto written = audio::write_wav24(path, samples, kRate);
  std::printf("written in %.1f s: %s\n", writing.seconds(), written.ok() ? "ok" : std::string(written.error()).c_str());
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  std::printf("file size %llu bytes\n", static_cast<unsigned long long>(size));

  std::string head(80, '\0');
  std::ifstream(path, std::ios::binary).read(head.data(), 80);
  std::printf("header: %.4s, RIFF size field %llu, form %s\n", head.data(),
              static_cast<unsigned long long>(le(head, 4, 4)), head.substr(12, 4) == "ds64" ? "ds64" : "plain");
  if (head.substr(12, 4) == "ds64")
    std::printf("ds64: RIFF size %llu, data size %llu, sample count %llu\n",
                static_cast<unsigned long long>(le(head, 20, 8)), static_cast<unsigned long long>(le(head, 28, 8)),
                static_cast<unsigned long long>(le(head, 36, 8)));
  check(written.ok() && size == (head.substr(0, 4) == "RF64" ? 80 : 44) + data, "file holds every sample");

  const std::string probed = shell("ffprobe -v error -of default=nw=1 -show_entries stream=duration_ts,duration '" +
                                   path + "' 2>&1");
  std::printf("ffprobe: %s", probed.c_str());
  check(probed.find("duration_ts=" + std::to_string(n) + "\n") != std::string::npos, "ffprobe states the exact length");

  // Both decoders one after the other, each result freed before the next.
  struct Reader {
    const char* name;
    Result<audio::Decoded> (*decode)(const std::string&, const CancelFlag&, const memory::Budget&);
  };
  for (const Reader& r : {Reader{"built-in (FFmpeg)", &audio::builtin::decode_mono},
                          Reader{"system (GStreamer, not judged)", &audio::system::decode_mono}}) {
    const bool judged = r.decode == &audio::builtin::decode_mono;
    const tessmaril_bench::Stopwatch decoding;
    auto d = r.decode(path, sidon::NEVER, memory::kNoBudget);
    if (!d.ok()) {
      std::printf("%s: %s\n", r.name, std::string(d.error()).c_str());
      g_ok = g_ok && !judged;
      continue;
    }
    std::printf("%s: %zu samples at %u Hz (%.1f s of audio) in %.1f s\n", r.name, d->samples.size(), d->rate,
                static_cast<double>(d->samples.size()) / d->rate, decoding.seconds());
    bool ends = d->samples.size() == n;
    for (std::size_t i = 0; ends && i < kMark; ++i)
      ends = d->samples[i] == stored(x[i]) && d->samples[n - kMark + i] == stored(x[n - kMark + i]);
    if (!judged) continue;
    check(d->samples.size() == n, "exact length");
    check(ends, "the first and last second, sample for sample");
  }

  fs::remove(path, ec);
  ::munmap(map, bytes);
  std::printf("%s\n", g_ok ? "PASS" : "FAIL");
  return g_ok ? 0 : 1;
}
