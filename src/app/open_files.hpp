// Files opened through the system: the URLs the system hands over become
// local paths, wait in the pending list and are announced with `open-file`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_state.hpp"

namespace tessmaril_lib {

// The local path of a `file:` URL whose host is absent or "localhost" (hosts
// are case-insensitive): "/" followed by the percent-decoded path segments
// joined by "/", as the text the page knows it by (engine/path_text.hpp).
// None for other schemes and hosts, for a URL without a path, and for a path
// that would hold a NUL byte.
std::optional<std::string> path_from_file_url(std::string_view url);

// A `file:` URL (the scheme in any letter case) that path_from_file_url
// refuses: one naming another host, above all. GIO keeps only the path of
// such a URL when it makes a file of it, so the shell drops these from the
// command line and from open requests while the text still holds the host.
bool refused_file_url(std::string_view text);

// Converts `urls` in order (skipping those that do not convert), appends the
// new paths to the pending list and emits `open-file` through `app` when at
// least one converted. Main thread.
void on_open_urls(AppState& state, const AppHandle* app, std::span<const std::string> urls);

}  // namespace tessmaril_lib
