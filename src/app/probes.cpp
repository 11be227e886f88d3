#include "app/probes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/paths.hpp"

namespace tessmaril_lib {

namespace {
constexpr std::string_view kProbePrefix = ".tessmaril_probe_";
}  // namespace

std::string probe_file_name() { return std::string(kProbePrefix) + std::to_string(static_cast<unsigned>(getpid())); }

bool is_probe_name(std::string_view name) {
  if (!name.starts_with(kProbePrefix)) return false;
  name.remove_prefix(kProbePrefix.size());
  const std::size_t digits = std::min(name.find_first_not_of("0123456789"), name.size());
  return digits > 0 && (digits == name.size() || name[digits] == '_' || name[digits] == '.');
}

namespace {

// Creates `path` exclusively and writes "x". Returns false when the name is
// taken (EEXIST, reported through `exists`) or anything fails; a file this call
// created is removed again on failure.
bool write_probe(const std::string& path, bool& exists) {
  exists = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    exists = (errno == EEXIST);
    return false;
  }
  bool ok = ::write(fd, "x", 1) == 1;
  ok = (::close(fd) == 0) && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace

bool can_write_in(std::string_view dir) {
  if (dir.find('\0') != std::string_view::npos) return false;
  std::string d(dir);
  struct stat st{};
  if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;

  const std::string base = paths::join(d, probe_file_name());
  // Something already at the probe name is left alone: try a few fresh names.
  // They are drawn at random, not counted: a folder that removes nothing
  // keeps every trial file, and counted names would run out after a few
  // probes of it.
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = attempt == 0 ? base : base + "_" + std::to_string(random()) + std::to_string(random());
    bool exists = false;
    if (write_probe(path, exists)) {
      ::unlink(path.c_str());  // a failure to remove is ignored
      return true;
    }
    if (!exists) return false;
  }
  return false;
}

bool is_sandboxed() {
  const char* home = std::getenv("HOME");
  if (!home) return false;
  std::string_view h(home);
  if (!paths::valid_utf8(h)) return false;
  return h.find("/Library/Containers/") != std::string_view::npos;
}

}  // namespace tessmaril_lib
