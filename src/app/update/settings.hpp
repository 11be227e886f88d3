// How the update component is set up.
//
// The shipped settings come from the compiled-in configuration
// (`shipped_settings()`); nothing is read from the environment or from disk.
// Tests build their own record in code: a loopback endpoint, their own trust
// anchors, a pretend install prefix, small limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tessmaril_lib::app_update {

struct UpdateSettings {
  // The service's URL with the placeholders {{target}}, {{arch}} and
  // {{current_version}}, written as such or percent-encoded.
  std::string endpoint;
  // Base64 of the minisign public-key file that releases are signed with.
  std::string public_key;
  // The running version, a semantic version.
  std::string current_version;
  // The operating system and the processor architecture the service is told;
  // an empty `arch` is the machine's own (as uname reports it, "x86_64").
  std::string target = "linux";
  std::string arch;
  // PEM trust anchors used instead of the system's; empty: the system's.
  std::string ca_file;
  // The running executable; empty: /proc/self/exe.
  std::string executable;

  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds description_timeout{60'000};
  std::chrono::milliseconds archive_timeout{30 * 60'000};
  std::uint64_t description_max_bytes = 1ull << 20;
  std::uint64_t archive_max_bytes = 1ull << 30;
  std::uint64_t unpacked_max_bytes = 4ull << 30;
};

UpdateSettings shipped_settings();

}  // namespace tessmaril_lib::app_update
