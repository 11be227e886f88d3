// WAV writers: one channel of 32-bit float samples as integer PCM.
//
//   if (auto r = audio::write_wav24(path, samples, 48000); !r) return fail(r.error());
//
// Samples are clipped to -1..1, multiplied by 8,388,607 (24-bit) or 32,767
// (16-bit) in 32-bit float and truncated toward zero, so 0.5 is stored as
// 4,194,303 and 1.5 as 8,388,607. The file is a 44-byte RIFF/WAVE header (PCM,
// mono, `rate` Hz) followed by little-endian samples. A file whose sizes do
// not fit 32 bits (36 + data bytes past 4 GiB - 1: about 8.3 hours of 24-bit
// audio at 48 kHz) is written in the 64-bit form broadcast tools use instead:
// "RF64" and a data chunk whose 32-bit sizes read 0xFFFFFFFF, and a ds64 chunk
// ahead of the format chunk with the 64-bit RIFF size, data size and sample
// count (an 80-byte header). The file at `path` is created afresh (never
// through a symbolic link; see files::create_fresh).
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

namespace imp {
// The largest RIFF size (36 + data bytes) the plain form states; past it the
// file is RF64.
inline constexpr std::uint64_t kPlainLimit = 0xFFFFFFFF;
// The writers above with another bound in place of kPlainLimit, so that a
// small file can take the 64-bit form.
Result<void> write_wav24(int fd, std::span<const float> samples, std::uint32_t rate, const CancelFlag& cancel,
                         std::uint64_t plain_limit);
Result<void> write_wav(const std::string& path, std::span<const float> samples, std::uint32_t rate,
                       std::uint64_t plain_limit);
}  // namespace imp

}  // namespace tessmaril_lib::audio
