// Installing a verified release in place of the installed application.
//
//   auto prefix = install_prefix("");              // from /proc/self/exe
//   Done d = install_bundle(archive, prefix.value(), 2ull << 30);
//
// The bundle on Linux is `<prefix>/bin/tessmaril` and `<prefix>/share/tessmaril`.
// A release archive is a tar file (gzip-compressed or plain) that holds
// `bin/tessmaril` and, optionally, the folder `share/tessmaril/` with its
// tree; a leading "./" is allowed. Anything else in it (another path, a
// link, a device, a path with "..") refuses the whole release before
// anything is replaced.
//
// The new files are written beside the old ones under hidden names (created
// exclusively, never through a symbolic link) and flushed to disk. Then the
// resources folder is swapped with the new one in one atomic rename, and the
// executable is replaced by a rename (the running process keeps its old
// file). If the executable cannot be replaced, the swap is undone. The old
// resources are removed afterwards, without following links. On any failure
// the hidden files are removed and the installed bundle is as it was.
//
// Blocking; one install at a time (the updater's busy flag sees to that
// within the process, the lock on the bin folder between processes).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/update/failure.hpp"

namespace tessmaril_lib::app_update {

// The prefix the application is installed under, from the running
// executable's path (`executable`, or /proc/self/exe when empty). Fails when
// the executable is not `<prefix>/bin/tessmaril` or sits in a build folder.
Step<std::string> install_prefix(const std::string& executable);

// Whether this process may write what an install under `prefix` replaces:
// the bin folder, and the share folder (or the prefix, where there is none).
Done check_writable(const std::string& prefix);

// Replaces the bundle under `prefix` with the archive's. `max_unpacked`
// bounds the archive's unpacked size in bytes. One install at a time per
// prefix, across processes too (a lock on the bin folder): while another
// holds it, this one fails at once. Hidden staging entries that an earlier,
// interrupted install left are removed before anything is written.
Done install_bundle(std::span<const std::uint8_t> archive, const std::string& prefix,
                    std::uint64_t max_unpacked);

}  // namespace tessmaril_lib::app_update
