// Path text helpers. They work on the path's text only: nothing is looked up
// on disk and symbolic links are never followed. std::filesystem's rules for
// stems, extensions and comparisons differ from ours, so we keep our own.
//
// A path is read as components: a leading "/" (the root), a leading "." when
// the path starts with one (and has no root), then the names between
// separators. Repeated separators, "." after the start and a trailing
// separator do not count; ".." is a component of its own.
//
//   components("/m//./Talk.wav")  -> {"/", "m", "Talk.wav"}
//   file_name("/m/Talk.wav/")     -> "Talk.wav"      (none for "/", "." or "..")
//   stem(".hidden")               -> ".hidden"       extension(".hidden") -> none
//   stem("a.tar.gz")              -> "a.tar"         extension("a.tar.gz") -> "gz"
//   parent("/m//Talk.wav")        -> "/m"            (none for "/", "" and "Talk.wav")
//
// The returned views point into the argument. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessmaril_lib::paths {

// `dir` and `name` with exactly one separator between them; an absolute
// `name` replaces `dir`, an empty `dir` gives `name`.
std::string join(std::string_view dir, std::string_view name);

bool valid_utf8(std::string_view s);

// `s` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// `s` in characters: each UTF-8 sequence, and each byte that starts none, on
// its own, in order.
std::vector<std::string_view> characters(std::string_view s);

// The longest start of `s` of at most `bytes` bytes that ends between two of
// its characters.
std::string_view cut_to(std::string_view s, std::size_t bytes);

// The longest end of `s` of at most `bytes` bytes that starts at one of its
// characters.
std::string_view last_of(std::string_view s, std::size_t bytes);

// `head` losing its end (cut_to) as far as needed for `head` + `rest` to fit
// `limit` bytes; `rest` is kept whole even when it does not fit on its own.
std::string fit(std::string_view head, std::string_view rest, std::size_t limit);

std::vector<std::string_view> components(std::string_view path);

// True when both paths have the same components (letter case counts).
bool same_components(std::string_view a, std::string_view b);

// The last component when it is a name.
std::optional<std::string_view> file_name(std::string_view path);

// The file name without its last extension. A name that starts with its only
// point (".hidden") and ".." are stems as a whole.
std::optional<std::string_view> stem(std::string_view path);

// The text after the file name's last point; none when the name has no point
// other than a leading one. "a." has the empty extension.
std::optional<std::string_view> extension(std::string_view path);

// The path without its last component (and without the separators and "."
// before it). None when nothing would be left, or the path is the root.
std::optional<std::string_view> parent(std::string_view path);

}  // namespace tessmaril_lib::paths
