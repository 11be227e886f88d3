// Installing a release in place: where the bundle is, what it is replaced
// with, and what is refused without touching it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include "app/update/app_update.hpp"
#include "app/update/bundle_install.hpp"
#include "update_support.hpp"

using namespace tessmaril_lib::app_update;
using namespace tessmaril_test;
namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;

// Each test gets a fresh temporary folder whose prefix holds an old executable, old resources
// under share/tessmaril, and a file under share/other that belongs to something else and must
// survive every install.
class BundleInstall : public ::testing::Test {
 protected:
  TempDir dir;
  std::string prefix = dir.file("prefix");
  // Numbers the release folders release-1, release-2 and so on. release() increments it before
  // use, so afterwards `n` names the folder that was just packed.
  int n = 0;

  void SetUp() override {
    // The old state every install starts from: old.txt must vanish when resources are replaced,
    // and keep.txt must never change.
    write_tree(prefix, {{"bin/tessmaril", "old"}, {"share/tessmaril/old.txt", "old resources"},
                        {"share/other/keep.txt", "not ours"}});
  }
  // A release folder with `files`, packed as `entries`.
  std::vector<std::uint8_t> release(const Tree& files, const std::string& entries = "bin share", bool gzip = true) {
    const std::string root = dir.file("release-" + std::to_string(++n));
    fs::create_directories(root);
    write_tree(root, files);
    // `entries` is pasted into the tar command line as it stands, so callers can put tar options
    // in it as well as paths.
    return pack(root, entries, gzip);
  }
  Tree new_bundle(const std::string& exe, const Tree& resources) {
    // Builds the snapshot expected after a successful install. Resource keys are relative to
    // share/tessmaril and must already use snapshot's "dir" / "file:…" encoding. Because old.txt
    // is absent, the resources are expected to be replaced as a whole, not merged.
    Tree t{{"bin", "dir"}, {"bin/tessmaril", "file:" + exe}, {"share", "dir"}, {"share/other", "dir"},
           {"share/other/keep.txt", "file:not ours"}, {"share/tessmaril", "dir"}};
    for (const auto& [k, v] : resources) t["share/tessmaril/" + k] = v;
    return t;
  }
};

// Only usr/bin/tessmaril is accepted, and its prefix is the folder above bin. The rejected cases
// are: a file not under a bin folder; a CMakeCache.txt next to bin or inside bin; another name; a
// symbolic link; a folder; and a path that does not exist.
TEST(InstallPrefix, OnlyAnInstalledExecutableHasOne) {
  TempDir d;
  write_tree(d.str(), {{"usr/bin/tessmaril", "x"},
                       {"build/tessmaril", "x"},
                       {"build/bin/tessmaril", "x"},
                       {"build/CMakeCache.txt", ""},
                       {"cfg/bin/CMakeCache.txt", ""},
                       {"cfg/bin/tessmaril", "x"},
                       {"opt/bin/other", "x"},
                       {"real/tessmaril", "x"}});
  fs::create_directories(d.file("link/bin"));
  fs::create_symlink(d.file("real/tessmaril"), d.file("link/bin/tessmaril"));
  fs::create_directories(d.file("dir/bin/tessmaril"));
  EXPECT_EQ(install_prefix(d.file("usr/bin/tessmaril")).value(), d.file("usr"));
  for (const char* bad : {"build/tessmaril", "build/bin/tessmaril", "cfg/bin/tessmaril", "opt/bin/other",
                          "link/bin/tessmaril", "dir/bin/tessmaril", "none/bin/tessmaril"}) {
    Step<std::string> p = install_prefix(d.file(bad));
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(error_key(p.failure().message), "upd.errOther") << bad;
  }
  EXPECT_FALSE(install_prefix("bin/tessmaril").ok()) << "a relative path";
  // This test binary runs from the build folder, not an installed prefix.
  EXPECT_FALSE(install_prefix("").ok());
}

TEST_F(BundleInstall, ReplacesTheExecutableAndResourcesAtomically) {
  // Runs the same install from a gzip archive and from a plain tar archive, both with
  // "./"-prefixed member names.
  for (bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "tar.gz" : "tar");
    const std::string tag = gzip ? "gz" : "plain";
    auto a = release({{"bin/tessmaril", "new " + tag},
                      {"share/tessmaril/sidon/model.onnx", "weights " + tag},
                      {"share/tessmaril/run.sh", "#!/bin/sh\n"}},
                     "./bin ./share/tessmaril", gzip);
    ::chmod((dir.file("release-" + std::to_string(n)) + "/share/tessmaril/run.sh").c_str(), 0755);
    // The 1 MiB unpacked limit is far above these few bytes, so the size check cannot interfere
    // here.
    ASSERT_TRUE(install_bundle(a, prefix, 1 << 20).ok());
    EXPECT_EQ(snapshot(prefix), new_bundle("new " + tag, {{"sidon", "dir"},
                                                          {"sidon/model.onnx", "file:weights " + tag},
                                                          {"run.sh", "file:#!/bin/sh\n"}}));
    // The mask keeps only the permission bits. The installed executable is expected to be 0755 and
    // a resource file 0644.
    struct stat st {};
    ASSERT_EQ(::stat((prefix + "/bin/tessmaril").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((prefix + "/share/tessmaril/sidon/model.onnx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST_F(BundleInstall, AReleaseWithoutResourcesKeepsTheInstalledOnes) {
  // With no share folder and a release that packs only bin, no share folder may appear after the
  // install.
  fs::remove_all(prefix + "/share");
  auto a = release({{"bin/tessmaril", "new"}}, "bin");
  ASSERT_TRUE(install_bundle(a, prefix, 1 << 20).ok());
  EXPECT_EQ(snapshot(prefix), (Tree{{"bin", "dir"}, {"bin/tessmaril", "file:new"}}));
  // Resources arriving where there were none: the share folder is made.
  auto b = release({{"bin/tessmaril", "newer"}, {"share/tessmaril/a.txt", "a"}});
  ASSERT_TRUE(install_bundle(b, prefix, 1 << 20).ok());
  EXPECT_EQ(snapshot(prefix), (Tree{{"bin", "dir"}, {"bin/tessmaril", "file:newer"}, {"share", "dir"},
                                    {"share/tessmaril", "dir"}, {"share/tessmaril/a.txt", "file:a"}}));
}

TEST_F(BundleInstall, NeverFollowsSymbolicLinks) {
  // The old resources hold a link to a folder outside, and the resources
  // folder itself may be a link: neither target is touched.
  write_tree(dir.str(), {{"outside/precious.txt", "keep me"}, {"elsewhere/tessmaril/x.txt", "keep me too"}});
  // A link inside the old resources pointing outside the prefix. Discarding the old tree must
  // remove the link itself, not the files it points to.
  fs::create_directory_symlink(dir.file("outside"), prefix + "/share/tessmaril/escape");
  auto a = release({{"bin/tessmaril", "new"}, {"share/tessmaril/a.txt", "a"}});
  ASSERT_TRUE(install_bundle(a, prefix, 1 << 20).ok());
  EXPECT_EQ(read_text(dir.file("outside/precious.txt")), "keep me");

  fs::remove_all(prefix + "/share/tessmaril");
  // Now share/tessmaril is itself a link. The install must replace it with a real folder
  // (new_bundle expects "dir") and leave the target folder as it was.
  fs::create_directory_symlink(dir.file("elsewhere/tessmaril"), prefix + "/share/tessmaril");
  auto b = release({{"bin/tessmaril", "newer"}, {"share/tessmaril/b.txt", "b"}});
  ASSERT_TRUE(install_bundle(b, prefix, 1 << 20).ok());
  EXPECT_EQ(snapshot(dir.file("elsewhere")), (Tree{{"tessmaril", "dir"}, {"tessmaril/x.txt", "file:keep me too"}}));
  EXPECT_EQ(snapshot(prefix), new_bundle("newer", {{"b.txt", "file:b"}}));
}

// Every case must be refused with upd.errOther and leave the prefix snapshot exactly as before.
// The limit here is 2048 bytes, so the 3000-byte executable case goes over it.
TEST_F(BundleInstall, RefusedArchivesChangeNothing) {
  const Tree ok{{"bin/tessmaril", "new"}, {"share/tessmaril/a.txt", "a"}};
  const auto with_link = [&](const std::string& link, const std::string& target) {
    const std::string root = dir.file("release-" + std::to_string(++n));
    write_tree(root, ok);
    fs::create_symlink(target, root + "/" + link);
    return pack(root, "bin share");
  };
  const auto with_hard_link = [&] {
    const std::string root = dir.file("release-" + std::to_string(++n));
    write_tree(root, ok);
    fs::create_hard_link(root + "/bin/tessmaril", root + "/share/tessmaril/b.txt");
    return pack(root, "bin share");
  };
  // tar's --transform renames members while packing, which yields names no folder on disk could
  // produce, such as one containing "../".
  const auto transformed = [&](const std::string& transform) {
    const std::string root = dir.file("release-" + std::to_string(++n));
    write_tree(root, ok);
    return pack(root, "--transform='" + transform + "' share bin");
  };
  // All archives are built while this array is constructed. Each builder increments `n`, so no two
  // cases share a release folder.
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"a symbolic link in the resources", with_link("share/tessmaril/l", "/etc/passwd")},
      {"the executable as a symbolic link",
       [&] {
         const std::string root = dir.file("release-" + std::to_string(++n));
         write_tree(root, {{"real", "x"}, {"share/tessmaril/a.txt", "a"}});
         fs::create_directories(root + "/bin");
         fs::create_symlink("../real", root + "/bin/tessmaril");
         return pack(root, "bin share");
       }()},
      {"a hard link", with_hard_link()},
      {"a path climbing out", transformed("s,^share/tessmaril/a.txt,share/tessmaril/../../../escaped.txt,")},
      {"an absolute path",
       [&] {
         const std::string root = dir.file("release-" + std::to_string(++n));
         write_tree(root, ok);
         return pack(root, "-P " + root + "/bin/tessmaril bin share");
       }()},
      {"an entry outside the bundle", release({{"bin/tessmaril", "new"}, {"etc/profile", "x"}}, "bin etc")},
      {"another executable", release({{"bin/tessmaril", "new"}, {"bin/helper", "x"}}, "bin")},
      {"no executable", release({{"share/tessmaril/a.txt", "a"}}, "share")},
      {"the resources folder as a file", release({{"bin/tessmaril", "new"}, {"share/tessmaril", "x"}})},
      {"the executable twice", release(ok, "--hard-dereference bin share bin/tessmaril")},
      {"a file where a folder is needed", transformed("s,^share/tessmaril/a.txt,share/tessmaril/bin,;"
                                                      "s,^bin/tessmaril$,share/tessmaril/bin/x,")},
      {"more than the unpacked limit", release({{"bin/tessmaril", std::string(3000, 'x')}}, "bin")},
      {"not an archive", bytes_of("certainly not a tar file")},
      {"a truncated archive", [&] { auto a = release(ok); a.resize(a.size() / 2); return a; }()},
  };
  // One snapshot serves every case, because each refused install must leave the prefix unchanged.
  const Tree before = snapshot(prefix);
  for (const auto& [name, archive] : cases) {
    Done r = install_bundle(archive, prefix, 2048);
    EXPECT_FALSE(r.ok()) << name;
    if (!r.ok()) {
      EXPECT_EQ(error_key(r.failure().message), "upd.errOther") << name << ": " << r.failure().message;
    }
    EXPECT_EQ(snapshot(prefix), before) << name;
  }
  // The climbing case would have landed three levels up. Both the temporary folder and the
  // filesystem root are checked for it.
  EXPECT_FALSE(fs::exists(dir.file("escaped.txt")));
  EXPECT_FALSE(fs::exists("/escaped.txt"));
}

TEST_F(BundleInstall, LeftoversOfAnInterruptedInstallAreRemovedFirst) {
  // What an install killed half-way leaves: a hidden executable, a hidden
  // resources tree (new, or the old one after the swap). Names that only
  // resemble ours are someone else's.
  write_tree(prefix, {{"bin/.tessmaril-update-0123456789abcdef", "half an executable"},
                      {"share/.tessmaril-update-fedcba9876543210/sidon/model.onnx", "half the models"},
                      {"share/.tessmaril-update-fedcba9876543210/x.txt", "x"},
                      {"share/.tessmaril-update-notes", "not ours"},
                      {"bin/.tessmaril-update-0123", "not ours either"}});
  // A link named like a leftover, pointing outside. It is expected to disappear from the prefix
  // while its target's contents survive.
  fs::create_directory_symlink(dir.file("outside"), prefix + "/share/.tessmaril-update-00000000aaaaaaaa");
  write_tree(dir.str(), {{"outside/precious.txt", "keep me"}});
  ASSERT_TRUE(install_bundle(release({{"bin/tessmaril", "new"}, {"share/tessmaril/a.txt", "a"}}), prefix, 1 << 20).ok());
  // Only names with the full 16-hex-digit suffix count as leftovers: the "-notes" and four-digit
  // names must remain.
  Tree want = new_bundle("new", {{"a.txt", "file:a"}});
  want["share/.tessmaril-update-notes"] = "file:not ours";
  want["bin/.tessmaril-update-0123"] = "file:not ours either";
  EXPECT_EQ(snapshot(prefix), want);
  EXPECT_EQ(read_text(dir.file("outside/precious.txt")), "keep me");
}

TEST_F(BundleInstall, AnInstallRunningElsewhereIsLeftAlone) {
  // Another process installing into the same prefix holds the bin folder's
  // lock; its staging must survive and nothing is replaced.
  write_tree(prefix, {{"bin/.tessmaril-update-0123456789abcdef", "being written"}});
  // The child inherits this descriptor through fork and takes the lock on it.
  const int fd = ::open((prefix + "/bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // the other installer: holds the lock until killed
    ::flock(fd, LOCK_EX);
    ::pause();
    ::_exit(0);
  }
  ::close(fd);
  // The child has the lock once a non-blocking attempt of ours fails.
  const int probe = ::open((prefix + "/bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Polls for up to 500 × 10 ms = 5 s until a non-blocking lock attempt fails, which means the
  // child holds the lock.
  for (int i = 0; i < 500 && ::flock(probe, LOCK_EX | LOCK_NB) == 0; ++i) {
    ::flock(probe, LOCK_UN);
    ::usleep(10'000);
  }
  ::close(probe);
  const Tree before = snapshot(prefix);
  // The install runs while the child still holds the lock; the child is killed and reaped only
  // afterwards.
  Done r = install_bundle(release({{"bin/tessmaril", "new"}}, "bin"), prefix, 1 << 20);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_key(r.failure().message), "upd.errOther") << r.failure().message;
  EXPECT_EQ(snapshot(prefix), before);
}

TEST_F(BundleInstall, AnExecutableThatCannotBeReplacedUndoesTheResources) {
  // A non-empty folder where the executable should be: the rename fails.
  fs::remove(prefix + "/bin/tessmaril");
  write_tree(prefix, {{"bin/tessmaril/inside", "blocker"}});
  // The blocker folder is part of `before`. Equality after the failure means the resources swap,
  // already done, was reverted and old.txt is back.
  const Tree before = snapshot(prefix);
  Done r = install_bundle(release({{"bin/tessmaril", "new"}, {"share/tessmaril/a.txt", "a"}}), prefix, 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(snapshot(prefix), before);
}

}  // namespace
