// The engine slot: at most one loaded network for the whole process, loaded
// on demand and released after ten minutes without use.
//
//   auto out = sidon::with_engine([&](coreml::Sidon& net) { return net.window(f); });
//
// `with_engine` is the only way to reach the models. It loads them when they
// are not in memory (preparing the model folder first if needed), runs the
// work under the slot's lock, and stamps the use whatever the work answers.
// The lock is held for one load or one unit of work at a time, so jobs on
// other threads interleave unit by unit. Lock order: the slot, then
// MODEL_COPY_LOCK (taken inside the load). The work must not call
// `with_engine` itself.
//
// The first `with_engine` call of the process starts one detached releaser
// thread: every 60 s it releases the models once 600 whole seconds have passed
// since the end of their last use (so 600 to 660 s after it).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>

#include "engine/coreml/sidon.hpp"
#include "engine/errors.hpp"
#include "engine/memory_budget.hpp"

namespace tessmaril_lib::sidon {

using EngineTime = std::chrono::steady_clock::time_point;

struct Engine {
  std::optional<coreml::Sidon> models;  // absent before the first load and after a release
  EngineTime last_used;                 // end of the last use, or the record's creation
};

// The slot's content is empty until the first `with_engine` call and never
// emptied after (a release empties `models`). Never destroyed.
struct EngineSlot {
  std::mutex lock;
  std::optional<Engine> engine;
  std::uint64_t loads = 0;  // successful loads so far, for diagnostics and tests
};
extern EngineSlot& ENGINE;

// The time source of the slot and its releaser. Tests install their own
// before the first `with_engine` call of the process; the default is the
// steady clock and a real sleep.
struct EngineClock {
  EngineTime (*now)();
  void (*sleep)(std::chrono::seconds);
};
void set_engine_clock(EngineClock clock);

// Locks the slot; answers the loaded models, loading them first when needed
// ("err.noHome", "err.engineMissing", "err.prepFailed"; a failed load leaves
// `last_used` alone). Call only with `hold` owning ENGINE.lock.
Result<coreml::Sidon*> loaded_models(std::unique_lock<std::mutex>& hold);
void stamp_use(std::unique_lock<std::mutex>& hold);
void start_releaser();

// Runs `work(coreml::Sidon&)` with the models loaded; answers its Result, or
// the loading error.
template <class Work>
auto with_engine(Work&& work) -> std::invoke_result_t<Work, coreml::Sidon&> {
  start_releaser();
  std::unique_lock hold(ENGINE.lock);
  auto models = loaded_models(hold);
  if (!models) return fail(models.error());
  struct Stamp {
    std::unique_lock<std::mutex>& hold;
    ~Stamp() { stamp_use(hold); }
  } stamp{hold};
  return work(**models);
}

// Loads the models ahead of the first job (the body of prewarm_engine).
Result<void> prewarm();

// One tick of the releaser: releases the models if they have been idle for at
// least 600 whole seconds. Answers whether it released them.
bool release_if_idle();

// The releaser thread's body: sleeps 60 s, then ticks; never returns.
[[noreturn]] void release_when_idle();

// What running the models will add to the process, for a job's budget: the
// whole of coreml::pair_cost while they are not loaded (reckoned from the
// folder they would be loaded from; none when no folder holds them, as the
// load then answers its own key), else the windows' part. Takes the slot's
// lock briefly.
memory::FixedCost models_cost();

struct EngineStatus {
  bool loaded = false;
  std::uint64_t loads = 0;
};
// A look at the slot (takes its lock briefly).
EngineStatus engine_status();

}  // namespace tessmaril_lib::sidon
