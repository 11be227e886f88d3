// Frame and rank helpers shared by the level and dynamics passes.
//
// - `samples_for(rate, seconds)`: floor(rate * seconds) computed in 32-bit
//   float, at least 1 (10 ms at 48 kHz is 480).
// - `floor_index(count, q)`: floor(count * q) with the product in 32-bit float,
//   kept below `count` (count > 0).
// - `nth_smallest(values, index)`: the element at `index` once `values` is
//   sorted ascending by the total order of floats (so a stray NaN cannot break
//   the selection); the same value a full sort would give, found in linear time.
//   `index` must be below values.size().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/numeric.hpp"

namespace tessmaril_lib::audio {

inline std::size_t samples_for(std::uint32_t rate, float seconds) {
  return std::max<std::size_t>(1, saturate_cast<std::size_t>(static_cast<float>(rate) * seconds));
}

inline std::size_t floor_index(std::size_t count, float q) {
  return std::min(count - 1, saturate_cast<std::size_t>(static_cast<float>(count) * q));
}

inline float nth_smallest(std::vector<float> values, std::size_t index) {
  auto nth = values.begin() + static_cast<std::ptrdiff_t>(index);
  std::nth_element(values.begin(), nth, values.end(), total_less<float>);
  return *nth;
}

}  // namespace tessmaril_lib::audio
