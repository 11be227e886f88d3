// The partial file of one export: where its encoder writes, and how the
// finished file takes its name without ever replacing an entry.
//
//   files::PartFile part;
//   if (!files::open_part(output, part)) return fail(err::saveFailed);
//   write into part.fd ...
//   switch (files::place_part(part, name)) { ok / taken: try the next name / failed }
//   ... on failure: files::discard_part(part);
//
// The output's folder is opened once, when the partial file is made, and
// every later step (placing, removing) goes through that descriptor: a
// folder renamed or moved meanwhile keeps the job's file, and nothing is
// made or removed at its old path.
//
// Where the file system allows it the partial file has no name at all (an
// unnamed file in the output's folder, linked in when it is finished), so a
// crash leaves nothing behind and no other job can reach it. Elsewhere (FUSE
// mounts such as exFAT sticks) it is a named file next to the output, made
// exclusively under the first free name of "<output name>.tessmaril.part",
// "<output name>.tessmaril.2.part", ... with the output name shortened so the
// whole fits the folder's name limit: a job never opens, truncates or removes
// another job's partial file, and every valid output name works. A job holds
// an exclusive flock on its named partial file for as long as it has it open,
// so one that no job holds was left by a job that was killed: open_part first
// removes such files from the folder, and the trial files of folder probes
// that a killed job or a folder that removes nothing left there.
//
// Placing never replaces an entry that is not ours. It tries, in turn, a
// no-replace rename, a hard link, and on file systems with neither (exFAT
// through FUSE) a new empty file of our own made exclusively at the name and
// then replaced by the rename; a name already taken is answered `taken` so
// the caller can move on. Every call works on the calling thread and reports
// through its result with errno set; none throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessmaril_lib::files {

// The system calls that decide how a partial file is made and placed, and
// which names a folder takes, replaceable so that tests can play a file
// system lacking some of them or refusing some names. Each answers like the
// call it stands for (-1 with errno on failure) unless it says otherwise.
struct PlaceCalls {
  // openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)
  int (*open_unnamed)(int folder);
  // linkat of the unnamed file open at `fd` to `name` in `folder`; never
  // replaces.
  int (*link_unnamed)(int fd, int folder, const char* name);
  // renameat2(folder, from, folder, to, RENAME_NOREPLACE)
  int (*rename_noreplace)(int folder, const char* from, const char* to);
  // linkat(folder, from, folder, to, 0)
  int (*link)(int folder, const char* from, const char* to);
  // pathconf(folder, _PC_NAME_MAX): the longest name the folder takes, in
  // bytes (0 or less: not known).
  long (*name_max)(const char* folder);
  // Whether `folder` takes a new file named `name`: made exclusively, never
  // through a link, and removed again. 0, or the errno of the failed creation
  // (EEXIST: something is there already).
  int (*try_name)(const char* folder, const char* name);
};

// The longest name, in bytes, that `folder` takes by `calls`: its own limit,
// at most 255 (Linux's), 255 when it gives none.
std::size_t name_limit(const std::string& folder, const PlaceCalls& calls);

// The real calls.
const PlaceCalls& system_place_calls();

// One export's partial file. Owns `fd`, open for writing at offset 0, and
// `folder`, the output's folder as it was opened (O_PATH).
struct PartFile {
  int fd = -1;
  int folder = -1;
  std::string name;  // the named partial file's name in `folder`; empty when it has no name
  std::string path;  // that file's path as made, for the record the shell removes on quit
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();
};

// Opens the folder of the output at `output` ("." when it has none), removes
// what killed jobs left there, and opens a new, empty partial file in it.
// False (errno set) when the folder cannot be opened or neither kind of file
// can be made.
bool open_part(const std::string& output, PartFile& part,
               const PlaceCalls& calls = system_place_calls());

enum class Placed { ok, taken, failed };

// Gives the finished partial file the name `to` in its folder (a file name,
// no separator). `taken` when an entry is already there (it is left as it
// is); `failed` for any other error, after which the partial file is still
// the caller's to discard.
Placed place_part(const PartFile& part, const std::string& to,
                  const PlaceCalls& calls = system_place_calls());

// Removes a named partial file from its folder, while its name still leads
// to it; a failure to remove it is ignored. An unnamed one needs nothing.
void discard_part(const PartFile& part);

// Where the file placed as `path` (the part's folder as named when it was
// opened, joined with the name it took) is now: `path` itself while the
// folder's path still leads to the folder the part was made in, else the
// path that folder has now (it was renamed or moved meanwhile), as far as
// the system can tell; `path` when it cannot.
std::string placed_path(const PartFile& part, const std::string& path);

// Whether `name` is one that open_part gives a named partial file.
bool is_part_name(std::string_view name);

}  // namespace tessmaril_lib::files
