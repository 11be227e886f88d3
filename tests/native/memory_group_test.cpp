// The memory budget inside a real memory cgroup with a limit, as in a
// container: file cache the kernel can reclaim counts as free, and jobs
// started at once share the group's room instead of each taking all of it
// and having the process killed. Each group is made for the test (cgroup v1,
// or v2 where its memory controller can be delegated) and removed after;
// without the rights to make one the tests are skipped.

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio_fixtures.hpp"
#include "engine/audio/wav.hpp"
#include "engine/errors.hpp"
#include "engine/memory_budget.hpp"
#include "support.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

// A memory cgroup of the test's own with a limit, removed (once its
// processes have ended) when the object goes; none where the machine does
// not let the test make one.
class MemoryGroup {
 public:
  static std::optional<MemoryGroup> make(std::uint64_t limit) {
    const std::string name = "tessmaril-test-" + std::to_string(std::random_device{}());
    struct Kind {
      std::filesystem::path root;
      const char* limit_file;
    };
    for (const Kind& k : {Kind{"/sys/fs/cgroup/memory", "memory.limit_in_bytes"}, Kind{"/sys/fs/cgroup", "memory.max"},
                          Kind{"/sys/fs/cgroup/unified", "memory.max"}}) {
      std::error_code ec;
      if (!std::filesystem::create_directory(k.root / name, ec)) continue;
      MemoryGroup g(k.root / name);
      if (std::filesystem::exists(g.dir_ / k.limit_file) && write_text(g.dir_ / k.limit_file, std::to_string(limit)))
        return g;
    }
    return std::nullopt;
  }
  MemoryGroup(MemoryGroup&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  ~MemoryGroup() {
    if (dir_.empty()) return;
    // A group that still holds a dying process refuses to go for a moment.
    for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0; ++i) ::usleep(20000);
  }
  // The line that moves the writing process into the group.
  std::filesystem::path procs() const { return dir_ / "cgroup.procs"; }
  // What the group has used at its most: v1 and v2 name it differently.
  std::uint64_t usage() const {
    for (const char* f : {"memory.usage_in_bytes", "memory.current"}) {
      const std::string t = read_text(dir_ / f);
      if (!t.empty()) return std::stoull(t);
    }
    return 0;
  }

 private:
  explicit MemoryGroup(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// Whether a file in `dir` is kept in page cache the kernel can reclaim (not
// in a RAM-backed file system, whose pages count as the group's own memory).
bool file_cache_reclaimable(const std::filesystem::path& dir) {
  struct statfs fs{};
  constexpr long kTmpfs = 0x01021994;
  constexpr long kRamfs = static_cast<long>(0x858458f6);
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type != kTmpfs && fs.f_type != kRamfs;
}

// Writes `bytes` to `path` and drops its pages from the cache, so that the
// next reader's cgroup is charged for them.
void write_uncached(const std::string& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<char> block(kMiB, 'x');
  for (std::uint64_t done = 0; done < bytes; done += block.size())
    ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

void read_through(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> block(kMiB);
  while (::read(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

}  // namespace

// A file read twice in a group sits in its cache on the kernel's active list;
// the kernel reclaims it before it fails a charge, so the headroom counts it
// as free. (Before, only the inactive list counted: a 400 MB file read twice
// in a 512 MiB group left about 90 MB of headroom.)
TEST(MemoryGroup, FileCacheTheKernelCanReclaimCountsAsFree) {
  if (!kMemoryMeasurable) GTEST_SKIP() << "memory means nothing under a sanitizer";
  TempDir dir;
  if (!file_cache_reclaimable(dir.path())) GTEST_SKIP() << "the temporary folder is held in memory";
  constexpr std::uint64_t kLimit = 512 * kMiB;
  std::optional<MemoryGroup> group = MemoryGroup::make(kLimit);
  if (!group) GTEST_SKIP() << "no memory cgroup can be made here";
  const std::string big = dir.file("big.bin");
  write_uncached(big, 400 * kMiB);

  const ForkedRun child = in_child([&](const Say& say) {
    std::ofstream(group->procs()) << ::getpid() << std::flush;
    read_through(big);
    read_through(big);
    say(std::to_string(group->usage()) + " " + std::to_string(memory::headroom(memory::read_readings("/proc", "/sys"))));
  });
  const std::string& answer = child.answer;
  std::uint64_t usage = 0, headroom = 0;
  std::istringstream(answer) >> usage >> headroom;
  if (usage < 300 * kMiB) GTEST_SKIP() << "the group was not charged for the file's cache (" << usage << " bytes)";
  EXPECT_GT(headroom, kLimit * 3 / 4) << "with " << usage / kMiB << " MiB of the group used, mostly by cache";
}

// Five jobs started together in a group that holds two or three of them:
// each job is admitted only within what the others' claims leave, so each
// answers (its file, or "err.tooLong") and the process lives. (Before, each
// took the whole headroom for itself and the group's limit killed the
// driver, with no answer.)
TEST(MemoryGroup, JobsStartedTogetherShareTheGroupsRoom) {
  if (!kMemoryMeasurable) GTEST_SKIP() << "memory means nothing under a sanitizer";
  constexpr std::uint64_t kLimit = 384 * kMiB;
  std::optional<MemoryGroup> group = MemoryGroup::make(kLimit);
  if (!group) GTEST_SKIP() << "no memory cgroup can be made here";
  TempDir dir;
  // Eight minutes at 48 kHz: 92 MB as floats, about 125 MB at the peak of
  // a strength-0 job.
  const std::vector<float> talk = sine(220.0, 48000.0, 8 * 60 * 48000, 0.3);
  std::string lines;
  for (int i = 1; i <= 5; ++i) {
    const std::string input = dir.file("talk " + std::to_string(i) + ".wav");
    ASSERT_TRUE(audio::write_wav(input, talk, 48000).ok());
    const nlohmann::json req = {{"inputPath", input}, {"strength", 0}, {"format", "wav"}};
    lines += nlohmann::json{{"id", i}, {"cmd", "enhance_audio"}, {"args", {{"req", req}, {"channel", {{"__channel", i}}}}}}.dump() + "\n";
  }
  const ChildRun run = run_child(
      {"/bin/sh", "-c", "echo $$ > '" + group->procs().string() + "' && exec '" + built("tm-dispatch") + "'"},
      std::chrono::seconds(300), lines);
  ASSERT_TRUE(run.ended) << "no end within 300 s";
  EXPECT_EQ(run.exit_code, 0) << "the driver did not live to answer: " << run.out;
  std::set<std::string> answers;
  int answered = 0;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.contains("channel")) continue;
    ++answered;
    answers.insert(j.contains("ok") ? "ok" : j.value("err", "?"));
  }
  EXPECT_EQ(answered, 5) << run.out;
  EXPECT_TRUE(answers.count("ok")) << run.out;
  for (const std::string& a : answers) EXPECT_TRUE(a == "ok" || a == err::tooLong) << a;
}
