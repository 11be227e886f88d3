#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/language.hpp"
#include "app/menu.hpp"
#include "app/open_files.hpp"
#include "app/quit.hpp"
#include "app/update/app_update.hpp"
#include "config/app_config.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/shell.hpp"

namespace tessmaril_lib {

namespace {

// The system's terminate requests are answered by the run-active guard.
void ask_before_terminate() { shell::on_terminate_request(should_terminate); }

void setup_hook(const AppHandle& app) {
  set_app_handle_once(app);
  ask_before_terminate();
  // A window driven by test automation must not reach the update service.
  if (!shell::under_automation()) app_update::start(app);
}

}  // namespace

void run(int argc, char** argv) {
  shell::ShellSetup setup;
  setup.menu = [] { return app_menu(app_language()); };
  setup.on_menu_event = on_menu_event;
  setup.on_close_requested = on_close_requested;
  // Leaked: the managed state lives as long as the process.
  AppState* state = new AppState();
  setup.state = state;
  setup.setup_hook = setup_hook;
  setup.on_open_urls = [state](const AppHandle& app, std::span<const std::string> urls) {
    on_open_urls(*state, &app, urls);
  };
  setup.on_page_lost = on_page_lost;
  setup.on_exit = remove_part;

  // The compiled-in context is constant data; it only has to hold the page.
  if (!find_asset(ui_asset_table(), config::MAIN_WINDOW.page))
    std::fprintf(stderr, "[tessmaril] this build holds no front end (%s is missing)\n",
                 std::string(config::MAIN_WINDOW.page).c_str());

  shell::run_shell(argc, argv, std::move(setup));
}

}  // namespace tessmaril_lib
