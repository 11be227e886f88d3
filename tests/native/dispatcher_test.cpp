#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "engine/flags.hpp"
#include "support.hpp"

using namespace tessmaril_lib;
using tessmaril_test::call;

namespace {

struct Flags {
  bool cancel, run_active;
  bool operator==(const Flags&) const = default;
};
Flags flags() { return {sidon::CANCEL.load(), RUN_ACTIVE.load()}; }
void set_flags(Flags f) {
  sidon::CANCEL.store(f.cancel);
  RUN_ACTIVE.store(f.run_active);
}

TEST(Dispatcher, HandlesExactlyTheSixteenNames) {
  // Names that are near misses must not be handled and must not touch a flag.
  const char* refused[] = {"Begin_run", "BEGIN_RUN", "begin_run ", " begin_run", "begin_ru",
                           "end_ru",    "cancel",    "quit",       "enhance_audio\n", "",
                           "get_settings", "check_for_update", "take_pending_opens"};
  for (const char* name : refused) {
    set_flags({true, true});
    auto out = call(name);
    EXPECT_FALSE(out.handled) << '"' << name << '"';
    EXPECT_EQ(flags(), (Flags{true, true})) << name;
  }
  EXPECT_EQ(COMMAND_NAMES.size(), 16u);
  for (std::string_view name : COMMAND_NAMES) {
    // Only quick, side-effect-free commands are actually answered here; the
    // others are checked to be recognised with arguments that fail early.
    if (name == "quit_app" || name == "enhance_audio" || name == "prewarm_engine") continue;
    auto out = call(std::string(name), {{"path", "/nonexistent-tessmaril"}, {"buckets", 1}});
    EXPECT_TRUE(out.handled) << name;
  }
  set_flags({false, false});
}

TEST(Dispatcher, RunFlagSequences) {
  struct Step {
    const char* cmd;
    Flags after;
  };
  // Each row starts from the state the previous one left.
  const std::vector<std::vector<Step>> sequences = {
      {{"cancel_job", {true, false}}, {"begin_run", {false, true}}},
      {{"begin_run", {false, true}}, {"begin_run", {false, true}}, {"end_run", {false, false}}},
      {{"begin_run", {false, true}}, {"cancel_job", {true, true}}, {"end_run", {true, false}},
       {"begin_run", {false, true}}, {"end_run", {false, false}}},
  };
  for (const auto& seq : sequences) {
    set_flags({false, false});
    for (const Step& s : seq) {
      auto out = call(s.cmd);
      ASSERT_TRUE(out.handled);
      EXPECT_EQ(out.reply.kind, Reply::Kind::Json);
      EXPECT_EQ(out.reply.json, "null");
      EXPECT_EQ(flags(), s.after) << s.cmd;
    }
  }
  set_flags({false, false});
}

TEST(Dispatcher, ArgumentErrorsNameCommandAndKey) {
  struct Case {
    const char* cmd;
    nlohmann::json args;
    const char* must_contain;
  };
  const Case cases[] = {
      {"dir_writable", nlohmann::json::object(), "missing required key path"},
      {"dir_writable", {{"path", 5}}, "invalid args `path` for command `dir_writable`"},
      {"waveform_data", {{"path", "/x"}}, "missing required key buckets"},
      {"waveform_data", {{"path", "/x"}, {"buckets", -1}}, "expected u32"},
      {"waveform_data", {{"path", "/x"}, {"buckets", 2.5}}, "expected u32"},
      {"waveform_data", {{"path", "/x"}, {"buckets", 4294967296ull}}, "expected u32"},
      {"waveform_data", {{"path", "/x"}, {"buckets", "600"}}, "expected u32"},
      {"analyze_quality", {{"path", "/x"}, {"listen", "yes"}}, "invalid args `listen`"},
      {"listen_audio", nlohmann::json::object(), "missing required key path"},
      {"enhance_audio", nlohmann::json::object(), "missing required key req"},
      {"enhance_audio", {{"req", {{"inputPath", "/a"}, {"strength", 1}, {"format", "wav"}}}},
       "missing required key channel"},
      {"enhance_audio",
       {{"req", {{"inputPath", "/a"}, {"strength", 1}, {"format", "wav"}}}, {"channel", 7}},
       "expected a channel"},
      {"enhance_audio", {{"req", {{"inputPath", "/a"}, {"format", "wav"}}}, {"channel", {{"__channel", 1}}}},
       "missing field `strength`"},
  };
  for (const Case& c : cases) {
    auto out = call(c.cmd, c.args);
    ASSERT_TRUE(out.handled) << c.cmd;
    EXPECT_EQ(out.reply.kind, Reply::Kind::Reject) << c.cmd << ' ' << c.args.dump();
    EXPECT_NE(out.reply.json.find(c.must_contain), std::string::npos)
        << c.cmd << ' ' << c.args.dump() << " -> " << out.reply.json;
    EXPECT_TRUE(out.messages.empty());
  }
}

TEST(Dispatcher, TakePendingOpenMovesTheList) {
  AppState state;
  {
    std::lock_guard g(state.lock);
    const std::vector<std::string> batch = {"/a.wav", "/b.wav", "/a.wav"};
    stash_open(state.pending_open, batch);
    const std::vector<std::string> again = {"/b.wav", "/c.wav"};
    stash_open(state.pending_open, again);
  }
  auto first = call("take_pending_open", nlohmann::json::object(), &state);
  EXPECT_EQ(first.reply.json, R"(["/a.wav","/b.wav","/c.wav"])");
  auto second = call("take_pending_open", nlohmann::json::object(), &state);
  EXPECT_EQ(second.reply.json, "[]");
}

TEST(Dispatcher, DirWritableAnswersBoolean) {
  tessmaril_test::TempDir dir;
  EXPECT_EQ(call("dir_writable", {{"path", dir.str()}}).reply.json, "true");
  EXPECT_EQ(call("dir_writable", {{"path", dir.file("missing")}}).reply.json, "false");
}

}  // namespace
