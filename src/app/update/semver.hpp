// Semantic versions (semver 2.0): parsing, precedence and writing.
//
//   auto v = parse_semver("1.5.0-rc.1+build.7");
//   compare(*v, *parse_semver("1.4.2")) > 0;   // newer
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessmaril_lib::app_update {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, in order
  std::string build;             // build metadata without the '+'; no part in precedence
};

// Strict: three numeric parts without leading zeros, then optional
// "-pre.release" and "+build" identifiers of [0-9A-Za-z-]. None when the text
// is not a semantic version (a leading "v" included).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: negative, zero or positive as `a` is older than, equal to or
// newer than `b`. Build metadata is ignored.
int compare(const SemVer& a, const SemVer& b);

// The canonical spelling, "1.4.2" or "1.5.0-rc.1+build.7".
std::string to_string(const SemVer& v);

}  // namespace tessmaril_lib::app_update
