// Output names as the output folder takes them: shortened to its name limit
// with every number up to 999, the characters it refuses replaced, and a name
// it refuses all the same answered before the restoration.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/probes.hpp"
#include "engine/audio/wav.hpp"
#include "engine/files.hpp"
#include "engine/flags.hpp"
#include "engine/output_name.hpp"
#include "engine/pipeline.hpp"
#include "file_systems.hpp"
#include "signals.hpp"
#include "support.hpp"
#include "test_files.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;
namespace fs = std::filesystem;

namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kCjk = "\xe9\x9f\xb3";  // U+97F3, three bytes

// Makes a folder append-only for as long as it lives: new entries may be
// made there, none removed or renamed. `set` is false where that needs a
// privilege this process lacks or the file system has no such flag.
struct AppendOnly {
  explicit AppendOnly(const std::string& folder) : fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    set = fd.fd >= 0 && ::ioctl(fd.fd, FS_IOC_GETFLAGS, &flags) == 0 && change(flags | FS_APPEND_FL);
  }
  ~AppendOnly() {
    if (set) change(flags & ~FS_APPEND_FL);
  }
  bool change(int to) { return ::ioctl(fd.fd, FS_IOC_SETFLAGS, &to) == 0; }
  files::Fd fd;
  int flags = 0;
  bool set = false;
};

// The folder's entries other than the probes' own (which a folder that
// removes nothing keeps).
std::vector<std::string> not_probes(const TempDir& dir) {
  std::vector<std::string> out;
  for (const std::string& name : dir.entries())
    if (!name.starts_with(".tessmaril_probe_")) out.push_back(name);
  return out;
}

// The trial file that a probe of the folder makes at `name` and then removes
// again, except on the call that `dies_at` counts down to: there the process
// is killed with the file made.
int dies_at = 0;
int dying_try_name(const char* folder, const char* name) {
  files::Fd made(::open((std::string(folder) + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (made.fd < 0) return errno;
  if (--dies_at == 0) ::kill(::getpid(), SIGKILL);
  ::unlink((std::string(folder) + "/" + name).c_str());
  return 0;
}

class OutputFolder : public testing::Test {
 protected:
  void SetUp() override {
    CURRENT_PART.clear();
    ASSERT_TRUE(audio::write_wav(sources.file("source.wav"), sine(440.0, 0.5, 4800), 48000).ok());
  }
  void TearDown() override { CURRENT_PART.clear(); }

  // A recording named `name` among the sources (a link to one source file).
  std::string input(const std::string& name) {
    const std::string path = sources.file(name);
    if (!fs::exists(path)) fs::create_hard_link(sources.file("source.wav"), path);
    return path;
  }

  EnhanceReq request(const std::string& name, std::string format = "wav") {
    EnhanceReq r;
    r.inputPath = input(name);
    r.strength = 0.0f;
    r.format = std::move(format);
    r.outputDir = out.str();
    return r;
  }

  // One job with a restoration stand-in that counts its calls.
  Result<std::string> job(const EnhanceReq& req, const files::PlaceCalls& calls = files::system_place_calls()) {
    auto sink = std::make_shared<ChannelSink>();
    sink->post = [this](std::string json) {
      messages.push_back(json);
      return true;
    };
    RestoreStep restore = [this](const EnhanceReq&, const CancelFlag&,
                                 const ProgressChannel&) -> Result<std::vector<float>> {
      ++restored;
      return sine(1000.0, 0.25, 4800);
    };
    return run_pipeline(req, sink, cancel, restore, calls);
  }

  TempDir sources, out;
  CancelFlag cancel{false};  // the jobs' own
  std::vector<std::string> messages;
  int restored = 0;
};

// Stems around the length where "_tessmaril.wav" and then " (2)" pass 255
// bytes: three jobs each, one after the other. The stem loses its end as far
// as each name needs, "_tessmaril", the number and the format stay.
TEST_F(OutputFolder, LongStemsFitWithEveryNumber) {
  for (std::size_t length = 238; length <= 245; ++length) {
    SCOPED_TRACE(length);
    const std::string stem(length, 'a');
    const std::vector<std::string> want = {
        std::string(std::min<std::size_t>(length, 255 - 14), 'a') + "_tessmaril.wav",
        std::string(std::min<std::size_t>(length, 255 - 18), 'a') + "_tessmaril (2).wav",
        std::string(std::min<std::size_t>(length, 255 - 18), 'a') + "_tessmaril (3).wav",
    };
    for (const std::string& name : want) {
      auto written = job(request(stem + ".wav"));
      ASSERT_TRUE(written.ok()) << written.error();
      EXPECT_EQ(*written, out.file(name));
      EXPECT_EQ(fs::file_size(*written), 44u + 3u * 4800u);
    }
    out.clear();
  }
  EXPECT_EQ(restored, 8 * 3);
}

// Three bytes a letter: the cut falls between letters.
TEST_F(OutputFolder, MultibyteStemsAreCutBetweenLetters) {
  struct Case {
    std::string source;
    std::vector<std::string> want;  // first, (2)
  };
  const Case cases[] = {
      // 240 bytes: the first name (254) fits as it is; "(2)" leaves room for 79.
      {repeat(kCjk, 80) + ".wav", {repeat(kCjk, 80) + "_tessmaril.m4a", repeat(kCjk, 79) + "_tessmaril (2).m4a"}},
      // 243 bytes: 241 are left for the stem, so 80 letters; then 79.
      {repeat(kCjk, 81) + ".wav", {repeat(kCjk, 80) + "_tessmaril.m4a", repeat(kCjk, 79) + "_tessmaril (2).m4a"}},
      // The longest name there is, and no extension: all of it is the stem.
      {repeat(kCjk, 85), {repeat(kCjk, 80) + "_tessmaril.m4a", repeat(kCjk, 79) + "_tessmaril (2).m4a"}},
      // One letter across the cut of "(2)" at byte 237: 'a' x 235, then the letter at 235..237.
      {std::string(235, 'a') + kCjk + ".wav",
       {std::string(235, 'a') + kCjk + "_tessmaril.m4a", std::string(235, 'a') + "_tessmaril (2).m4a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.size());
    for (const std::string& name : c.want) {
      ASSERT_LE(name.size(), 255u);
      auto written = job(request(c.source, "m4a"));
      ASSERT_TRUE(written.ok()) << written.error();
      EXPECT_EQ(*written, out.file(name));
    }
    out.clear();
  }
}

// Two and three jobs that chose one long name at the same moment all finish,
// under names that fit.
TEST_F(OutputFolder, JobsToOneLongNameAllFinish) {
  const EnhanceReq req = request(std::string(242, 'b') + ".flac", "flac");
  for (int jobs : {2, 3}) {
    SCOPED_TRACE(jobs);
    std::latch named(jobs);
    auto one = [&] {
      auto sink = std::make_shared<ChannelSink>();
      sink->post = [](std::string) { return true; };
      RestoreStep restore = [&](const EnhanceReq&, const CancelFlag&,
                                const ProgressChannel&) -> Result<std::vector<float>> {
        named.arrive_and_wait();  // every job has named its output
        return sine(1000.0, 0.25, 48000);
      };
      return run_pipeline(req, sink, cancel, restore);
    };
    std::vector<std::future<Result<std::string>>> running;
    for (int i = 0; i < jobs; ++i) running.push_back(std::async(std::launch::async, one));
    std::set<std::string> written;
    for (auto& r : running) {
      auto w = r.get();
      ASSERT_TRUE(w.ok()) << w.error();
      written.insert(*w);
    }
    std::set<std::string> want = {out.file(std::string(240, 'b') + "_tessmaril.flac")};
    for (int n = 2; n <= jobs; ++n)
      want.insert(out.file(std::string(236, 'b') + "_tessmaril (" + std::to_string(n) + ").flac"));
    EXPECT_EQ(written, want);
    out.clear();
  }
}

// A folder that refuses some characters (FAT and exFAT sticks refuse
// " * : < > ? \ | and control characters): they become "_" in the names it is
// given, decided by what the folder answers; a name it takes is left as it is.
TEST_F(OutputFolder, CharactersTheFolderRefusesAreReplaced) {
  auto given = [&](std::string name, std::string format = "flac") {
    EnhanceReq r = request("Talk.wav", std::move(format));
    r.outputDir.reset();
    r.outputPath = out.str() + "//" + name;
    return r;
  };
  struct Case {
    const char* what;
    EnhanceReq req;
    files::PlaceCalls calls;
    std::string want;
  };
  const Case cases[] = {
      {"FAT", request("Interview 10:30?.wav"), like_fat(), out.file("Interview 10_30__tessmaril.wav")},
      {"FAT, again", request("Interview 10:30?.wav"), like_fat(), out.file("Interview 10_30__tessmaril (2).wav")},
      {"FAT, every refused one", request("a\"*:<>?\\|\x01\x1f" "b.wav", "m4a"), like_fat(),
       out.file("a__________b_tessmaril.m4a")},
      {"FAT, others kept", request(";+,=[] " + kCjk + " é.wav"), like_fat(),
       out.file(";+,=[] " + kCjk + " é_tessmaril.wav")},
      {"FAT, a given path", given("final?.flac"), like_fat(), out.file("final_.flac")},
      {"FAT, a given path it takes", given("final.flac"), like_fat(), out.str() + "//final.flac"},
      {"this one takes them all", request("Interview 10:30?.wav"), files::system_place_calls(),
       out.file("Interview 10:30?_tessmaril.wav")},
      // A limit of its own, for the output and for the partial file.
      {"short names", request(std::string(200, 'c') + ".wav"), short_names(),
       out.file(std::string(kShortNames - 14, 'c') + "_tessmaril.wav")},
      {"short names, again", request(std::string(200, 'c') + ".wav"), short_names(),
       out.file(std::string(kShortNames - 18, 'c') + "_tessmaril (2).wav")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = job(c.req, c.calls);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, c.want);
    EXPECT_TRUE(fs::is_regular_file(*written));
  }
  // Nothing else was left in the folder: no probe, no partial file.
  EXPECT_EQ(out.entries().size(), std::size(cases));
}

// The folder is asked little: one trial name for all the characters when it
// takes them all, then the name itself (under a private name ending in it);
// a few more for each it refuses.
TEST_F(OutputFolder, AFolderIsAskedOnlyWhatItMustAnswer) {
  static std::vector<std::string> asked;
  files::PlaceCalls counting = like_fat();
  counting.try_name = [](const char* folder, const char* name) {
    asked.emplace_back(name);
    return like_fat().try_name(folder, name);
  };
  asked.clear();
  ASSERT_TRUE(choose_output(request("Talk.wav"), counting).ok());
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked.back(), probe_file_name() + ".Talk_tessmaril.wav");
  asked.clear();
  ASSERT_TRUE(choose_output(request("Interview 10:30?.wav"), counting).ok());
  EXPECT_LE(asked.size(), 16u);
  EXPECT_EQ(asked.back(), probe_file_name() + ".Interview 10_30__tessmaril.wav");
  EXPECT_TRUE(out.entries().empty());
}

// Where the partial file has a name, it fits the folder's limit too.
TEST_F(OutputFolder, ThePartialFileFitsTheFolderToo) {
  auto names = choose_output(request(std::string(200, 'd') + ".wav"), short_names());
  ASSERT_TRUE(names.ok()) << names.error();
  std::vector<std::string> seen;
  EncodeStep watch = [&](std::span<const float> s, std::uint32_t rate, int fd, std::string_view format,
                         std::uint32_t kbps) {
    seen = out.entries();
    return export_encoder(cancel)(s, rate, fd, format, kbps);
  };
  auto written = export_file(sine(50.0, 0.1, 5000), *names, "wav", 256, cancel, watch, short_names());
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, out.file(std::string(kShortNames - 14, 'd') + "_tessmaril.wav"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].ends_with(".part")) << seen[0];
  EXPECT_LE(seen[0].size(), kShortNames);
}

// What the folder still refuses is answered at once, before any restoration,
// with nothing written.
TEST_F(OutputFolder, ANameTheFolderStillRefusesIsAnsweredBeforeTheWork) {
  files::PlaceCalls no_wav = files::system_place_calls();
  no_wav.try_name = [](const char* folder, const char* name) {
    return std::string_view(name).ends_with(".wav") ? EINVAL : files::system_place_calls().try_name(folder, name);
  };
  files::PlaceCalls refuses_all = files::system_place_calls();
  refuses_all.try_name = [](const char*, const char*) { return EINVAL; };
  struct Case {
    const char* what;
    files::PlaceCalls calls;
  };
  for (const Case& c : {Case{"no .wav names", no_wav}, Case{"no name at all", refuses_all}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(job(request("Talk.wav"), c.calls).error(), "err.cantWriteHere");
  }
  EXPECT_EQ(restored, 0);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(out.entries().empty());
}

// A folder that takes new files but removes none (append-only here; a
// shared drop box behaves alike): whatever the probes leave there, nothing
// carries the output's own name but the result.
TEST_F(OutputFolder, AFolderThatRemovesNothingGetsTheResultUnderItsOwnName) {
  AppendOnly guard(out.str());
  if (!guard.set) GTEST_SKIP() << "no append-only folder here (needs CAP_LINUX_IMMUTABLE and ext4, tmpfs or alike)";
  EnhanceReq given = request("Talk.wav", "flac");
  given.outputDir.reset();
  given.outputPath = out.file("final.flac");
  struct Case {
    const char* what;
    EnhanceReq req;
    std::vector<std::string> want;  // the folder's entries but the probes'
  };
  const Case cases[] = {
      {"a made name", request("Talk.wav"), {"Talk_tessmaril.wav"}},
      {"a given path", given, {"Talk_tessmaril.wav", "final.flac"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = job(c.req);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, out.file(c.want.back()));
    EXPECT_GT(fs::file_size(*written), 0u);
    EXPECT_EQ(not_probes(out), c.want);
  }
}

// A job killed while it asks the folder about names (the trial of the
// characters, then the name itself) leaves nothing under the output's own
// name, and what it does leave goes with the next export into the folder.
TEST_F(OutputFolder, AJobKilledWhileProbingLeavesTheNameFree) {
  files::PlaceCalls dying = files::system_place_calls();
  dying.try_name = dying_try_name;
  const EnhanceReq req = request("Talk.wav");
  for (int call : {1, 2}) {
    SCOPED_TRACE(call);
    const pid_t child = ::fork();
    if (child == 0) {
      dies_at = call;
      (void)choose_output(req, dying);
      ::_exit(2);  // never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the probe did not die";
    const std::vector<std::string> left = out.entries();
    EXPECT_EQ(left.size(), 1u);
    EXPECT_EQ(std::count(left.begin(), left.end(), "Talk_tessmaril.wav"), 0);

    auto written = job(req);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, out.file("Talk_tessmaril.wav"));
    EXPECT_EQ(out.entries(), std::vector<std::string>{"Talk_tessmaril.wav"});
    out.clear();
  }
}

}  // namespace
