// The application's compiled-in configuration: identity, the main window, the
// page's content security policy, the operations the page may call and the
// part of the file system the page may load files from, and the settings of
// the self-updater.
//
// Everything here is fixed at build time and read-only: safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tessmaril_lib::config {

inline constexpr std::string_view PRODUCT_NAME = "Tessmaril";
// The running version, a semantic version: "1.4.2". Defined alone in
// version.cpp, so that a program linked with another definition in front of
// this library (the update tests' next release) runs as another version.
extern const std::string_view VERSION;
inline constexpr std::string_view IDENTIFIER = "se.quibel.tessmaril";

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;  // path inside the embedded files
  int width, height;      // logical pixels, the page's area
  int min_width, min_height;
};
inline constexpr WindowConfig MAIN_WINDOW{"main", "Tessmaril", "/index.html", 600, 560, 540, 540};

// The custom scheme that serves the embedded front end, and the page's origin.
inline constexpr std::string_view APP_SCHEME = "tessmaril";
inline constexpr std::string_view APP_ORIGIN = "tessmaril://localhost";

// The policy sent with every embedded page. `local_files` is the origin of the
// local-file server (http://127.0.0.1:<port>), known only at run time;
// `script_hashes` are the build's hash sources ('sha256-...').
std::string content_security_policy(std::string_view local_files,
                                    std::span<const std::string_view> script_hashes);

// The shell operations granted to the page, by bridge name ("plugin:dialog|open").
bool operation_granted(std::string_view name);

// Whether the local-file protocol may serve `path`. The path must be absolute
// and spelled without ".", ".." or empty components; its real path (symbolic
// links resolved) must lie below one of the scope's folders ($TEMP, $HOME,
// /Volumes, /var/folders, /private/var/folders, /tmp) with no component that
// begins with a point, and name a regular file. `home` and `temp` are the
// values $HOME and $TEMP stand for (empty: that pattern is left out).
bool local_file_allowed(std::string_view path, std::string_view home, std::string_view temp);
// The half of that rule that reads only the spelling: absolute, without ".",
// ".." or empty components, below one of the scope's folders with no
// component after it that begins with a point. (The file system is read only
// to resolve the scope's own folders.) Apply it to the path as asked and to
// the real path of what was opened.
bool local_path_in_scope(std::string_view path, std::string_view home, std::string_view temp);

// The self-updater's service. The placeholders are filled before each request
// with the operating system, the processor architecture and the running
// version.
inline constexpr std::string_view UPDATE_ENDPOINT =
    "https://updates.quibel.se/api/app/updates/tessmaril-mac/{{target}}/{{arch}}/{{current_version}}";

// The key that release archives must be signed with: Base64 of a minisign
// public-key file (its untrusted comment naming the key id, then the key
// line). Changing it takes a rebuild.
inline constexpr std::string_view UPDATE_PUBLIC_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDNDODI1NDk5NzA3NjQ2MwpSV1JqWkFlWFNTWElRek1KK2FNVkY0czU5cldaemRhRXk0eERoVGZVTlFsejVlTzhEdkNiaVhScgo=";

}  // namespace tessmaril_lib::config
