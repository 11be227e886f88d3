/*
 * Command-level wrappers over the engine: prewarm_engine answers the text "null" once
 * sidon::prewarm succeeds, and the readiness questions forward unchanged.
 */
#include "engine/commands.hpp"
#include "engine/sidon/engine.hpp"
#include "engine/sidon/model_dir.hpp"

namespace tessmaril_lib {

Result<std::string> prewarm_engine() {
  auto done = sidon::prewarm();
  if (!done) return fail(done.error());
  return std::string("null");
}

bool engine_ready() { return sidon::engine_ready(); }

bool engine_installed() { return sidon::engine_installed(); }

}  // namespace tessmaril_lib
