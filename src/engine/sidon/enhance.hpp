// Restoration of one recording: decode, trim, restore with the model in
// overlapping windows, blend with the source by strength, master. The result
// is the finished mono signal at 48 kHz.
//
// Runs on the job's worker thread, posts its progress on `channel`, checks
// `cancel` between steps ("err.cancelled"). Strength is clamped to 0..100;
// trim bounds are seconds into the source.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/channel.hpp"
#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::sidon {

Result<std::vector<float>> enhance(const std::string& path, float strength,
                                   std::optional<float> trim_start, std::optional<float> trim_end,
                                   const CancelFlag& cancel, const ProgressChannel& channel);

}  // namespace tessmaril_lib::sidon
