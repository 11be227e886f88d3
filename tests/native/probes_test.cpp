#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/probes.hpp"
#include "support.hpp"

using namespace tessmaril_lib;
namespace fs = std::filesystem;

namespace {

std::string read_all(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Probe, AnswersForEachKindOfPath) {
  tessmaril_test::TempDir dir;
  std::ofstream(dir.file("plain.txt")) << "hello";
  fs::create_directory(dir.path() / "sub");
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "link-to-sub");

  struct Case {
    std::string path;
    bool writable;
  };
  const Case cases[] = {
      {dir.str(), true},
      {dir.str() + "/", true},
      {dir.file("link-to-sub"), true},
      {dir.file("plain.txt"), false},
      {dir.file("missing"), false},
      {dir.file("missing/deeper"), false},
      {"/proc", false},  // a folder no process can create files in
      {std::string("/tmp\0x", 6), false},
  };
  for (const Case& c : cases) EXPECT_EQ(can_write_in(c.path), c.writable) << c.path;
  // Nothing is left behind anywhere.
  EXPECT_EQ(entries(dir.path()), 3u);
  EXPECT_EQ(entries(dir.path() / "sub"), 0u);
  EXPECT_EQ(read_all(dir.file("plain.txt")), "hello");
}

TEST(Probe, LeavesAnEntryAtTheProbeNameUntouched) {
  tessmaril_test::TempDir dir;
  const std::string probe = dir.file(probe_file_name());
  std::ofstream(probe) << "precious";
  EXPECT_TRUE(can_write_in(dir.str()));
  EXPECT_EQ(read_all(probe), "precious");
  EXPECT_EQ(entries(dir.path()), 1u);

  // A symbolic link at the probe name is not followed: its target is untouched.
  tessmaril_test::TempDir other;
  std::ofstream(other.file("target")) << "keep";
  fs::remove(probe);
  fs::create_symlink(other.file("target"), probe);
  EXPECT_TRUE(can_write_in(dir.str()));
  EXPECT_EQ(read_all(other.file("target")), "keep");
  EXPECT_TRUE(fs::is_symlink(probe));
  EXPECT_EQ(entries(dir.path()), 1u);
}

// A folder holding trial files left by earlier probes (one that takes new
// files but removes none keeps every one) still answers that it takes files:
// the probe moves on to names that no earlier probe used.
TEST(Probe, TrialFilesLeftBehindDoNotMakeAFolderUnwritable) {
  tessmaril_test::TempDir dir;
  const std::string base = dir.file(probe_file_name());
  std::ofstream(base) << "left";
  for (int i = 1; i < 40; ++i) std::ofstream(base + "_" + std::to_string(i)) << "left";
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(can_write_in(dir.str())) << "probe " << i;
  EXPECT_EQ(entries(dir.path()), 40u);
}

// The names of the trial files that probes make, of this process or another,
// are told from every other name.
TEST(Probe, TrialFileNames) {
  struct Case {
    std::string name;
    bool probe;
  };
  const Case cases[] = {
      {probe_file_name(), true},
      {".tessmaril_probe_1", true},
      {".tessmaril_probe_4294967295_3", true},
      {".tessmaril_probe_77_.T_aeiklmrstvw_", true},
      {".tessmaril_probe_77.Talk_tessmaril.wav", true},
      {".tessmaril_probe_", false},
      {".tessmaril_probe_.wav", false},
      {".tessmaril_probe_x1", false},
      {".tessmaril_probe_12x", false},
      {"tessmaril_probe_12", false},
      {"Talk_tessmaril.wav", false},
      {"a.tessmaril_probe_12", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_probe_name(c.name), c.probe) << c.name;
}

TEST(Probe, ReadOnlyFolderAsAnOrdinaryUser) {
  tessmaril_test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  if (geteuid() != 0) {
    EXPECT_FALSE(can_write_in(dir.str()));
  } else {
    // Root writes anywhere; ask as "nobody" in a child process.
    fs::permissions(dir.path().parent_path(), fs::perms::others_exec, fs::perm_options::add);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      _exit(can_write_in(dir.str()) ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered writable, 3: could not drop privileges";
  }
  EXPECT_EQ(entries(dir.path()), 0u);
  fs::permissions(dir.path(), fs::perms::owner_all);
}

TEST(Sandbox, HomeInsideAContainer) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  struct Case {
    const char* home;  // nullptr: unset
    bool sandboxed;
  };
  const Case cases[] = {
      {"/Users/a/Library/Containers/se.quibel.tessmaril/Data", true},
      {"/Users/a/Library/Containers", false},
      {"/home/a", false},
      {"/x/Library/Containers/\xff", false},  // not UTF-8
      {nullptr, false},
  };
  for (const Case& c : cases) {
    if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
    EXPECT_EQ(is_sandboxed(), c.sandboxed) << (c.home ? c.home : "(unset)");
  }
  if (saved) setenv("HOME", keep.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
