// The self-updater: keeps the installed application current.
//
//   app_update::start(app);        // setup hook, once: the update thread
//   app_update::check_now(app);    // a requested check (check_for_updates)
//
// Twenty seconds after start, then six hours after each check has finished,
// the update thread runs a check: it asks the update service for a newer
// release, downloads it, verifies its signature and installs it in place of
// the installed bundle (component.hpp). The running process is never
// restarted; the new version runs from the next launch. Every step goes to
// the page as an "app-update" event carrying an `UpdateState`; failures
// travel in that event only.
//
// Threads: `start` on the main thread; `run_check` and `check_now` block the
// calling thread for the whole check (the update thread, or a worker of the
// blocking pool) and may be called from any thread: at most one check runs
// at a time, an overlapping one returns at once without any event.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/update/settings.hpp"

namespace tessmaril_lib::app_update {

// The updater's record in the managed state, shared by every running check.
struct UpdateStatus {
  explicit UpdateStatus(UpdateSettings s) : settings(std::move(s)) {}

  const UpdateSettings settings;
  // The version this process installed (it runs from the next launch);
  // guarded by `lock`, held only to copy it out or store it.
  std::mutex lock;
  std::optional<std::string> installed_version;
  // A check is running: set by compare-and-exchange (acquire-release) when a
  // check begins, cleared with a release store on every way out of it.
  std::atomic<bool> busy{false};

  // A copy of `installed_version`; none when nothing was installed or the
  // copy could not be taken.
  std::optional<std::string> ready_version();
};

// The payload of "app-update". `status` is "checking", "up_to_date",
// "downloading", "ready" or "failed"; `error` is an update error key, with
// "failed" only.
struct UpdateState {
  std::string_view status;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string_view> error;
  bool requested = false;
};

// {"status":..,"version":..,"notes":..,"error":..,"requested":..}, in this order.
std::string to_json(const UpdateState& state);

// Sleeps the update thread; tests pass their own clock.
using Sleeper = std::function<void(std::chrono::seconds)>;

// Places a new UpdateStatus with the shipped settings in `app`'s managed state
// and starts the update thread. Returns at once. A second call, or an app
// without managed state, does nothing. When the thread cannot be created
// there are no periodic checks; requested checks still run.
void start(const AppHandle& app);
// The same with given settings and sleeper (tests).
void start(const AppHandle& app, UpdateSettings settings, Sleeper sleep);

// The same check as run_check with `requested` true.
void check_now(const AppHandle& app);

// One complete check (see the file comment). Returns when it has ended;
// nothing at all happens when the app has no updater or a check is running.
void run_check(const AppHandle& app, bool requested);

// Emits "app-update" with `state`; a failure to emit is ignored.
void emit(const AppHandle& app, const UpdateState& state);

// "upd.errVerify", "upd.errNetwork" or "upd.errOther" for a failure's message:
// ASCII-lower-cased, it contains "signature" or "verify"; else "network",
// "timed out", "timeout", "dns" or "connect"; else other.
std::string_view error_key(std::string_view message);

}  // namespace tessmaril_lib::app_update
