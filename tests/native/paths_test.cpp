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

}  // namespace
