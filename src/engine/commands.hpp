// Bodies of the engine's commands. The long ones run on a worker thread (the
// dispatcher puts them there) and answer the JSON text of their record or an
// error key; the quick ones answer at once on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/channel.hpp"
#include "engine/errors.hpp"
#include "engine/flags.hpp"
#include "engine/records.hpp"

namespace tessmaril_lib {

// Long commands: called on a worker thread of their own. `cancel` is the
// flag of the run the command was dispatched in (sidon::CANCEL's token); it
// must outlive the call.
Result<std::string> enhance_audio(EnhanceReq req, ProgressChannel channel, const CancelFlag& cancel);
Result<std::string> waveform_data(const std::string& path, std::uint32_t buckets);
Result<std::string> analyze_quality(const std::string& path, std::optional<bool> listen, const CancelFlag& cancel);
Result<std::string> prewarm_engine();

// Quick commands: answered on the calling thread.
Result<std::vector<std::uint8_t>> listen_audio(const std::string& path);
bool engine_ready();
bool engine_installed();

}  // namespace tessmaril_lib
