// Test helpers for the model: generated model packages, scoped environment
// variables, and the fake clock every test of this binary runs the engine
// slot on.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "support.hpp"

namespace tessmaril_test {

// Writes a pair of model packages of `kind` ("standin", "ramp", "float16",
// "broken", "noaudio", "heavy"; see tests/models/make_models.py) into `dir` and
// answers `dir`. A failure of the generator fails the test.
std::string make_models(const std::string& kind, const std::string& dir);

// Sets (a value) or unsets (none) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// For one scope: a generated pair of `kind` as TESSMARIL_SIDON_DIR, a fresh
// private HOME, and no models left loaded by an earlier test, so the next
// with_engine call loads this pair.
struct ModelScope {
  explicit ModelScope(const char* kind);
  std::string dir() const;  // the generated pair's folder
  TempDir root;
  ScopedEnv home;
  ScopedEnv over;
};

// The engine slot's clock in this test binary: time moves only when a test
// moves it. Installed before the first test, so the idle releaser (started by
// the first with_engine call) sleeps on it too.
namespace fake_clock {
using Time = std::chrono::steady_clock::time_point;
Time now();
// Moves time forward to `t` (never back) and waits until the releaser has
// run every tick that fell due, so its effects can be checked at once.
void advance_to(Time t);
void advance(std::chrono::seconds d);
// When the releaser will tick next; none before it first sleeps.
std::optional<Time> next_tick();
// How many distinct threads have ever slept on this clock (the releaser only).
std::size_t sleeper_threads();
// Releases the models now, whatever their idle time (advances 600 s and ticks).
void force_release();
}  // namespace fake_clock

}  // namespace tessmaril_test
