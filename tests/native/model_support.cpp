#include "model_support.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/sidon/engine.hpp"

namespace tessmaril_test {

std::string make_models(const std::string& kind, const std::string& dir) {
  const std::string cmd = std::string("/usr/bin/python3 '") + TESSMARIL_SOURCE_DIR +
                          "/tests/models/make_models.py' '" + kind + "' '" + dir + "'";
  int rc = std::system(cmd.c_str());
  if (rc != 0) ADD_FAILURE() << "model generator failed (" << rc << "): " << cmd;
  return dir;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ModelScope::ModelScope(const char* kind)
    : home("HOME", root.str() + "/home"),
      over("TESSMARIL_SIDON_DIR", make_models(kind, root.str() + "/models")) {
  fake_clock::force_release();
}

std::string ModelScope::dir() const { return root.str() + "/models"; }

namespace fake_clock {
namespace {
// Never destroyed: the releaser thread sleeps on it until the process ends.
struct State {
  std::mutex m;
  std::condition_variable cv;
  Time now = std::chrono::steady_clock::now();
  std::optional<Time> wake;  // the releaser's current wake-up time while it sleeps
  std::set<std::thread::id> sleepers;
};
State& state() {
  static State* s = new State();
  return *s;
}

Time fake_now() {
  std::lock_guard g(state().m);
  return state().now;
}

void fake_sleep(std::chrono::seconds d) {
  State& s = state();
  std::unique_lock g(s.m);
  const Time wake = s.now + d;
  s.wake = wake;
  s.sleepers.insert(std::this_thread::get_id());
  s.cv.notify_all();
  s.cv.wait(g, [&] { return s.now >= wake; });
  s.wake.reset();
  s.cv.notify_all();
}

struct Install : testing::Environment {
  void SetUp() override { tessmaril_lib::sidon::set_engine_clock({fake_now, fake_sleep}); }
};
[[maybe_unused]] testing::Environment* const installed =
    testing::AddGlobalTestEnvironment(new Install());
}  // namespace

Time now() { return fake_now(); }

void advance_to(Time t) {
  // The slot is filled only after the releaser was started. Read it before
  // taking our lock: the releaser takes the slot's lock, then ours.
  bool started;
  {
    std::lock_guard e(tessmaril_lib::sidon::ENGINE.lock);
    started = tessmaril_lib::sidon::ENGINE.engine.has_value();
  }
  State& s = state();
  std::unique_lock g(s.m);
  if (t > s.now) s.now = t;
  s.cv.notify_all();
  if (!started) return;
  // Done when the releaser sleeps again with a wake time still ahead.
  s.cv.wait_for(g, std::chrono::seconds(30), [&] { return s.wake && *s.wake > s.now; });
}

void advance(std::chrono::seconds d) { advance_to(now() + d); }

std::optional<Time> next_tick() {
  std::lock_guard g(state().m);
  return state().wake;
}

std::size_t sleeper_threads() {
  std::lock_guard g(state().m);
  return state().sleepers.size();
}

void force_release() {
  advance(std::chrono::seconds(600));
  tessmaril_lib::sidon::release_if_idle();
}
}  // namespace fake_clock

}  // namespace tessmaril_test
