#include "engine/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "engine/files.hpp"
#include "engine/paths.hpp"

namespace tessmaril_lib::files {

namespace {

constexpr int kPartNames = 999;         // "<name>.part", "<name>.2.part", ... "<name>.999.part"
constexpr long kDefaultNameMax = 255;  // bytes; Linux's limit for one name

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

int real_open_unnamed(const char* folder) { return ::open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); }

int real_link_unnamed(int fd, const char* to) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  // No /proc here: linking the descriptor itself may need more privilege,
  // but it is the only other way.
  return ::linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH);
}

int real_rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int real_link(const char* from, const char* to) { return ::link(from, to); }

long real_name_max(const char* folder) { return ::pathconf(folder, _PC_NAME_MAX); }

int real_try_name(const char* folder, const char* name) { return try_create(paths::join(folder, name)); }

// The n-th candidate name of a partial file for the output named `name`.
std::string part_name(std::string_view name, int n, std::size_t limit) {
  const std::string suffix = n == 1 ? ".part" : "." + std::to_string(n) + ".part";
  return std::string(paths::cut_to(name, limit > suffix.size() ? limit - suffix.size() : 0)) + suffix;
}

bool open_named(const std::string& output, PartFile& part, const PlaceCalls& calls) {
  const std::string folder(paths::parent(output).value_or("."));
  const std::string_view name = paths::file_name(output).value_or("ljud");
  const std::size_t limit = name_limit(folder, calls);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int n = 1; n <= kPartNames; ++n) {
    std::string path = paths::join(folder, part_name(name, n, limit));
    const int fd = ::open(path.c_str(), kFlags, 0666);
    if (fd >= 0) {
      part.fd = fd;
      part.name = std::move(path);
      return true;
    }
    // Whatever holds the name (another job's partial file, a link) is left
    // alone: the next name is tried.
    if (errno != EEXIST) return false;
  }
  return false;
}

bool unsupported(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// For file systems without no-replace rename and hard links: the name is held
// by an empty file made exclusively (so it is ours), which the rename then
// replaces. Should the holder be gone or replaced by someone else's file
// before the rename, that name counts as taken.
Placed place_by_holding(const std::string& from, const std::string& to) {
  struct stat ours{};
  {
    Fd hold(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (hold.fd < 0) return errno == EEXIST ? Placed::taken : Placed::failed;
    if (::fstat(hold.fd, &ours) != 0) {
      const int e = errno;
      ::unlink(to.c_str());
      errno = e;
      return Placed::failed;
    }
  }
  struct stat now{};
  if (::lstat(to.c_str(), &now) != 0 || !same_file(now, ours)) return Placed::taken;
  if (::rename(from.c_str(), to.c_str()) == 0) return Placed::ok;
  const int e = errno;
  if (::lstat(to.c_str(), &now) == 0 && same_file(now, ours)) ::unlink(to.c_str());
  errno = e;
  return Placed::failed;
}

Placed place_named(const std::string& from, const std::string& to, const PlaceCalls& calls) {
  if (calls.rename_noreplace(from.c_str(), to.c_str()) == 0) return Placed::ok;
  if (errno == EEXIST) return Placed::taken;
  if (!unsupported(errno)) return Placed::failed;
  if (calls.link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return Placed::ok;
  }
  if (errno == EEXIST) return Placed::taken;
  if (!unsupported(errno) && errno != EMLINK) return Placed::failed;
  return place_by_holding(from, to);
}

}  // namespace

const PlaceCalls& system_place_calls() {
  static constexpr PlaceCalls calls{real_open_unnamed, real_link_unnamed, real_rename_noreplace,
                                    real_link,         real_name_max,     real_try_name};
  return calls;
}

std::size_t name_limit(const std::string& folder, const PlaceCalls& calls) {
  const long n = calls.name_max(folder.c_str());
  return static_cast<std::size_t>(n > 0 ? std::min(n, kDefaultNameMax) : kDefaultNameMax);
}

PartFile::~PartFile() {
  if (fd >= 0) ::close(fd);
}

bool open_part(const std::string& output, PartFile& part, const PlaceCalls& calls) {
  if (has_nul(output)) {
    errno = EINVAL;
    return false;
  }
  const std::string folder(paths::parent(output).value_or("."));
  const int fd = calls.open_unnamed(folder.c_str());
  if (fd >= 0) {
    part.fd = fd;
    part.name.clear();
    return true;
  }
  // Not every file system has unnamed files (FUSE mounts rarely do); any
  // failure here is tried once more the ordinary way.
  return open_named(output, part, calls);
}

Placed place_part(const PartFile& part, const std::string& to, const PlaceCalls& calls) {
  if (has_nul(to)) {
    errno = EINVAL;
    return Placed::failed;
  }
  if (!part.name.empty()) return place_named(part.name, to, calls);
  if (calls.link_unnamed(part.fd, to.c_str()) == 0) return Placed::ok;
  return errno == EEXIST ? Placed::taken : Placed::failed;
}

}  // namespace tessmaril_lib::files
