// Which length a stream's header states is believed.
//
//   out.stated = audio::length_to_go_by(stated, rate, budget, [&] {
//     // the first packets: where positions start, bytes per sample;
//     // a seek to where_to_look(): how far the packets there reach
//     return audio::believed_length(first, end, reached, audio::most_held_at(size, bytes, samples), rate);
//   });
//
// A stated length decides a decode only where the budget does not afford it:
// the decode is then refused ("err.tooLong") before anything is decoded.
// Headers can be wrong by hours: a damaged total, positions that start hours
// in (a recording of a live stream), a file cut short whose header still
// states the whole (a partial download, an interrupted copy). So a length
// past the budget is believed only when the stream is found to reach near
// its stated end, its positions counted from its first one, and its file can
// hold that much at the density of its first packets. Otherwise the length
// counts as unknown, and the decode stops as soon as its samples pass the
// budget. Errors go the safe way: a length wrongly disbelieved only lets the
// decode run on to the budget.
//
// Each decoder looks at its own stream (builtin_decode.cpp,
// system_decoder.cpp). Positions are in samples at the stream's rate, as the
// container counts them. Pure functions; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/memory_budget.hpp"
#include "engine/numeric.hpp"

namespace tessmaril_lib::audio {

// The length a decode goes by, in samples at `rate` Hz: the header's `stated`
// (0 when it states none) when the job can be admitted for it (within its
// budget and what the other live jobs leave), as it then only sizes the
// buffer; else what `look()` finds the stream to hold (believed_length), 0
// when it cannot tell. `look` runs only then.
template <class Look>
std::uint64_t length_to_go_by(std::uint64_t stated, std::uint32_t rate, const memory::Budget& budget, Look&& look) {
  return stated <= budget.admissible_samples(rate) ? stated : look();
}

// How far short of its stated end a stream may be found and still be taken
// to reach it, for a length of `length` samples at `rate` Hz: ten seconds or
// a fiftieth of the length, whichever is more. Seek tables can be as coarse as
// a hundredth of the length (an MP3's Xing table); a file that misses no more
// than this is refused as if whole.
inline std::int64_t end_tolerance(std::int64_t length, std::uint32_t rate) {
  return std::max<std::int64_t>(std::int64_t{rate} * 10, length / 50);
}

// Positions further from zero than this (2^61 samples, millions of years)
// say nothing: a damaged header or an overflow.
inline constexpr std::int64_t kFarthest = std::int64_t{1} << 61;

// Where to seek to see whether a stream whose positions run from `first`
// reaches its stated `end`: half the tolerance before the end, not before
// `first`.
inline std::int64_t where_to_look(std::int64_t first, std::int64_t end, std::uint32_t rate) {
  if (first < -kFarthest || end > kFarthest || end <= first) return first;
  return std::max(first, end - end_tolerance(end - first, rate) / 2);
}

// How much sparser than its first packets the rest of a stream may be, as a
// variable bit rate spends less on quiet passages than on loud ones.
inline constexpr double kSparser = 4.0;

// The most samples a file of `file_size` bytes can hold when its first
// packets held `samples` samples in `bytes` bytes, the rest being at most
// kSparser times sparser; unbounded when nothing was measured. A stream whose
// seeks go by its header (an MP3's length and table) cannot show by a seek
// that the header overstates it; its size can.
inline std::uint64_t most_held_at(std::uint64_t file_size, std::uint64_t bytes, std::uint64_t samples) {
  if (bytes == 0 || samples == 0) return std::numeric_limits<std::uint64_t>::max();
  return saturate_cast<std::uint64_t>(static_cast<double>(file_size) / static_cast<double>(bytes) *
                                      static_cast<double>(samples) * kSparser);
}

// The length to believe of a stream whose header says it ends at `end`, whose
// first position is `first`, whose packets after a seek to where_to_look()
// reach `reached` (all in samples at `rate` Hz), in a file that can hold at
// most `most` samples: `end - first` when the packets reach near `end` and
// the file can hold it, else 0 (unknown).
inline std::uint64_t believed_length(std::int64_t first, std::int64_t end, std::int64_t reached, std::uint64_t most,
                                     std::uint32_t rate) {
  if (first < -kFarthest || end > kFarthest || end <= first) return 0;
  const std::int64_t length = end - first;
  if (reached < end - end_tolerance(length, rate) || static_cast<std::uint64_t>(length) > most) return 0;
  return static_cast<std::uint64_t>(length);
}

}  // namespace tessmaril_lib::audio
