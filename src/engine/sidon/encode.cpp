#include "engine/sidon/encode.hpp"

#include "engine/aac/writer.hpp"
#include "engine/audio/wav.hpp"
#include "engine/sidon/flac.hpp"

namespace tessmaril_lib::sidon {

Result<void> encode(std::span<const float> samples, std::uint32_t rate, const std::string& path,
                    std::string_view format, std::uint32_t kbps) {
  if (format == "flac") return write_flac(samples, rate, path);
  if (format == "wav") return audio::write_wav24(path, samples, rate);
  return aac::write_m4a(path, samples, rate, kbps);
}

}  // namespace tessmaril_lib::sidon
