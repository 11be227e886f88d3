// AAC-LC in an M4A file, through FFmpeg's native AAC encoder and its "ipod"
// (M4A) muxer, both chosen by name; the file is written through a descriptor
// we open ourselves, never through FFmpeg's protocols.
//
//   if (auto r = aac::write_m4a(path, samples, 48000, 256, cancel); !r) return fail(r.error());
//
//   auto w = aac::imp::AacWriter::create(path, 48000, 1, 256);   // one encoder, fed piece by piece
//   if (!w) return fail(w.error());
//   if (auto r = w->write(samples); !r) return fail(r.error());
//   if (auto r = w->finish(); !r) return fail(r.error());
//
// `kbps` is limited to 64..256 kbit/s and is the encoder's target. It is
// reached up to the encoder's finest quantisation and no further: each band
// is coded until its noise lies a fixed margin under the band's masking
// threshold, bands under it are left out, and no filler is written. For mono
// speech at 48 kHz that ceiling lies near 180-190 kbit/s, so 192, 224 and 256
// give files of about the same size and quality. When the encoder refuses the
// rate it runs at its own default and a "[wendrick aac]" line goes to
// standard error; the export goes on.
//
// Samples are interleaved floats, full scale 1.0; NaN is taken as 0 and
// everything else is clipped to -1..1, like the WAV and FLAC writers. The
// file has one AAC-LC track with the encoder's priming (1,024 samples) and
// the stream's exact length in its edit list, also when it has no samples.
//
// write_m4a encodes a long input in segments on several encoder threads
// (segments.hpp); the file is the same whatever their number. It reads
// `cancel` between frames and answers "err.cancelled" soon after it is set.
//
// Errors: "err.saveFailed" when the file cannot be created or refuses a
// write (a full disk, a quota, an I/O error), also while finishing;
// "err.encodeFailed" when the encoder or the muxer refuses. A failed call may
// leave a partial file behind. A writer
// belongs to one thread from creation to finish; dropping it unfinished
// closes the file as it stands.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::aac {

namespace imp {

class AacWriter {
 public:
  // `channels` 0 means 1; more than 2 means 2.
  static Result<AacWriter> create(const std::string& path, std::uint32_t rate, std::uint32_t channels,
                                  std::uint32_t kbps);
  // Into `fd`, a new empty file open for writing and seeking, which the
  // writer takes (closed also when creation fails; -1 fails as a file that
  // cannot be created).
  static Result<AacWriter> create(int fd, std::uint32_t rate, std::uint32_t channels, std::uint32_t kbps);
  AacWriter(AacWriter&&) noexcept;
  AacWriter& operator=(AacWriter&&) noexcept;
  ~AacWriter();

  // Encodes whole frames of interleaved samples; a trailing partial frame
  // (fewer than `channels` samples) is dropped.
  Result<void> write(std::span<const float> interleaved);
  // Flushes the encoder, writes the index and closes the file.
  Result<void> finish();

  std::uint32_t channels() const;

  struct State;

 private:
  explicit AacWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// write_m4a with an explicit number of encoder threads (at least 1).
// Answers the seams between segments: for each, the first input sample
// that the transforms of both neighbouring encoders cover (none when one
// encoder did it all).
Result<std::vector<std::size_t>> write_m4a(const std::string& path, std::span<const float> samples,
                                           std::uint32_t rate, std::uint32_t kbps, unsigned threads,
                                           const CancelFlag& cancel);
Result<std::vector<std::size_t>> write_m4a(int fd, std::span<const float> samples, std::uint32_t rate,
                                           std::uint32_t kbps, unsigned threads, const CancelFlag& cancel);

}  // namespace imp

// Mono samples as AAC-LC in an M4A file at `kbps` (limited to 64..256), on
// encoder_threads() threads.
Result<void> write_m4a(const std::string& path, std::span<const float> samples, std::uint32_t rate,
                       std::uint32_t kbps, const CancelFlag& cancel = sidon::NEVER);
// The same into `fd` (see AacWriter::create).
Result<void> write_m4a(int fd, std::span<const float> samples, std::uint32_t rate, std::uint32_t kbps,
                       const CancelFlag& cancel = sidon::NEVER);

// The bit rate the writer asks the encoder for: `kbps` limited to 64..256.
std::uint32_t limit_kbps(std::uint32_t kbps);

}  // namespace tessmaril_lib::aac
