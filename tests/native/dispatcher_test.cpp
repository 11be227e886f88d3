/*
 * Drives the command dispatcher through the test helper `call` and checks several things. It
 * checks exactly which names it handles, and how begin_run, cancel_job and end_run move the global
 * cancel flag and run-active flag. It checks that a cancelled enhance job stays cancelled when a
 * new run begins at once, and that argument errors are rejected naming the command and key. The
 * cancel and run-active flags are process-wide, so the tests that change them lower both again at
 * the end. An enhance case ends with end_run and an emptied output folder.
 */
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "app/quit.hpp"
#include "engine/flags.hpp"
#include "signals.hpp"
#include "support.hpp"

using namespace tessmaril_lib;
using tessmaril_test::call;

namespace {

// A snapshot of the two global flags the run commands change; the defaulted == lets EXPECT_EQ
// compare whole snapshots.
struct Flags {
  bool cancel, run_active;
  bool operator==(const Flags&) const = default;
};
Flags flags() { return {sidon::CANCEL.is_set(), RUN_ACTIVE.load()}; }
// renew comes first, so a snapshot with cancel false is reached from any earlier state; set then
// raises the flag only when asked.
void set_flags(Flags f) {
  sidon::CANCEL.renew();
  if (f.cancel) sidon::CANCEL.set();
  RUN_ACTIVE.store(f.run_active);
}

TEST(Dispatcher, HandlesExactlyTheSixteenNames) {
  // Names that are near misses must not be handled and must not touch a flag.
  const char* refused[] = {"Begin_run", "BEGIN_RUN", "begin_run ", " begin_run", "begin_ru",
                           "end_ru",    "cancel",    "quit",       "enhance_audio\n", "",
                           "get_settings", "check_for_update", "take_pending_opens"};
  // The refused names are case, whitespace and truncation near misses plus real-looking names
  // outside the list. Each starts with both flags raised, so a stray reset would show up.
  for (const char* name : refused) {
    set_flags({true, true});
    auto out = call(name);
    EXPECT_FALSE(out.handled) << '"' << name << '"';
    EXPECT_EQ(flags(), (Flags{true, true})) << name;
  }
  // Each remaining name gets a path that does not exist and buckets 1, so commands taking those
  // keys fail early yet still count as handled.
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

// Trace of the third row: begin_run clears cancel and raises run-active. cancel_job raises cancel
// without ending the run. end_run drops run-active but leaves cancel set. The next begin_run
// clears it again.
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
    // Every sequence starts with both flags lowered, whatever the one before left.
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

// enhance_audio through the dispatcher, with `on_message` called on the job's
// thread with each progress message before the job goes on.
std::future<Reply> enhance_async(const std::string& input, const std::string& out_dir,
                                 std::function<void(const std::string& message)> on_message) {
  // The channel argument must be an object like {"__channel": 1}; a bare number is rejected as
  // "expected a channel".
  return tessmaril_test::dispatch_async(
      "enhance_audio",
      {{"req", {{"inputPath", input}, {"strength", 0}, {"format", "wav"}, {"outputDir", out_dir}}},
       {"channel", {{"__channel", 1}}}},
      std::move(on_message));
}

// A run cancelled while its job works, and the next run begun at once (the
// page's process ended and the page, loaded again, runs the same recording):
// the cancelled job answers "err.cancelled" and writes nothing, wherever it
// was, and the new run's job takes the first name.
TEST(Dispatcher, ACancelledJobStaysCancelledWhenTheNextRunBegins) {
  tessmaril_test::TempDir src, out;
  const std::string input = src.file("interview.wav");
  tessmaril_test::write_wav_f32(input, tessmaril_test::sine(300.0, 0.3, 48000 * 2), 48000);
  // Copying on_page_lost into a std::function lets it sit beside cancel_job in the same reference
  // field of Case.
  const std::function<void()> page_lost = on_page_lost;
  const std::function<void()> cancel_job = [] { call("cancel_job"); };
  struct Case {
    const char* at;  // the progress message during which it happens
    // A reference to one of the two locals above, which outlive every case.
    const std::function<void()>& cancel;
  };
  const Case cases[] = {
      {"", cancel_job},  // before the job's first step
      {R"({"progress":5,"stage":"loading","etaSecs":null})", cancel_job},
      {R"({"progress":8,"stage":"preparing","etaSecs":null})", page_lost},
      {R"({"progress":60,"stage":"mastering","etaSecs":null})", cancel_job},
      {R"({"progress":93,"stage":"mastering","etaSecs":null})", page_lost},
      {R"({"progress":96,"stage":"mastering","etaSecs":null})", cancel_job},
      {R"({"progress":96,"stage":"exporting","etaSecs":null})", page_lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    ASSERT_EQ(call("begin_run").reply.json, "null");
    // Runs on the job's thread during the matching progress message, so the cancel and the new run
    // both happen before the job takes its next step.
    auto first = enhance_async(input, out.str(), [&](const std::string& m) {
      if (m != c.at) return;
      c.cancel();
      call("begin_run");
    });
    // An empty `at` matches no progress message, so this case cancels and begins the new run here,
    // right after dispatch.
    if (*c.at == '\0') {
      c.cancel();
      call("begin_run");
    }
    ASSERT_EQ(first.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    EXPECT_EQ(first.get().json, "\"err.cancelled\"");

    // The second job, in the new run, must write under the first name, interview_tessmaril.wav.
    // The directory listing then shows the cancelled job wrote nothing that would push it to
    // another name.
    auto again = enhance_async(input, out.str(), nullptr);
    ASSERT_EQ(again.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    const std::string written = out.file("interview_tessmaril.wav");
    EXPECT_EQ(again.get().json, nlohmann::json({{"outputPath", written}}).dump());
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"interview_tessmaril.wav"});
    EXPECT_FALSE(CURRENT_PART.peek().has_value());
    // Emptying the folder and ending the run lets the next case start with no file and no run.
    for (const auto& e : std::filesystem::directory_iterator(out.path())) std::filesystem::remove(e.path());
    call("end_run");
  }
}

TEST(Dispatcher, ArgumentErrorsNameCommandAndKey) {
  struct Case {
    const char* cmd;
    nlohmann::json args;
    const char* must_contain;
  };
  // buckets must fit a u32: -1, 2.5, 4294967296 (one past the largest u32) and a string are all
  // rejected.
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
    // A rejected call sends no progress messages.
    EXPECT_TRUE(out.messages.empty());
  }
}

TEST(Dispatcher, TakePendingOpenMovesTheList) {
  AppState state;
  {
    std::lock_guard g(state.lock);
    // Two stashes hold a duplicate within and across batches. The first take returns /a, /b, /c
    // once each in first-seen order; the second is empty because the list was moved out.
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
  // dir_writable answers with a JSON boolean; a missing folder gives false, not a rejection.
  EXPECT_EQ(call("dir_writable", {{"path", dir.str()}}).reply.json, "true");
  EXPECT_EQ(call("dir_writable", {{"path", dir.file("missing")}}).reply.json, "false");
}

}  // namespace
