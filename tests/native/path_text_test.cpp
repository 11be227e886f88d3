// Paths as the page knows them: the text each path is shown by, and the way
// back from that text to the very bytes of the path, through every place a
// path becomes text (dialogs, drops, files opened through the system,
// answers) and every command that takes one back.
//
// The table lives as long as the process, so each case works in a folder of
// its own.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/open_files.hpp"
#include "audio_fixtures.hpp"
#include "engine/flags.hpp"
#include "engine/path_text.hpp"
#include "platform/shell/dialog_answer.hpp"
#include "support.hpp"
#include "test_files.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD, as UTF-8

TEST(PathText, PlainPathsAreTheirOwnText) {
  for (const std::string p : {"/home/ann/Take 1.wav", "/home/ann/r\xc3\xa4ksm\xc3\xb6rg\xc3\xa5s.m4a", "relative/x.wav",
                              "/", "", "/a//b/./c/../d.wav", "/m/\xe6\x97\xa5\xe6\x9c\xac.flac"}) {
    EXPECT_EQ(path_text(p), p) << p;
    EXPECT_EQ(path_bytes(p), p) << p;
  }
}

TEST(PathText, EveryPathKeepsATextOfItsOwn) {
  // Each row is handed out in order; every text leads back to its own bytes
  // and no two paths share a text.
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {
      // Latin-1 name, then a look-alike whose byte differs: it is marked.
      {"/pt1/caf\xe9.wav", "/pt1/caf" + R + ".wav"},
      {"/pt1/caf\xe8.wav", "/pt1/caf" + R + " (2).wav"},
      {"/pt1/caf\xe9.wav", "/pt1/caf" + R + ".wav"},  // the same path again: the same text
      // A real name holding U+FFFD keeps its text when it comes first ...
      {"/pt2/caf" + R + ".wav", "/pt2/caf" + R + ".wav"},
      {"/pt2/caf\xe9.wav", "/pt2/caf" + R + " (2).wav"},
      // ... and is marked itself when a look-alike came before it; a mark
      // never takes a text a real name has.
      {"/pt3/caf\xe9.wav", "/pt3/caf" + R + ".wav"},
      {"/pt3/caf" + R + " (2).wav", "/pt3/caf" + R + " (2).wav"},
      {"/pt3/caf" + R + ".wav", "/pt3/caf" + R + " (3).wav"},
      // Folders: each component is made distinct where it differs.
      {"/pt4/d\xe9r/a.wav", "/pt4/d" + R + "r/a.wav"},
      {"/pt4/d\xe8r/a.wav", "/pt4/d" + R + "r (2)/a.wav"},
      {"/pt4/d\xe9r/b\xff.wav", "/pt4/d" + R + "r/b" + R + ".wav"},
      // Names without an extension, hidden names, several bad bytes.
      {"/pt5/\xe9", "/pt5/" + R},
      {"/pt5/\xe8", "/pt5/" + R + " (2)"},
      {"/pt5/.\xe9.wav", "/pt5/." + R + ".wav"},
      {"/pt5/.\xe8.wav", "/pt5/." + R + " (2).wav"},
      {"/pt5/\xff\xfe.aac", "/pt5/" + R + R + ".aac"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_text(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(path_bytes(c.text), c.bytes) << c.text;
  }
  // A folder's text, and a name in it, as the page derives them from a path
  // it was given, lead into the folder that was chosen.
  EXPECT_EQ(path_bytes("/pt4/d" + R + "r"), "/pt4/d\xe9r");
  EXPECT_EQ(path_bytes("/pt4/d" + R + "r (2)"), "/pt4/d\xe8r");
  EXPECT_EQ(path_bytes("/pt4/d" + R + "r (2)/new.wav"), "/pt4/d\xe8r/new.wav");
  // A text the shell never handed out is taken as it reads.
  EXPECT_EQ(path_bytes("/pt6/caf" + R + ".wav"), "/pt6/caf" + R + ".wav");
}

TEST(PathText, ChosenDroppedAndOpenedPathsLeadBackToTheirBytes) {
  const auto parsed = [](const std::string& text) { return nlohmann::json::parse(text); };
  // Dialogs: the page gets texts, each leading back to the chosen bytes.
  const std::vector<std::string> chosen = {"/pt7/r\xe4ka.wav", "/pt7/good.wav", "/pt7/r\xe5ka.wav"};
  const nlohmann::json answer = parsed(shell::file_dialog_answer(chosen, true));
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0], "/pt7/r" + R + "ka.wav");
  EXPECT_NE(answer[0], answer[2]);
  for (std::size_t i = 0; i < chosen.size(); ++i) EXPECT_EQ(path_bytes(answer[i].get<std::string>()), chosen[i]);
  EXPECT_EQ(path_bytes(parsed(shell::file_dialog_answer(chosen, false)).get<std::string>()), chosen[0]);

  // Drops and files opened through the system arrive as file URLs.
  const auto dropped = path_from_file_url("file:///pt8/caf%E9.wav");
  const auto look_alike = path_from_file_url("file:///pt8/caf%E8.wav");
  ASSERT_TRUE(dropped && look_alike);
  EXPECT_EQ(*dropped, "/pt8/caf" + R + ".wav");
  EXPECT_EQ(path_bytes(*dropped), "/pt8/caf\xe9.wav");
  EXPECT_EQ(path_bytes(*look_alike), "/pt8/caf\xe8.wav");

  AppState state;
  AppHandle app;
  app.emit = [](std::string_view, std::string) { return true; };
  const std::vector<std::string> urls = {"file:///pt9/caf%E9.wav", "file:///pt9/caf%EF%BF%BD.wav",
                                         "file:///pt9/caf%E9.wav"};
  on_open_urls(state, &app, urls);
  const nlohmann::json pending = parsed(call("take_pending_open", {}, &state).reply.json);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(path_bytes(pending[0].get<std::string>()), "/pt9/caf\xe9.wav");
  EXPECT_EQ(path_bytes(pending[1].get<std::string>()), "/pt9/caf" + R + ".wav");
}

// A recording of `seconds` seconds at `path`.
void recording(const std::string& path, double seconds) {
  write_wav_f32(path, 16000, 1, sine(440.0, 16000.0, static_cast<std::size_t>(seconds * 16000.0), 0.3));
}

double duration_of(const Outcome& o) {
  EXPECT_EQ(o.reply.kind, Reply::Kind::Json) << o.reply.json;
  if (o.reply.kind != Reply::Kind::Json) return -1.0;
  return nlohmann::json::parse(o.reply.json).at("duration").get<double>();
}

TEST(PathText, CommandsGivenTheShownTextReachTheChosenFile) {
  sidon::CANCEL.renew();
  for (const bool look_alike : {false, true}) {
    SCOPED_TRACE(look_alike ? "beside a look-alike" : "alone");
    TempDir dir;
    // A Latin-1 folder holding a Latin-1 recording of 2 s, and maybe, in a
    // folder and under a name that read the same, one of 7 s.
    const std::string folder = dir.file("m\xe4p");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string chosen = folder + "/caf\xe9.wav";
    recording(chosen, 2.0);
    if (look_alike) {
      const std::string other = dir.file("m" + R + "p");
      ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
      recording(other + "/caf" + R + ".wav", 7.0);
      recording(folder + "/caf" + R + ".wav", 7.0);
    }
    const std::vector<std::string> picked = {chosen};
    const std::string shown = nlohmann::json::parse(shell::file_dialog_answer(picked, false)).get<std::string>();
    EXPECT_EQ(shown, dir.str() + "/m" + R + "p/caf" + R + ".wav");

    EXPECT_NEAR(duration_of(call("waveform_data", {{"path", shown}, {"buckets", 10}})), 2.0, 0.01);
    const std::string folder_text = shown.substr(0, shown.rfind('/'));
    EXPECT_EQ(call("dir_writable", {{"path", folder_text}}).reply.json, "true");

    // The job reads the chosen file and writes beside it, in the folder the
    // page knows by its text; the answer's path leads to what was written.
    for (const nlohmann::json& output_dir : {nlohmann::json(nullptr), nlohmann::json(folder_text)}) {
      const nlohmann::json req = {{"inputPath", shown}, {"strength", 0},          {"format", "wav"},
                                  {"outputPath", nullptr}, {"outputDir", output_dir}, {"trimStart", nullptr},
                                  {"trimEnd", nullptr},  {"bitrate", nullptr}};
      const Outcome job = call("enhance_audio", {{"req", req}, {"channel", {{"__channel", 1}}}});
      if (job.reply.kind != Reply::Kind::Json) {
        ADD_FAILURE() << job.reply.json;
        continue;
      }
      const std::string output = nlohmann::json::parse(job.reply.json).at("outputPath").get<std::string>();
      const std::string written = path_bytes(output);
      EXPECT_EQ(written.substr(0, folder.size() + 1), folder + "/") << output;
      EXPECT_NEAR(duration_of(call("waveform_data", {{"path", output}, {"buckets", 10}})), 2.0, 0.01);
      // 24-bit mono at 48 kHz: 2 s of samples and the header.
      EXPECT_NEAR(static_cast<double>(read_file(written).size()), 2.0 * 48000 * 3 + 44, 64.0) << output;
    }
  }
}

}  // namespace
