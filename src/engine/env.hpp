// Environment variables as the engine reads them.
#pragma once

#include <optional>
#include <string>

namespace tessmaril_lib {

// The value of `name`, or none when it is absent or not valid UTF-8 (such a
// value counts exactly as unset). Read anew at every call.
std::optional<std::string> env_text(const char* name);

}  // namespace tessmaril_lib
