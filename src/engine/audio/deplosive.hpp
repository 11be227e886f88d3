// De-plosive: softens the low-frequency thumps of p and b sounds.
//
//   std::size_t treated = audio::deplosive(x, 48000);   // in place
//
// `find_plosives` marks 10 ms frames whose energy below about 120 Hz is large
// against the recording (over a quarter of its 98th-percentile low-band level)
// and more than three times the energy above about 300 Hz, and widens each
// mark to three frames either side; regions that overlap or touch merge.
// `deplosive` replaces each region, with raised-cosine crossfades over its
// first and last quarter, by a 150 Hz high-passed copy of itself. Less than
// four frames of audio yields no region. Never fails; no shared state, any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessmaril_lib::audio {

// A stretch of samples [start, end), start < end.
struct Region {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

// Regions ordered by start, never overlapping or touching.
std::vector<Region> find_plosives(std::span<const float> samples, std::uint32_t rate);

// Treats every region `find_plosives` finds and answers how many there were.
std::size_t deplosive(std::span<float> samples, std::uint32_t rate);

}  // namespace tessmaril_lib::audio
