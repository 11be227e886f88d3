// The export encoder: the finished samples into a file of the chosen format.
//
//   encode(samples, 48000, part.fd, "flac", 256);
//
// `format` picks the writer by exact comparison, case included: "flac" is
// 24-bit FLAC (write_flac), "wav" 24-bit WAV (audio::write_wav24), and any
// other text, "m4a" or not, AAC-LC in an M4A file at `kbps` (limited to
// 64..256; the other formats ignore it). Samples are mono, full scale 1.0.
// Errors are the writers' ("err.encodeFailed", "err.saveFailed"); a failed
// call may leave a partial file behind. Runs on the caller's thread (FLAC
// adds encoder threads of its own); reads no cancel flag.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/errors.hpp"

namespace tessmaril_lib::sidon {

// Into `fd`, a new empty file open for writing and seeking, which the call
// takes and closes; -1 fails as a file that cannot be created
// ("err.saveFailed").
Result<void> encode(std::span<const float> samples, std::uint32_t rate, int fd, std::string_view format,
                    std::uint32_t kbps);

// Into a new file at `path` (files::create_fresh).
Result<void> encode(std::span<const float> samples, std::uint32_t rate, const std::string& path,
                    std::string_view format, std::uint32_t kbps);

}  // namespace tessmaril_lib::sidon
