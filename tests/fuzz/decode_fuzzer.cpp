// libFuzzer target for the built-in decoder (scripts/fuzz-decoder).
//
// An input is a file: up to eight bytes before its first newline are the
// file name's extension (the probe's hint: "flac\n<bytes>"), the rest its
// content; an input without such a prefix is all content, with no
// extension. Each decode, within a budget small enough that a header
// stating more than a few minutes is looked into (stated_length.hpp), must
// end with samples at a rate in range or with one of the decoder's keys.
// The sanitizers and libFuzzer's own limits (time per input, memory) catch
// the rest: crashes, leaks, hangs and allocations a header talks the
// demuxer into.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/audio/decode.hpp"
#include "engine/audio/decode_limits.hpp"

using namespace tessmaril_lib;

namespace {

constexpr std::size_t kMaxExtension = 8;
constexpr memory::Budget kBudget{std::uint64_t{64} << 20, memory::Job::waveform};

std::filesystem::path& folder() {
  static std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessmaril-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(folder()); });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

bool key_of_the_decoder(std::string_view key) {
  return key == err::openFailed || key == err::badAudio || key == err::noTrack ||
         key == err::unsupportedFormat || key == err::decodeFailed || key == err::tooLong;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view extension;
  const std::size_t newline = input.substr(0, kMaxExtension + 1).find('\n');
  if (newline != std::string_view::npos &&
      input.substr(0, newline).find_first_of(std::string_view("/\0", 2)) == std::string_view::npos) {
    extension = input.substr(0, newline);
    input.remove_prefix(newline + 1);
  }
  // One file per extension, rewritten for every input.
  const std::string path = (folder() / ("input" + (extension.empty() ? "" : "." + std::string(extension)))).string();
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  const Result<audio::Decoded> d = audio::builtin::decode_mono(path, sidon::NEVER, kBudget);
  if (d.ok()) {
    if (d->samples.empty() || !audio::rate_in_range(d->rate)) __builtin_trap();
  } else if (!key_of_the_decoder(d.error())) {
    __builtin_trap();
  }
  ::unlink(path.c_str());
  return 0;
}
