// AAC-LC in an M4A file, through FFmpeg's native AAC encoder and its "ipod"
// (M4A) muxer, both chosen by name; the file is written through a descriptor
// we open ourselves, never through FFmpeg's protocols.
//
//   auto w = aac::imp::AacWriter::create(path, 48000, 1, 256);
//   if (!w) return fail(w.error());
//   if (auto r = w->write(samples); !r) return fail(r.error());
//   if (auto r = w->finish(); !r) return fail(r.error());
//
// `kbps` is limited to 64..256 kbit/s. When the encoder refuses that rate it
// runs at its own default and a "[wendrick aac]" line goes to standard error;
// the export goes on. Samples are interleaved floats, full scale 1.0.
//
// Errors: "err.saveFailed" when the file cannot be created; "err.encodeFailed"
// for everything after that (encoder or muxer refused, a write failed,
// finishing failed). A writer belongs to one thread from creation to finish;
// dropping it unfinished closes the file as it stands. No cancel flag.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/errors.hpp"

namespace tessmaril_lib::aac {

namespace imp {

class AacWriter {
 public:
  // `channels` 0 means 1; more than 2 means 2.
  static Result<AacWriter> create(const std::string& path, std::uint32_t rate, std::uint32_t channels,
                                  std::uint32_t kbps);
  // Into `fd`, a new empty file open for writing and seeking, which the
  // writer takes (closed also when creation fails; -1 fails as above).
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

}  // namespace imp

// Mono samples as AAC-LC in an M4A file at `kbps` (limited to 64..256).
Result<void> write_m4a(const std::string& path, std::span<const float> samples, std::uint32_t rate,
                       std::uint32_t kbps);
// The same into `fd` (see AacWriter::create).
Result<void> write_m4a(int fd, std::span<const float> samples, std::uint32_t rate, std::uint32_t kbps);

// The bit rate the writer asks the encoder for: `kbps` limited to 64..256.
std::uint32_t limit_kbps(std::uint32_t kbps);

}  // namespace tessmaril_lib::aac
