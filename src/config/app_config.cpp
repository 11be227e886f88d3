#include "config/app_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tessmaril_lib::config {

std::string content_security_policy(std::string_view local_files,
                                    std::span<const std::string_view> script_hashes) {
  const std::string self = "'self'";
  const std::string files(local_files);
  std::string script = "'self'";
  for (std::string_view h : script_hashes) script += " " + std::string(h);
  // The command channel is the web view's message handler, not a network
  // connection, so the page may connect nowhere. No frames: a local file
  // shown in one would share the page's message handler.
  return "default-src " + self + " " + files + "; connect-src 'none'; font-src " + self +
         "; img-src " + self + " " + files + " data:; media-src " + self + " " + files +
         "; style-src " + self + " 'unsafe-inline'; script-src " + script +
         "; object-src 'none'; base-uri 'none'; frame-src 'none'";
}

bool operation_granted(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kGranted = {
      "plugin:dialog|open",
      "plugin:dialog|message",
      "plugin:notification|is_permission_granted",
      "plugin:notification|request_permission",
      "plugin:notification|notify",
      "plugin:opener|reveal_item_in_dir",
      "plugin:window|scale_factor",
      "plugin:window|inner_size",
      "plugin:window|set_size",
      "plugin:window|start_dragging",
      "plugin:window|toggle_maximize",
  };
  return std::find(kGranted.begin(), kGranted.end(), name) != kGranted.end();
}

namespace {

// Splits an absolute path into its components; false when a component is
// empty, "." or "..".
bool plain_components(std::string_view path, std::vector<std::string_view>& out) {
  if (path.empty() || path.front() != '/') return false;
  out.clear();
  std::size_t i = 1;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    out.push_back(c);
    i = j + 1;
  }
  return !out.empty();
}

std::string real_path(std::string_view p) {
  std::string s(p);
  std::unique_ptr<char, decltype(&std::free)> r(realpath(s.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
}

// `path` lies strictly below `base` and nothing after `base` is hidden.
bool below_without_hidden(std::string_view path, std::string_view base) {
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base.empty() || base.front() != '/') return false;
  std::size_t skip = base == "/" ? 1 : base.size() + 1;
  if (path.size() <= skip || path.substr(0, base.size()) != base) return false;
  if (base != "/" && path[base.size()] != '/') return false;
  const std::string tail = "/" + std::string(path.substr(skip));
  std::vector<std::string_view> rest;
  if (!plain_components(tail, rest)) return false;
  return std::none_of(rest.begin(), rest.end(), [](std::string_view c) { return c.front() == '.'; });
}

}  // namespace

bool local_path_in_scope(std::string_view path, std::string_view home, std::string_view temp) {
  if (path.find('\0') != std::string_view::npos) return false;
  std::vector<std::string_view> parts;
  if (!plain_components(path, parts)) return false;

  std::vector<std::string> bases = {"/Volumes", "/var/folders", "/private/var/folders", "/tmp"};
  if (!home.empty()) bases.emplace_back(home);
  if (!temp.empty()) bases.emplace_back(temp);
  // A base may itself sit behind a symbolic link (/tmp on some systems, a
  // home folder moved elsewhere): its resolved form counts as well.
  const std::size_t n = bases.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::string r = real_path(bases[i]);
    if (!r.empty() && r != bases[i]) bases.push_back(std::move(r));
  }
  return std::any_of(bases.begin(), bases.end(), [&](const std::string& b) { return below_without_hidden(path, b); });
}

bool local_file_allowed(std::string_view path, std::string_view home, std::string_view temp) {
  if (!local_path_in_scope(path, home, temp)) return false;
  const std::string real = real_path(path);
  if (real.empty() || !local_path_in_scope(real, home, temp)) return false;
  struct stat st {};
  return ::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tessmaril_lib::config
