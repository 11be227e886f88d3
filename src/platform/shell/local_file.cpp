/*
 * Opens a requested local file so that the scope check holds for the spelled name, its resolved
 * path and what the descriptor really refers to, and turns a Range header into a whole, partial or
 * unsatisfiable answer. open_local_file runs those three checks in that order around a single
 * open; byte_range walks the comma-separated set with trimmed, number and bytes_unit, answering
 * Whole at the first syntax error.
 */
#include "platform/shell/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "config/app_config.hpp"

namespace tessmaril_lib::shell {

LocalFile::LocalFile(LocalFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), real_path_(std::move(o.real_path_)) {}

LocalFile& LocalFile::operator=(LocalFile&& o) noexcept {
  // Swapping hands this object's old descriptor to o, whose destructor closes it, so it neither
  // leaks nor is closed twice.
  std::swap(fd_, o.fd_);
  size_ = o.size_;
  real_path_ = std::move(o.real_path_);
  return *this;
}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  // Empty when realpath fails, as for a missing file; the caller takes empty as a refusal.
  return r ? std::string(r.get()) : std::string();
}

// The path the descriptor's file has now, whatever was swapped since.
std::string path_of_descriptor(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // A length equal to the buffer may be cut short, so it is refused as empty rather than returned
  // truncated.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

bool ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && ows(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits, saturating at the largest 64-bit value; none when `s` is
// empty or holds anything else.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Once a digit would pass the maximum, v stays there: a first position of 2^64 or more counts
    // as past the end of any file instead of wrapping.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

bool bytes_unit(std::string_view unit) {
  constexpr std::string_view kBytes = "bytes";
  if (unit.size() != kBytes.size()) return false;
  for (std::size_t i = 0; i < unit.size(); ++i)
    if ((unit[i] | 0x20) != kBytes[i]) return false;
  return true;
}

}  // namespace

std::optional<LocalFile> open_local_file(const std::string& path, std::string_view home, std::string_view temp) {
  if (!config::local_path_in_scope(path, home, temp)) return std::nullopt;
  const std::string real = resolved(path);
  if (real.empty() || !config::local_path_in_scope(real, home, temp)) return std::nullopt;
  // O_NONBLOCK keeps a FIFO from holding the open; the descriptor's own path is checked again
  // below, since the file may be swapped after realpath.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string now;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 && !(now = path_of_descriptor(fd)).empty() &&
      config::local_path_in_scope(now, home, temp))
    return LocalFile(fd, static_cast<std::uint64_t>(st.st_size), std::move(now));
  ::close(fd);
  return std::nullopt;
}

ByteRange byte_range(std::optional<std::string_view> header, std::uint64_t size) {
  using Kind = ByteRange::Kind;
  if (!header) return {};
  const std::string_view h = *header;
  const std::size_t eq = h.find('=');
  if (eq == std::string_view::npos || !bytes_unit(h.substr(0, eq))) return {};

  std::vector<ByteRange> satisfiable;
  bool any = false;
  std::string_view set = h.substr(eq + 1);
  for (;;) {
    const std::size_t comma = set.find(',');
    const std::string_view spec = trimmed(set.substr(0, comma));
    if (!spec.empty()) {
      any = true;
      const std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return {};
      const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
      if (a.empty()) {  // suffix-range: the last b bytes
        const auto length = number(b);
        if (!length) return {};
        // A suffix of an empty file can be served, yet has no part a
        // Content-Range could name: the whole file, whatever the other ranges
        // say (no range of an empty file is a part, and an invalid one
        // answers the whole file too).
        if (*length > 0 && size == 0) return {};
        // Size 1000: "-500" gives 500..999 and "-5000" gives 0..999; a length of 0 adds nothing,
        // so on its own it ends as Unsatisfiable.
        if (*length > 0) satisfiable.push_back({Kind::Part, size - std::min(*length, size), size - 1});
      } else {  // int-range: a to b (or to the end)
        const auto first = number(a);
        const auto last = b.empty() ? std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())
                                    : number(b);
        if (!first || !last || *last < *first) return {};
        // Size 1000: "900-" gives 900..999, while "1000-" is skipped as starting past the end.
        if (*first < size) satisfiable.push_back({Kind::Part, *first, std::min(*last, size - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  // A set of only blanks or commas, such as "bytes= ,", asks for nothing and is answered whole.
  if (!any) return {};
  if (satisfiable.empty()) return {Kind::Unsatisfiable, 0, 0};
  // Several servable ranges are answered whole rather than as a multipart body.
  if (satisfiable.size() != 1) return {};
  return satisfiable.front();
}

}  // namespace tessmaril_lib::shell
