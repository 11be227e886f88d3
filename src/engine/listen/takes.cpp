#include "engine/listen/takes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>

#include "engine/audio/loudness.hpp"
#include "engine/audio/noise_floor.hpp"
#include "engine/audio/resample.hpp"
#include "engine/audio/wav.hpp"
#include "engine/commands.hpp"
#include "engine/files.hpp"
#include "engine/path_text.hpp"
#include "engine/paths.hpp"
#include "engine/sidon/master.hpp"

namespace tessmaril_lib::listen {

namespace {

constexpr std::uint32_t kRate = sidon::kMasterRate;
constexpr std::string_view kStopLabels[4] = {"0", "25", "50", "100"};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Opens the listening folder when it is a real folder owned by our user
// (never through a symbolic link); -1 otherwise. With `tighten`, a looser
// mode is brought back to 0700.
int open_ours(const std::string& dir, bool tighten) {
  files::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return -1;
  if (tighten && (st.st_mode & 077) != 0 && ::fchmod(fd.fd, 0700) != 0) return -1;
  const int out = fd.fd;
  fd.fd = -1;
  return out;
}

// Makes the folder (and any missing parents of it) and checks it is ours.
bool prepare_folder(const std::string& dir) {
  if (has_nul(dir)) return false;
  if (auto parent = paths::parent(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(std::string(*parent), ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  files::Fd fd(open_ours(dir, true));
  return fd.fd >= 0;
}

// The set number a name starts with: the text before its first "_" (all of
// it without one), digits with one optional leading "+", no overflow.
std::optional<std::uint64_t> set_number(std::string_view name) {
  std::string_view head = name.substr(0, name.find('_'));
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  if (head.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), n);
  if (ec != std::errc{} || end != head.data() + head.size()) return std::nullopt;
  return n;
}

// Deletes the entries of sets older than the one before `g`. Failures are
// ignored: a stale take is harmless, a missing new one is not.
void remove_old_sets(const std::string& dir, std::uint64_t g) {
  files::Fd fd(open_ours(dir, false));
  if (fd.fd < 0) return;
  DIR* d = ::fdopendir(::dup(fd.fd));
  if (d == nullptr) return;
  std::vector<std::string> old;
  while (const dirent* e = ::readdir(d)) {
    const auto n = set_number(e->d_name);
    // n < g - 1 rather than n + 1 < g: the largest number must not wrap
    // around and count as old.
    if (n && *n < g - 1) old.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : old) (void)::unlinkat(fd.fd, name.c_str(), 0);  // files only
}

// a - b in the arithmetic of their type, as a float; none when either is.
template <class T>
std::optional<float> difference(std::optional<T> a, std::optional<T> b) {
  if (!a || !b) return std::nullopt;
  return static_cast<float>(*a - *b);
}

void write_take(JsonWriter& w, const Take& t) {
  w.begin_object();
  w.key("path").string(t.path);
  w.key("gainDb").number(t.gainDb);
  w.key("noiseDb").number(t.noiseDb);
  w.end_object();
}

}  // namespace

std::string folder() {
  return paths::join(g_get_tmp_dir(), "oxel_listen_" + std::to_string(static_cast<unsigned>(::getpid())));
}

std::vector<float> as_recorded(std::span<const float> samples, std::uint32_t rate, std::size_t length) {
  std::vector<float> x = audio::resample(samples, rate, kRate);
  x.resize(length);  // cut, or padded with zeros
  sidon::fade_ends(x);
  return x;
}

Result<Listen> write(std::span<const float> before, const std::array<std::vector<float>, 4>& stops,
                     float start) {
  const std::uint64_t g = GENERATION.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string dir = folder();
  if (!prepare_folder(dir)) return fail(err::saveFailed);
  remove_old_sets(dir, g);

  std::vector<float> reference(before.begin(), before.end());
  audio::loudnorm(reference, kRate, sidon::kTargetLufs);
  const std::optional<double> before_loudness = audio::loudness(before, kRate);
  const std::optional<float> reference_floor = audio::noise_floor_db(reference, kRate);

  const std::string prefix = std::to_string(g) + "_";
  Listen l;
  l.start = start;
  const std::string before_path = paths::join(dir, prefix + "before.wav");
  if (auto r = audio::write_wav(before_path, before, kRate); !r) return fail(r.error());
  l.before = path_text(before_path);

  for (std::size_t i = 0; i < stops.size(); ++i) {
    const std::string path = paths::join(dir, prefix + "stop" + std::string(kStopLabels[i]) + ".wav");
    if (auto r = audio::write_wav(path, stops[i], kRate); !r) return fail(r.error());
    l.stops[i].path = path_text(path);
    l.stops[i].gainDb = difference(audio::loudness(stops[i], kRate), before_loudness);
    l.stops[i].noiseDb = difference(audio::noise_floor_db(stops[i], kRate), reference_floor);
  }
  return l;
}

Result<std::vector<std::uint8_t>> read(const std::string& path) {
  if (has_nul(path) || paths::extension(path) != "wav") return fail(err::readFailed);
  const auto parent = paths::parent(path);
  const auto name = paths::file_name(path);
  if (!parent || !name) return fail(err::readFailed);
  // "x.wav/" or "x.wav/." name no file: a regular file is only reached by a
  // path that ends with its name.
  if (name->data() + name->size() != path.data() + path.size()) return fail(err::readFailed);

  const std::string dir = folder();
  files::Fd dir_fd(open_ours(dir, false));
  if (dir_fd.fd < 0) return fail(err::readFailed);
  std::error_code e1, e2;
  const auto real_parent = std::filesystem::canonical(std::string(*parent), e1);
  const auto real_dir = std::filesystem::canonical(dir, e2);
  if (e1 || e2 || real_parent != real_dir) return fail(err::readFailed);

  // The file the path names, opened by its name inside the folder just
  // checked, so no link swapped in along the path can lead the read
  // elsewhere; the take itself must not be a link.
  files::Fd fd(::openat(dir_fd.fd, std::string(*name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(err::readFailed);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(err::readFailed);
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

void write_json(JsonWriter& w, const Listen& l) {
  w.begin_object();
  w.key("start").number(l.start);
  w.key("before").string(l.before);
  w.key("stops").begin_array();
  for (const auto& t : l.stops) write_take(w, t);
  w.end_array();
  w.key("auto");
  if (l.autoTake)
    write_take(w, *l.autoTake);
  else
    w.null();
  w.end_object();
}

}  // namespace tessmaril_lib::listen

namespace tessmaril_lib {

Result<std::vector<std::uint8_t>> listen_audio(const std::string& path) { return listen::read(path); }

}  // namespace tessmaril_lib
