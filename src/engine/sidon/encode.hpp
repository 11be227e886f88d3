// The export encoder: the finished samples into a file of the chosen format.
//
//   encode(samples, 48000, part.fd, "flac", 256);
//
// `format` picks the writer by exact comparison, case included: "flac" is
// 24-bit FLAC (write_flac), "wav" 24-bit WAV (audio::write_wav24), and any
// other text, "m4a" or not, AAC-LC in an M4A file at `kbps` (limited to
// 64..256; the other formats ignore it). Samples are mono, full scale 1.0.
// Errors are the writers' ("err.encodeFailed", "err.saveFailed"); a failed
// call may leave a partial file behind. Runs on the caller's thread (FLAC and
// AAC add encoder threads of their own). Every writer reads `cancel` as it
// goes and answers "err.cancelled" well within a second of it being set.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/errors.hpp"
#include "engine/flags.hpp"
#include "engine/memory_budget.hpp"

namespace tessmaril_lib::sidon {

// What the writer of `format` holds besides the samples that does not grow
// with them: its encoder threads (FLAC and AAC; none for WAV).
memory::FixedCost encode_cost(std::string_view format);

// Into `fd`, a new empty file open for writing and seeking, which the call
// takes and closes; -1 fails as a file that cannot be created
// ("err.saveFailed").
Result<void> encode(std::span<const float> samples, std::uint32_t rate, int fd, std::string_view format,
                    std::uint32_t kbps, const CancelFlag& cancel = NEVER);

// Into a new file at `path` (files::create_fresh).
Result<void> encode(std::span<const float> samples, std::uint32_t rate, const std::string& path,
                    std::string_view format, std::uint32_t kbps, const CancelFlag& cancel = NEVER);

}  // namespace tessmaril_lib::sidon
