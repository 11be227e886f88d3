// Naming the output file of an enhancement.
//
//   output_path_for({.inputPath = "/m/Talk.wav", .format = "m4a"})  -> "/m/Talk_tessmaril.m4a"
//   free_output_path("/m/Talk_tessmaril.m4a")  -> "/m/Talk_tessmaril (2).m4a" when the first is taken
//
// Names are built from the path text (paths.hpp); only free_output_path looks
// at the disk, and only through `taken`. Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/records.hpp"

namespace tessmaril_lib {

// `outputPath` as sent; otherwise the input's stem ("ljud" when it has none
// or it is not UTF-8), "_tessmaril." and `format`, in `outputDir` or else
// beside the input.
std::string output_path_for(const EnhanceReq& req);

// The folder a path is in: its parent, "." when it has none.
std::string folder_of(std::string_view path);

// The n-th name of `path`'s sequence: `path` itself for n = 1, else
// "stem (n).ext" beside it (stem and extension as below).
std::string numbered_output_path(const std::string& path, int n);

// The number of names in that sequence: `path` and its 998 alternatives.
inline constexpr int kOutputNames = 999;

// `path` when nothing is there; else the first of "stem (2).ext" ...
// "stem (999).ext" beside it that is free (stem as above; extension "m4a"
// when the name has none or it is not UTF-8); `path` itself when all 998 are
// taken. `taken` tells whether a name is in use (by default: any entry,
// a dangling symbolic link included).
std::string free_output_path(const std::string& path,
                             const std::function<bool(const std::string&)>& taken = {});

}  // namespace tessmaril_lib
