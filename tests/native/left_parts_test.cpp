// Partial files that killed jobs leave where a partial file needs a name
// (exFAT and FAT sticks through FUSE): a live job holds its own locked, and
// the next export into the folder removes the ones no job holds, and nothing
// else.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/probes.hpp"
#include "engine/files.hpp"
#include "engine/flags.hpp"
#include "engine/part_file.hpp"
#include "engine/pipeline.hpp"
#include "file_systems.hpp"
#include "signals.hpp"
#include "support.hpp"
#include "test_files.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> partial_files(const TempDir& dir) {
  std::vector<std::string> parts;
  for (const std::string& name : dir.entries())
    if (name.ends_with(".part")) parts.push_back(name);
  return parts;
}

// Whether another open file description could take the file's lock now.
bool lock_free(const std::string& path) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.fd >= 0 && ::flock(fd.fd, LOCK_EX | LOCK_NB) == 0;
}

// Writes some bytes into the partial file, then calls `then`.
EncodeStep writing_then(std::function<void()> then) {
  return [then](std::span<const float>, std::uint32_t, int fd, std::string_view, std::uint32_t) -> Result<void> {
    files::Fd owned(fd);
    const std::string half(10000, 'x');
    if (!files::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(half.data()), half.size())))
      return fail(err::saveFailed);
    then();
    return {};
  };
}

// An export into `dir` in a child process, killed with SIGKILL while its
// encoder writes. Answers the partial file it left.
std::string killed_export(const TempDir& dir, const files::PlaceCalls& calls) {
  int ready[2];
  if (::pipe(ready) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    const EncodeStep stall = writing_then([&] {
      if (::write(ready[1], "r", 1) != 1) ::_exit(3);
      for (;;) ::pause();
    });
    export_file(sine(50.0, 0.1, 100), dir.file("Killed_tessmaril.wav"), "wav", 256, sidon::NEVER, stall, calls);
    ::_exit(2);  // never reached: the parent kills us first
  }
  ::close(ready[1]);
  char byte = 0;
  const bool wrote = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto parts = partial_files(dir);
  return wrote && WIFSIGNALED(status) && parts.size() == 1 ? parts.front() : "";
}

// Where a partial file needs a name: what a killed job leaves stays until the
// next export into the folder, which removes it; the partial file of a job
// that is still writing is locked and kept, and that job finishes.
TEST(LeftParts, AKilledJobsPartialFileGoesWithTheNextExportALiveOneStays) {
  for (const FileSystem& f : file_systems()) {
    if (f.calls.open_unnamed != no_unnamed_files) continue;
    SCOPED_TRACE(f.name);
    CURRENT_PART.clear();
    TempDir dir;
    const std::string left = killed_export(dir, f.calls);
    ASSERT_FALSE(left.empty()) << "no partial file left by the killed job";
    EXPECT_EQ(fs::file_size(dir.file(left)), 10000u);
    EXPECT_TRUE(lock_free(dir.file(left)));

    // A job that is writing now, into the same folder, holds its file.
    std::latch writing(1), go_on(1);
    auto live = std::async(std::launch::async, [&] {
      return export_file(sine(50.0, 0.1, 100), dir.file("Live_tessmaril.wav"), "wav", 256, sidon::NEVER,
                         writing_then([&] {
                           writing.count_down();
                           go_on.wait();
                         }),
                         f.calls);
    });
    writing.wait();
    std::vector<std::string> live_part;
    for (const std::string& p : partial_files(dir))
      if (p != left) live_part.push_back(p);
    ASSERT_EQ(live_part.size(), 1u);
    EXPECT_FALSE(lock_free(dir.file(live_part[0])));

    // The next export into the folder.
    auto next = export_file(sine(50.0, 0.1, 4800), dir.file("Next_tessmaril.wav"), "wav", 256, sidon::NEVER,
                            export_encoder(sidon::NEVER), f.calls);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(partial_files(dir), live_part);

    go_on.count_down();
    auto finished = live.get();
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"Live_tessmaril.wav", "Next_tessmaril.wav"}));
    EXPECT_EQ(fs::file_size(*finished), 10000u);
  }
}

// Only what this program leaves is removed: not another program's ".part", no
// link (nor what it points at, whatever the link's name), no folder or pipe, no file with a second
// link or of another user, no file some process holds locked.
TEST(LeftParts, OnlyOurOwnLeftoversAreRemoved) {
  const files::PlaceCalls calls = file_systems()[1].calls;  // no unnamed files
  TempDir dir, elsewhere;
  // A leftover of ours: a partial file whose job is gone.
  std::string ours;
  {
    files::PartFile part;
    ASSERT_TRUE(files::open_part(dir.file("Gone_tessmaril.wav"), part, calls));
    ours = fs::path(part.name).filename().string();
  }
  ASSERT_TRUE(files::is_part_name(ours)) << ours;
  auto like_ours = [&](const std::string& output) {
    std::string name = ours;
    return name.replace(0, std::string("Gone_tessmaril.wav").size(), output);
  };
  write_file(elsewhere.file("precious"), "keep");
  write_file(dir.file("download.zip.part"), "a browser's");
  fs::create_symlink(elsewhere.file("precious"), dir.file(like_ours("link.wav")));
  fs::create_symlink(elsewhere.file("precious"), dir.file(".tessmaril_probe_1.link.wav"));  // a probe's name
  fs::create_directory(dir.file(like_ours("folder.wav")));
  ASSERT_EQ(::mkfifo(dir.file(like_ours("pipe.wav")).c_str(), 0600), 0);
  write_file(dir.file(like_ours("linked.wav")), "two links");
  fs::create_hard_link(dir.file(like_ours("linked.wav")), elsewhere.file("second link"));
  write_file(dir.file(like_ours("held.wav")), "held");
  files::Fd holder(::open(dir.file(like_ours("held.wav")).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.fd, LOCK_EX | LOCK_NB), 0);
  std::vector<std::string> kept = {"download.zip.part",     ".tessmaril_probe_1.link.wav", like_ours("link.wav"),
                                   like_ours("folder.wav"), like_ours("pipe.wav"),          like_ours("linked.wav"),
                                   like_ours("held.wav")};
  if (::geteuid() == 0) {
    write_file(dir.file(like_ours("nobody.wav")), "another user's");
    ASSERT_EQ(::chown(dir.file(like_ours("nobody.wav")).c_str(), 65534, 65534), 0);
    kept.push_back(like_ours("nobody.wav"));
  }
  for (const std::string& name : kept)
    EXPECT_TRUE(files::is_part_name(name) || is_probe_name(name) || name == "download.zip.part") << name;

  auto out = export_file(sine(50.0, 0.1, 4800), dir.file("New_tessmaril.wav"), "wav", 256, sidon::NEVER,
                         export_encoder(sidon::NEVER), calls);
  ASSERT_TRUE(out.ok()) << out.error();
  kept.push_back("New_tessmaril.wav");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(dir.entries(), kept);
  EXPECT_EQ(read_file(elsewhere.file("precious")), "keep");
  EXPECT_EQ(read_file(elsewhere.file("second link")), "two links");
}

// The output folder renamed while the export writes, also with a new folder
// made at its old name meanwhile: the job goes on in the folder it opened. A
// finished file takes its name there and the answer says where it is now; a
// failed or cancelled job removes its partial file from there. No partial
// file is left anywhere and nothing is made at the old name.
TEST(LeftParts, AFolderRenamedDuringTheExportKeepsNoPartialFile) {
  struct Case {
    const char* what;
    bool new_folder;     // made at the old name after the rename
    const char* answer;  // an error key, or none
  };
  const Case cases[] = {
      {"finished", false, nullptr},
      {"finished, a new folder at the old name", true, nullptr},
      {"the encoder fails", false, "err.encodeFailed"},
      {"cancelled", true, "err.cancelled"},
  };
  for (const FileSystem& f : file_systems()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.what);
      CURRENT_PART.clear();
      TempDir top;
      const fs::path before = top.path() / "Out", after = top.path() / "Moved";
      fs::create_directory(before);
      CancelFlag cancel{false};
      const EncodeStep renaming = [&](std::span<const float> s, std::uint32_t rate, int fd, std::string_view format,
                                      std::uint32_t kbps) -> Result<void> {
        const auto written = writing_then([&] {
          fs::rename(before, after);
          if (c.new_folder) fs::create_directory(before);
        })(s, rate, fd, format, kbps);
        if (!written.ok() || c.answer == nullptr) return written;
        if (std::string_view(c.answer) == "err.cancelled") {
          cancel.store(true);
          return written;
        }
        return fail(c.answer);
      };
      auto out = export_file(sine(50.0, 0.1, 100), (before / "Talk_tessmaril.wav").string(), "wav", 256, cancel,
                             renaming, f.calls);
      const std::string answer(out.ok() ? *out : out.error());
      const std::vector<std::string> now_there = entries_of(after);
      if (c.answer == nullptr) {
        EXPECT_EQ(answer, (fs::canonical(after) / "Talk_tessmaril.wav").string());
        EXPECT_EQ(now_there, std::vector<std::string>{"Talk_tessmaril.wav"});
        if (out.ok()) {
          EXPECT_EQ(fs::file_size(*out), 10000u);
        }
      } else {
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(now_there, std::vector<std::string>{});
      }
      EXPECT_EQ(fs::exists(before) ? entries_of(before) : std::vector<std::string>{},
                std::vector<std::string>{});
      EXPECT_FALSE(CURRENT_PART.peek().has_value());
    }
  }
}

// Names of partial files are recognisable; output names and other programs'
// partial files are not taken for them.
TEST(LeftParts, PartialFileNames) {
  struct Case {
    std::string name;
    bool ours;
  };
  const Case cases[] = {
      {"Talk_tessmaril.wav.tessmaril.part", true},
      {"Talk_tessmaril.wav.tessmaril.2.part", true},
      {"Talk_tessmaril.wav.tessmaril.999.part", true},
      {".tessmaril.part", true},
      {"Talk_tessmaril.wav", false},
      {"Talk_tessmaril.wav.part", false},
      {"Talk_tessmaril.wav.2.part", false},
      {"x.tessmaril.02.part", false},
      {"x.tessmaril.1000.part", false},
      {"x.tessmaril..part", false},
      {"x.tessmaril.part.wav", false},
      {"x.tessmarilpart", false},
  };
  for (const Case& c : cases) EXPECT_EQ(files::is_part_name(c.name), c.ours) << c.name;
}

}  // namespace
