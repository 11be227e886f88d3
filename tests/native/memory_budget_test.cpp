// What a job may hold in memory: the headroom read from /proc and /sys, the
// budget's bound on a decode, a recording past it answered with its own key
// before the memory is spent, and a failed allocation anywhere in a job
// answered with a key instead of ending the process. Decodes that could
// spend gigabytes run in a process of their own under an address-space
// limit (prlimit), so a fault costs the test, never the machine.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio_fixtures.hpp"
#include "engine/audio/decode.hpp"
#include "engine/audio/wav.hpp"
#include "engine/commands.hpp"
#include "engine/errors.hpp"
#include "engine/memory_budget.hpp"
#include "engine/sidon/flac_format.hpp"
#include "model_support.hpp"
#include "support.hpp"
#include "test_files.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A valid mono 16-bit 48 kHz FLAC of `frames` frames of 65,535 samples, each
// one constant subframe: a few bytes that decode to 131 kB of floats. With
// `state_length` STREAMINFO states the total, else it says "unknown".
void write_dense_flac(const std::string& path, std::uint32_t frames, bool state_length) {
  sidon::flac::StreamInfo info;
  info.min_block = info.max_block = 65535;
  info.rate = 48000;
  info.bits = 16;
  info.samples = state_length ? std::uint64_t{frames} * 65535 : 0;
  const auto header = sidon::flac::stream_header(info);
  ASSERT_TRUE(header);
  // Sync and fixed block size; block size from the 16 bits after the number,
  // 48 kHz; mono, 16 bits; frame number 0; block size less one; CRC-8.
  std::vector<std::uint8_t> frame = {0xFF, 0xF8, 0x7A, 0x08, 0x00, 0xFF, 0xFE};
  frame.push_back(sidon::flac::crc8(frame));
  // A constant subframe without wasted bits, its 16-bit value, then CRC-16.
  for (std::uint8_t b : {0x00, 0x10, 0x00}) frame.push_back(b);
  const std::uint16_t crc = sidon::flac::crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  frame.push_back(static_cast<std::uint8_t>(crc));
  std::vector<std::uint8_t> bytes(header->begin(), header->end());
  for (std::uint32_t i = 0; i < frames; ++i) ASSERT_TRUE(sidon::flac::append_renumbered(bytes, frame, i));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A fake /proc and /sys for one process, written from the text of each
// file; absent entries are not written.
struct FakeMachine {
  TempDir dir;
  std::filesystem::path proc() const { return dir.path() / "proc"; }
  std::filesystem::path sys() const { return dir.path() / "sys"; }
  void put(const std::filesystem::path& path, const std::string& text) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

// The headroom at which a job's budget is `bytes`, for set_headroom_for_tests.
std::uint64_t headroom_giving(std::uint64_t bytes) {
  std::uint64_t lo = 0, hi = std::uint64_t{1} << 40;
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    memory::set_headroom_for_tests(mid);
    (memory::budget_for(memory::Job::waveform).bytes < bytes ? lo : hi) = mid;
  }
  memory::set_headroom_for_tests(std::nullopt);
  return hi;
}

// A machine with `bytes` of headroom for one scope.
struct ScopedHeadroom {
  explicit ScopedHeadroom(std::uint64_t bytes) { memory::set_headroom_for_tests(bytes); }
  ~ScopedHeadroom() { memory::set_headroom_for_tests(std::nullopt); }
};

EnhanceReq enhancement(const std::string& input, float strength, std::optional<float> start = std::nullopt,
                       std::optional<float> end = std::nullopt) {
  EnhanceReq req;
  req.inputPath = input;
  req.strength = strength;
  req.format = "wav";
  req.trimStart = start;
  req.trimEnd = end;
  return req;
}

std::string limits_text(const std::string& data, const std::string& space) {
  return "Limit                     Soft Limit           Hard Limit           Units     \n"
         "Max cpu time              unlimited            unlimited            seconds   \n"
         "Max data size             " + data + "            unlimited            bytes     \n"
         "Max stack size            8388608              unlimited            bytes     \n"
         "Max address space         " + space + "            unlimited            bytes     \n";
}

}  // namespace

// Headroom is the least of available memory, every memory cgroup from the
// process's own up to the root (its cache that can be dropped counting as
// free), and the process's own data and address-space limits less what it
// already uses; a figure that is missing or says "no limit" does not count.
TEST(MemoryBudget, HeadroomIsTheLeastOfWhatTheMachineAllows) {
  struct File {
    std::string path, text;  // under the fake root: "proc/..." or "sys/..."
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::uint64_t expected;
  };
  const std::string meminfo = "MemTotal:       24682192 kB\nMemFree:         1000000 kB\n"
                              "MemAvailable:    8388608 kB\nBuffers:          100 kB\n";  // 8 GiB
  const std::string status = "Name:\ttm\nVmPeak:\t  300000 kB\nVmSize:\t 1048576 kB\nVmData:\t  524288 kB\n";
  const Case cases[] = {
      {"available memory alone", {{"proc/meminfo", meminfo}}, 8 * kGiB},
      {"nothing readable", {}, memory::kUnbounded},
      {"cgroup v2 with a limit, its file cache on either list counted free",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "0::/user/app\n"},
        {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
        {"sys/fs/cgroup/user/app/memory.max", "3221225472\n"},
        {"sys/fs/cgroup/user/app/memory.current", "2147483648\n"},
        {"sys/fs/cgroup/user/app/memory.stat",
         "anon 1073741824\nfile 1073741824\nactive_file 268435456\ninactive_file 536870912\n"}},
       3 * kGiB - 2 * kGiB + kGiB / 2 + kGiB / 4},
      {"cgroup v2 without a limit of its own under a parent with one",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "0::/user/app\n"},
        {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
        {"sys/fs/cgroup/user/app/memory.max", "max\n"},
        {"sys/fs/cgroup/user/app/memory.current", "1073741824\n"},
        {"sys/fs/cgroup/user/memory.max", "2147483648\n"},
        {"sys/fs/cgroup/user/memory.current", "1610612736\n"}},
       kGiB / 2},
      {"cgroup v2 mounted beside v1 as unified",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "1:cpu:/\n0::/box\n"},
        {"sys/fs/cgroup/unified/cgroup.controllers", "memory\n"},
        {"sys/fs/cgroup/unified/box/memory.max", "1073741824\n"},
        {"sys/fs/cgroup/unified/box/memory.current", "268435456\n"}},
       kGiB - kGiB / 4},
      {"cgroup v1 without a limit",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "4:memory:/box\n1:cpu:/\n0::/\n"},
        {"sys/fs/cgroup/memory/box/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/box/memory.usage_in_bytes", "1198907392\n"}},
       8 * kGiB},
      {"cgroup v1 with a limit, among other controllers",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "5:blkio:/\n4:cpuacct,memory:/box\n0::/\n"},
        {"sys/fs/cgroup/memory/box/memory.limit_in_bytes", "4294967296\n"},
        {"sys/fs/cgroup/memory/box/memory.usage_in_bytes", "3221225472\n"},
        {"sys/fs/cgroup/memory/box/memory.stat",
         "cache 1\ninactive_file 5\ntotal_active_file 536870912\ntotal_inactive_file 1073741824\n"}},
       2 * kGiB + kGiB / 2},
      {"cgroup v1 in a container that shows only its own group at the mount",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "4:memory:/docker/0123abcd\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", "536870912\n"}},
       kGiB / 2},
      {"an address-space limit less the address space in use",
       {{"proc/meminfo", meminfo},
        {"proc/self/status", status},
        {"proc/self/limits", limits_text("unlimited", "3221225472")}},
       2 * kGiB},
      {"a data limit less the data in use",
       {{"proc/meminfo", meminfo},
        {"proc/self/status", status},
        {"proc/self/limits", limits_text("1610612736", "unlimited")}},
       kGiB},
      {"a limit already passed leaves nothing",
       {{"proc/meminfo", meminfo},
        {"proc/self/status", status},
        {"proc/self/limits", limits_text("unlimited", "536870912")}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    for (const File& f : c.files) m.put(m.dir.path() / f.path, f.text);
    EXPECT_EQ(memory::headroom(memory::read_readings(m.proc(), m.sys())), c.expected);
  }
}

// A job's budget is what the machine gives less a margin, and it affords as
// many samples as the job's peak allows: a three-hour recording on an 8 GB
// machine on every path, fewer samples on the model paths than without the
// model, fewer at 16 kHz, where each sample becomes three at 48 kHz.
TEST(MemoryBudget, ABudgetAffordsWhatTheJobsPeakAllows) {
  memory::set_headroom_for_tests(8 * kGiB);
  const memory::Budget plain = memory::budget_for(memory::enhance_job(0.0f));
  memory::set_headroom_for_tests(std::nullopt);
  EXPECT_LT(plain.bytes, 8 * kGiB);
  EXPECT_GT(plain.bytes, 7 * kGiB);

  const memory::Budget blend = memory::fixed_budget(plain.bytes, memory::enhance_job(50.0f));
  const memory::Budget full = memory::fixed_budget(plain.bytes, memory::enhance_job(100.0f));
  const memory::Budget waveform = memory::fixed_budget(plain.bytes, memory::Job::waveform);
  for (const memory::Budget& b : {plain, blend, full, waveform}) {
    EXPECT_TRUE(b.affords(3ull * 3600 * 48000, 48000));
    EXPECT_TRUE(b.affords(3ull * 3600 * 44100, 44100));
  }
  EXPECT_GT(plain.max_samples(48000), blend.max_samples(48000));
  EXPECT_GT(full.max_samples(48000), blend.max_samples(48000));
  EXPECT_GE(waveform.max_samples(48000), plain.max_samples(48000));
  // Without the model, 48 kHz needs no second copy for resampling.
  EXPECT_GT(plain.max_samples(48000), plain.max_samples(44100));
  EXPECT_LT(plain.max_samples(16000), plain.max_samples(44100));
  EXPECT_EQ(memory::kNoBudget.max_samples(48000), memory::kUnbounded);
  EXPECT_EQ((memory::fixed_budget(0, memory::Job::waveform).max_samples(48000)), 0u);
  EXPECT_EQ(memory::enhance_job(std::numeric_limits<float>::quiet_NaN()), memory::Job::without_model);
  EXPECT_EQ(memory::enhance_job(1e-7f), memory::Job::without_model);
  EXPECT_EQ(memory::enhance_job(0.001f), memory::Job::with_blend);
  EXPECT_EQ(memory::enhance_job(150.0f), memory::Job::model_only);
}

// A job is charged for the samples it decodes, and the stages after its
// trim (resampling, the model, the blend, mastering, the writer) for the
// selection it keeps. Within a budget that refuses a three-minute recording
// at strength 50 at once, half a minute of it is treated, chosen by both
// bounds or by its start alone; the whole is still refused.
TEST(MemoryBudget, ASelectionIsChargedForWhatItKeeps) {
  ModelScope models("standin");
  TempDir dir;
  const std::string input = dir.file("three minutes.wav");
  const std::size_t n = 180 * 48000;
  ASSERT_TRUE(audio::write_wav(input, sine(220.0, 48000.0, n, 0.3), 48000).ok());
  // Between what the decode and half a minute of the later stages need and
  // what the whole recording needs at strength 50.
  const double whole = memory::peak_bytes(memory::Job::with_blend, static_cast<double>(n), 48000);
  const double decode = memory::peak_bytes(memory::Job::waveform, static_cast<double>(n), 48000);
  ASSERT_LT(decode * 1.5, whole * 0.7);
  const ScopedHeadroom machine(headroom_giving(static_cast<std::uint64_t>(whole * 0.7)));

  struct Case {
    const char* what;
    std::optional<float> start, end;
    const char* answer;  // "ok" or a key
  };
  const Case cases[] = {{"the whole recording", std::nullopt, std::nullopt, err::tooLong.data()},
                        {"a minute in, half a minute", 60.0f, 90.0f, "ok"},
                        {"the last half minute, by its start", 150.0f, std::nullopt, "ok"},
                        {"all but the first ten seconds", 10.0f, std::nullopt, err::tooLong.data()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<std::string> r = enhance_audio(enhancement(input, 50.0f, c.start, c.end), nullptr, sidon::NEVER);
    EXPECT_EQ(r.ok() ? std::string("ok") : std::string(r.error()), c.answer);
  }
}

// Jobs at once share the headroom: what a job holds stays claimed until it
// lets go of it (a waveform's samples while any job still uses them, an
// enhancement's until its file is written), and another job is admitted only
// within what is left; once the first lets go, it is.
TEST(MemoryBudget, JobsAtOnceShareTheHeadroom) {
  TempDir dir;
  const std::string first = dir.file("first.wav"), second = dir.file("second.wav");
  const std::size_t n = 60 * 48000;
  for (const std::string& path : {first, second})
    ASSERT_TRUE(audio::write_wav(path, sine(220.0, 48000.0, n, 0.3), 48000).ok());
  // Room for one minute's job of either kind, not for two at once.
  const double one = memory::peak_bytes(memory::Job::without_model, static_cast<double>(n), 48000);
  const ScopedHeadroom machine(headroom_giving(static_cast<std::uint64_t>(one * 1.5)));
  const auto waveform_of = [](const std::string& path) {
    const Result<std::string> r = waveform_data(path, 600);
    return r.ok() ? std::string("ok") : std::string(r.error());
  };

  auto held = audio::decode_mono_shared(first, sidon::NEVER, memory::budget_for(memory::Job::waveform));
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(waveform_of(second), err::tooLong) << "while the first recording's samples are held";
  EXPECT_EQ(waveform_of(first), "ok") << "the samples held are shared, not claimed twice";
  held = fail(err::cancelled);  // lets go of the samples
  EXPECT_EQ(waveform_of(second), "ok") << "once they are released";

  // An enhancement's claim stands while its file is written.
  std::string during_export;
  auto sink = std::make_shared<ChannelSink>();
  sink->post = [&](std::string message) {
    if (message.find("\"exporting\"") != std::string::npos) during_export = waveform_of(second);
    return true;
  };
  const Result<std::string> enhanced = enhance_audio(enhancement(first, 0.0f), sink, sidon::NEVER);
  ASSERT_TRUE(enhanced.ok()) << enhanced.error();
  EXPECT_EQ(during_export, err::tooLong);
  EXPECT_EQ(waveform_of(second), "ok") << "once the enhancement has ended";
}

// Within a budget a recording decodes to the same samples as without one,
// whether its stream states its length (WAV, FLAC) or not (ADTS AAC); a
// budget a little too small answers "err.tooLong", from the built-in decoder
// and from the system decoder alike.
TEST(MemoryBudget, ARecordingDecodesWholeWithinItsBudgetOrNotAtAll) {
  TempDir dir;
  const std::string wav = dir.file("ten.wav"), flac = dir.file("ten.flac"), aac = dir.file("ten.aac");
  ASSERT_TRUE(audio::write_wav(wav, sine(440.0, 48000.0, 480000, 0.3), 48000).ok());
  ASSERT_TRUE(ffmpeg("-i " + wav + " " + flac));
  ASSERT_TRUE(ffmpeg("-i " + wav + " -c:a aac " + aac));
  CancelFlag never{false};
  using Decode = Result<audio::Decoded> (*)(const std::string&, const CancelFlag&, const memory::Budget&);
  struct Decoder {
    const char* name;
    Decode decode;
  };
  const Decoder decoders[] = {{"built-in", &audio::builtin::decode_mono}, {"system", &audio::system::decode_mono}};
  for (const std::string& path : {wav, flac, aac}) {
    for (const Decoder& d : decoders) {
      SCOPED_TRACE(path + ", " + d.name);
      const auto whole = d.decode(path, never, memory::kNoBudget);
      ASSERT_TRUE(whole.ok()) << whole.error();
      const std::uint64_t n = whole->samples.size();
      const auto enough =
          static_cast<std::uint64_t>(memory::peak_bytes(memory::Job::waveform, static_cast<double>(n), 48000) * 1.01);
      const memory::Budget budget = memory::fixed_budget(enough, memory::Job::waveform);
      const auto fitted = d.decode(path, never, budget);
      ASSERT_TRUE(fitted.ok()) << fitted.error();
      EXPECT_EQ(fitted->samples, whole->samples);
      EXPECT_LE(fitted->samples.capacity(), budget.max_samples(48000));
      const auto short_by_one =
          static_cast<std::uint64_t>(memory::peak_bytes(memory::Job::waveform, static_cast<double>(n - 1), 48000));
      EXPECT_EQ(d.decode(path, never, memory::fixed_budget(short_by_one, memory::Job::waveform)).error(), err::tooLong);
    }
  }
}

// A FLAC of constant frames is a few bytes per 65,535 samples: 100 kB
// decode to 2 GB and 1 MB to 20 GB. Each job answers "err.tooLong" within
// seconds, in a process whose address space is limited to 1 GiB: at once
// and with little memory when the stream states its length, and when it does
// not, as soon as its samples reach what the budget affords, before the
// allocation that would fail. (Before the budget, the decode ran until an
// allocation failed and answered "err.decodeFailed"; without the limit the
// 1 MB file was killed by the system.)
TEST(MemoryBudget, ARecordingPastTheBudgetAnswersTooLongBeforeTheMemoryIsSpent) {
  if (!kMemoryMeasurable) GTEST_SKIP() << "address-space limits and peaks mean nothing under a sanitizer";
  TempDir dir;
  struct File {
    const char* name;
    std::uint32_t frames;
    bool stated;
  };
  const File files[] = {{"100 kB, length stated", 7700, true},
                        {"100 kB, length unknown", 7700, false},
                        {"1 MB, length stated", 77000, true},
                        {"1 MB, length unknown", 77000, false}};
  const auto command = [](const std::string& cmd, const std::string& path) {
    nlohmann::json args;
    if (cmd == "waveform_data") args = {{"path", path}, {"buckets", 600}};
    if (cmd == "analyze_quality") args = {{"path", path}};
    if (cmd == "enhance_audio")
      args = {{"req", {{"inputPath", path}, {"strength", 0}, {"format", "wav"}}}, {"channel", {{"__channel", 1}}}};
    return nlohmann::json{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  };
  for (const File& f : files) {
    const std::string path = dir.file(std::string(f.name) + ".flac");
    write_dense_flac(path, f.frames, f.stated);
    for (const char* cmd : {"waveform_data", "analyze_quality", "enhance_audio"}) {
      SCOPED_TRACE(std::string(f.name) + ", " + cmd);
      const ChildRun run = run_child({"/usr/bin/prlimit", "--as=" + std::to_string(kGiB), "--", built("tm-dispatch")},
                                     std::chrono::seconds(60), command(cmd, path));
      ASSERT_TRUE(run.ended) << "no answer within 60 s";
      EXPECT_LT(run.seconds, 10.0) << "answered only after " << run.seconds << " s";
      std::string key;
      std::istringstream lines(run.out);
      for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("err")) key = j["err"].get<std::string>();
      }
      EXPECT_EQ(key, err::tooLong) << run.out;
      if (f.stated) {
        EXPECT_LT(run.peak_mib, 200.0) << "MiB spent before a length the header states was refused";
      }
    }
    // The decoders alone, within a budget of 256 MiB: they stop there.
    for (const char* decoder : {"builtin", "system", "until"}) {
      SCOPED_TRACE(std::string(f.name) + ", " + decoder + " decoder");
      const ChildRun run =
          run_child({built("tm-decode"), "--budget", std::to_string(256 * kMiB), decoder, path}, std::chrono::seconds(60));
      ASSERT_TRUE(run.ended);
      EXPECT_EQ(nlohmann::json::parse(run.out, nullptr, false).value("err", ""), err::tooLong) << run.out;
      EXPECT_LT(run.peak_mib, 256.0 + 150.0);
    }
  }
}

// A failed allocation anywhere in a job answers a key and never ends the
// process: the job's own thread and the writers' encoder threads alike. Each
// job runs in a child process whose address space is limited to what it
// already uses plus a little more each time, from a little to enough, while
// the budget is told the machine has plenty (so the limit is met by an
// allocation, not foreseen). Every child must answer; the smallest
// allowances answer "err.tooLong", the largest succeed. (The first allowance
// leaves room for the small allocations of the libraries that end the
// process when one fails: GLib's, which the folder probe uses.)
TEST(MemoryBudget, AFailedAllocationAnswersAKey) {
  if (!kMemoryMeasurable) GTEST_SKIP() << "address-space limits mean nothing under a sanitizer";
  TempDir dir;
  const std::string input = dir.file("talk.wav");
  ASSERT_TRUE(audio::write_wav(input, sine(220.0, 48000.0, 48000 * 60, 0.3), 48000).ok());

  struct Job {
    const char* name;
    std::function<Result<std::string>()> run;
  };
  const auto enhance = [&](const char* format) {
    return [&, format] {
      EnhanceReq req;
      req.inputPath = input;
      req.strength = 0.0f;
      req.format = format;
      req.outputDir = dir.str();
      return enhance_audio(req, nullptr, sidon::NEVER);
    };
  };
  const Job jobs[] = {{"enhance_audio to wav", enhance("wav")},
                      {"enhance_audio to flac", enhance("flac")},
                      {"enhance_audio to m4a", enhance("m4a")},
                      {"waveform_data", [&] { return waveform_data(input, 600); }}};
  for (const Job& job : jobs) {
    std::set<std::string> answers;
    for (std::uint64_t extra = 8 * kMiB; extra <= 104 * kMiB; extra += 16 * kMiB) {
      SCOPED_TRACE(std::string(job.name) + ", " + std::to_string(extra / kMiB) + " MiB more");
      const ForkedRun child = in_child([&](const Say& say) {
        memory::set_headroom_for_tests(64 * kGiB);
        const auto used = memory::read_readings("/proc", "/sys").space_used.value_or(0);
        const rlimit limit{used + extra, RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &limit);
        const Result<std::string> r = job.run();
        say(r.ok() ? "ok" : std::string(r.error()));
      });
      ASSERT_TRUE(child.exited) << "the process ended with signal " << child.signal;
      const std::string& answer = child.answer;
      EXPECT_TRUE(answer == "ok" || answer == err::tooLong || answer == err::encodeFailed) << answer;
      answers.insert(answer);
    }
    std::string seen;
    for (const std::string& a : answers) seen += " " + a;
    EXPECT_TRUE(answers.count(std::string(err::tooLong))) << job.name << ":" << seen;
    EXPECT_TRUE(answers.count("ok")) << job.name << ":" << seen;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path() != input) std::filesystem::remove(e.path());
  }
}

// The page shows every key the engine answers in its own words, in both
// languages: a key its English table lacks would read "Something went wrong."
TEST(ErrorKeys, EachHasATextInBothTables) {
  for (const char* table : {"ui/src/text/en.ts", "ui/src/text/sv.ts"}) {
    const std::string text = read_file(std::string(TESSMARIL_SOURCE_DIR) + "/" + table);
    ASSERT_FALSE(text.empty()) << table;
    for (std::string_view key : err::all) EXPECT_NE(text.find("'" + std::string(key) + "':"), std::string::npos) << table << ": " << key;
  }
}
