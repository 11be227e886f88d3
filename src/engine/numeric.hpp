// Numeric helpers shared by every signal-processing step.
//
// - `saturate_cast<I>(x)`: the one float-to-integer conversion. Truncates toward
//   zero, clamps to I's range, and maps NaN to 0, so no conversion is ever
//   undefined behaviour.
// - `clip_unit(x)`: the writers' clip to -1..1; NaN becomes 0, so a writer
//   never depends on how a comparison with NaN falls.
// - `total_less(a, b)`: a strict total order on floats (IEEE totalOrder: -NaN <
//   -inf < ... < -0 < +0 < ... < +inf < +NaN) for every sort of float data, so a
//   stray NaN cannot break a sort's preconditions.
#pragma once

#include <cmath>
#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>

namespace tessmaril_lib {

template <std::integral I, std::floating_point F>
constexpr I saturate_cast(F x) {
  if (std::isnan(x)) return I{0};
  // Compare in the float domain against bounds that are exactly representable:
  // the smallest float >= max+1 is 2^digits, which is exact.
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  constexpr F hi_excl = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * F(2);
  if (x <= lo) return std::numeric_limits<I>::min();
  if (x >= hi_excl) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

constexpr float clip_unit(float x) {
  if (std::isnan(x)) return 0.0f;
  return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
}

template <std::floating_point F>
constexpr bool total_less(F a, F b) {
  return std::strong_order(a, b) == std::strong_ordering::less;
}

}  // namespace tessmaril_lib
