/*
 * Implements the locale, quit and update-check commands. Quitting cancels the jobs and clears
 * RUN_ACTIVE before exiting, so the quit guards no longer refuse.
 */
#include "app/shell_commands.hpp"

#include "app/language.hpp"
#include "app/quit.hpp"
#include "app/runtime.hpp"
#include "app/update/app_update.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib {

std::optional<std::string> system_locale() { return std::string(app_language()); }

bool quit_app(const AppHandle* app) {
  sidon::CANCEL.set();
  RUN_ACTIVE.store(false, std::memory_order_relaxed);
  remove_part();
  if (app && app->exit) app->exit(0);
  return true;
}

bool check_for_updates(const AppHandle* app) {
  // The worker gets its own copy of the handle, and its empty `on_lost` drops a failed start
  // without any event.
  if (app) spawn_blocking([copy = *app] { app_update::check_now(copy); }, [](std::string_view) {});
  return true;
}

}  // namespace tessmaril_lib
