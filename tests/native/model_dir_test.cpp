/*
 * Checks how the engine's model folder is found and prepared: `has_models` decides whether a
 * folder holds both packages, `source_dir` picks the override, bundle or development folder, and
 * `model_dir` copies the chosen source into a prepared folder under HOME. Each test builds fake
 * packages in a TempDir with `make_source` and points a `ModelPlaces` at them through the `Places`
 * fixture. It then checks the folder answered, the copy's contents and modes, and that no
 * temporary folder is left beside it. The copy tests also cover failing sources, destination
 * links, and two threads preparing at once under `MODEL_COPY_LOCK`.
 */
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/sidon/model_dir.hpp"
#include "model_support.hpp"
#include "support.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_lib::sidon;
using tessmaril_test::ScopedEnv;
using tessmaril_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Parent folders are made first, so a file can go anywhere in a fresh tree. `fs::permissions`
// replaces the mode outright, so the file ends with exactly `mode` whatever the umask is.
void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// A file that does not exist reads as an empty string rather than throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A source folder with both packages (a nested folder, an executable file)
// and something beside them that must not be copied.
void make_source(const fs::path& dir) {
  // Each package gets a nested folder and a 0750 script, so `expect_copied` can check that the
  // copy goes into subfolders and keeps each file's mode.
  for (const char* pkg : {kPredictorPackage, kVocoderPackage}) {
    write_file(dir / pkg / "model.onnx", std::string("model of ") + pkg);
    write_file(dir / pkg / "weights" / "w.bin", std::string(70000, 'w'));
    write_file(dir / pkg / "tool.sh", "#!/bin/sh\n", fs::perms(0750));
  }
  write_file(dir / "README", "not a package");
}

// Compares every package file by content and permissions, then checks that the README beside the
// packages was not copied.
void expect_copied(const fs::path& from, const fs::path& to) {
  for (const char* pkg : {kPredictorPackage, kVocoderPackage})
    for (const char* file : {"model.onnx", "weights/w.bin", "tool.sh"}) {
      EXPECT_EQ(read_file(to / pkg / file), read_file(from / pkg / file)) << pkg << '/' << file;
      EXPECT_EQ(fs::status(to / pkg / file).permissions(),
                fs::status(from / pkg / file).permissions())
          << pkg << '/' << file;
    }
  EXPECT_FALSE(fs::exists(to / "README"));
}

// Lists what sits beside the prepared folder other than `models` itself. An empty answer means no
// temporary copy was left behind, and a missing parent also answers empty.
std::vector<std::string> leftovers_beside(const std::string& prepared) {
  std::vector<std::string> out;
  fs::path parent = fs::path(prepared).parent_path();
  if (!fs::exists(parent)) return out;
  for (const auto& e : fs::directory_iterator(parent))
    if (e.path().filename() != "models") out.push_back(e.path().filename().string());
  return out;
}

// A fresh root per test, with HOME created and `places` pointing at it and at a bundle folder that
// does not exist yet. `prepared()` is derived from home by `prepared_dir`, the same way
// `model_dir` finds it.
struct Places {
  TempDir root;
  ModelPlaces places;
  std::string home() const { return root.str() + "/home"; }
  std::string bundle() const { return root.str() + "/bundle"; }
  std::string prepared() const { return prepared_dir(home()); }
  Places() {
    fs::create_directories(home());
    places.home = home();
    places.bundle_dir = bundle();
  }
};

// Every case folder is named for what its two package entries are. Folders, files and links to
// either all count, but a dangling link, a single entry or an absent folder do not.
TEST(ModelDir, HasModelsNeedsBothEntriesOfAnyKind) {
  TempDir d;
  auto dir = [&](const char* name) { return d.str() + "/" + name; };
  fs::create_directories(dir("folders") + "/" + kPredictorPackage);
  fs::create_directories(dir("folders") + "/" + kVocoderPackage);
  write_file(dir("files") + "/" + kPredictorPackage, "x");
  write_file(dir("files") + "/" + kVocoderPackage, "x");
  fs::create_directories(dir("links"));
  fs::create_directory_symlink(dir("folders") + "/" + kPredictorPackage,
                               dir("links") + "/" + kPredictorPackage);
  fs::create_symlink(dir("files") + "/" + kVocoderPackage, dir("links") + "/" + kVocoderPackage);
  fs::create_directories(dir("dangling") + "/" + kPredictorPackage);
  fs::create_symlink(dir("nowhere"), dir("dangling") + "/" + kVocoderPackage);
  fs::create_directories(dir("one") + "/" + kVocoderPackage);
  const std::pair<const char*, bool> cases[] = {
      {"folders", true}, {"files", true},  {"links", true},
      {"dangling", false}, {"one", false}, {"missing", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(has_models(dir(name)), want) << name;
}

// A complete override is answered as it stands, with no home and no copy, so nothing appears under
// `.local`.
TEST(ModelDir, OverrideIsUsedInPlaceWithoutHome) {
  Places p;
  make_source(p.root.str() + "/override");
  p.places.override_dir = p.root.str() + "/override";
  p.places.home.reset();
  p.places.bundle_dir.reset();
  auto dir = model_dir(p.places);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, p.root.str() + "/override");
  EXPECT_TRUE(engine_installed(p.places));
  EXPECT_TRUE(engine_ready(p.places));
  EXPECT_FALSE(fs::exists(p.home() + "/.local"));
}

// An override holding only the predictor is ignored, so the bundle becomes the source. Without a
// home to copy it into, `model_dir` fails with `err.noHome`.
TEST(ModelDir, IncompleteOverrideCountsAsUnset) {
  Places p;
  fs::create_directories(p.root.str() + "/half/" + kPredictorPackage);
  p.places.override_dir = p.root.str() + "/half";
  make_source(p.bundle());
  EXPECT_EQ(source_dir(p.places), p.bundle());
  EXPECT_FALSE(engine_installed(p.places));
  p.places.home.reset();
  EXPECT_EQ(model_dir(p.places).error(), "err.noHome");
}

TEST(ModelDir, WithoutHomeABundleIsReadyButNotInstalled) {
  Places p;
  make_source(p.bundle());
  p.places.home.reset();
  EXPECT_EQ(model_dir(p.places).error(), "err.noHome");
  EXPECT_FALSE(engine_installed(p.places));
  EXPECT_TRUE(engine_ready(p.places));
}

TEST(ModelDir, NoSourceIsEngineMissing) {
  Places p;
  EXPECT_EQ(model_dir(p.places).error(), "err.engineMissing");
  EXPECT_FALSE(engine_ready(p.places));
  EXPECT_FALSE(engine_installed(p.places));
  EXPECT_FALSE(fs::exists(p.prepared()));
}

// The first `model_dir` call copies the bundle into home's `.local/share` folder, after which the
// engine counts as installed.
TEST(ModelDir, FirstNeedCopiesTheBundleOnce) {
  Places p;
  make_source(p.bundle());
  EXPECT_TRUE(engine_ready(p.places));
  EXPECT_FALSE(engine_installed(p.places));
  auto dir = model_dir(p.places);
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, p.home() + "/.local/share/se.quibel.tessmaril/models");
  expect_copied(p.bundle(), *dir);
  EXPECT_TRUE(leftovers_beside(*dir).empty());
  EXPECT_TRUE(engine_installed(p.places));
  // Once prepared it wins over the bundle, whatever the bundle holds now.
  fs::remove_all(p.bundle());
  EXPECT_EQ(model_dir(p.places).value(), *dir);
  EXPECT_TRUE(engine_ready(p.places));
}

// The development folder is used only when there is no bundle. With both present the bundle wins,
// and with neither there is no source.
TEST(ModelDir, DevelopmentFolderIsTheLastSource) {
  Places p;
  make_source(p.root.str() + "/dev");
  p.places.dev_dir = p.root.str() + "/dev";
  EXPECT_EQ(source_dir(p.places), p.root.str() + "/dev");
  make_source(p.bundle());
  EXPECT_EQ(source_dir(p.places), p.bundle());
  p.places.dev_dir.clear();
  fs::remove_all(p.bundle());
  EXPECT_EQ(source_dir(p.places), std::nullopt);
}

// A prepared folder holding only the predictor is not installed. Preparing replaces it whole, so
// the stale file goes instead of being merged in, and this process's leftover `.tmp.<pid>` folder
// is cleared.
TEST(ModelDir, IncompletePreparedFolderIsReplacedWhole) {
  Places p;
  make_source(p.bundle());
  write_file(p.prepared() + "/" + kPredictorPackage + "/stale", "old");
  EXPECT_FALSE(engine_installed(p.places));
  // A leftover temporary folder of this process is cleared first.
  write_file(p.prepared() + ".tmp." + std::to_string(::getpid()) + "/junk", "x");
  ASSERT_TRUE(model_dir(p.places).ok());
  EXPECT_FALSE(fs::exists(p.prepared() + "/" + kPredictorPackage + "/stale"));
  expect_copied(p.bundle(), p.prepared());
  EXPECT_TRUE(leftovers_beside(p.prepared()).empty());
}

TEST(ModelDir, UncopyablePackagesFailAndLeaveThePreparedFolderAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;  // applied to the predictor package
  };
  const Case cases[] = {
      {"package is a plain file",
       [](const fs::path& pkg) {
         fs::remove_all(pkg);
         write_file(pkg, "a file, not a folder");
       }},
      {"link inside the package", [](const fs::path& pkg) { fs::create_symlink("/etc/passwd", pkg / "link"); }},
      {"link loop inside the package",
       [](const fs::path& pkg) { fs::create_directory_symlink("..", pkg / "weights" / "up"); }},
      {"special file", [](const fs::path& pkg) { ::mkfifo((pkg / "fifo").c_str(), 0644); }},
  };
  // Each spoiled package gets a fresh root, so one case's leftovers cannot affect the next. The
  // stale prepared file must still read "old" after the failure, which shows a failed copy never
  // touches the folder already in place.
  for (const Case& c : cases) {
    Places p;
    make_source(p.bundle());
    c.spoil(fs::path(p.bundle()) / kPredictorPackage);
    write_file(p.prepared() + "/" + kPredictorPackage + "/stale", "old");
    EXPECT_EQ(model_dir(p.places).error(), "err.prepFailed") << c.name;
    EXPECT_EQ(read_file(p.prepared() + "/" + kPredictorPackage + "/stale"), "old") << c.name;
  }
}

// With a link already at the destination file, `copy_dir` answers false. The link is still
// replaced by a plain file holding the new content, while its target keeps its own.
TEST(ModelDir, CopyNeverWritesThroughADestinationLink) {
  TempDir d;
  write_file(d.str() + "/src/model.onnx", "new");
  write_file(d.str() + "/victim", "precious");
  fs::create_directories(d.str() + "/dst");
  fs::create_symlink(d.str() + "/victim", d.str() + "/dst/model.onnx");
  EXPECT_FALSE(copy_dir(d.str() + "/src", d.str() + "/dst"));
  EXPECT_EQ(read_file(d.str() + "/victim"), "precious");
  EXPECT_EQ(read_file(d.str() + "/dst/model.onnx"), "new");
  EXPECT_FALSE(fs::is_symlink(d.str() + "/dst/model.onnx"));
}

TEST(ModelDir, TwoThreadsPreparingAtOnceCopyOnce) {
  Places p;
  make_source(p.bundle());
  // A large file keeps the copy busy while the other thread arrives.
  write_file(fs::path(p.bundle()) / kVocoderPackage / "big.bin", std::string(64 << 20, 'b'));
  // `inotify_add_watch` needs the folder to exist, so it is created before the watch.
  const fs::path parent = fs::path(p.prepared()).parent_path();
  fs::create_directories(parent);
  int fd = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  // Deletions are watched too: inotify merges back-to-back identical events,
  // and a second copy would delete the first one's folder in between.
  ASSERT_GE(::inotify_add_watch(fd, parent.c_str(), IN_MOVED_TO | IN_DELETE), 0);

  // Both answers start as a failure, so a thread that never stored its result fails the check
  // below.
  std::vector<Result<std::string>> answers(2, fail("unset"));
  {
    // Both threads pass the unlocked check, then queue on the copy lock.
    std::unique_lock hold(MODEL_COPY_LOCK);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] { answers[i] = model_dir(p.places); });
    // The 100 ms pause lets both threads reach the lock before it is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hold.unlock();
    for (auto& t : threads) t.join();
  }
  for (const auto& a : answers) EXPECT_EQ(a.value(), p.prepared());

  // Reads until the non-blocking descriptor has nothing left. Each record is a header followed by
  // `len` bytes of name, and only moves named `models` count. Exactly one such move means only one
  // copy was put in place.
  int renames = 0;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    for (char* q = buf; q < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(q);
      if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && std::string(ev->name) == "models") ++renames;
      q += sizeof(inotify_event) + ev->len;
    }
  ::close(fd);
  EXPECT_EQ(renames, 1);
  expect_copied(p.bundle(), p.prepared());
}

// Checks where `model_places` looks: the override from `TESSMARIL_SIDON_DIR`, home from `HOME`,
// and the bundle found relative to the running executable.
TEST(ModelDir, PlacesFromTheEnvironmentAndTheExecutable) {
  TempDir d;
  {
    ScopedEnv over("TESSMARIL_SIDON_DIR", d.str());
    ScopedEnv home("HOME", "/home/someone");
    ModelPlaces places = model_places();
    EXPECT_EQ(places.override_dir, d.str());
    EXPECT_EQ(places.home, "/home/someone");
    // The test binary lives in <build>/, so the bundle is <build>/../share/...
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(places.bundle_dir,
              (exe.parent_path().parent_path() / "share/tessmaril/sidon").string());
  }
  {
    ScopedEnv home("HOME", "/home/\xff");  // not UTF-8: counts as unset
    EXPECT_EQ(model_places().home, std::nullopt);
  }
  {
    // With both variables unset, both places answer none rather than an empty path.
    ScopedEnv over("TESSMARIL_SIDON_DIR", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(model_places().override_dir, std::nullopt);
    EXPECT_EQ(model_places().home, std::nullopt);
  }
}

}  // namespace
