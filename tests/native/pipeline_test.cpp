#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/audio/wav.hpp"
#include "engine/flags.hpp"
#include "engine/output_name.hpp"
#include "engine/pipeline.hpp"
#include "engine/sidon/encode.hpp"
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

// Pipeline and export, with the flags reset around every test.
class Pipeline : public testing::Test {
 protected:
  void SetUp() override {
    sidon::CANCEL.store(false);
    CURRENT_PART.clear();
    input = dir.file("Talk.wav");
    ASSERT_TRUE(audio::write_wav(input, sine(440.0, 0.5, 4800), 48000).ok());
  }
  void TearDown() override {
    sidon::CANCEL.store(false);
    CURRENT_PART.clear();
  }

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

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  std::string input;
  std::vector<std::string> messages;
  int restored = 0;
};

TEST_F(Pipeline, WritesTheFileAndEndsWithExportingThenDone) {
  auto out = run_pipeline(request(input, "wav"), channel(), restore());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, dir.file("Talk_tessmaril.wav"));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], R"({"progress":96,"stage":"exporting","etaSecs":null})");
  EXPECT_EQ(messages[2], R"({"progress":100,"stage":"done","etaSecs":null})");
  EXPECT_EQ(fs::file_size(*out), 44u + 3u * 48000u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"Talk.wav", "Talk_tessmaril.wav"}));
  EXPECT_FALSE(CURRENT_PART.peek().has_value());

  // Again: the first name is taken now, the source is untouched.
  const std::string source = read_file(input);
  out = run_pipeline(request(input, "wav"), channel(), restore());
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
    EXPECT_EQ(run_pipeline(c.req, channel(), restore()).error(), c.key) << c.req.inputPath;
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
  EXPECT_EQ(*choose_output(with_output(dir.file("link.wav"))), dir.file("link (2).wav"));
}

TEST_F(Pipeline, CancelDuringRestorationWritesNothing) {
  auto out = run_pipeline(request(input, "flac"), channel(), restore([] { sidon::CANCEL.store(true); }));
  EXPECT_EQ(out.error(), "err.cancelled");
  EXPECT_EQ(messages.size(), 1u);  // never "exporting"
  EXPECT_EQ(entries(), std::vector<std::string>{"Talk.wav"});
}

TEST_F(Pipeline, RestorationFailureEndsTheJobWithItsKey) {
  RestoreStep failing = [](const EnhanceReq&, const CancelFlag&, const ProgressChannel&) -> Result<std::vector<float>> {
    return fail(err::decodeFailed);
  };
  EXPECT_EQ(run_pipeline(request(input), channel(), failing).error(), "err.decodeFailed");
  EXPECT_EQ(entries(), std::vector<std::string>{"Talk.wav"});
}

TEST_F(Pipeline, CancelAfterExportingStartsLeavesNoFile) {
  for (std::string format : {"wav", "flac", "m4a"}) {
    sidon::CANCEL.store(false);
    messages.clear();
    auto out = run_pipeline(request(input, format), channel([](const std::string& stage) {
                              if (stage == "exporting") sidon::CANCEL.store(true);
                            }),
                            restore());
    EXPECT_EQ(out.error(), "err.cancelled") << format;
    EXPECT_EQ(messages.size(), 2u) << format;  // no "done"
    EXPECT_EQ(entries(), std::vector<std::string>{"Talk.wav"}) << format;
    EXPECT_FALSE(CURRENT_PART.peek().has_value());
  }
}

TEST_F(Pipeline, DuringEncodingThePartFileIsRecorded) {
  const std::string output = dir.file("out.wav");
  std::optional<std::string> recorded;
  std::string written_to;
  bool existed = false;
  EncodeStep watch = [&](std::span<const float> s, std::uint32_t rate, const std::string& path,
                         std::string_view format, std::uint32_t kbps) {
    written_to = path;
    auto r = sidon::encode(s, rate, path, format, kbps);
    recorded = CURRENT_PART.peek();
    existed = fs::exists(path);
    sidon::CANCEL.store(true);  // a cancel while the encoder runs
    return r;
  };
  EXPECT_EQ(export_file(sine(50.0, 0.1, 1000), output, "wav", 256, watch).error(), "err.cancelled");
  EXPECT_EQ(written_to, output + ".part");
  EXPECT_EQ(recorded, output + ".part");
  EXPECT_TRUE(existed);
  EXPECT_FALSE(CURRENT_PART.peek().has_value());
  EXPECT_EQ(entries(), std::vector<std::string>{"Talk.wav"});
}

TEST_F(Pipeline, AFileThatAppearsAtTheOutputIsKept) {
  // Through the whole job: the file appears after naming, while exporting.
  std::string output = dir.file("Talk_tessmaril.m4a");
  auto out = run_pipeline(request(input), channel([&](const std::string& stage) {
                            if (stage == "exporting") write_file(output, "someone else's");
                          }),
                          restore());
  EXPECT_EQ(out.error(), "err.saveFailed");
  EXPECT_EQ(read_file(output), "someone else's");
  EXPECT_EQ(entries(), (std::vector<std::string>{"Talk.wav", "Talk_tessmaril.m4a"}));

  // And in the middle of encoding, as a symbolic link.
  output = dir.file("second.flac");
  EncodeStep racing = [&](std::span<const float> s, std::uint32_t rate, const std::string& path,
                          std::string_view format, std::uint32_t kbps) {
    fs::create_symlink(input, output);
    return sidon::encode(s, rate, path, format, kbps);
  };
  EXPECT_EQ(export_file(sine(50.0, 0.1, 5000), output, "flac", 256, racing).error(), "err.saveFailed");
  EXPECT_TRUE(fs::is_symlink(output));
  EXPECT_FALSE(fs::exists(output + ".part"));
  EXPECT_FALSE(CURRENT_PART.peek().has_value());
}

TEST_F(Pipeline, EncoderFailureRemovesThePartFile) {
  const std::string output = dir.file("x.wav");
  EncodeStep broken = [](std::span<const float>, std::uint32_t, const std::string& path, std::string_view,
                         std::uint32_t) -> Result<void> {
    write_file(path, "half a file");
    return fail(err::encodeFailed);
  };
  EXPECT_EQ(export_file(sine(5.0, 0.1, 10), output, "wav", 256, broken).error(), "err.encodeFailed");
  EXPECT_EQ(entries(), std::vector<std::string>{"Talk.wav"});
  EXPECT_FALSE(CURRENT_PART.peek().has_value());
}

TEST_F(Pipeline, APartNameHeldByALinkIsNotFollowed) {
  TempDir elsewhere;
  write_file(elsewhere.file("precious"), "keep");
  const std::string output = dir.file("x.flac");
  fs::create_symlink(elsewhere.file("precious"), output + ".part");
  ASSERT_TRUE(export_file(sine(50.0, 0.1, 5000), output, "flac", 256).ok());
  EXPECT_EQ(read_file(elsewhere.file("precious")), "keep");
  EXPECT_EQ(read_file(output).substr(0, 4), "fLaC");
  EXPECT_EQ(entries(), (std::vector<std::string>{"Talk.wav", "x.flac"}));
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
