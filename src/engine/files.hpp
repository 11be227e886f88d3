// Creating output files without following a symbolic link, and writing them.
// (An export's partial file and its move into place: part_file.hpp.)
//
//   int fd = files::create_fresh(path);                  // never through a link
//   files::OutFile out(fd, 8192);
//   out.write(bytes) && out.flush() && out.close();
//
// Every function works on the calling thread and reports failure as false (or
// -1) with errno set; none throws. An OutFile belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessmaril_lib::files {

// Owns a file descriptor and closes it when the scope ends (-1: none).
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Creates a new regular file at `path` for writing (permission bits 0666
// before the umask) and returns its descriptor, or -1. An entry already at
// the name (a stale file, a symbolic link) is unlinked and a fresh file made:
// the call never writes through a link, never opens a file someone else
// holds, and fails when something keeps reappearing at the name or the name
// is a folder. A path containing NUL fails.
int create_fresh(const std::string& path);

// Whether a new file can be made at `path`: creates it exclusively, never
// through a link, and removes it again. 0, or the errno of the failed
// creation (EEXIST: an entry is there already, and it is left alone).
int try_create(const std::string& path);

// Whether any entry, a dangling symbolic link included, is at `path`.
bool entry_exists(const std::string& path);

// Writes `bytes` in full, retrying short writes and interruptions.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// A write buffer in front of a descriptor it owns (closed on destruction).
// A write at least as large as the buffer goes straight to the file.
class OutFile {
 public:
  OutFile(int fd, std::size_t buffer_bytes);
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  bool write(std::span<const std::uint8_t> bytes);
  bool flush();
  // Writes `bytes` at `offset` after flushing; the file position is kept.
  bool write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Flushes and closes; false when either fails.
  bool close();

 private:
  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
};

}  // namespace tessmaril_lib::files
