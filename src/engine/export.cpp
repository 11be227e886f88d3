#include <fcntl.h>
#include <unistd.h>

#include "engine/output_name.hpp"
#include "engine/part_file.hpp"
#include "engine/paths.hpp"
#include "engine/pipeline.hpp"
#include "engine/sidon/encode.hpp"

namespace tessmaril_lib {

namespace {

// The finished file goes to the first name of the output's sequence that is
// free now: a name taken since the job chose it is passed over, never
// replaced. A path that names no file ("/m/..") counts as taken.
Result<std::string> place(const files::PartFile& part, const OutputNames& output,
                          const files::PlaceCalls& calls) {
  for (int n = 1; n <= kOutputNames; ++n) {
    const std::string path = output_name(output, n);
    const auto name = paths::file_name(path);
    if (!name) continue;
    switch (files::place_part(part, std::string(*name), calls)) {
      case files::Placed::ok: return files::placed_path(part, path);
      case files::Placed::taken: continue;
      case files::Placed::failed: return fail(err::saveFailed);
    }
  }
  return fail(err::saveFailed);
}

}  // namespace

EncodeStep export_encoder(const CancelFlag& cancel) {
  return [&cancel](std::span<const float> s, std::uint32_t rate, int fd, std::string_view f, std::uint32_t k) {
    return sidon::encode(s, rate, fd, f, k, cancel);
  };
}

Result<std::string> export_file(std::span<const float> samples, const OutputNames& output, std::string_view format,
                                std::uint32_t kbps, const CancelFlag& cancel) {
  return export_file(samples, output, format, kbps, cancel, export_encoder(cancel));
}

Result<std::string> export_file(std::span<const float> samples, const OutputNames& output, std::string_view format,
                                std::uint32_t kbps, const CancelFlag& cancel, const EncodeStep& encode,
                                const files::PlaceCalls& calls) {
  files::PartFile part;
  if (!files::open_part(output_name(output, 1), part, calls)) return fail(err::saveFailed);
  // Only a named partial file outlives the process; the shell removes it on
  // quit and at exit.
  if (!part.path.empty()) CURRENT_PART.set(part.path, part.folder, part.name);
  // The encoder takes a descriptor of its own; ours stays open for linking
  // an unnamed file into place.
  const int for_encoder = ::fcntl(part.fd, F_DUPFD_CLOEXEC, 0);
  const Result<void> encoded = encode(samples, kExportRate, for_encoder, format, kbps);
  // The writers stop early on a cancel; one that comes after their last look
  // at the flag takes effect here, once the file is complete.
  Result<std::string> result = !encoded.ok()             ? fail(encoded.error())
                               : is_set(cancel)          ? fail(err::cancelled)
                                                         : place(part, output, calls);
  if (!part.path.empty()) {
    if (!result.ok()) files::discard_part(part);
    CURRENT_PART.clear(part.path);
  }
  return result;
}

}  // namespace tessmaril_lib
