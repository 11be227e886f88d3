// The FLAC writer: one channel of 32-bit float samples as a 24-bit FLAC file.
//
//   if (auto r = sidon::write_flac(samples, 48000, path); !r) return fail(r.error());
//
// Samples are clipped to -1..1, multiplied by 8,388,607 in 32-bit float and
// truncated toward zero. Fixed blocks of 4,096 samples (the last one shorter),
// LPC order 10, 15-bit coefficients, a Tukey(0.4) window; libFLAC codes each
// frame, we lay out the file: "fLaC", one STREAMINFO block (written first with
// what is known, finally with the frame sizes, sample count and MD5 of
// everything written; block sizes 4,096), then the frames numbered 0, 1, 2, ...
//
// Frames are encoded in passes of up to threads x 64 blocks on short-lived
// encoder threads and written by the calling thread in order, so the file is
// the same for any thread count. Memory besides input and output: one pass of
// integer samples and its encoded frames.
//
// Errors: "err.encodeFailed" when the settings or rate are refused or a frame
// cannot be encoded; "err.saveFailed" when the file cannot be created or
// written; "err.cancelled" when `cancel` is set, which is read before every
// pass. A failed call may leave a partial file. The file at `path` is created
// afresh (never through a symbolic link).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::sidon {

Result<void> write_flac(std::span<const float> samples, std::uint32_t rate, const std::string& path,
                        const CancelFlag& cancel = sidon::NEVER);

// With an explicit number of encoder threads (clamped to 1..8).
Result<void> write_flac(std::span<const float> samples, std::uint32_t rate, const std::string& path,
                        unsigned threads, const CancelFlag& cancel = sidon::NEVER);

// Into `fd`, a new empty file open for writing (and seeking), which the call
// takes and closes; -1 fails as a file that cannot be created.
Result<void> write_flac(std::span<const float> samples, std::uint32_t rate, int fd,
                        const CancelFlag& cancel = sidon::NEVER);
Result<void> write_flac(std::span<const float> samples, std::uint32_t rate, int fd, unsigned threads,
                        const CancelFlag& cancel = sidon::NEVER);

// The thread count write_flac uses: the processors this process may run on,
// at most 8; 1 when that cannot be told.
unsigned flac_threads();

}  // namespace tessmaril_lib::sidon
