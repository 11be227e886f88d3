// The enhancement pipeline: one `enhance_audio` job from request to file.
//
//   auto out = run_pipeline(std::move(req), channel, *job_cancel);   // the written path, or a key
//
// run_pipeline checks the input, names the output (output_name.hpp), refuses
// an output that is the input, probes the folder, suits the names to what the
// folder takes and makes sure it takes the name (asked under a private name,
// so nothing is ever made under the output's own name but the result), has
// the recording restored (sidon::enhance, which posts its own progress),
// checks `cancel`, posts "exporting" 96, exports, posts "done" 100 and
// answers the path written.
// Every refusal comes before the restoration. It runs on the job's worker
// thread; the channel may be closed by the receiver at any time (the job goes
// on).
//
// export_file writes the samples into a partial file of this job's own
// (part_file.hpp: unnamed where the file system allows, else a named one,
// held locked and recorded in CURRENT_PART while it exists, after the ones
// killed jobs left in the folder are removed; the writer stops early when
// `cancel` is set), checks `cancel` once the encoder is done, and
// gives the file the first name of the output's sequence (output,
// "stem (2).ext", ... "stem (999).ext", as OutputNames makes them; a plain
// path stands for its own sequence) that is free when it is finished: it
// never replaces an entry, and a name taken meanwhile (another job to the
// same name, a file copied there) is passed over. Every name taken, or the
// move failing, is "err.saveFailed". On every failure the partial file is
// removed; at the end CURRENT_PART no longer names it. The folder is the one
// opened when the partial file was made: renamed or moved meanwhile, it
// keeps the finished file (and the answer is where it is now), and a failed
// job's partial file is removed from it. Any number of exports may run at
// once, also to one name.
//
// `cancel` is the job's own flag (its run's sidon::CANCEL token, or a test's);
// it must outlive the call. Once set, the job answers "err.cancelled" and
// leaves nothing behind, whatever else is set or cleared meanwhile.
//
// The overloads taking a step or the file-system calls as arguments exist so
// that the order of the steps can be observed and other file systems played;
// the app uses the plain ones.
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
#include "engine/output_name.hpp"
#include "engine/part_file.hpp"
#include "engine/records.hpp"

namespace tessmaril_lib {

inline constexpr std::uint32_t kExportRate = 48000;  // Hz

using RestoreStep = std::function<Result<std::vector<float>>(const EnhanceReq&, const CancelFlag&,
                                                             const ProgressChannel&)>;
// Writes into `fd`, which it takes (sidon::encode).
using EncodeStep = std::function<Result<void>(std::span<const float>, std::uint32_t rate, int fd,
                                              std::string_view format, std::uint32_t kbps)>;
// The app's encode step: sidon::encode, stopping early when `cancel` (which
// must outlive the step) is set.
EncodeStep export_encoder(const CancelFlag& cancel);

Result<std::string> run_pipeline(EnhanceReq req, ProgressChannel channel, const CancelFlag& cancel);
Result<std::string> run_pipeline(EnhanceReq req, ProgressChannel channel, const CancelFlag& cancel,
                                 const RestoreStep& restore,
                                 const files::PlaceCalls& calls = files::system_place_calls());

// The checks before any audio work: the input exists ("err.fileMissing"), the
// output is not the input ("err.outputIsInput"), the folder takes a probe
// file ("err.cantWriteHere"), the names suited to the folder
// (suited_to_folder), and the folder takes the first of them that is free
// ("err.cantWriteHere" when it refuses it all the same). Answers the names.
Result<OutputNames> choose_output(const EnhanceReq& req,
                                  const files::PlaceCalls& calls = files::system_place_calls());

// The AAC bit rate of a request: `bitrate` limited to 64..256, 256 when absent.
std::uint32_t export_kbps(std::optional<std::uint32_t> bitrate);

// Named export_file: `export` is a C++ keyword. Samples are the finished
// 48 kHz mono signal; `kbps` is passed to the encoder as it is. Answers the
// path written.
Result<std::string> export_file(std::span<const float> samples, const OutputNames& output,
                                std::string_view format, std::uint32_t kbps, const CancelFlag& cancel);
Result<std::string> export_file(std::span<const float> samples, const OutputNames& output,
                                std::string_view format, std::uint32_t kbps, const CancelFlag& cancel,
                                const EncodeStep& encode,
                                const files::PlaceCalls& calls = files::system_place_calls());

}  // namespace tessmaril_lib
