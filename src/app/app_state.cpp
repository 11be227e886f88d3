/*
 * Keeps the list of files waiting to be opened free of duplicates and hands it over in one locked
 * move. It also publishes the process-wide AppHandle once, through an atomic pointer that later
 * calls can only read.
 */
#include <utility>
#include "app/app_state.hpp"

#include <algorithm>

namespace tessmaril_lib {

void stash_open(std::vector<std::string>& list, std::span<const std::string> paths) {
  // A linear search of the list for each path. Because every appended path is searched for too, a
  // path given twice in one call is added once.
  for (const std::string& p : paths)
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

std::vector<std::string> take_pending_open(AppState& state) {
  std::lock_guard g(state.lock);
  // The exchange leaves the member as an empty vector, so each stashed path is handed out by
  // exactly one call.
  return std::exchange(state.pending_open, {});
}

namespace {
std::atomic<const AppHandle*> APP{nullptr};
}

const AppHandle* app_handle() { return APP.load(std::memory_order_acquire); }

void set_app_handle_once(AppHandle handle) {
  // Leaked on purpose: the handle lives as long as the process.
  auto* fresh = new AppHandle(std::move(handle));
  const AppHandle* expected = nullptr;
  // Only the first call installs its handle; any later call deletes its own copy and changes
  // nothing. acq_rel pairs with the acquire load in app_handle.
  if (!APP.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

}  // namespace tessmaril_lib
