#include <unistd.h>

#include "engine/files.hpp"
#include "engine/pipeline.hpp"
#include "engine/sidon/encode.hpp"

namespace tessmaril_lib {

Result<void> export_file(std::span<const float> samples, const std::string& output, std::string_view format,
                         std::uint32_t kbps) {
  return export_file(samples, output, format, kbps, sidon::encode);
}

Result<void> export_file(std::span<const float> samples, const std::string& output, std::string_view format,
                         std::uint32_t kbps, const EncodeStep& encode) {
  const std::string part = output + ".part";
  CURRENT_PART.set(part);
  // The encoder never looks at the cancel flag: a cancel during encoding
  // takes effect here, once the file is complete.
  Result<void> result = encode(samples, kExportRate, part, format, kbps);
  if (result.ok()) {
    if (is_set(sidon::CANCEL))
      result = fail(err::cancelled);
    else if (!files::move_no_replace(part, output))
      result = fail(err::saveFailed);
  }
  if (!result.ok()) ::unlink(part.c_str());  // a failure to remove is ignored
  CURRENT_PART.clear();
  return result;
}

}  // namespace tessmaril_lib
