// Leaving the application: every way out (the Quit item and its shortcut, the
// window's close button, a terminate request from the system) passes the
// run-active guard. With no run active each ends the application; during a
// run each is refused and becomes the event `quit-requested`, on which the
// page asks the user and calls `quit_app`.
//
// All of these run on the main thread except `remove_part`, which is safe
// anywhere.
#pragma once

#include <string_view>

#include "app/app_state.hpp"

namespace tessmaril_lib {

// Ends the application with status 0 when no run is active, otherwise emits
// `quit-requested`.
void request_quit(const AppHandle& app);

// The menu's item handler: only the item "quit" does anything here.
void on_menu_event(const AppHandle& app, std::string_view id);

// The window's close button. True lets the close go through; during a run the
// close is refused (false) and turned into a quit request.
bool on_close_requested(const AppHandle& app);

// A terminate request from the system (SIGTERM, SIGINT, SIGHUP, logout). True
// accepts it; during a run it is refused and `quit-requested` is emitted
// through APP when APP is set.
bool should_terminate();

// The page's web process ended: no one is left to finish or end the run.
// Cancels the run's jobs (CANCEL: they stay cancelled) and ends the run,
// so that quitting and logging out are no longer refused.
void on_page_lost();

// Deletes the recorded partial export file, if any; failures are ignored.
void remove_part();

}  // namespace tessmaril_lib
