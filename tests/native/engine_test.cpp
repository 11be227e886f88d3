/*
 * Checks the shared Sidon engine from outside, driving it through with_engine, prewarm and the
 * command dispatcher. ModelScope picks the model set for each test, and fake_clock decides when
 * the releaser's ticks happen, so the tests advance time instead of sleeping. engine_status
 * reports whether models are loaded and a running count of loads, which the tests compare before
 * and after each use. The last two tests reach the same engine through commands, where a missing
 * HOME or missing models turn into JSON false values and quoted rejection keys.
 */
#include <atomic>
#include <barrier>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/commands.hpp"
#include "engine/sidon/engine.hpp"
#include "model_support.hpp"
#include "support.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_lib::sidon;
using namespace std::chrono_literals;
using tessmaril_test::ModelScope;
using tessmaril_test::ScopedEnv;
using tessmaril_test::TempDir;
namespace fake_clock = tessmaril_test::fake_clock;

namespace {

TEST(Engine, ConcurrentFirstUsesLoadOnceAndStartOneReleaser) {
  ModelScope m("ramp");
  ASSERT_FALSE(engine_status().loaded);
  const auto before = engine_status().loads;
  constexpr int kThreads = 4;
  // The barrier holds all four threads until each has arrived, so their first calls to with_engine
  // overlap instead of running one after another.
  std::barrier start(kThreads);
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto r = with_engine([&](coreml::Sidon&) -> Result<void> {
        ++ran;
        return {};
      });
      EXPECT_TRUE(r.ok()) << r.error();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), kThreads);
  // The load count runs across the whole process, so it is compared with the value read before the
  // threads started: four overlapping first uses must add exactly one.
  EXPECT_EQ(engine_status().loads, before + 1);
  EXPECT_TRUE(engine_status().loaded);
  fake_clock::advance(0s);  // lets the releaser reach its first sleep
  // Only one thread is asleep on the fake clock, so only one releaser was started for all four
  // uses.
  EXPECT_EQ(fake_clock::sleeper_threads(), 1u);
}

TEST(Engine, WorkResultsAndErrorsPassThrough) {
  ModelScope m("ramp");
  // The window call gets 79,840 input samples and must return six outputs per input, 479,040 in
  // all, the last equal to its own index 479,039.
  auto window = with_engine([](coreml::Sidon& net) { return net.window(std::vector<float>(79840)); });
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(window->size(), 479040u);
  EXPECT_EQ(window->back(), 479039.0f);
  // The failure's key reaches the caller unchanged as the text err.inferenceFailed.
  auto failed = with_engine([](coreml::Sidon&) -> Result<int> { return fail(err::inferenceFailed); });
  EXPECT_EQ(failed.error(), "err.inferenceFailed");
  EXPECT_TRUE(engine_status().loaded);  // a failed unit of work keeps the models
}

// Releases happen at the first releaser tick at least 600 whole seconds after
// the end of the last use, whether that use succeeded or not.
TEST(Engine, IdleModelsAreReleasedBetween600And660Seconds) {
  ModelScope m("ramp");
  ASSERT_TRUE(prewarm().ok());
  // Advancing by zero lets the releaser reach its sleep after prewarm, so next_tick has a time to
  // report.
  fake_clock::advance(0s);
  ASSERT_TRUE(fake_clock::next_tick().has_value());
  struct Case {
    std::chrono::seconds before_tick;  // the use ends this long before a tick
    bool work_fails;
  };
  const Case cases[] = {{0s, false}, {1s, false}, {30s, true}, {59s, false}};
  for (const Case& c : cases) {
    // Tick once so the schedule is regular, then place the use.
    fake_clock::advance_to(*fake_clock::next_tick());
    const auto tick = *fake_clock::next_tick();
    // The use ends c.before_tick before a tick; with ticks 60 s apart, 30 s before means ticks
    // fall 30, 90, … 630 s after it, and 630 is the first at or past 600.
    const auto use = tick - c.before_tick;
    fake_clock::advance_to(use);
    const auto loads = engine_status().loads;
    auto r = with_engine([&](coreml::Sidon&) -> Result<void> {
      if (c.work_fails) return fail(err::inferenceFailed);
      return {};
    });
    EXPECT_EQ(r.ok(), !c.work_fails);
    std::optional<std::chrono::seconds> released_after;
    // Step through at most 20 ticks one at a time and stop at the first after which the models are
    // gone.
    for (int i = 0; i < 20 && !released_after; ++i) {
      const auto t = *fake_clock::next_tick();
      fake_clock::advance_to(t);
      if (!engine_status().loaded)
        released_after = std::chrono::duration_cast<std::chrono::seconds>(t - use);
    }
    ASSERT_TRUE(released_after.has_value()) << c.before_tick.count();
    EXPECT_GE(*released_after, 600s) << c.before_tick.count();
    EXPECT_LT(*released_after, 660s) << c.before_tick.count();
    // The release lands a whole number of minutes plus the offset after the use: 0 s gives 600, 1
    // s gives 601, 59 s gives 659.
    EXPECT_EQ(released_after->count() % 60, c.before_tick.count() % 60);
    // The next use loads them again.
    ASSERT_TRUE(prewarm().ok());
    // The use after a release loads the models again, raising the count by exactly one.
    EXPECT_EQ(engine_status().loads, loads + 1);
  }
}

TEST(Engine, FailedLoadIsRetriedByTheNextUse) {
  ModelScope broken("broken");
  // The failed load's message goes to stderr and is captured here so the test can require that it
  // names the predictor model.
  testing::internal::CaptureStderr();
  auto r = prewarm();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.error(), "err.prepFailed");
  EXPECT_NE(err.find("Sidon-Predictor.mlmodelc"), std::string::npos) << err;
  // The failed load leaves nothing loaded, so the next prewarm under the ramp scope loads
  // successfully instead of repeating the failure.
  EXPECT_FALSE(engine_status().loaded);
  ModelScope good("ramp");
  EXPECT_TRUE(prewarm().ok());
  EXPECT_TRUE(engine_status().loaded);
}

TEST(Engine, CommandsWithAnOverrideAndNoHome) {
  ModelScope m("ramp");
  // With HOME unset but a model directory from the scope, both queries still answer true and
  // prewarm replies with JSON null.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(tessmaril_test::call("engine_installed").reply.json, "true");
  EXPECT_EQ(tessmaril_test::call("engine_ready").reply.json, "true");
  auto out = tessmaril_test::call("prewarm_engine");
  EXPECT_EQ(out.reply.kind, Reply::Kind::Json);
  EXPECT_EQ(out.reply.json, "null");
  // None of these calls creates a home directory under the scope root.
  EXPECT_FALSE(std::filesystem::exists(m.root.str() + "/home"));
}

TEST(Engine, CommandsWithoutModels) {
  TempDir home;
  // With TESSMARIL_SIDON_DIR unset there is no model override, so each answer depends only on
  // HOME.
  ScopedEnv over("TESSMARIL_SIDON_DIR", std::nullopt);
  fake_clock::force_release();
  struct Case {
    std::optional<std::string> home;
    const char* rejection;
  };
  // No HOME at all is rejected as err.noHome, and an empty temporary HOME as err.engineMissing;
  // rejections arrive as quoted JSON strings.
  const Case cases[] = {{std::nullopt, "\"err.noHome\""}, {home.str(), "\"err.engineMissing\""}};
  for (const Case& c : cases) {
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(tessmaril_test::call("engine_ready").reply.json, "false");
    EXPECT_EQ(tessmaril_test::call("engine_installed").reply.json, "false");
    auto out = tessmaril_test::call("prewarm_engine");
    EXPECT_EQ(out.reply.kind, Reply::Kind::Reject);
    EXPECT_EQ(out.reply.json, c.rejection);
  }
}

}  // namespace
