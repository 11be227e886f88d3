#include "engine/pipeline.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "app/probes.hpp"
#include "engine/aac/writer.hpp"
#include "engine/commands.hpp"
#include "engine/memory_budget.hpp"
#include "engine/output_name.hpp"
#include "engine/path_text.hpp"
#include "engine/paths.hpp"
#include "engine/sidon/encode.hpp"
#include "engine/sidon/enhance.hpp"

namespace tessmaril_lib {

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::uint32_t export_kbps(std::optional<std::uint32_t> bitrate) {
  return bitrate ? aac::limit_kbps(*bitrate) : 256u;
}

Result<OutputNames> choose_output(const EnhanceReq& req, const files::PlaceCalls& calls) {
  struct stat st{};
  if (has_nul(req.inputPath) || ::stat(req.inputPath.c_str(), &st) != 0) return fail(err::fileMissing);
  OutputNames names = output_names(req);
  // A NUL would cut the name short in every call below: refused like a missing file.
  if (has_nul(names.first)) return fail(err::fileMissing);
  if (paths::same_components(names.first, req.inputPath)) return fail(err::outputIsInput);
  if (!can_write_in(names.folder)) return fail(err::cantWriteHere);
  names = suited_to_folder(std::move(names), calls);
  // The folder's answer for the very name this job would take now, so that
  // a name it refuses all the same ends the job here and not after the work.
  // Asked under a private name: an entry under the name itself would stay
  // there in a folder that removes nothing, or when the job is killed.
  const int refused = try_output_name(names, free_output_path(names), calls);
  if (refused != 0 && refused != EEXIST) return fail(err::cantWriteHere);
  return names;
}

Result<std::string> run_pipeline(EnhanceReq req, ProgressChannel channel, const CancelFlag& cancel) {
  // Taken at the job's start and held until its file is written: the
  // export holds the finished samples and the encoders' buffers, which the
  // job was admitted for.
  const memory::Budget budget =
      sidon::enhance_budget(req.strength, req.trimStart, req.trimEnd, sidon::encode_cost(req.format));
  const RestoreStep restore = [&budget](const EnhanceReq& r, const CancelFlag& c, const ProgressChannel& ch) {
    return sidon::enhance(r.inputPath, r.strength, r.trimStart, r.trimEnd, c, ch, budget);
  };
  return run_pipeline(std::move(req), std::move(channel), cancel, restore);
}

Result<std::string> run_pipeline(EnhanceReq req, ProgressChannel channel, const CancelFlag& cancel,
                                 const RestoreStep& restore_step, const files::PlaceCalls& calls) {
  auto output = choose_output(req, calls);
  if (!output) return fail(output.error());
  auto samples = restore_step(req, cancel, channel);
  if (!samples) return fail(samples.error());
  if (is_set(cancel)) return fail(err::cancelled);
  send(channel, "exporting", 96.0f);
  // The name is taken afresh once the file is finished, from the start of
  // the naming sequence: another job may have taken the one chosen above.
  auto written = export_file(*samples, *output, req.format, export_kbps(req.bitrate), cancel,
                             export_encoder(cancel), calls);
  if (!written) return fail(written.error());
  send(channel, "done", 100.0f);
  return written;
}

Result<std::string> enhance_audio(EnhanceReq req, ProgressChannel channel, const CancelFlag& cancel) {
  return memory::or_too_long([&]() -> Result<std::string> {
    auto output = run_pipeline(std::move(req), std::move(channel), cancel);
    if (!output) return fail(output.error());
    return to_json(EnhanceResult{path_text(*output)});
  });
}

}  // namespace tessmaril_lib
