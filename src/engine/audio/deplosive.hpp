// De-plosive: softens the low-frequency thumps of p and b sounds.
//
//   auto treated = audio::deplosive(x, 48000, cancel);   // in place; *treated regions
//
// `find_plosives` marks 10 ms frames whose energy below about 120 Hz is large
// against the recording (over a quarter of its 98th-percentile low-band level)
// and more than three times the energy above about 300 Hz, and widens each
// mark to three frames either side; regions that overlap or touch merge.
// `deplosive` replaces each region, with raised-cosine crossfades over its
// first and last quarter, by a 150 Hz high-passed copy of itself. Less than
// four frames of audio yields no region. Both read `cancel` every few
// milliseconds of work and answer "err.cancelled" once it is set (deplosive
// then leaves some regions treated); nothing else fails. No shared state, any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::audio {

// A stretch of samples [start, end), start < end.
struct Region {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

// Regions ordered by start, never overlapping or touching.
Result<std::vector<Region>> find_plosives(std::span<const float> samples, std::uint32_t rate,
                                          const CancelFlag& cancel = sidon::NEVER);

// Treats every region `find_plosives` finds and answers how many there were.
Result<std::size_t> deplosive(std::span<float> samples, std::uint32_t rate,
                              const CancelFlag& cancel = sidon::NEVER);

}  // namespace tessmaril_lib::audio
