#include "engine/commands.hpp"

namespace tessmaril_lib {

namespace {
// Answered by commands whose engine work is not part of this build yet: a
// plain rejection the page shows as a generic error, never a made-up result.
constexpr std::string_view kNotBuilt = "unavailable: this command is not built yet";
}  // namespace

Result<std::string> enhance_audio(EnhanceReq, ProgressChannel) { return fail(kNotBuilt); }

Result<std::string> waveform_data(const std::string&, std::uint32_t) { return fail(kNotBuilt); }

Result<std::string> analyze_quality(const std::string&, std::optional<bool>) { return fail(kNotBuilt); }

Result<std::string> prewarm_engine() { return fail(kNotBuilt); }

Result<std::vector<std::uint8_t>> listen_audio(const std::string&) { return fail(err::readFailed); }

bool engine_ready() { return false; }

bool engine_installed() { return false; }

}  // namespace tessmaril_lib
