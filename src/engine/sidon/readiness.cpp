#include "engine/commands.hpp"

namespace tessmaril_lib {

namespace {
// Not built yet: a plain rejection the page shows as a generic error, never a
// made-up result.
constexpr std::string_view kNotBuilt = "unavailable: this command is not built yet";
}  // namespace

Result<std::string> prewarm_engine() { return fail(kNotBuilt); }

bool engine_ready() { return false; }

bool engine_installed() { return false; }

}  // namespace tessmaril_lib
