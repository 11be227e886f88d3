// Bounds both decoders apply to what a file's header claims and to what
// their output may grow to. Either reports running out of memory through
// memory::or_too_long (memory_budget.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/memory_budget.hpp"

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

// Takes a stream's stated length (`stated` samples at `rate` Hz, 0 when
// unknown) before anything is decoded: false ("err.tooLong") when the job
// cannot be admitted for it (Budget::admit); otherwise room for it is
// reserved in `out` within the bounds of reservation() for a file of
// `file_size` bytes and what the job is admitted for.
inline bool reserve_within(std::vector<float>& out, std::uint64_t stated, std::uint32_t rate,
                           std::uint64_t file_size, const memory::Budget& budget) {
  if (!budget.admit(stated, rate)) return false;
  const std::uint64_t room = reservation(stated, file_size);
  if (room == 0) return true;
  // A reservation past the stated length is claimed too: it may fill.
  const std::uint64_t admitted = budget.admit(room, rate) ? room : stated;
  out.reserve(static_cast<std::size_t>(std::min(room, admitted)));
  return true;
}

// Makes room in `out` for `more` samples at `rate` Hz, within `budget`;
// false ("err.tooLong") when the samples would pass what the job can be
// admitted for, or the buffer would have to be copied into a larger one
// (briefly holding both) that the budget cannot hold. A buffer never grows
// past what the job is admitted for, so one that has room needs no check.
// `stated` is the stream's own length in samples, 0 when unknown: a stream
// that outgrew its first reservation (bounded by the file's size) has shown
// it is as dense as it claims, so its buffer grows once to that length
// (within the budget) instead of doubling, which would copy it several times
// and hold two copies at the last.
inline bool make_room(std::vector<float>& out, std::size_t more, std::uint32_t rate, std::uint64_t stated,
                      const memory::Budget& budget) {
  const std::uint64_t need = std::uint64_t{out.size()} + more;
  if (need <= out.capacity()) return true;
  if (!out.empty() && !budget.affords_copy(out.size())) return false;
  std::uint64_t grow = std::max<std::uint64_t>(need, 2 * std::uint64_t{out.capacity()});
  if (budget.bytes != memory::kUnbounded && stated >= need) grow = std::max(grow, stated + kReserveSlack);
  // Growing by less than the buffer would copy it again soon; by as much as
  // the job can still be admitted for at the least.
  if (!budget.admit(grow, rate)) {
    grow = std::min(grow, budget.admissible_samples(rate));
    if (grow < need || !budget.admit(grow, rate)) return false;
  }
  out.reserve(static_cast<std::size_t>(grow));
  return true;
}

}  // namespace tessmaril_lib::audio
