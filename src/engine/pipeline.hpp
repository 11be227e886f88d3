// The enhancement pipeline: one `enhance_audio` job from request to file.
//
//   auto out = run_pipeline(std::move(req), channel);   // the written path, or a key
//
// run_pipeline checks the input, names the output (output_name.hpp), refuses
// an output that is the input, probes the folder, has the recording restored
// (sidon::enhance, which posts its own progress), checks sidon::CANCEL, posts
// "exporting" 96, exports, posts "done" 100. Every refusal comes before the
// restoration. It runs on the job's worker thread; the channel may be closed
// by the receiver at any time (the job goes on).
//
// export_file writes the samples under the output path plus ".part" (recorded
// in CURRENT_PART while it exists), checks sidon::CANCEL once the encoder is
// done, and renames the part file into place without ever replacing an entry
// that appeared at the output path meanwhile ("err.saveFailed"). On every
// failure the part file is removed; CURRENT_PART is none again at the end.
//
// The overloads taking a step as argument exist so that the order of the
// steps can be observed; the app uses the plain ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/channel.hpp"
#include "engine/errors.hpp"
#include "engine/flags.hpp"
#include "engine/records.hpp"

namespace tessmaril_lib {

inline constexpr std::uint32_t kExportRate = 48000;  // Hz

using RestoreStep = std::function<Result<std::vector<float>>(const EnhanceReq&, const CancelFlag&,
                                                             const ProgressChannel&)>;
using EncodeStep = std::function<Result<void>(std::span<const float>, std::uint32_t rate,
                                              const std::string& path, std::string_view format,
                                              std::uint32_t kbps)>;

Result<std::string> run_pipeline(EnhanceReq req, ProgressChannel channel);
Result<std::string> run_pipeline(EnhanceReq req, ProgressChannel channel, const RestoreStep& restore);

// The checks before any audio work: the input exists ("err.fileMissing"), the
// output is not the input ("err.outputIsInput"), a free name, the folder
// takes a probe file ("err.cantWriteHere"). Answers the output path.
Result<std::string> choose_output(const EnhanceReq& req);

// The AAC bit rate of a request: `bitrate` limited to 64..256, 256 when absent.
std::uint32_t export_kbps(std::optional<std::uint32_t> bitrate);

// Named export_file: `export` is a C++ keyword. Samples are the finished
// 48 kHz mono signal; `kbps` is passed to the encoder as it is.
Result<void> export_file(std::span<const float> samples, const std::string& output, std::string_view format,
                         std::uint32_t kbps);
Result<void> export_file(std::span<const float> samples, const std::string& output, std::string_view format,
                         std::uint32_t kbps, const EncodeStep& encode);

}  // namespace tessmaril_lib
