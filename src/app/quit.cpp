/*
 * Routes every way of leaving through the RUN_ACTIVE flag. With no run active, a quit exits with
 * status 0 and a close or terminate is accepted. During a run each is refused and turned into a
 * "quit-requested" event for the page. `on_page_lost` cancels the jobs and clears the flag, so
 * that later requests go through.
 */
#include "app/quit.hpp"

#include <unistd.h>

#include "engine/flags.hpp"

namespace tessmaril_lib {

namespace {
bool run_active() { return RUN_ACTIVE.load(std::memory_order_relaxed); }
void emit_quit_requested(const AppHandle& app) {
  if (app.emit) (void)app.emit("quit-requested", "null");
}
}  // namespace

void request_quit(const AppHandle& app) {
  if (!run_active()) {
    if (app.exit) app.exit(0);
    return;
  }
  emit_quit_requested(app);
}

void on_menu_event(const AppHandle& app, std::string_view id) {
  if (id == "quit") request_quit(app);
}

bool on_close_requested(const AppHandle& app) {
  if (!run_active()) return true;
  // The flag is read again inside: a run that ended meanwhile ends the app.
  request_quit(app);
  return false;
}

bool should_terminate() {
  if (!run_active()) return true;
  // When no handle is set, the terminate is still refused, but no event reaches the page.
  if (const AppHandle* app = app_handle()) emit_quit_requested(*app);
  return false;
}

void on_page_lost() {
  sidon::CANCEL.set();
  RUN_ACTIVE.store(false, std::memory_order_relaxed);
}

void remove_part() {
  CURRENT_PART.remove_file();
}

}  // namespace tessmaril_lib
