/*
 * Picks the writer by the exact format text and wraps it so an allocation failure becomes an error
 * key rather than an exception; the path overload creates a fresh file and hands its descriptor to
 * the same dispatch, and encode_cost charges encoder threads to every format but WAV.
 */
#include "engine/sidon/encode.hpp"

#include "engine/aac/writer.hpp"
#include "engine/address_space.hpp"
#include "engine/audio/wav.hpp"
#include "engine/files.hpp"
#include "engine/memory_budget.hpp"
#include "engine/sidon/flac.hpp"
#include "engine/threads.hpp"

namespace tessmaril_lib::sidon {

memory::FixedCost encode_cost(std::string_view format) {
  // Only the exact text "wav" costs nothing; any other text, unknown ones included, falls through
  // to the AAC writer and is charged its threads.
  return format == "wav" ? memory::FixedCost{} : memory::threads_cost(encoder_threads());
}

Result<void> encode(std::span<const float> samples, std::uint32_t rate, int fd, std::string_view format,
                    std::uint32_t kbps, const CancelFlag& cancel) {
  // A writer that cannot allocate answers a key, and export still removes
  // its partial file.
  return memory::or_too_long([&]() -> Result<void> {
    if (format == "flac") return write_flac(samples, rate, fd, cancel);
    if (format == "wav") return audio::write_wav24(fd, samples, rate, cancel);
    return aac::write_m4a(fd, samples, rate, kbps, cancel);
  });
}

Result<void> encode(std::span<const float> samples, std::uint32_t rate, const std::string& path,
                    std::string_view format, std::uint32_t kbps, const CancelFlag& cancel) {
  // The descriptor from create_fresh goes in unchecked; a -1 is answered by the descriptor
  // overload as err.saveFailed.
  return encode(samples, rate, files::create_fresh(path), format, kbps, cancel);
}

}  // namespace tessmaril_lib::sidon
