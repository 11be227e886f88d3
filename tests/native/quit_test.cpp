// The quit guard: every way out ends the app when no run is active and turns
// into `quit-requested` during a run; quit_app always ends it and removes the
// partial export file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/dispatcher.hpp"
#include "app/quit.hpp"
#include "engine/flags.hpp"
#include "support.hpp"

using namespace tessmaril_lib;

namespace {

struct FakeApp {
  std::vector<std::string> events;
  std::vector<int> exits;
  AppHandle handle() {
    AppHandle h;
    h.emit = [this](std::string_view e, std::string p) {
      events.push_back(std::string(e) + ":" + p);
      return true;
    };
    h.exit = [this](int code) { exits.push_back(code); };
    return h;
  }
};

// Records the partial file `name` in `folder` as an export does: through the
// folder, which the record keeps open for itself.
void record_part(const std::filesystem::path& folder, const std::string& name) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  CURRENT_PART.set((folder / name).string(), fd, name);
  ::close(fd);
}

class QuitGuard : public ::testing::Test {
 protected:
  void TearDown() override {
    RUN_ACTIVE.store(false);
    sidon::CANCEL.renew();
    CURRENT_PART.clear();
  }
};

TEST_F(QuitGuard, EachWayOutFollowsTheRunFlag) {
  for (bool active : {false, true}) {
    FakeApp fake;
    const AppHandle app = fake.handle();
    RUN_ACTIVE.store(active);
    on_menu_event(app, "quit");
    on_menu_event(app, "quit ");  // other ids do nothing
    on_menu_event(app, "close-window");
    const bool close_allowed = on_close_requested(app);
    if (!active) {
      EXPECT_EQ(fake.exits, (std::vector<int>{0}));
      EXPECT_TRUE(fake.events.empty());
      EXPECT_TRUE(close_allowed);
    } else {
      EXPECT_TRUE(fake.exits.empty());
      EXPECT_EQ(fake.events, (std::vector<std::string>{"quit-requested:null", "quit-requested:null"}));
      EXPECT_FALSE(close_allowed);
    }
    EXPECT_EQ(should_terminate(), !active);
  }
}

TEST_F(QuitGuard, QuitAppCancelsRemovesThePartAndExits) {
  tessmaril_test::TempDir dir;
  const std::string part = dir.file("out_tessmaril.wav.part");
  std::ofstream(part) << "partial";
  record_part(dir.path(), "out_tessmaril.wav.part");
  RUN_ACTIVE.store(true);
  sidon::CANCEL.renew();

  FakeApp fake;
  const AppHandle app = fake.handle();
  CommandRequest req;
  req.name = "quit_app";
  std::optional<Reply> reply;
  req.respond = [&](Reply r) { reply = std::move(r); };
  req.app = &app;
  ASSERT_TRUE(dispatch_command(std::move(req)));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->json, "null");
  EXPECT_TRUE(sidon::CANCEL.is_set());
  EXPECT_FALSE(RUN_ACTIVE.load());
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_FALSE(CURRENT_PART.peek().has_value());
  EXPECT_EQ(fake.exits, (std::vector<int>{0}));
}

TEST_F(QuitGuard, APageThatIsGoneEndsItsRunAndCancelsItsJob) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  ASSERT_EQ(tessmaril_test::call("begin_run").reply.json, "null");
  on_page_lost();
  EXPECT_TRUE(sidon::CANCEL.is_set());
  EXPECT_FALSE(RUN_ACTIVE.load());
  EXPECT_TRUE(should_terminate());
  on_menu_event(app, "quit");
  EXPECT_EQ(fake.exits, (std::vector<int>{0}));
  EXPECT_TRUE(fake.events.empty());
  // The next run starts afresh.
  tessmaril_test::call("begin_run");
  EXPECT_FALSE(sidon::CANCEL.is_set());
}

// A partial file is removed through the folder its job made it in: a
// folder renamed during the export loses it all the same, and whatever now
// stands at the old path is left alone.
TEST_F(QuitGuard, QuitRemovesThePartFromItsFolderWhereverThatWentMeanwhile) {
  tessmaril_test::TempDir dir;
  const std::filesystem::path before = dir.path() / "talks", after = dir.path() / "talks, renamed";
  std::filesystem::create_directory(before);
  std::ofstream(before / "out_tessmaril.wav.tessmaril.part") << "partial";
  record_part(before, "out_tessmaril.wav.tessmaril.part");
  std::filesystem::rename(before, after);
  std::filesystem::create_directory(before);
  std::ofstream(before / "out_tessmaril.wav.tessmaril.part") << "someone else's";

  remove_part();
  EXPECT_FALSE(std::filesystem::exists(after / "out_tessmaril.wav.tessmaril.part"));
  EXPECT_TRUE(std::filesystem::exists(before / "out_tessmaril.wav.tessmaril.part"));
  EXPECT_FALSE(CURRENT_PART.peek().has_value());
}

TEST_F(QuitGuard, RemovePartIgnoresWhatIsNotThere) {
  remove_part();  // nothing recorded: nothing happens
  tessmaril_test::TempDir dir;
  const std::string keep = dir.file("keep.wav");
  std::ofstream(keep) << "x";
  record_part(dir.path(), "already-gone.part");
  remove_part();
  EXPECT_FALSE(CURRENT_PART.peek().has_value());
  EXPECT_TRUE(std::filesystem::exists(keep));
}

}  // namespace
