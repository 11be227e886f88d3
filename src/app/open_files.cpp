/*
 * Turns file: URLs into local paths by parsing the scheme, optional host and path by hand,
 * percent-decoding each path segment separately. on_open_urls adds the converted paths to
 * AppState's pending list under its lock and then tells the page with an `open-file` event.
 * refused_file_url reuses the same parser to recognise file: URLs that do not convert.
 */
#include "app/open_files.hpp"

#include <glib.h>

#include <vector>

#include "engine/path_text.hpp"

namespace tessmaril_lib {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Requires two characters after the '%': "%41" becomes 'A', while a trailing "%4" or "%zz" is
    // kept as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Segments are split before decoding, so "%2F" becomes a '/' byte inside a segment's text.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  return true;
}

}  // namespace

std::optional<std::string> path_from_file_url(std::string_view url) {
  constexpr std::string_view kScheme = "file:";
  if (url.size() < kScheme.size() || !iequals(url.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  if (std::size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos)
    rest = rest.substr(0, cut);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !iequals(host, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest = rest.substr(slash);
  }
  // "file:" alone and "file:relative" give none.
  if (rest.empty() || rest.front() != '/') return std::nullopt;

  std::string path;
  std::size_t i = 1;
  // Each segment is decoded on its own and joined with '/': "/a%20b/c" becomes "/a b/c", and a
  // trailing slash leaves an empty last segment, so "/a/" stays "/a/".
  while (true) {
    std::size_t j = rest.find('/', i);
    std::string_view seg = rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    path += '/';
    path += percent_decode(seg);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // Only a decoded "%00" can bring a NUL byte in here.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path_text(path);
}

bool refused_file_url(std::string_view text) {
  return text.size() >= 5 && iequals(text.substr(0, 5), "file:") && !path_from_file_url(text);
}

void on_open_urls(AppState& state, const AppHandle* app, std::span<const std::string> urls) {
  std::vector<std::string> paths;
  // URLs that do not convert are skipped without notice.
  for (const std::string& u : urls)
    if (auto p = path_from_file_url(u)) paths.push_back(std::move(*p));
  // When nothing converted, nothing is stashed and no event is sent.
  if (paths.empty()) return;
  {
    // The lock is held only for the append and is released before emitting.
    std::lock_guard g(state.lock);
    stash_open(state.pending_open, paths);
  }
  // The payload is null: the page fetches the paths with take_pending_open. The emit result is
  // ignored.
  if (app && app->emit) (void)app->emit("open-file", "null");
}

}  // namespace tessmaril_lib
