/*
 * Parses, orders and writes semantic versions. parse_semver removes build metadata at the first
 * '+', then the pre-release at the first '-' of what remains, and then needs exactly three numeric
 * core parts; numeric refuses leading zeros and values beyond 64 bits. compare orders the core
 * numbers, puts a release above its pre-releases and then compares pre-release identifiers
 * pairwise with compare_identifier; build text never counts. to_string rebuilds the text from the
 * parsed parts.
 */
#include "app/update/semver.hpp"

#include <algorithm>
#include <charconv>

namespace tessmaril_lib::app_update {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

// A numeric identifier: digits, no leading zero unless it is "0", fits 64 bits.
std::optional<std::uint64_t> numeric(std::string_view s) {
  // "0" passes and "01" does not; from_chars reports numbers above the 64-bit range as out of
  // range, which also gives none.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always answers at least one piece and keeps empty ones, so "", "a..b" and a trailing "." yield
// an empty identifier that the callers reject.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find('.', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// Expects valid identifiers from parse_semver. Numeric ones compare by value through their length
// ("9" before "10"), and text compares in byte order.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Valid numeric identifiers have no leading zeros: length orders them.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  const int c = a.compare(b);        // ASCII order
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Everything after the first '+' is build metadata. Its identifiers are only checked for
  // characters, so leading zeros are allowed there, and "1.0.0+" fails on its empty identifier.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (std::string_view id : split_dots(build))
      if (!identifier_chars(id)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Later hyphens belong to identifiers: "1.0.0-rc-1" has the single identifier "rc-1". An
  // all-digit identifier with a leading zero ("01") is refused, while "0a" is kept.
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split_dots(text.substr(dash + 1))) {
      if (!identifier_chars(id)) return std::nullopt;
      if (all_digits(id) && !numeric(id)) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto ma = numeric(core[0]), mi = numeric(core[1]), pa = numeric(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

// Example of the order: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0 < 1.0.1.
int compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A release outranks its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  // Compares only the identifiers both sides have; the length decides after that.
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i)
    if (int c = compare_identifier(a.pre[i], b.pre[i])) return c;
  // When all shared identifiers are equal, the one with more identifiers is newer: alpha.1
  // outranks alpha.
  return a.pre.size() == b.pre.size() ? 0 : a.pre.size() < b.pre.size() ? -1 : 1;
}

// For a value from parse_semver this gives back the parsed text, since leading zeros are refused
// there and the identifiers are kept as written.
std::string to_string(const SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

}  // namespace tessmaril_lib::app_update
