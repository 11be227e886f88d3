#include "app/update/bundle_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tessmaril_lib::app_update {

namespace {

constexpr const char* kName = "tessmaril";  // the executable and the resources folder

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The texts name what failed, never a path: the error key is chosen from the
// text, and a path could hold any word.
Failure sys_failure(std::string_view what) {
  return {std::string(what) + ": " + std::error_code(errno, std::generic_category()).message()};
}

Fd open_dir_at(int dirfd, const char* name) {
  return Fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

constexpr std::string_view kStagingPrefix = ".tessmaril-update-";

std::string hidden_name() {
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, ".tessmaril-update-%08x%08x", rd(), rd());
  return buf;
}

// A name hidden_name() makes: the prefix and sixteen hex digits.
bool staging_name(std::string_view name) {
  if (!name.starts_with(kStagingPrefix) || name.size() != kStagingPrefix.size() + 16) return false;
  for (char c : name.substr(kStagingPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the entry `name` in `dirfd` and, for a folder, everything in it.
// A symbolic link is removed itself, never followed.
void remove_tree_at(int dirfd, const char* name) {
  Fd fd = open_dir_at(dirfd, name);
  if (!fd) {
    ::unlinkat(dirfd, name, 0);
    return;
  }
  if (DIR* d = ::fdopendir(::dup(fd.get()))) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        remove_tree_at(fd.get(), e->d_name);
      else
        ::unlinkat(fd.get(), e->d_name, 0);
    }
    ::closedir(d);
  }
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// Removes the staging entries an interrupted install left in `dirfd`.
void remove_stale_staging(int dirfd) {
  std::vector<std::string> stale;
  if (DIR* d = ::fdopendir(::dup(dirfd))) {
    while (const dirent* e = ::readdir(d))
      if (staging_name(e->d_name)) stale.emplace_back(e->d_name);
    ::closedir(d);
  }
  for (const std::string& name : stale) remove_tree_at(dirfd, name.c_str());
}

// Flushes every folder of a tree we wrote (its files were flushed as written).
bool fsync_tree(int fd) {
  bool ok = true;
  if (DIR* d = ::fdopendir(::dup(fd))) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (Fd sub = open_dir_at(fd, e->d_name)) ok = fsync_tree(sub.get()) && ok;
    }
    ::closedir(d);
  } else {
    ok = false;
  }
  return ::fsync(fd) == 0 && ok;
}

// The path's components: a leading "./" (repeated) and a trailing "/" are
// dropped; an absolute path, an empty component, "." or ".." give none.
std::optional<std::vector<std::string>> components(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  if (path == ".") path = {};
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> out;
  if (path.empty()) return out;
  if (path.front() == '/') return std::nullopt;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = path.find('/', i);
    const std::string_view c = path.substr(i, j == std::string_view::npos ? j : j - i);
    if (c.empty() || c == "." || c == "..") return std::nullopt;
    out.emplace_back(c);
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// The new bundle while it is written: a hidden executable in bin/ and a
// hidden resources folder in share/. Removed unless committed.
struct Staging {
  int prefix_fd = -1;
  Fd bin;
  Fd share;
  std::string exe_name = hidden_name();
  std::string share_name = hidden_name();
  bool exe_created = false;
  bool share_created = false;
  std::uint64_t unpacked = 0;

  ~Staging() {
    if (exe_created) ::unlinkat(bin.get(), exe_name.c_str(), 0);
    if (share_created) remove_tree_at(share.get(), share_name.c_str());
  }

  // The staged folder at `dirs` below the staged resources root, made as needed.
  Step<Fd> folder(std::span<const std::string> dirs) {
    if (!share) {
      share = open_dir_at(prefix_fd, "share");
      if (!share && errno == ENOENT && ::mkdirat(prefix_fd, "share", 0755) == 0)
        share = open_dir_at(prefix_fd, "share");
      if (!share) return sys_failure("cannot open the share folder");
    }
    if (!share_created) {
      if (::mkdirat(share.get(), share_name.c_str(), 0755) != 0)
        return sys_failure("cannot create the new resources folder");
      share_created = true;
    }
    Fd at = open_dir_at(share.get(), share_name.c_str());
    for (const std::string& d : dirs) {
      if (!at) break;
      if (::mkdirat(at.get(), d.c_str(), 0755) != 0 && errno != EEXIST)
        return sys_failure("cannot create a resources folder");
      at = open_dir_at(at.get(), d.c_str());
    }
    if (!at) return Failure{"the release archive holds a file where it needs a folder"};
    return at;
  }
};

// Writes the archive's current entry to a new file `name` in `dirfd`.
// `created` tells whether the file now exists (for the caller's clean-up).
Done write_file(archive* a, archive_entry* entry, int dirfd, const char* name, mode_t mode,
                std::uint64_t& unpacked, std::uint64_t max_unpacked, bool& created) {
  const la_int64_t declared = archive_entry_size(entry);
  if (declared < 0 || static_cast<std::uint64_t>(declared) > max_unpacked - unpacked)
    return Failure{"the release archive unpacks to more than the size limit"};
  unpacked += static_cast<std::uint64_t>(declared);
  Fd f(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) {
    if (errno == EEXIST) return Failure{"the release archive holds the same file twice"};
    return sys_failure("cannot create a file of the new bundle");
  }
  created = true;
  const void* buf = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Failure{"the release archive could not be read"};
    if (offset < 0 || static_cast<std::uint64_t>(offset) + size > static_cast<std::uint64_t>(declared))
      return Failure{"the release archive could not be read"};
    const auto* p = static_cast<const char*>(buf);
    while (size > 0) {
      const ssize_t n = ::pwrite(f.get(), p, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return sys_failure("cannot write the new bundle");
      p += n;
      offset += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  // Sparse entries end in a hole; the umask must not narrow the mode.
  if (::ftruncate(f.get(), declared) != 0 || ::fchmod(f.get(), mode) != 0 || ::fsync(f.get()) != 0)
    return sys_failure("cannot write the new bundle");
  return done();
}

// Reads the archive into the staging area.
Done unpack(std::span<const std::uint8_t> bytes, Staging& st, std::uint64_t max_unpacked) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a || archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return Failure{"the release archive could not be read"};

  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    const char* path = archive_entry_pathname(entry);
    const auto parts = path ? components(path) : std::nullopt;
    if (!parts) return Failure{"the release archive holds an unsafe path"};
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
      return Failure{"the release archive holds a link or a special file"};
    const bool dir = type == AE_IFDIR;
    const auto& p = *parts;

    if (dir && (p.empty() || (p.size() == 1 && (p[0] == "bin" || p[0] == "share")))) continue;
    if (!dir && p.size() == 2 && p[0] == "bin" && p[1] == kName) {
      if (st.exe_created) return Failure{"the release archive holds the same file twice"};
      Done w = write_file(a.get(), entry, st.bin.get(), st.exe_name.c_str(), 0755, st.unpacked,
                          max_unpacked, st.exe_created);
      if (!w.ok()) return w;
      continue;
    }
    if (p.size() >= 2 && p[0] == "share" && p[1] == kName) {
      const std::span<const std::string> rest(p.begin() + 2, p.end());
      if (dir) {
        Step<Fd> f = st.folder(rest);
        if (!f.ok()) return f.failure();
        continue;
      }
      if (!rest.empty()) {
        Step<Fd> f = st.folder(rest.first(rest.size() - 1));
        if (!f.ok()) return f.failure();
        const mode_t mode = 0644 | (archive_entry_perm(entry) & 0111);
        bool created = false;
        Done w = write_file(a.get(), entry, f.value().get(), rest.back().c_str(), mode, st.unpacked,
                            max_unpacked, created);
        if (!w.ok()) return w;
        continue;
      }
    }
    return Failure{"the release archive holds an entry outside the bundle"};
  }
  if (rc != ARCHIVE_EOF) return Failure{"the release archive could not be read"};
  if (!st.exe_created) return Failure{"the release archive holds no executable"};
  if (st.share_created) {
    Fd root = open_dir_at(st.share.get(), st.share_name.c_str());
    if (!root || !fsync_tree(root.get())) return sys_failure("cannot flush the new resources");
  }
  return done();
}

}  // namespace

Step<std::string> install_prefix(const std::string& executable) {
  std::string exe = executable;
  if (exe.empty()) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return sys_failure("cannot find the running executable");
    exe.assign(buf, static_cast<std::size_t>(n));
    // The kernel marks an executable that was replaced on disk meanwhile.
    constexpr std::string_view deleted = " (deleted)";
    if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  }
  const Failure not_installed{"the application is not running from an installed prefix: nothing was replaced"};
  const std::size_t slash = exe.rfind('/');
  if (exe.empty() || exe.front() != '/' || exe.substr(slash + 1) != kName) return not_installed;
  const std::string bin = exe.substr(0, slash);
  const std::size_t slash2 = bin.rfind('/');
  if (slash2 == std::string::npos || bin.substr(slash2 + 1) != "bin") return not_installed;
  const std::string prefix = slash2 == 0 ? "/" : bin.substr(0, slash2);
  struct stat st {};
  for (const std::string& dir : {bin, prefix})
    if (::lstat((dir + "/CMakeCache.txt").c_str(), &st) == 0) return not_installed;  // a build folder
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_installed;
  return prefix;
}

Done check_writable(const std::string& prefix) {
  struct stat st {};
  const std::string share = prefix + "/share";
  const bool has_share = ::lstat(share.c_str(), &st) == 0;
  for (const std::string& dir : {prefix + "/bin", has_share ? share : prefix})
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return sys_failure("the install prefix cannot be written");
  return done();
}

Done install_bundle(std::span<const std::uint8_t> archive, const std::string& prefix, std::uint64_t max_unpacked) {
  Fd prefix_fd(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!prefix_fd) return sys_failure("cannot open the install prefix");
  Staging st;
  st.prefix_fd = prefix_fd.get();
  st.bin = open_dir_at(prefix_fd.get(), "bin");
  if (!st.bin) return sys_failure("cannot open the install prefix's bin folder");
  // Held until the descriptor closes, after the staging is cleaned up.
  if (::flock(st.bin.get(), LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? Failure{"another install into this prefix is running"}
                                : sys_failure("cannot lock the install prefix");
  // Whatever staging is there now belongs to an install that died: a live
  // one would hold the lock.
  remove_stale_staging(st.bin.get());
  if (Fd share = open_dir_at(prefix_fd.get(), "share")) remove_stale_staging(share.get());

  if (Done u = unpack(archive, st, max_unpacked); !u.ok()) return u;

  // The resources first, in one swap; the executable last, so that a bundle
  // whose executable was not replaced keeps its old resources.
  bool swapped = false, moved_in = false;
  if (st.share_created) {
    if (::renameat2(st.share.get(), st.share_name.c_str(), st.share.get(), kName, RENAME_EXCHANGE) == 0)
      swapped = true;
    else if (errno == ENOENT &&
             ::renameat2(st.share.get(), st.share_name.c_str(), st.share.get(), kName, RENAME_NOREPLACE) == 0)
      moved_in = true;
    else
      return sys_failure("cannot put the new resources in place");
    // From here the hidden name holds the old resources (or nothing).
  }
  if (::renameat(st.bin.get(), st.exe_name.c_str(), st.bin.get(), kName) != 0) {
    Failure f = sys_failure("cannot replace the executable");
    const bool undone =
        swapped ? ::renameat2(st.share.get(), st.share_name.c_str(), st.share.get(), kName, RENAME_EXCHANGE) == 0
        : moved_in ? ::renameat2(st.share.get(), kName, st.share.get(), st.share_name.c_str(), RENAME_NOREPLACE) == 0
                   : true;
    // Whatever the hidden name holds now is removed only if it is the new tree.
    if (!undone) st.share_created = false;
    return f;
  }
  st.exe_created = false;
  ::fsync(st.bin.get());
  if (st.share_created) {
    ::fsync(st.share.get());
    ::fsync(prefix_fd.get());
    if (moved_in) st.share_created = false;  // nothing old to remove
  }
  return done();  // Staging removes the old resources now at the hidden name
}

}  // namespace tessmaril_lib::app_update
