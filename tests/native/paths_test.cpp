#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/paths.hpp"

using namespace tessmaril_lib;

namespace {

using Opt = std::optional<std::string>;

Opt text(std::optional<std::string_view> v) { return v ? Opt(std::string(*v)) : std::nullopt; }

TEST(Paths, NameStemExtensionParent) {
  struct Case {
    std::string path;
    Opt name, stem, ext, parent;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"/m/Talk.wav", "Talk.wav", "Talk", "wav", "/m"},
      {"/m//Talk.wav", "Talk.wav", "Talk", "wav", "/m"},
      {"/m/./Talk.wav", "Talk.wav", "Talk", "wav", "/m"},
      {"/m/Talk.wav/", "Talk.wav", "Talk", "wav", "/m"},
      {"/m/Talk.wav/.", "Talk.wav", "Talk", "wav", "/m"},
      {"/m/a.tar.gz", "a.tar.gz", "a.tar", "gz", "/m"},
      {"/m/.hidden", ".hidden", ".hidden", none, "/m"},
      {"/m/.hidden.wav", ".hidden.wav", ".hidden", "wav", "/m"},
      {"/m/..x", "..x", ".", "x", "/m"},
      {"/m/a.", "a.", "a", "", "/m"},
      {"/m/final", "final", "final", none, "/m"},
      {"/Talk.wav", "Talk.wav", "Talk", "wav", "/"},
      {"Talk.wav", "Talk.wav", "Talk", "wav", none},  // a lone name has no folder
      {"./Talk.wav", "Talk.wav", "Talk", "wav", "."},
      {"a/b", "b", "b", none, "a"},
      {"a/./b", "b", "b", none, "a"},
      {"../a.wav", "a.wav", "a", "wav", ".."},
      {"/m/..", none, none, none, "/m"},
      {"..", none, none, none, none},
      {".", none, none, none, none},
      {"/", none, none, none, none},
      {"", none, none, none, none},
      {"/m/\xff.w\xfe", "\xff.w\xfe", "\xff", "w\xfe", "/m"},  // bytes, not text: the caller decides
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(paths::file_name(c.path)), c.name) << c.path;
    EXPECT_EQ(text(paths::stem(c.path)), c.stem) << c.path;
    EXPECT_EQ(text(paths::extension(c.path)), c.ext) << c.path;
    EXPECT_EQ(text(paths::parent(c.path)), c.parent) << c.path;
  }
}

TEST(Paths, ComponentWiseComparison) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"/m/Talk.wav", "/m//Talk.wav", true},
      {"/m/Talk.wav", "/m/./Talk.wav", true},
      {"/m/Talk.wav", "/m/Talk.wav/", true},
      {"/m/Talk.wav", "//m///Talk.wav//", true},
      {"/m/Talk.wav", "/./m/Talk.wav", true},   // "." after the root does not count
      {"a/b", "./a/b", false},                   // a leading "." does
      {"./a", "./a", true},
      {"/m/Talk.wav", "/m/talk.wav", false},    // letter case counts
      {"/m/Talk.wav", "/m/x/../Talk.wav", false},  // ".." is a component, not resolved
      {"/m/Talk.wav", "m/Talk.wav", false},
      {"/m/Talk.wav", "/m/Talk.wav.part", false},
      {"", ".", false},
  };
  for (const Case& c : cases) EXPECT_EQ(paths::same_components(c.a, c.b), c.same) << c.a << " vs " << c.b;

  EXPECT_EQ(paths::components("//m/./x/..//y/"), (std::vector<std::string_view>{"/", "m", "x", "..", "y"}));
  EXPECT_EQ(paths::components("./x"), (std::vector<std::string_view>{".", "x"}));
}

// Characters are whole UTF-8 sequences; a byte that starts none stands alone,
// and a cut never ends (or starts) inside a sequence.
TEST(Paths, CharactersAndCuts) {
  struct Case {
    std::string s;
    std::vector<std::string> chars;
    std::size_t bytes;
    std::string cut, last;  // the start and the end of `s` in `bytes`
  };
  const Case cases[] = {
      {"ab", {"a", "b"}, 1, "a", "b"},
      {"ab", {"a", "b"}, 5, "ab", "ab"},
      {"a\xc3\xa9", {"a", "\xc3\xa9"}, 2, "a", "\xc3\xa9"},                  // é is two bytes
      {"\xc3\xa9" "a", {"\xc3\xa9", "a"}, 2, "\xc3\xa9", "a"},
      {"\xe9\x9f\xb3\xe9\x9f\xb3", {"\xe9\x9f\xb3", "\xe9\x9f\xb3"}, 5, "\xe9\x9f\xb3", "\xe9\x9f\xb3"},
      {"\xf0\x9f\x8e\xa4x", {"\xf0\x9f\x8e\xa4", "x"}, 3, "", "x"},     // four bytes
      {"x\xf0\x9f\x8e\xa4", {"x", "\xf0\x9f\x8e\xa4"}, 3, "x", ""},
      {"a\xff\xe9\x9f", {"a", "\xff", "\xe9", "\x9f"}, 3, "a\xff\xe9", "\xff\xe9\x9f"},  // not UTF-8: byte by byte
      {"\xc0\xaf", {"\xc0", "\xaf"}, 1, "\xc0", "\xaf"},  // an overlong form is no sequence
      {"", {}, 3, "", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (std::string_view ch : paths::characters(c.s)) got.emplace_back(ch);
    EXPECT_EQ(got, c.chars) << c.s;
    EXPECT_EQ(std::string(paths::cut_to(c.s, c.bytes)), c.cut) << c.s << " to " << c.bytes;
    EXPECT_EQ(std::string(paths::last_of(c.s, c.bytes)), c.last) << c.s << " to " << c.bytes;
  }
}

// The head gives way between characters; the rest stays whole, even past the
// limit.
TEST(Paths, FitCutsTheHeadOnly) {
  struct Case {
    std::string head, rest;
    std::size_t limit;
    std::string fitted;
  };
  const Case cases[] = {
      {"abc", ".part", 10, "abc.part"},
      {"abc", ".part", 7, "ab.part"},
      {"a\xc3\xa9", "x", 3, "ax"},  // not half of é
      {"abc", "xyz", 3, "xyz"},
      {"abc", "wxyz", 3, "wxyz"},
      {"", "x", 0, "x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(paths::fit(c.head, c.rest, c.limit), c.fitted) << c.head << " + " << c.rest << " in " << c.limit;
}

}  // namespace
