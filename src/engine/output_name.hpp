// Naming the output file of an enhancement.
//
//   OutputNames names = output_names({.inputPath = "/m/Talk.wav", .format = "m4a"});
//   output_name(names, 1)  -> "/m/Talk_tessmaril.m4a"
//   output_name(names, 2)  -> "/m/Talk_tessmaril (2).m4a"
//   free_output_path(names)  -> the first of those where nothing is
//   names = suited_to_folder(names);  // fitted to what /m takes
//
// Names are built from the path text (paths.hpp); only free_output_path and
// suited_to_folder look at the disk, through their arguments. Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "engine/part_file.hpp"
#include "engine/records.hpp"

namespace tessmaril_lib {

// The names one output may take, in the order a job tries them: the output
// itself, then "stem (2).ext" ... "stem (999).ext" beside it. A name longer
// than `name_max` bytes loses the end of its head (cut between characters);
// what follows the head is kept whole, so a made name keeps "_tessmaril" and
// its format, and every number up to 999 fits.
struct OutputNames {
  OutputNames() = default;
  // The sequence of an output given as a path: the path as it is, then its
  // numbered alternatives (stem "ljud" when the path's stem is not UTF-8,
  // extension "m4a" when it has none or it is not UTF-8).
  OutputNames(const std::string& path);  // NOLINT: a path stands for its own sequence

  std::string folder;                  // of every name; "." when the output has no parent
  std::string first;                   // name 1: the output path, as sent or made
  std::string first_head, first_rest;  // its file name: the part that may be cut, then the rest
  std::string head, tail, ext;         // name n >= 2: head + tail + " (n)." + ext
  std::size_t name_max = 255;          // bytes
};

// The sequence of `req`'s output: `outputPath` as sent; otherwise the input's
// stem ("ljud" when it has none or it is not UTF-8), "_tessmaril." and
// `format`, in `outputDir` or else beside the input; the stem is the part
// that is cut.
OutputNames output_names(const EnhanceReq& req);

// output_names(req).first.
std::string output_path_for(const EnhanceReq& req);

// The number of names in a sequence: the output and its 998 alternatives.
inline constexpr int kOutputNames = 999;

// The n-th name of the sequence (1 to kOutputNames), as a path.
std::string output_name(const OutputNames& names, int n);

// The first name of the sequence where nothing is; the first name itself when
// all 999 are taken. `taken` tells whether a name is in use (by default: any
// entry, a dangling symbolic link included).
std::string free_output_path(const OutputNames& names,
                             const std::function<bool(const std::string&)>& taken = {});

// `names` as their folder takes them: `name_max` is the folder's own limit
// (files::name_limit), and every character of the names that the folder
// refuses in a file name is replaced by "_". Which characters it refuses is
// learnt by making and removing files there (through `calls.try_name`) whose
// names hold the characters in question, so it is the folder's answer, not a
// guess from the platform. The first name stays exactly as it was when
// nothing in it changes. Leaves no file behind.
OutputNames suited_to_folder(OutputNames names,
                             const files::PlaceCalls& calls = files::system_place_calls());

// Asks the folder of `names` whether it takes a file named as `path` (one of
// the sequence), without ever making an entry under that name: the trial
// file (through `calls.try_name`) is named by the probe's file name, ".",
// and as much of the end of the name as the folder's limit leaves room for,
// so it ends as the name ends and holds its characters. A trial file left
// behind (by a folder that removes nothing, or a process killed meanwhile)
// goes with the next export into the folder (part_file.hpp). 0, or the errno
// of the refusal; EEXIST (a trial file of that name is there already) shows
// that the folder takes the name.
int try_output_name(const OutputNames& names, const std::string& path,
                    const files::PlaceCalls& calls = files::system_place_calls());

}  // namespace tessmaril_lib
