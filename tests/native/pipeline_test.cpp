#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/audio/decode.hpp"
#include "engine/audio/wav.hpp"
#include "engine/flags.hpp"
#include "engine/output_name.hpp"
#include "engine/part_file.hpp"
#include "engine/files.hpp"
#include "engine/pipeline.hpp"
#include "engine/sidon/encode.hpp"
#include "file_systems.hpp"
#include "support.hpp"
#include "signals.hpp"
#include "test_files.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;
namespace fs = std::filesystem;

namespace {

EnhanceReq request(std::string input, std::string format = "m4a") {
  EnhanceReq r;
  r.inputPath = std::move(input);
  r.strength = 0.0f;
  r.format = std::move(format);
  return r;
}

// The output name of `req` when the names in `taken` exist.
std::string named(const EnhanceReq& req, const std::set<std::string>& taken = {}) {
  return free_output_path(output_path_for(req), [&](const std::string& p) { return taken.count(p) > 0; });
}

TEST(OutputName, Table) {
  auto with = [](EnhanceReq r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    EnhanceReq req;
    std::set<std::string> taken;
    std::string want;
  };
  const std::string t = "/m/Talk_tessmaril.m4a";
  const Case cases[] = {
      {request("/m/Talk.wav"), {}, "/m/Talk_tessmaril.m4a"},
      {request("/m/Talk.wav"), {t}, "/m/Talk_tessmaril (2).m4a"},
      {request("/m/Talk.wav"), {t, "/m/Talk_tessmaril (2).m4a"}, "/m/Talk_tessmaril (3).m4a"},
      {request("/m/Talk.wav", "flac"), {}, "/m/Talk_tessmaril.flac"},
      {with(request("/m/Talk.wav", "flac"), [](EnhanceReq& r) { r.outputDir = "/out"; }), {},
       "/out/Talk_tessmaril.flac"},
      {with(request("/m/Talk.wav"), [](EnhanceReq& r) { r.outputDir = "/out/"; }), {}, "/out/Talk_tessmaril.m4a"},
      {request("/m/.hidden", "wav"), {}, "/m/.hidden_tessmaril.wav"},
      {request("/m/a.b.c"), {}, "/m/a.b_tessmaril.m4a"},
      {request("/m/\xff\xfe.wav"), {}, "/m/ljud_tessmaril.m4a"},  // a stem that is not text
      {request("/m/x/.."), {}, "/m/x/ljud_tessmaril.m4a"},          // no file name: "ljud"
      {request("Talk.wav"), {}, "./Talk_tessmaril.m4a"},            // no folder: "."
      {request("Talk.wav"), {"./Talk_tessmaril.m4a"}, "./Talk_tessmaril (2).m4a"},
      {request("/m/Talk.wav", "WAV"), {}, "/m/Talk_tessmaril.WAV"},  // the format text as sent
      // An explicit output path is taken exactly as sent; its numbered
      // alternatives keep its own extension, or "m4a" when it has none.
      {with(request("/m/Talk.wav", "flac"), [](EnhanceReq& r) { r.outputPath = "/m/final"; }), {}, "/m/final"},
      {with(request("/m/Talk.wav", "flac"), [](EnhanceReq& r) { r.outputPath = "/m/final"; }), {"/m/final"},
       "/m/final (2).m4a"},
      {with(request("/m/Talk.wav", "flac"), [](EnhanceReq& r) { r.outputPath = "/m/final"; }),
       {"/m/final", "/m/final (2).m4a"}, "/m/final (3).m4a"},
      {with(request("/m/Talk.wav"), [](EnhanceReq& r) { r.outputPath = "/o/x.wav"; }), {"/o/x.wav"},
       "/o/x (2).wav"},
      {with(request("/m/Talk.wav"), [](EnhanceReq& r) { r.outputPath = "/o/x.\xff"; }), {"/o/x.\xff"},
       "/o/x (2).m4a"},
      {with(request("/m/Talk.wav"), [](EnhanceReq& r) { r.outputPath = "/o/.cfg"; }), {"/o/.cfg"},
       "/o/.cfg (2).m4a"},
  };
  for (const Case& c : cases) EXPECT_EQ(named(c.req, c.taken), c.want) << c.req.inputPath;

  // When every numbered name is taken too, the first name stays (and the
  // final move, which never replaces, will refuse it).
  std::set<std::string> all = {t};
  for (int n = 2; n <= 999; ++n) all.insert("/m/Talk_tessmaril (" + std::to_string(n) + ").m4a");
  EXPECT_EQ(named(request("/m/Talk.wav"), all), t);
  all.erase("/m/Talk_tessmaril (999).m4a");
  EXPECT_EQ(named(request("/m/Talk.wav"), all), "/m/Talk_tessmaril (999).m4a");
}

TEST(OutputName, ADanglingLinkTakesTheName) {
  TempDir dir;
  fs::create_symlink(dir.file("nowhere"), dir.file("Talk_tessmaril.wav"));
  EXPECT_EQ(free_output_path(dir.file("Talk_tessmaril.wav")), dir.file("Talk_tessmaril (2).wav"));
}

TEST(ExportKbps, ClampedOr256) {
  EXPECT_EQ(export_kbps(std::nullopt), 256u);
  EXPECT_EQ(export_kbps(0u), 64u);
  EXPECT_EQ(export_kbps(32u), 64u);
  EXPECT_EQ(export_kbps(64u), 64u);
  EXPECT_EQ(export_kbps(192u), 192u);
  EXPECT_EQ(export_kbps(256u), 256u);
  EXPECT_EQ(export_kbps(320u), 256u);
  EXPECT_EQ(export_kbps(4294967295u), 256u);
}

TEST(Encode, FormatPicksTheWriterByExactName) {
  TempDir dir;
  const auto x = sine(300.0, 0.3, 9000);
  struct Case {
    std::string format, magic;
    std::size_t at;
  };
  const Case cases[] = {{"flac", "fLaC", 0}, {"wav", "RIFF", 0},    {"m4a", "ftypM4A ", 4}, {"FLAC", "ftypM4A ", 4},
                        {"Wav", "ftypM4A ", 4}, {"", "ftypM4A ", 4}, {"ogg", "ftypM4A ", 4}};
  for (const Case& c : cases) {
    const std::string path = dir.file("out-" + c.format);
    ASSERT_TRUE(sidon::encode(x, 48000, path, c.format, 128).ok()) << c.format;
    EXPECT_EQ(read_file(path).substr(c.at, c.magic.size()), c.magic) << c.format;
  }
}

TEST(Encode, EveryWriterStopsWhenItsFlagIsSet) {
  TempDir dir;
  const auto short_input = sine(300.0, 0.3, 48000 * 10);
  const auto long_input = sine(300.0, 0.3, 48000 * 70);  // long enough for the AAC writer to split it
  CancelFlag cancelled{true};
  struct Case {
    std::string format;
    const std::vector<float>& samples;
  };
  const Case cases[] = {{"wav", short_input}, {"flac", short_input}, {"m4a", short_input}, {"m4a", long_input}};
  for (const Case& c : cases)
    EXPECT_EQ(sidon::encode(c.samples, 48000, dir.file("x." + c.format), c.format, 256, cancelled).error(),
              "err.cancelled")
        << c.format << ", " << c.samples.size() << " samples";
}

// Runs `work` while this process may write files only up to `bytes`: a write
// past that fails with EFBIG (SIGXFSZ ignored), the way a full disk refuses it.
template <class Work>
auto with_file_size_limit(rlim_t bytes, Work work) {
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  const auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit lower = old;
  lower.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &lower);
  auto result = work();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_signal);
  return result;
}

// A disk that fills up is a failure to save, in every format and wherever the
// file stops growing (at its first byte, in the middle, at its index);
// only a refusal by the encoder itself is "err.encodeFailed".
TEST(Encode, AFullDiskIsASaveFailureInEveryFormat) {
  TempDir dir;
  const auto short_input = sine(300.0, 0.3, 48000 * 10);
  const auto long_input = sine(300.0, 0.3, 48000 * 70);  // split by the AAC writer
  struct Case {
    std::string format;
    const std::vector<float>& samples;
  };
  const Case cases[] = {{"wav", short_input}, {"flac", short_input}, {"m4a", short_input}, {"m4a", long_input}};
  for (const Case& c : cases) {
    const std::string what = c.format + ", " + std::to_string(c.samples.size()) + " samples";
    // A device that is always full: ENOSPC from the first write on.
    EXPECT_EQ(sidon::encode(c.samples, 48000, ::open("/dev/full", O_WRONLY | O_CLOEXEC), c.format, 256).error(),
              "err.saveFailed")
        << what << " into /dev/full";
    // Files that stop growing at their start, in their audio, and near their end.
    const std::string whole = dir.file("whole." + c.format);
    ASSERT_TRUE(sidon::encode(c.samples, 48000, whole, c.format, 256).ok()) << what;
    const auto size = static_cast<rlim_t>(fs::file_size(whole));
    for (rlim_t limit : {rlim_t{0}, size / 2, size - 8}) {
      const auto r = with_file_size_limit(
          limit, [&] { return sidon::encode(c.samples, 48000, dir.file("x." + c.format), c.format, 256); });
      EXPECT_EQ(r.ok() ? "ok" : r.error(), "err.saveFailed") << what << ", room for " << limit << " bytes";
    }
  }
  // Through the whole export: the key, and nothing left behind.
  const std::string output = dir.file("out.m4a");
  const auto exported =
      with_file_size_limit(4096, [&] { return export_file(short_input, output, "m4a", 256, sidon::NEVER); });
  EXPECT_EQ(exported.ok() ? "ok" : exported.error(), "err.saveFailed");
  EXPECT_FALSE(fs::exists(output));
}

// Pipeline and export, with the flags reset around every test.
class Pipeline : public testing::Test {
 protected:
  void SetUp() override {
    CURRENT_PART.clear();
    input = dir.file("Talk.wav");
    ASSERT_TRUE(audio::write_wav(input, sine(440.0, 0.5, 4800), 48000).ok());
  }
  void TearDown() override { CURRENT_PART.clear(); }

  // A channel that records every message and calls `hook` with each stage.
  ProgressChannel channel(std::function<void(const std::string&)> hook = {}) {
    auto sink = std::make_shared<ChannelSink>();
    sink->post = [this, hook](std::string json) {
      messages.push_back(json);
      if (hook) hook(nlohmann::json::parse(json).at("stage").get<std::string>());
      return true;
    };
    return sink;
  }

  // Restoration stand-in: posts what restoration posts at strength 0 and
  // answers one second of tone; counts its calls.
  RestoreStep restore(std::function<void()> during = {}) {
    return [this, during](const EnhanceReq&, const CancelFlag&, const ProgressChannel& ch) -> Result<std::vector<float>> {
      ++restored;
      send(ch, "loading", 5.0f);
      if (during) during();
      return sine(1000.0, 0.25, 48000);
    };
  }

  TempDir dir;
  std::string input;
  std::vector<std::string> messages;
  int restored = 0;
  CancelFlag cancel{false};  // the job's own
};

TEST_F(Pipeline, WritesTheFileAndEndsWithExportingThenDone) {
  auto out = run_pipeline(request(input, "wav"), channel(), cancel, restore());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, dir.file("Talk_tessmaril.wav"));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], R"({"progress":96,"stage":"exporting","etaSecs":null})");
  EXPECT_EQ(messages[2], R"({"progress":100,"stage":"done","etaSecs":null})");
  EXPECT_EQ(fs::file_size(*out), 44u + 3u * 48000u);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"Talk.wav", "Talk_tessmaril.wav"}));
  EXPECT_FALSE(CURRENT_PART.peek().has_value());

  // Again: the first name is taken now, the source is untouched.
  const std::string source = read_file(input);
  out = run_pipeline(request(input, "wav"), channel(), cancel, restore());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, dir.file("Talk_tessmaril (2).wav"));
  EXPECT_EQ(read_file(input), source);
}

TEST_F(Pipeline, RefusalsComeBeforeRestoration) {
  auto with_output = [&](std::string out) {
    EnhanceReq r = request(input);
    r.outputPath = std::move(out);
    return r;
  };
  auto in_dir = [&](std::string d) {
    EnhanceReq r = request(input);
    r.outputDir = std::move(d);
    return r;
  };
  fs::create_symlink(input, dir.file("link.wav"));
  struct Case {
    EnhanceReq req;
    std::string key;
  };
  const Case cases[] = {
      {request(dir.file("missing.wav")), "err.fileMissing"},
      {request(dir.file("missing/Talk.wav")), "err.fileMissing"},
      {request(input + std::string(1, '\0') + "x"), "err.fileMissing"},
      {with_output(input), "err.outputIsInput"},
      {with_output(dir.str() + "//Talk.wav"), "err.outputIsInput"},
      {with_output(dir.str() + "/./Talk.wav"), "err.outputIsInput"},
      // ".." is not resolved: not the input by its components, so the job
      // goes on to the probe, which fails in the missing "sub".
      {with_output(dir.str() + "/sub/../Talk.wav"), "err.cantWriteHere"},
      {in_dir("/proc"), "err.cantWriteHere"},
      {in_dir(dir.file("missing")), "err.cantWriteHere"},
      {with_output("/proc/out.wav"), "err.cantWriteHere"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run_pipeline(c.req, channel(), cancel, restore()).error(), c.key) << c.req.inputPath;
  EXPECT_EQ(restored, 0);
  EXPECT_TRUE(messages.empty());
  // Input /proc//version with output /proc/version: refused as the input
  // itself, so the probe (which /proc always fails) never ran.
  EnhanceReq proc = request("/proc//version");
  proc.outputPath = "/proc/version";
  EXPECT_EQ(choose_output(proc).error(), "err.outputIsInput");
  proc.inputPath = "/proc/./version";
  EXPECT_EQ(choose_output(proc).error(), "err.outputIsInput");
  // A symbolic link to the input is another path: not refused as the input.
  EXPECT_EQ(free_output_path(*choose_output(with_output(dir.file("link.wav")))), dir.file("link (2).wav"));
}

TEST_F(Pipeline, CancelDuringRestorationWritesNothing) {
  auto out = run_pipeline(request(input, "flac"), channel(), cancel, restore([this] { cancel.store(true); }));
  EXPECT_EQ(out.error(), "err.cancelled");
  EXPECT_EQ(messages.size(), 1u);  // never "exporting"
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"Talk.wav"});
}

TEST_F(Pipeline, RestorationFailureEndsTheJobWithItsKey) {
  RestoreStep failing = [](const EnhanceReq&, const CancelFlag&, const ProgressChannel&) -> Result<std::vector<float>> {
    return fail(err::decodeFailed);
  };
  EXPECT_EQ(run_pipeline(request(input), channel(), cancel, failing).error(), "err.decodeFailed");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"Talk.wav"});
}

TEST_F(Pipeline, CancelAfterExportingStartsLeavesNoFile) {
  for (std::string format : {"wav", "flac", "m4a"}) {
    cancel.store(false);
    messages.clear();
    auto out = run_pipeline(request(input, format), channel([this](const std::string& stage) {
                              if (stage == "exporting") cancel.store(true);
                            }),
                            cancel, restore());
    EXPECT_EQ(out.error(), "err.cancelled") << format;
    EXPECT_EQ(messages.size(), 2u) << format;  // no "done"
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"Talk.wav"}) << format;
    EXPECT_FALSE(CURRENT_PART.peek().has_value());
  }
}

// Two jobs (two windows, two driver requests) that chose one name finish
// side by side: each answers its own complete file, under two names.
TEST_F(Pipeline, TwoJobsToOneNameBothFinish) {
  auto quiet = std::make_shared<ChannelSink>();
  quiet->post = [](std::string) { return true; };
  for (std::string format : {"wav", "flac", "m4a"}) {
    SCOPED_TRACE(format);
    // Neither job goes on to export before both have named their output.
    std::latch named(2);
    auto job = [&](float amplitude) {
      RestoreStep restore = [&, amplitude](const EnhanceReq&, const CancelFlag&, const ProgressChannel&)
          -> Result<std::vector<float>> {
        named.arrive_and_wait();
        return sine(1000.0, amplitude, 48000 * 3);
      };
      return run_pipeline(request(input, format), quiet, cancel, restore);
    };
    auto soft = std::async(std::launch::async, job, 0.1f), loud = std::async(std::launch::async, job, 0.4f);
    const auto a = soft.get(), b = loud.get();
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ((std::set<std::string>{*a, *b}),
              (std::set<std::string>{dir.file("Talk_tessmaril." + format), dir.file("Talk_tessmaril (2)." + format)}));
    // Each path holds its own job's whole signal.
    for (auto [path, amplitude] : {std::pair{*a, 0.1f}, std::pair{*b, 0.4f}}) {
      auto d = audio::decode_mono_until(path, sidon::NEVER);
      ASSERT_TRUE(d.ok()) << path << ": " << d.error();
      EXPECT_NEAR(static_cast<double>(d->samples.size()), 48000.0 * 3, 4096.0) << path;
      EXPECT_NEAR(peak_of(d->samples), amplitude, 0.02f) << path;
    }
    fs::remove(*a);
    fs::remove(*b);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"Talk.wav"});
  }
}

// Every name the folder takes works as an output, up to the 255-byte limit,
// also one made from a long name in a script of three bytes a letter.
TEST_F(Pipeline, OutputNamesUpTo255BytesWork) {
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "\xe9\x9f\xb3";  // U+97F3, 3 bytes
  const std::string long_input = dir.file(cjk + ".wav");
  fs::copy_file(input, long_input);
  EnhanceReq explicit_name = request(input, "flac");
  explicit_name.outputPath = dir.file(std::string(251, 'a') + ".wav");
  struct Case {
    EnhanceReq req;
    std::string want;
  };
  const Case cases[] = {
      {explicit_name, *explicit_name.outputPath},
      {request(long_input, "m4a"), dir.file(cjk + "_tessmaril.m4a")},  // 254 bytes
  };
  for (const Case& c : cases) {
    ASSERT_LE(fs::path(c.want).filename().string().size(), 255u);
    auto out = run_pipeline(c.req, channel(), cancel, restore());
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, c.want);
    EXPECT_TRUE(audio::decode_mono_until(*out, sidon::NEVER).ok());
  }
  EXPECT_EQ(dir.entries().size(), 4u);  // the two inputs, the two outputs
}

// Whether the real calls make unnamed partial files in `folder`.
bool unnamed_files_in(const std::string& folder) {
  files::Fd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  return fd.fd >= 0;
}

EncodeStep real_encode() {
  return [](std::span<const float> s, std::uint32_t rate, int fd, std::string_view format, std::uint32_t kbps) {
    return sidon::encode(s, rate, fd, format, kbps);
  };
}

// The permissions a new file gets here (0666 less the umask).
fs::perms new_file_perms() {
  TempDir d;
  files::Fd fd(files::create_fresh(d.file("new")));
  return fs::status(d.file("new")).permissions();
}

// The bytes the encoder makes of `x` as a file of its own.
std::string encoded(const std::vector<float>& x, const std::string& format) {
  TempDir d;
  EXPECT_TRUE(sidon::encode(x, 48000, d.file("ref"), format, 256).ok());
  return read_file(d.file("ref"));
}

TEST_F(Pipeline, ExportWorksOnEveryFileSystem) {
  const auto x = sine(440.0, 0.3, 20000);
  for (const FileSystem& f : file_systems()) {
    for (std::string format : {"wav", "flac", "m4a"}) {
      SCOPED_TRACE(std::string(f.name) + ", " + format);
      const std::string output = dir.file("out." + format);
      auto out = export_file(x, output, format, 256, cancel, real_encode(), f.calls);
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(*out, output);
      EXPECT_EQ(read_file(output), encoded(x, format));
      EXPECT_EQ(fs::status(output).permissions(), new_file_perms());
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"Talk.wav", "out." + format}));
      EXPECT_FALSE(CURRENT_PART.peek().has_value());
      fs::remove(output);
    }
  }
}

// A name taken after the job chose it (a file copied there, a link) is never
// replaced, and the finished file is not thrown away: it takes the next name
// of the sequence. Only when every name is taken does the job fail.
TEST_F(Pipeline, ANameTakenMeanwhileIsPassedOver) {
  const auto x = sine(440.0, 0.3, 5000);
  for (const FileSystem& f : file_systems()) {
    SCOPED_TRACE(f.name);
    TempDir d;
    const std::string output = d.file("Talk_tessmaril.wav");
    EncodeStep racing = [&](std::span<const float> s, std::uint32_t rate, int fd, std::string_view format,
                            std::uint32_t kbps) {
      write_file(output, "someone else's");
      fs::create_symlink(input, d.file("Talk_tessmaril (2).wav"));
      return sidon::encode(s, rate, fd, format, kbps);
    };
    auto out = export_file(x, output, "wav", 256, cancel, racing, f.calls);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, d.file("Talk_tessmaril (3).wav"));
    EXPECT_EQ(read_file(output), "someone else's");
    EXPECT_TRUE(fs::is_symlink(d.file("Talk_tessmaril (2).wav")));
    EXPECT_EQ(read_file(*out), encoded(x, "wav"));
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 3);

    // Every name taken: "err.saveFailed", and nothing of the job remains.
    for (int n = 4; n <= 999; ++n) write_file(d.file("Talk_tessmaril (" + std::to_string(n) + ").wav"), "");
    EXPECT_EQ(export_file(x, output, "wav", 256, cancel, real_encode(), f.calls).error(), "err.saveFailed");
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 999);
    EXPECT_EQ(read_file(output), "someone else's");
    EXPECT_FALSE(CURRENT_PART.peek().has_value());
  }
  EXPECT_EQ(read_file(input).substr(0, 4), "RIFF");
}

// Jobs to one name at the same moment each keep their own partial file and
// end under names of their own, whole.
TEST_F(Pipeline, ConcurrentExportsToOneNameKeepTheirOwnFiles) {
  const auto soft = sine(440.0, 0.1, 30000), loud = sine(440.0, 0.4, 30000);
  for (const FileSystem& f : file_systems()) {
    SCOPED_TRACE(f.name);
    const std::string output = dir.file("out.wav");
    // Both partial files are open before either job writes, and both are
    // written before either is placed.
    std::latch opened(2), written(2);
    EncodeStep together = [&](std::span<const float> s, std::uint32_t rate, int fd, std::string_view format,
                              std::uint32_t kbps) {
      opened.arrive_and_wait();
      auto r = sidon::encode(s, rate, fd, format, kbps);
      written.arrive_and_wait();
      return r;
    };
    auto job = [&](const std::vector<float>& x) {
      return export_file(x, output, "wav", 256, cancel, together, f.calls);
    };
    auto a = std::async(std::launch::async, job, std::cref(soft)), b = std::async(std::launch::async, job, std::cref(loud));
    const auto soft_out = a.get(), loud_out = b.get();
    ASSERT_TRUE(soft_out.ok()) << soft_out.error();
    ASSERT_TRUE(loud_out.ok()) << loud_out.error();
    EXPECT_EQ((std::set<std::string>{*soft_out, *loud_out}),
              (std::set<std::string>{output, dir.file("out (2).wav")}));
    EXPECT_EQ(read_file(*soft_out), encoded(soft, "wav"));
    EXPECT_EQ(read_file(*loud_out), encoded(loud, "wav"));
    fs::remove(*soft_out);
    fs::remove(*loud_out);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"Talk.wav"});
    EXPECT_FALSE(CURRENT_PART.peek().has_value());
  }
}

// While the encoder runs, an unnamed partial file shows nowhere (a crash
// leaves nothing) and there is nothing for the shell to delete; a named one
// sits beside the output and is recorded. A cancel then leaves nothing.
TEST_F(Pipeline, DuringEncodingThePartialFileIsNamedOnlyWhereItMustBe) {
  for (const FileSystem& f : file_systems()) {
    SCOPED_TRACE(f.name);
    const bool unnamed = f.calls.open_unnamed != no_unnamed_files && unnamed_files_in(dir.str());
    const std::string output = dir.file("out.wav");
    std::optional<std::string> recorded;
    std::vector<std::string> seen;
    EncodeStep watch = [&](std::span<const float> s, std::uint32_t rate, int fd, std::string_view format,
                           std::uint32_t kbps) {
      auto r = sidon::encode(s, rate, fd, format, kbps);
      recorded = CURRENT_PART.peek();
      seen = dir.entries();
      cancel.store(true);  // a cancel while the encoder runs
      return r;
    };
    EXPECT_EQ(export_file(sine(50.0, 0.1, 1000), output, "wav", 256, cancel, watch, f.calls).error(),
              "err.cancelled");
    cancel.store(false);
    if (unnamed) {
      EXPECT_EQ(seen, std::vector<std::string>{"Talk.wav"});
      EXPECT_FALSE(recorded.has_value());
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"Talk.wav", "out.wav.tessmaril.part"}));
      EXPECT_EQ(recorded, output + ".tessmaril.part");
    }
    EXPECT_FALSE(CURRENT_PART.peek().has_value());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"Talk.wav"});
  }
}

TEST_F(Pipeline, EncoderFailureRemovesThePartialFile) {
  EncodeStep broken = [](std::span<const float>, std::uint32_t, int fd, std::string_view,
                         std::uint32_t) -> Result<void> {
    files::Fd owned(fd);
    EXPECT_TRUE(files::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>("half a file"), 11)));
    return fail(err::encodeFailed);
  };
  for (const FileSystem& f : file_systems()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(export_file(sine(5.0, 0.1, 10), dir.file("x.wav"), "wav", 256, cancel, broken, f.calls).error(),
              "err.encodeFailed");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"Talk.wav"});
    EXPECT_FALSE(CURRENT_PART.peek().has_value());
  }
  // A folder that takes no file: "err.saveFailed" before any encoding.
  bool encoded_anything = false;
  EncodeStep never_called = [&](std::span<const float>, std::uint32_t, int fd, std::string_view,
                                std::uint32_t) -> Result<void> {
    files::Fd owned(fd);
    encoded_anything = true;
    return {};
  };
  EXPECT_EQ(export_file(sine(5.0, 0.1, 10), dir.file("missing/x.wav"), "wav", 256, cancel, never_called).error(),
            "err.saveFailed");
  EXPECT_FALSE(encoded_anything);
}

// Named partial files are made exclusively: whatever already holds a name
// (a link to someone's file, another live job's partial file, which that job
// holds locked) is neither followed nor taken over nor removed, and a name
// too long for the suffix is shortened.
TEST_F(Pipeline, NamedPartialFilesNeverTakeOverAName) {
  const FileSystem fuse = file_systems().back();
  TempDir elsewhere;
  write_file(elsewhere.file("precious"), "keep");
  const std::string output = dir.file("x.flac");
  fs::create_symlink(elsewhere.file("precious"), output + ".tessmaril.part");
  write_file(output + ".tessmaril.2.part", "another job's");
  files::Fd other_job(::open((output + ".tessmaril.2.part").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(other_job.fd, LOCK_EX), 0);
  std::vector<std::string> seen;
  EncodeStep watch = [&](std::span<const float> s, std::uint32_t rate, int fd, std::string_view format,
                         std::uint32_t kbps) {
    seen = dir.entries();
    return sidon::encode(s, rate, fd, format, kbps);
  };
  ASSERT_TRUE(export_file(sine(50.0, 0.1, 5000), output, "flac", 256, cancel, watch, fuse.calls).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"Talk.wav", "x.flac.tessmaril.2.part", "x.flac.tessmaril.3.part",
                                             "x.flac.tessmaril.part"}));
  EXPECT_EQ(read_file(elsewhere.file("precious")), "keep");
  EXPECT_EQ(read_file(output + ".tessmaril.2.part"), "another job's");
  EXPECT_EQ(read_file(output).substr(0, 4), "fLaC");
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"Talk.wav", "x.flac", "x.flac.tessmaril.2.part", "x.flac.tessmaril.part"}));

  // 255 bytes of name, three of them a letter: the partial file's name is
  // cut between letters so that it fits.
  std::string name;
  for (int i = 0; i < 85; ++i) name += "\xe9\x9f\xb3";
  const std::string long_output = dir.file(name);
  EncodeStep look = [&](std::span<const float> s, std::uint32_t rate, int fd, std::string_view format,
                        std::uint32_t kbps) {
    seen = dir.entries();
    return sidon::encode(s, rate, fd, format, kbps);
  };
  auto out = export_file(sine(50.0, 0.1, 5000), long_output, "wav", 256, cancel, look, fuse.calls);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, long_output);
  std::string part;
  for (const auto& e : seen)
    if (e.ends_with(".part") && !e.starts_with("x.flac")) part = e;
  EXPECT_EQ(part, name.substr(0, 240) + ".tessmaril.part");  // 80 whole letters and the suffix: 255 bytes
}

TEST_F(Pipeline, ACancelDuringALongM4aExportIsAnsweredWithinASecond) {
  const auto samples = sine(220.0, 0.3, 48000 * 600);  // ten minutes
  const std::string output = dir.file("long.m4a");
  auto job = std::async(std::launch::async, [&] { return export_file(samples, output, "m4a", 256, cancel); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the encoder is under way
  ASSERT_EQ(job.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "done before the cancel";
  const auto asked = std::chrono::steady_clock::now();
  cancel.store(true);
  EXPECT_EQ(job.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "no answer within a second";
  EXPECT_EQ(job.get().error(), "err.cancelled");
  std::printf("answered %.0f ms after the cancel\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"Talk.wav"});
  EXPECT_FALSE(CURRENT_PART.peek().has_value());
}

TEST_F(Pipeline, AOneSampleRecordingGivesAnM4aWithItsTrack) {
  // 96 kHz: one sample becomes none at 48 kHz.
  const std::string one = dir.file("One.wav");
  const std::vector<float> sample{0.25f};
  ASSERT_TRUE(audio::write_wav(one, sample, 96000).ok());
  auto out = run_pipeline(request(one), channel(), cancel);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(run("ffprobe -v error -of default=nw=1 -show_entries stream=codec_type,codec_name '" + *out + "' 2>&1"),
            "codec_name=aac\ncodec_type=audio\n");
}

TEST_F(Pipeline, EnhanceAudioCommandRefusesBeforeAnyWork) {
  struct Case {
    nlohmann::json req;
    std::string key;
  };
  const Case cases[] = {
      {{{"inputPath", dir.file("none.wav")}, {"strength", 0}, {"format", "wav"}}, "\"err.fileMissing\""},
      {{{"inputPath", "/proc//version"}, {"strength", 0}, {"format", "wav"}, {"outputPath", "/proc/version"}},
       "\"err.outputIsInput\""},
      {{{"inputPath", input}, {"strength", 0}, {"format", "wav"}, {"outputDir", "/proc"}}, "\"err.cantWriteHere\""},
  };
  for (const Case& c : cases) {
    Outcome o = call("enhance_audio", {{"req", c.req}, {"channel", {{"__channel", 1}}}});
    ASSERT_TRUE(o.handled);
    EXPECT_EQ(o.reply.kind, Reply::Kind::Reject) << c.req.dump();
    EXPECT_EQ(o.reply.json, c.key) << c.req.dump();
    EXPECT_TRUE(o.messages.empty());
  }
}

}  // namespace
