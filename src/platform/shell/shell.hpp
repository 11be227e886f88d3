// The desktop shell: one GtkApplication (single instance, files opened
// through the system), one window with one web view serving the embedded
// front end, the page bridge, the local-file server, dialogs, notifications
// and drag-and-drop. This header is the whole of it that the rest of the
// application sees; no GTK or WebKit type appears here.
//
//   shell::ShellSetup setup;
//   setup.menu = [] { return app_menu(app_language()); };
//   setup.setup_hook = [](const AppHandle& app) { ... };
//   shell::run_shell(argc, argv, std::move(setup));  // never returns
//
// Every hook runs on the main thread. `AppHandle::emit` and `AppHandle::exit`
// may be called from any thread; they are carried out on the main loop in the
// order they were called, behind every answer and channel message queued
// before them.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/menu.hpp"

namespace tessmaril_lib::shell {

struct ShellSetup {
  // Builds the menu bar; called once while the application is built.
  std::function<std::vector<Menu>()> menu;
  // The custom menu items ("quit").
  std::function<void(const AppHandle&, std::string_view id)> on_menu_event;
  // The window's close button: true lets the close go through.
  std::function<bool(const AppHandle&)> on_close_requested;
  // The managed state that commands receive as `state`.
  AppState* state = nullptr;
  // Runs once, right after the main window has been created.
  std::function<void(const AppHandle&)> setup_hook;
  // Files the system asked us to open, as URLs in the order given.
  std::function<void(const AppHandle&, std::span<const std::string> urls)> on_open_urls;
  // The page's web process ended (a crash, or it was killed): whatever the
  // page was running cannot be finished by it. The shell then loads the page
  // again.
  std::function<void()> on_page_lost;
  // The event loop has ended; the process exits right after.
  std::function<void()> on_exit;
};

// Builds and runs the application; ends the process from the main loop with
// the status asked through `AppHandle::exit` (0 when the last window closed).
// A second launch hands its files to the running instance and exits 0.
[[noreturn]] void run_shell(int argc, char** argv, ShellSetup setup);

// Installs the answer to the system's terminate requests (SIGTERM, SIGINT,
// SIGHUP, the session's logout): true ends the application with status 0,
// false refuses. Main thread, once.
void on_terminate_request(std::function<bool()> should_terminate);

// Started with --automation (WebDriver sessions accepted). Main thread.
bool under_automation();

}  // namespace tessmaril_lib::shell
