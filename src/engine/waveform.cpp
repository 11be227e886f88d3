#include "engine/commands.hpp"

namespace tessmaril_lib {

namespace {
// Not built yet: a plain rejection the page shows as a generic error, never a
// made-up result.
constexpr std::string_view kNotBuilt = "unavailable: this command is not built yet";
}  // namespace

Result<std::string> waveform_data(const std::string&, std::uint32_t) { return fail(kNotBuilt); }

}  // namespace tessmaril_lib
