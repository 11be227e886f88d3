// The shell's managed state and the application handle.
//
// `AppState` holds the files the system asked us to open that the front end
// has not taken yet, and the self-updater's status. `AppHandle` is what the
// shell gives the rest of the application to talk back to it: emit an event
// to the page, end the process, reach the managed state. Its functions may be
// called from any thread; the shell moves the work to its main loop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessmaril_lib {

namespace app_update {
struct UpdateStatus;
}

struct AppState {
  std::mutex lock;
  std::vector<std::string> pending_open;  // guarded by `lock`, arrival order
  // Placed once by app_update::start before any check can run; empty where
  // no updater was started (the headless driver).
  std::atomic<std::shared_ptr<app_update::UpdateStatus>> update;
};

// Appends each path the list does not hold yet (byte-wise comparison, also
// against paths appended earlier in the same call). Call with the lock held.
void stash_open(std::vector<std::string>& list, std::span<const std::string> paths);

// Moves the whole pending list out, leaving it empty.
std::vector<std::string> take_pending_open(AppState& state);

struct AppHandle {
  // Emits `event` with a JSON payload to every listener of the page.
  // Returns false when it could not be emitted (no window, page not there).
  std::function<bool(std::string_view event, std::string payload_json)> emit;
  // Ends the event loop and then the process with `code`.
  std::function<void(int code)> exit;
  // The managed state; lives as long as the process. Null where there is none.
  AppState* state = nullptr;
};

// Set once by the setup hook, never cleared; readers see nothing or the handle.
const AppHandle* app_handle();
void set_app_handle_once(AppHandle handle);

// A batch run is in progress (begin_run .. end_run). Relaxed: see CANCEL.
inline std::atomic<bool> RUN_ACTIVE{false};

}  // namespace tessmaril_lib
