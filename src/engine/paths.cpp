/*
 * Reads path text and UTF-8 without touching the disk. One decoder, utf8_sequence, measures each
 * sequence. valid_utf8, lossy_utf8, characters, cut_to and last_of walk a string with it, and all
 * but valid_utf8 take a byte that starts no sequence as one character. spans turns a path into
 * offset ranges, and components, file_name, stem, extension and parent all read those ranges, so
 * they agree on what a component is.
 */
#include "engine/paths.hpp"

#include <algorithm>
#include <utility>

namespace tessmaril_lib::paths {

std::string join(std::string_view dir, std::string_view name) {
  // An absolute name is checked first; out.back() below cannot see an empty string because an
  // empty dir has already returned.
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

namespace {
// Length of the UTF-8 sequence starting at s[i], or 0 when none starts there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t cp;
  if (c < 0x80) return 1;
  // The lead byte gives the length and its payload bits, and each continuation byte adds six more:
  // "\xC3\xA9" gives cp = 0x03 << 6 | 0x29 = 0xE9, len 2.
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut short by the end of the string counts as none.
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return 0;
  return len;
}
}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_sequence(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_sequence(s, i);
    if (len == 0) {
      // Bad bytes are replaced one at a time, so "\xE9\xE8" becomes two U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    // A stray byte becomes a one-byte character, so the loop always moves on.
    const std::size_t len = std::max<std::size_t>(utf8_sequence(s, i), 1);
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string_view cut_to(std::string_view s, std::size_t bytes) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = std::max<std::size_t>(utf8_sequence(s, i), 1);
    // Stops before any character that would cross the limit: cut_to("a\xC3\xA9", 2) gives "a".
    if (i + len > bytes) break;
    i += len;
    end = i;
  }
  return s.substr(0, end);
}

std::string_view last_of(std::string_view s, std::size_t bytes) {
  // The first character start whose remainder fits gives the longest tail; when none fits, the
  // empty end is returned.
  for (std::size_t i = 0; i < s.size(); i += std::max<std::size_t>(utf8_sequence(s, i), 1))
    if (s.size() - i <= bytes) return s.substr(i);
  return s.substr(s.size());
}

std::string fit(std::string_view head, std::string_view rest, std::size_t limit) {
  // When rest alone has limit bytes or more, head is cut to nothing and the result is longer than
  // limit.
  return std::string(cut_to(head, limit > rest.size() ? limit - rest.size() : 0)) + std::string(rest);
}

namespace {

struct Span {
  std::size_t begin, end;
  bool prefix;  // the root or the leading "."
};

// Components as offsets into the path; the first may be the root "/" or a
// leading ".".
std::vector<Span> spans(std::string_view p) {
  std::vector<Span> out;
  std::size_t i = 0;
  const std::size_t n = p.size();
  // A leading "." is a prefix only as the whole path or before a separator, so ".hidden" stays a
  // name.
  if (n > 0 && (p[0] == '/' || (p[0] == '.' && (n == 1 || p[1] == '/')))) {
    out.push_back({0, 1, true});
    i = 1;
  }
  while (i < n) {
    while (i < n && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < n && p[j] != '/') ++j;
    // Empty runs and a lone "." are dropped here; ".." is kept as a component.
    if (j > i && !(j - i == 1 && p[i] == '.')) out.push_back({i, j, false});
    i = j;
  }
  return out;
}

}  // namespace

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (const Span& s : spans(path)) out.push_back(path.substr(s.begin, s.end - s.begin));
  return out;
}

bool same_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::optional<std::string_view> file_name(std::string_view path) {
  auto s = spans(path);
  // A path made only of the root or the leading "." has no file name.
  if (s.empty() || s.back().prefix) return std::nullopt;
  std::string_view last = path.substr(s.back().begin, s.back().end - s.back().begin);
  if (last == "..") return std::nullopt;
  return last;
}

namespace {
// The name split at its last point: {before, after}; `after` is none when the
// name has no point other than a leading one.
std::pair<std::string_view, std::optional<std::string_view>> split_at_dot(std::string_view name) {
  if (name == "..") return {name, std::nullopt};
  std::size_t dot = name.rfind('.');
  // A dot at 0 keeps ".hidden" whole, and "a." splits into "a" and the empty extension.
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}
}  // namespace

std::optional<std::string_view> stem(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  return split_at_dot(*name).first;
}

std::optional<std::string_view> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  return split_at_dot(*name).second;
}

std::optional<std::string_view> parent(std::string_view path) {
  auto s = spans(path);
  if (s.size() < 2) {
    // "/" has no parent; neither has a lone name, nor "." ("" is not a folder).
    return std::nullopt;
  }
  // Cutting at the end of the second-to-last span drops the separators and "." after it: "/m//./a"
  // gives "/m", and "/a" gives "/".
  return path.substr(0, s[s.size() - 2].end);
}

}  // namespace tessmaril_lib::paths
