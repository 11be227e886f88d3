#include "app/shell_commands.hpp"

#include "app/language.hpp"
#include "app/quit.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib {

std::optional<std::string> system_locale() { return std::string(app_language()); }

bool quit_app(const AppHandle* app) {
  sidon::CANCEL.store(true, std::memory_order_relaxed);
  RUN_ACTIVE.store(false, std::memory_order_relaxed);
  remove_part();
  if (app && app->exit) app->exit(0);
  return true;
}

// Not built yet: answers "not available" so the dispatcher rejects the call
// instead of pretending it worked.
bool check_for_updates(const AppHandle*) { return false; }

}  // namespace tessmaril_lib
