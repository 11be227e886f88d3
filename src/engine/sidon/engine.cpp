/*
 * Keeps the process-wide model slot: loaded_models creates the slot's record and loads the models
 * under the caller's lock, stamp_use marks the end of each use, and one detached releaser thread,
 * started once, wakes each tick and drops models idle long enough. Time and sleep go through
 * atomic function pointers so tests can swap them; status and cost queries take the slot's lock
 * briefly.
 */
#include "engine/sidon/engine.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include "engine/coreml/load_cost.hpp"
#include "engine/sidon/model_dir.hpp"

namespace tessmaril_lib::sidon {

// Allocated and never freed, so the slot is never destroyed at exit while the detached releaser
// may still lock it.
EngineSlot& ENGINE = *new EngineSlot();

namespace {

EngineTime steady_now() { return std::chrono::steady_clock::now(); }
void real_sleep(std::chrono::seconds d) { std::this_thread::sleep_for(d); }

std::atomic<EngineTime (*)()> clock_now{steady_now};
std::atomic<void (*)(std::chrono::seconds)> clock_sleep{real_sleep};

EngineTime now() { return clock_now.load()(); }

constexpr std::chrono::seconds kTick{60};
constexpr std::chrono::seconds kIdle{600};

}  // namespace

void set_engine_clock(EngineClock clock) {
  clock_now.store(clock.now);
  clock_sleep.store(clock.sleep);
}

Result<coreml::Sidon*> loaded_models(std::unique_lock<std::mutex>&) {
  // The record is made once and kept; a failed load leaves models empty, so the next call tries
  // the load again.
  if (!ENGINE.engine) ENGINE.engine = Engine{std::nullopt, now()};
  Engine& engine = *ENGINE.engine;
  if (!engine.models) {
    auto folder = model_dir();
    if (!folder) return fail(folder.error());
    auto net = coreml::Sidon::load(*folder);
    if (!net) return fail(net.error());
    engine.models = std::move(*net);
    ++ENGINE.loads;
  }
  return &*engine.models;
}

void stamp_use(std::unique_lock<std::mutex>&) { ENGINE.engine->last_used = now(); }

void start_releaser() {
  static std::once_flag& RELEASER = *new std::once_flag();
  try {
    std::call_once(RELEASER, [] { std::thread(release_when_idle).detach(); });
  } catch (const std::system_error&) {
    // No thread: the models then stay loaded; the next call tries again.
  }
}

Result<void> prewarm() {
  return with_engine([](coreml::Sidon&) -> Result<void> { return {}; });
}

bool release_if_idle() {
  std::lock_guard hold(ENGINE.lock);
  if (!ENGINE.engine || !ENGINE.engine->models) return false;
  // Truncated to whole seconds: 599.9 s of idleness counts as 599 and waits for the next tick.
  auto idle = std::chrono::duration_cast<std::chrono::seconds>(now() - ENGINE.engine->last_used);
  if (idle < kIdle) return false;
  ENGINE.engine->models.reset();
  return true;
}

void release_when_idle() {
  for (;;) {
    clock_sleep.load()(kTick);
    release_if_idle();
  }
}

memory::FixedCost models_cost() {
  // Once loaded, only the windows' part is charged, so no package sizes are read.
  if (engine_status().loaded) return coreml::pair_cost(0, 0, true);
  const auto folder = source_dir();
  if (!folder) return {};
  return coreml::pair_cost(coreml::package_bytes(*folder + "/" + kPredictorPackage),
                           coreml::package_bytes(*folder + "/" + kVocoderPackage), false);
}

EngineStatus engine_status() {
  std::lock_guard hold(ENGINE.lock);
  return {ENGINE.engine && ENGINE.engine->models, ENGINE.loads};
}

}  // namespace tessmaril_lib::sidon
