#include "engine/part_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/probes.hpp"
#include "engine/files.hpp"
#include "engine/paths.hpp"

namespace tessmaril_lib::files {

namespace {

// A partial file is named "<name>.tessmaril.part", "<name>.tessmaril.2.part",
// ... "<name>.tessmaril.999.part": the mark tells ours from other programs'
// partial files (a browser's "<name>.part"), whatever the output's name.
constexpr int kPartNames = 999;
constexpr std::string_view kPartMark = ".tessmaril";
constexpr std::string_view kPartSuffix = ".part";
constexpr int kHoldTries = 8;  // fresh files made when a sweeping job took ours before we locked it
constexpr long kDefaultNameMax = 255;  // bytes; Linux's limit for one name

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The /proc entry that names the descriptor `fd` of this process.
struct SelfFd {
  char path[32];
  explicit SelfFd(int fd) { std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }
};

int real_open_unnamed(int folder) { return ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); }

int real_link_unnamed(int fd, int folder, const char* name) {
  if (::linkat(AT_FDCWD, SelfFd(fd).path, folder, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  // No /proc here: linking the descriptor itself may need more privilege,
  // but it is the only other way.
  return ::linkat(fd, "", folder, name, AT_EMPTY_PATH);
}

int real_rename_noreplace(int folder, const char* from, const char* to) {
  return ::renameat2(folder, from, folder, to, RENAME_NOREPLACE);
}

int real_link(int folder, const char* from, const char* to) { return ::linkat(folder, from, folder, to, 0); }

long real_name_max(const char* folder) { return ::pathconf(folder, _PC_NAME_MAX); }

int real_try_name(const char* folder, const char* name) { return try_create(paths::join(folder, name)); }

// The n-th candidate name of a partial file for the output named `name`.
std::string part_name(std::string_view name, int n, std::size_t limit) {
  const std::string suffix =
      std::string(kPartMark) + (n == 1 ? "" : "." + std::to_string(n)) + std::string(kPartSuffix);
  return paths::fit(name, suffix, limit);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the entry `name` in the folder open at `dir` is `file`.
bool leads_to(int dir, const char* name, const struct stat& file) {
  struct stat named{};
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, file);
}

// Whether the entry `name` in the folder open at `dir` is the file open at `fd`.
bool names_it(int dir, const char* name, int fd) {
  struct stat ours{};
  return ::fstat(fd, &ours) == 0 && leads_to(dir, name, ours);
}

// Locks the partial file just made as `name` in `dir` for as long as `fd` is
// open, so that no other job takes it for a leftover. False when a job
// removing leftovers took it in the moment between its making and the lock
// (the name no longer leads to it); the caller then makes another.
bool hold(int fd, int dir, const char* name) {
  int locked;
  do locked = ::flock(fd, LOCK_EX);
  while (locked != 0 && errno == EINTR);
  // Without locks here no job can tell a leftover either (its own flock
  // fails too), so the file is safe all the same.
  return locked != 0 || names_it(dir, name, fd);
}

bool open_named(const std::string& folder, std::string_view output_name, PartFile& part, const PlaceCalls& calls) {
  const std::size_t limit = name_limit(folder, calls);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int tries = kHoldTries;
  for (int n = 1; n <= kPartNames;) {
    std::string name = part_name(output_name, n, limit);
    const int fd = ::openat(part.folder, name.c_str(), kFlags, 0666);
    if (fd < 0) {
      // Whatever holds the name (another job's partial file, a link) is left
      // alone: the next name is tried.
      if (errno != EEXIST) return false;
      ++n;
      continue;
    }
    if (hold(fd, part.folder, name.c_str())) {
      part.fd = fd;
      part.path = paths::join(folder, name);
      part.name = std::move(name);
      return true;
    }
    ::close(fd);
    if (--tries == 0) {
      errno = EAGAIN;
      return false;
    }
  }
  return false;
}

// Removes the entry `name` in the folder open at `dir` when it is a partial
// file (or a probe's trial file) that a killed job left: a regular file of
// this user with one link, whose lock no live job holds. The lock is held
// while the name is checked once more and removed, so a job making its
// partial file under that name meanwhile sees it gone and makes another
// (hold).
bool remove_if_left(int dir, const char* name) {
  struct stat named{};
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return false;
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat held{};
  if (fd.fd < 0 || ::fstat(fd.fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink != 1 ||
      held.st_uid != ::geteuid())
    return false;
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return false;  // a live job's, or no locks here
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, held) &&
         ::unlinkat(dir, name, 0) == 0;
}

// Removes from the folder open at `dir` the named partial files that no live
// job holds, and the trial files that folder probes left (they hold nothing
// and are never locked: one that a live probe is about to remove itself goes
// a moment early, which costs it nothing). Only entries named as open_part or
// a probe names them that are regular files of this user with one link and
// whose exclusive flock can be taken at once. Symbolic links are never
// followed; anything else, and a file whose lock cannot be taken or tried, is
// left alone.
void remove_left_parts(int dir) {
  // The listing reads a descriptor of its own (`dir` may not be readable).
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (listing == nullptr) {
    if (listing_fd >= 0) ::close(listing_fd);
    return;
  }
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(listing))
    if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && (is_part_name(e->d_name) || is_probe_name(e->d_name)))
      candidates.emplace_back(e->d_name);
  ::closedir(listing);
  for (const std::string& name : candidates) remove_if_left(dir, name.c_str());
}

bool unsupported(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM; }

// For file systems without no-replace rename and hard links: the name is held
// by an empty file made exclusively (so it is ours), which the rename then
// replaces. Should the holder be gone or replaced by someone else's file
// before the rename, that name counts as taken.
Placed place_by_holding(int dir, const char* from, const char* to) {
  struct stat ours{};
  {
    // Closed before the rename: FUSE keeps a replaced file that is still
    // open under a hidden name of its own.
    Fd hold(::openat(dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (hold.fd < 0) return errno == EEXIST ? Placed::taken : Placed::failed;
    if (::fstat(hold.fd, &ours) != 0) {
      const int e = errno;
      ::unlinkat(dir, to, 0);
      errno = e;
      return Placed::failed;
    }
  }
  if (!leads_to(dir, to, ours)) return Placed::taken;
  if (::renameat(dir, from, dir, to) == 0) return Placed::ok;
  const int e = errno;
  if (leads_to(dir, to, ours)) ::unlinkat(dir, to, 0);
  errno = e;
  return Placed::failed;
}

Placed place_named(int dir, const char* from, const char* to, const PlaceCalls& calls) {
  if (calls.rename_noreplace(dir, from, to) == 0) return Placed::ok;
  if (errno == EEXIST) return Placed::taken;
  if (!unsupported(errno)) return Placed::failed;
  if (calls.link(dir, from, to) == 0) {
    ::unlinkat(dir, from, 0);
    return Placed::ok;
  }
  if (errno == EEXIST) return Placed::taken;
  if (!unsupported(errno) && errno != EMLINK) return Placed::failed;
  return place_by_holding(dir, from, to);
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
  if (folder >= 0) ::close(folder);
}

bool open_part(const std::string& output, PartFile& part, const PlaceCalls& calls) {
  if (has_nul(output)) {
    errno = EINVAL;
    return false;
  }
  const std::string folder(paths::parent(output).value_or("."));
  // O_PATH: a folder that takes files without being readable serves as well.
  part.folder = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (part.folder < 0) return false;
  remove_left_parts(part.folder);
  const int fd = calls.open_unnamed(part.folder);
  if (fd >= 0) {
    part.fd = fd;
    part.name.clear();
    part.path.clear();
    return true;
  }
  // Not every file system has unnamed files (FUSE mounts rarely do); any
  // failure here is tried once more the ordinary way.
  return open_named(folder, paths::file_name(output).value_or("ljud"), part, calls);
}

Placed place_part(const PartFile& part, const std::string& to, const PlaceCalls& calls) {
  if (has_nul(to) || to.find('/') != std::string::npos) {
    errno = EINVAL;
    return Placed::failed;
  }
  if (!part.name.empty()) return place_named(part.folder, part.name.c_str(), to.c_str(), calls);
  if (calls.link_unnamed(part.fd, part.folder, to.c_str()) == 0) return Placed::ok;
  return errno == EEXIST ? Placed::taken : Placed::failed;
}

void discard_part(const PartFile& part) {
  if (!part.name.empty() && names_it(part.folder, part.name.c_str(), part.fd))
    ::unlinkat(part.folder, part.name.c_str(), 0);
}

std::string placed_path(const PartFile& part, const std::string& path) {
  const std::string folder(paths::parent(path).value_or("."));
  struct stat opened{}, named{};
  if (::fstat(part.folder, &opened) != 0 || (::stat(folder.c_str(), &named) == 0 && same_file(opened, named)))
    return path;
  // The folder moved: the system's name for the descriptor is its path now,
  // unless it lies outside this process's view of the tree.
  std::string now(PATH_MAX, '\0');
  const ssize_t n = ::readlink(SelfFd(part.folder).path, now.data(), now.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= now.size() || now.front() != '/') return path;
  now.resize(static_cast<std::size_t>(n));
  return paths::join(now, paths::file_name(path).value_or(""));
}

bool is_part_name(std::string_view name) {
  if (!name.ends_with(kPartSuffix)) return false;
  name.remove_suffix(kPartSuffix.size());
  // The number of a second or later name: 2 to 999, no leading zero.
  const std::size_t dot = name.rfind('.');
  const std::string_view number = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos) {
    if (number.size() > 3 || number.front() == '0' || number == "1") return false;
    name = name.substr(0, dot);
  }
  return name.ends_with(kPartMark);
}

}  // namespace tessmaril_lib::files
