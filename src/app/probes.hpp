// Folder probes: does a folder really take a new file, and do we run sandboxed.
//
// `can_write_in` answers by writing, not by reading permission bits (which do
// not tell on network volumes, removable media or under a sandbox). The probe
// file is created exclusively and never through a symbolic link, so an entry
// that already sits at the probe name is never truncated or followed: the
// probe then takes a fresh name. Neither function reports an error: every
// failure is `false`. Safe on any thread; no locks.
#pragma once

#include <string>
#include <string_view>

namespace tessmaril_lib {

bool can_write_in(std::string_view dir);

// True when HOME is set, valid UTF-8 and contains "/Library/Containers/".
bool is_sandboxed();

// The probe's file name in this process: ".tessmaril_probe_<pid>".
std::string probe_file_name();

// Whether `name` is one that a probe of a folder gives its trial file: a
// probe's file name (of any process), alone or followed by "_" or "." and
// more (the fresh names of can_write_in, the trial names of the engine's
// name probes).
bool is_probe_name(std::string_view name);

}  // namespace tessmaril_lib
