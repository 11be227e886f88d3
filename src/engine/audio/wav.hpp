// WAV writers: one channel of 32-bit float samples as integer PCM.
//
//   if (auto r = audio::write_wav24(path, samples, 48000); !r) return fail(r.error());
//
// Samples are clipped to -1..1, multiplied by 8,388,607 (24-bit) or 32,767
// (16-bit) in 32-bit float and truncated toward zero, so 0.5 is stored as
// 4,194,303 and 1.5 as 8,388,607. The file is a 44-byte RIFF/WAVE header (PCM,
// mono, `rate` Hz) followed by little-endian samples; the two size fields are
// taken modulo 2^32 when a file outgrows them. The file at `path` is created
// afresh (never through a symbolic link; see files::create_fresh).
//
// write_wav24 reads `cancel` between blocks of its buffer's size and answers
// "err.cancelled" once it is set. A failed call may leave a partial file
// behind for the caller to remove. Any number of calls may run at once on
// different files.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::audio {

// 24-bit PCM through a 1 MiB buffer. Any failure: "err.saveFailed".
Result<void> write_wav24(const std::string& path, std::span<const float> samples, std::uint32_t rate,
                         const CancelFlag& cancel = sidon::NEVER);
// The same into `fd`, a new empty file open for writing, which the call takes
// and closes (-1 fails as a file that cannot be created).
Result<void> write_wav24(int fd, std::span<const float> samples, std::uint32_t rate,
                         const CancelFlag& cancel = sidon::NEVER);

// 16-bit PCM (the listening takes). Any failure: "err.encodeFailed".
Result<void> write_wav(const std::string& path, std::span<const float> samples, std::uint32_t rate);

}  // namespace tessmaril_lib::audio
