// The parts of the FLAC format our writer lays out itself: the stream header
// (marker and STREAMINFO), the running statistics behind it, and the frame
// number inside a frame's header.
//
//   flac::StreamInfo info = flac::StreamInfo::start(48000);
//   info.add_frame(4096, frame.size());
//   auto header = flac::stream_header(info);      // none: a value overflows its field
//   flac::renumber_frame(frame, 512);              // in place; CRCs recomputed
//
// Pure functions on caller-owned data; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessmaril_lib::sidon::flac {

inline constexpr std::uint32_t kBlockSize = 4096;
inline constexpr std::uint32_t kBitsPerSample = 24;
inline constexpr std::size_t kHeaderBytes = 42;  // "fLaC" + one STREAMINFO block

struct StreamInfo {
  // A fixed-block-size stream states its one block size as both bounds; the
  // shorter last block does not count. (Were it counted, decoders would take
  // the stream for a variable-block-size one and libFLAC could not seek in it.)
  std::uint32_t min_block = kBlockSize;
  std::uint32_t max_block = kBlockSize;
  std::uint32_t min_frame = 0;  // bytes; 0 until a frame is added
  std::uint32_t max_frame = 0;
  std::uint32_t rate = 0;  // Hz
  std::uint32_t channels = 1;
  std::uint32_t bits = kBitsPerSample;
  std::uint64_t samples = 0;
  std::array<std::uint8_t, 16> md5{};

  // Takes one written frame of `block` samples and `bytes` bytes into the
  // frame-size and sample-count statistics.
  void add_frame(std::uint32_t block, std::size_t bytes);
};

// "fLaC" and the STREAMINFO block, marked as the last metadata block. None
// when a value does not fit its field (rate 0 or above 2^20 - 1, more than
// 2^36 - 1 samples, a frame of 2^24 bytes or more).
std::optional<std::array<std::uint8_t, kHeaderBytes>> stream_header(const StreamInfo& info);

// CRC-8 (polynomial 0x07) of frame headers and CRC-16 (polynomial 0x8005) of
// whole frames, both starting from zero.
std::uint8_t crc8(std::span<const std::uint8_t> bytes);
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// Appends `frame`, a complete fixed-block-size frame, to `out` with frame
// number `number` in its header and both CRCs made anew; the subframes are
// copied unchanged. False (and `out` unchanged) when `frame` is not such a
// frame or `number` needs more than 31 bits.
bool append_renumbered(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> frame,
                       std::uint32_t number);

}  // namespace tessmaril_lib::sidon::flac
