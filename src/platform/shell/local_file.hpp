// The local-file protocol's file handling, free of any server: opening the
// file a request names, and the part of it a Range header asks for.
//
//   std::optional<LocalFile> f = open_local_file(path, home, temp);
//   if (!f) return not_found();
//   ByteRange r = byte_range(range_header, f->size());
//   ... pread(f->fd(), ...) from r.first to r.last
//
// Blocking file system calls (call it off the main loop: a disk or share
// may be slow); safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessmaril_lib::shell {

// An opened regular file inside the scope. Move-only; closes its descriptor.
class LocalFile {
 public:
  LocalFile(int fd, std::uint64_t size, std::string real_path)
      : fd_(fd), size_(size), real_path_(std::move(real_path)) {}
  LocalFile(LocalFile&& o) noexcept;
  LocalFile& operator=(LocalFile&& o) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  const std::string& real_path() const { return real_path_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string real_path_;
};

// Opens `path` once and checks what was opened: the path as spelled and the
// real path of the descriptor (/proc/self/fd) must both lie in the scope
// (config::local_path_in_scope, with `home` and `temp` for $HOME and $TEMP),
// and the descriptor must be a regular file. The open never waits (a FIFO or
// device swapped in answers at once and is refused) and never makes a
// terminal ours; a link whose target is outside the scope is refused before
// it is opened. None when refused or missing.
std::optional<LocalFile> open_local_file(const std::string& path, std::string_view home, std::string_view temp);

// What to send for a Range header (RFC 9110, 14.1 and 14.2) of a file of
// `size` bytes. Whole (200) when there is no header, its unit is not
// "bytes", its syntax is invalid (a last position before the first
// included) or it asks for several ranges, of which at least one can be
// served; also for a suffix of non-zero length of an empty file, which can
// be served but has no bytes a Content-Range could name. Part (206) for one
// range that starts inside the file, its end clipped to the file's (so a
// suffix longer than the file is all of it). Unsatisfiable (416) when no
// range can be served: a first position at or past the end (numbers too
// large for 64 bits included, and any first position of an empty file), a
// suffix of length 0.
struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0, last = 0;  // Part: the bytes first..last, inclusive
};
ByteRange byte_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace tessmaril_lib::shell
