#include "app/shell_commands.hpp"

namespace tessmaril_lib {

// Not built yet: each answers "not available" (false / none) so the
// dispatcher rejects the call instead of pretending it worked.
std::optional<std::string> system_locale() { return std::nullopt; }
bool quit_app(const AppHandle*) { return false; }
bool check_for_updates(const AppHandle*) { return false; }

}  // namespace tessmaril_lib
