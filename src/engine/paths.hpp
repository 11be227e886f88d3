// Path text helpers. They work on the path's text only: nothing is looked up
// on disk and symbolic links are never followed. std::filesystem's rules for
// stems, extensions and comparisons differ from ours, so we keep our own.
#pragma once

#include <string>
#include <string_view>

namespace tessmaril_lib::paths {

// `dir` and `name` with exactly one separator between them; an absolute
// `name` replaces `dir`, an empty `dir` gives `name`.
std::string join(std::string_view dir, std::string_view name);

bool valid_utf8(std::string_view s);

// `s` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace tessmaril_lib::paths
