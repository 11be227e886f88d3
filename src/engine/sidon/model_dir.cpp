/*
 * Finds a folder that holds both model packages and, unless a complete override is set, copies
 * them once into a per-user prepared folder that the engine loads from. model_places reads the
 * candidate places, and source_dir picks the first one that holds the models. model_dir copies
 * from it, under MODEL_COPY_LOCK, into a pid-named temporary folder that is then renamed into
 * place. The copy walks folders through descriptors opened relative to their parent and never
 * follows links. The readiness questions only inspect the places and change nothing.
 */
#include "engine/sidon/model_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "engine/env.hpp"
#include "engine/files.hpp"
#include "engine/paths.hpp"

namespace tessmaril_lib::sidon {

// Allocated once and never freed, so the mutex stays valid even while other static objects are
// destroyed at exit.
std::mutex& MODEL_COPY_LOCK = *new std::mutex();

namespace {

// Reads errno at the call, so it must come straight after the failing call, before anything else
// overwrites errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

using files::Fd;

std::optional<std::string> executable_path() {
  std::string buf(PATH_MAX, '\0');
  // readlink adds no terminator and truncates silently, so an answer that fills the whole buffer
  // may be cut short and is refused.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return paths::lossy_utf8(buf);
}

// The path's text less its last component, or none when it has no parent
// ("/" and a bare name have none).
std::optional<std::string> parent_of(const std::string& p) {
  // Trailing slashes are skipped first, so "/usr/bin/" is handled like "/usr/bin".
  std::size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  if (end <= 1) return std::nullopt;
  std::size_t slash = p.rfind('/', end - 1);
  if (slash == std::string::npos) return std::nullopt;
  std::size_t cut = slash;
  while (cut > 0 && p[cut - 1] == '/') --cut;
  // Slashes before the last component are dropped too: "a//b" gives "a", "/bin" gives "/", and
  // "/usr/local/bin" gives "/usr/local".
  return cut == 0 ? std::string("/") : p.substr(0, cut);
}

std::error_code copy_file_at(int src_dir, int dst_dir, const char* name, const struct stat& st) {
  // O_NOFOLLOW makes the open fail if the entry was swapped for a link after it was checked.
  Fd in(::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.fd < 0) return last_error();
  // Replace whatever is there without ever writing through it.
  if (::unlinkat(dst_dir, name, 0) != 0 && errno != ENOENT) return last_error();
  // With O_CREAT, O_EXCL fails if anything reappeared at the name after the unlink. The file
  // starts private (0600) and gets the source's permission bits only after its contents are
  // written.
  Fd out(::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return last_error();
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t got = ::read(in.fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) break;
    // write may take only part of the chunk, so the loop resumes at the first byte not yet written
    // and retries after a signal interruption.
    for (ssize_t off = 0; off < got;) {
      ssize_t put = ::write(out.fd, buf.data() + off, static_cast<std::size_t>(got - off));
      if (put < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      off += put;
    }
  }
  // The mask 07777 keeps the permission, set-id and sticky bits of st_mode and drops its file-type
  // bits.
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return last_error();
  // Errors from earlier writes can surface only at close, so its result is checked. On Linux the
  // descriptor is released either way, which is why it is set to -1 on both paths.
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return last_error();
  }
  out.fd = -1;
  return {};
}

std::error_code copy_tree(int src_dir, int dst_dir) {
  // fdopendir takes ownership of the descriptor and closedir closes it, so a duplicate is listed.
  // That keeps src_dir open for the caller and for the fstatat and openat calls below.
  int listing_fd = ::dup(src_dir);
  if (listing_fd < 0) return last_error();
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    std::error_code ec = last_error();
    ::close(listing_fd);
    return ec;
  }
  std::error_code result;
  for (;;) {
    // readdir answers null both at the end of the listing and on error; clearing errno first tells
    // the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) result = last_error();
      break;
    }
    const char* name = entry->d_name;
    if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW describes a link itself, so a link lands in the unsupported branch
    // instead of being taken for its target.
    if (::fstatat(src_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = last_error();
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // An existing folder is reused. Folder permission bits are not copied: a new folder gets
      // 0777 under the umask.
      if (::mkdirat(dst_dir, name, 0777) != 0 && errno != EEXIST) {
        result = last_error();
        break;
      }
      Fd sub_src(::openat(src_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      Fd sub_dst(::openat(dst_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub_src.fd < 0 || sub_dst.fd < 0) {
        result = last_error();
        break;
      }
      result = copy_tree(sub_src.fd, sub_dst.fd);
    } else if (S_ISREG(st.st_mode)) {
      result = copy_file_at(src_dir, dst_dir, name, st);
    } else {
      // A link could lead anywhere (or back into the tree); a prepared
      // package holds only its own folders and files.
      result = std::make_error_code(std::errc::operation_not_supported);
    }
    // The first error from a file, a subfolder or the listing stops the walk; closedir below runs
    // either way.
    if (result) break;
  }
  ::closedir(listing);
  return result;
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);  // removes links, never follows them
}

bool complete_override(const ModelPlaces& places) {
  return places.override_dir && has_models(*places.override_dir);
}

}  // namespace

ModelPlaces model_places() {
  ModelPlaces places;
  places.override_dir = env_text("TESSMARIL_SIDON_DIR");
  places.home = env_text("HOME");
  // Takes two parents of the executable's path, so "/opt/x/bin/app" gives
  // "/opt/x/share/tessmaril/sidon". If either step finds no parent, bundle_dir stays none.
  if (auto exe = executable_path())
    if (auto bin = parent_of(*exe))
      if (auto prefix = parent_of(*bin)) places.bundle_dir = paths::join(*prefix, "share/tessmaril/sidon");
  places.dev_dir = TESSMARIL_DEV_MODEL_DIR;
  return places;
}

std::string prepared_dir(const std::string& home) {
  return home + "/.local/share/se.quibel.tessmaril/models";
}

bool has_models(const std::string& folder) {
  struct stat st;
  if (::stat((folder + "/" + kPredictorPackage).c_str(), &st) != 0) return false;
  return ::stat((folder + "/" + kVocoderPackage).c_str(), &st) == 0;
}

std::optional<std::string> source_dir(const ModelPlaces& places) {
  // Sources are tried in a fixed order and the first complete one wins. An override that lacks a
  // package is passed over as if it were unset.
  if (complete_override(places)) return places.override_dir;
  if (places.bundle_dir && has_models(*places.bundle_dir)) return places.bundle_dir;
  if (!places.dev_dir.empty() && has_models(places.dev_dir)) return places.dev_dir;
  return std::nullopt;
}

std::optional<std::string> source_dir() { return source_dir(model_places()); }

std::error_code copy_dir(const std::string& source, const std::string& destination) {
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) return ec;
  // Only the source's own path may pass through links; every entry below it is opened with
  // O_NOFOLLOW in copy_tree.
  Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src.fd < 0) return last_error();
  Fd dst(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dst.fd < 0) return last_error();
  return copy_tree(src.fd, dst.fd);
}

Result<std::string> model_dir(const ModelPlaces& places) {
  // A complete override is answered before HOME is checked, so it works without HOME.
  if (complete_override(places)) return *places.override_dir;
  if (!places.home) return fail(err::noHome);
  const std::string prepared = prepared_dir(*places.home);
  if (has_models(prepared)) return prepared;

  // With the lock held, the check is repeated so that threads which waited here do not copy a
  // second time. The lock orders only the threads of this process.
  std::lock_guard hold(MODEL_COPY_LOCK);
  if (has_models(prepared)) return prepared;  // another caller copied while we waited
  std::optional<std::string> source = source_dir(places);
  if (!source) return fail(err::engineMissing);
  // A source that is the prepared folder itself is answered as it is and never copied onto itself.
  if (*source == prepared) return prepared;

  // The process id keeps two processes from sharing one temporary folder; an old leftover with the
  // same id is cleared next.
  const std::string temp = prepared + ".tmp." + std::to_string(::getpid());
  remove_tree(temp);
  for (const char* package : {kPredictorPackage, kVocoderPackage})
    if (copy_dir(*source + "/" + package, temp + "/" + package)) return fail(err::prepFailed);
  // rename cannot replace a non-empty folder, so the old prepared folder is removed first. Until
  // the rename it is absent, never half-copied.
  remove_tree(prepared);
  {
    std::error_code ignored;
    // rename needs the parent folder to exist; an error here is left for rename to report.
    std::filesystem::create_directories(std::filesystem::path(prepared).parent_path(), ignored);
  }
  if (::rename(temp.c_str(), prepared.c_str()) != 0) return fail(err::prepFailed);
  return prepared;
}

Result<std::string> model_dir() { return model_dir(model_places()); }

bool engine_ready(const ModelPlaces& places) {
  // A complete prepared folder counts first; otherwise any source will do, since model_dir could
  // copy from it.
  if (places.home && has_models(prepared_dir(*places.home))) return true;
  return source_dir(places).has_value();
}

bool engine_ready() { return engine_ready(model_places()); }

bool engine_installed(const ModelPlaces& places) {
  // Here only a complete override or prepared folder counts; a source alone still needs copying.
  if (complete_override(places)) return true;
  if (!places.home) return false;
  return has_models(prepared_dir(*places.home));
}

bool engine_installed() { return engine_installed(model_places()); }

}  // namespace tessmaril_lib::sidon
