#include "engine/commands.hpp"

namespace tessmaril_lib {

namespace {
// Not built yet: a plain rejection the page shows as a generic error, never a
// made-up result.
constexpr std::string_view kNotBuilt = "unavailable: this command is not built yet";
}  // namespace

Result<std::string> analyze_quality(const std::string&, std::optional<bool>) { return fail(kNotBuilt); }

// No listening takes are rendered in this build, so there is nothing to serve.
Result<std::vector<std::uint8_t>> listen_audio(const std::string&) { return fail(err::readFailed); }

}  // namespace tessmaril_lib
