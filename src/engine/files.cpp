/*
 * Creates files exclusively without following a symbolic link, and writes them: create_fresh and
 * try_create open with O_EXCL | O_NOFOLLOW, entry_exists uses lstat, write_all loops over write,
 * and OutFile holds small writes in a buffer in front of write_all. OutFile's write, write_at and
 * close each flush that buffer first when they must, so bytes reach the file in the order they
 * were given.
 */
#include "engine/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessmaril_lib::files {

namespace {
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }
}  // namespace

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

int create_fresh(const std::string& path) {
  if (has_nul(path)) {
    errno = EINVAL;
    return -1;
  }
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0666);
  // Success, or any error other than EEXIST, returns at once; only an entry already at the name
  // leads to the unlink and one more try.
  if (fd >= 0 || errno != EEXIST) return fd;
  // unlink never follows a link and refuses folders. Whatever appears at the
  // name after it stays untouched: the second exclusive create then fails.
  if (::unlink(path.c_str()) != 0) return -1;
  return ::open(path.c_str(), kFlags, 0666);
}

int try_create(const std::string& path) {
  if (has_nul(path)) return EINVAL;
  // The file exists only for a moment, so it is made owner-only whatever the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(path.c_str());  // a failure to remove is ignored, as for the folder probe
  return 0;
}

bool entry_exists(const std::string& path) {
  struct stat st{};
  return !has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that makes no progress would loop forever; it ends the call with EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

OutFile::OutFile(int fd, std::size_t buffer_bytes) : fd_(fd), buf_(buffer_bytes) {}

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return false;
  // Example: with an 8192-byte buffer holding 8000, a 100-byte write is copied in; a 300-byte
  // write flushes the 8000 and then starts the empty buffer with its 300.
  if (used_ + bytes.size() <= buf_.size()) {
    std::memcpy(buf_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
  }
  if (!flush()) return false;
  // The buffer is empty after the flush, so a write this large goes straight to the file.
  if (bytes.size() >= buf_.size()) return write_all(fd_, bytes);
  std::memcpy(buf_.data(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return true;
}

bool OutFile::flush() {
  if (fd_ < 0) return false;
  bool ok = write_all(fd_, std::span(buf_.data(), used_));
  // The count resets even when the write fails, so buffered bytes are dropped then, not retried.
  used_ = 0;
  return ok;
}

bool OutFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!flush()) return false;
  auto off = static_cast<off_t>(offset);
  while (!bytes.empty()) {
    // pwrite leaves the file position alone, so later buffered writes still append where they
    // were.
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    off += n;
  }
  return true;
}

bool OutFile::close() {
  if (fd_ < 0) return false;
  bool ok = flush();
  // The descriptor is closed even after a failed flush and marked -1, so the destructor does not
  // close it a second time.
  ok = (::close(fd_) == 0) && ok;
  fd_ = -1;
  return ok;
}

}  // namespace tessmaril_lib::files
