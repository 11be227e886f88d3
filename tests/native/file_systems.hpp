// File systems as export meets them, played on the real one: the calls that
// FUSE mounts (exFAT and FAT sticks) and other file systems lack, or answer
// otherwise, fail there as they fail on those.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/part_file.hpp"

namespace tessmaril_test {

struct FileSystem {
  const char* name;
  tessmaril_lib::files::PlaceCalls calls;
};

// This one; without unnamed files; without no-replace rename either; and like
// exFAT through FUSE (no hard links either).
std::vector<FileSystem> file_systems();

// The open_unnamed of a file system without unnamed files.
int no_unnamed_files(int folder);

// Like a FAT or exFAT stick through FUSE: none of the calls above, and no
// name holding " * : < > ? \ | or a control character (the errno differs
// from one such file system to the next; EINVAL here).
tessmaril_lib::files::PlaceCalls like_fat();

// This one without unnamed files and with a name limit of kShortNames bytes
// (as under eCryptfs): longer names fail with ENAMETOOLONG.
inline constexpr std::size_t kShortNames = 143;
tessmaril_lib::files::PlaceCalls short_names();

}  // namespace tessmaril_test
