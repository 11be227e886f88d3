/*
 * Reads an environment variable at each call, treating a missing or non-UTF-8 value as none.
 */
#include "engine/env.hpp"

#include <cstdlib>

#include "engine/paths.hpp"

namespace tessmaril_lib {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !paths::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace tessmaril_lib
