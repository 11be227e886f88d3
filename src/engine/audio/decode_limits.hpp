// Bounds both decoders apply to what a file's header claims, and the one
// way either reports running out of memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/errors.hpp"

namespace tessmaril_lib::audio {

// Sample rates a decode accepts, in Hz.
inline constexpr std::uint32_t kMinRate = 1'000;
inline constexpr std::uint32_t kMaxRate = 768'000;
inline bool rate_in_range(std::int64_t rate) { return rate >= kMinRate && rate <= kMaxRate; }

// The most samples reserved up front: six hours at 48 kHz.
inline constexpr std::uint64_t kMaxReserve = 1'036'800'000;
// Reservations are also bounded by the file's size: no common codec spends
// less than a byte per 32 mono samples of speech, so a header claiming more
// only costs a later reallocation, never gigabytes for a small file.
inline constexpr std::uint64_t kReservePerByte = 32;

// A header's frame count leaves out what a codec adds around the audio
// (priming, the last frame's padding): a few thousand samples at most. Room
// for them is reserved too, so a recording of exactly the cap does not grow
// its buffer, which doubles it, for its last packet.
inline constexpr std::uint64_t kReserveSlack = 65'536;

// Samples to reserve for a stream that claims `frames` frames in a file of
// `file_size` bytes (0 when either is unknown).
inline std::uint64_t reservation(std::uint64_t frames, std::uint64_t file_size) {
  if (frames == 0 || file_size == 0) return 0;
  const std::uint64_t by_size = file_size > kMaxReserve / kReservePerByte ? kMaxReserve : file_size * kReservePerByte;
  return std::min({frames, kMaxReserve, by_size}) + kReserveSlack;
}

// A path with a NUL byte names no file the system can open.
inline bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Runs one decode; a buffer that cannot grow ends it with
// "err.decodeFailed" instead of an exception.
template <class Decode>
auto without_throwing(Decode&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (const std::bad_alloc&) {
    return fail(err::decodeFailed);
  } catch (const std::length_error&) {
    return fail(err::decodeFailed);
  }
}

}  // namespace tessmaril_lib::audio
