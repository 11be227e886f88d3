/*
 * Builds PlaceCalls tables that behave like other file systems by copying the real table and
 * replacing single calls with functions that fail with a fixed errno, or that refuse certain names
 * before handing the rest to the real try_name. file_systems() layers the changes. Each later
 * entry lacks what the one before lacks, plus one more call. like_fat and short_names start from
 * its last and second entries and then swap the name handling, so every call to them rebuilds the
 * whole list.
 */
#include "file_systems.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tessmaril_test {

namespace {

using tessmaril_lib::files::PlaceCalls;
using tessmaril_lib::files::system_place_calls;

int no_noreplace_rename(int, const char*, const char*) {
  errno = EINVAL;
  return -1;
}

int no_hard_links(int, const char*, const char*) {
  errno = EPERM;
  return -1;
}

// A NUL byte is caught by the first test, before strchr, which would also match the string's
// terminator. The cast keeps bytes of 0x80 and up, as in UTF-8 names, from reading as negative and
// being refused.
bool fat_refuses(std::string_view name) {
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\"*:<>?\\|", c) != nullptr) return true;
  return false;
}

int fat_try_name(const char* folder, const char* name) {
  return fat_refuses(name) ? EINVAL : system_place_calls().try_name(folder, name);
}

long short_name_max(const char*) { return static_cast<long>(kShortNames); }

int short_try_name(const char* folder, const char* name) {
  // The limit counts bytes, not characters: a 143-byte name goes on to the real call, while a
  // 144-byte one gets ENAMETOOLONG.
  return std::strlen(name) > kShortNames ? ENAMETOOLONG : system_place_calls().try_name(folder, name);
}

}  // namespace

int no_unnamed_files(int) {
  errno = EOPNOTSUPP;
  return -1;
}

std::vector<FileSystem> file_systems() {
  const PlaceCalls& real = system_place_calls();
  PlaceCalls no_unnamed = real, no_noreplace = real, fuse = real;
  no_unnamed.open_unnamed = no_noreplace.open_unnamed = fuse.open_unnamed = no_unnamed_files;
  no_noreplace.rename_noreplace = fuse.rename_noreplace = no_noreplace_rename;
  fuse.link = no_hard_links;
  return {
      {"this one", real},
      {"without unnamed files", no_unnamed},
      {"without no-replace rename", no_noreplace},
      {"like exFAT through FUSE", fuse},
  };
}

PlaceCalls like_fat() {
  // back() is the FUSE-like entry, so this table also lacks unnamed files, no-replace rename and
  // hard links.
  PlaceCalls fat = file_systems().back().calls;
  fat.try_name = fat_try_name;
  return fat;
}

PlaceCalls short_names() {
  // Index 1 is the entry without unnamed files.
  PlaceCalls calls = file_systems()[1].calls;
  calls.name_max = short_name_max;
  calls.try_name = short_try_name;
  return calls;
}

}  // namespace tessmaril_test
