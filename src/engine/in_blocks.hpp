// Long loops that answer a cancel soon.
//
//   if (auto r = in_blocks(x.size(), kCheckEvery, cancel, [&](std::size_t from, std::size_t to) {
//         for (std::size_t i = from; i < to; ++i) x[i] *= g;
//       }); !r) return r;
//
// `step(from, to)` is called for [0, block), [block, 2 * block), ... up to
// `count`, in order, on the caller's thread; `cancel` is read before each
// call, and once it is set the loop stops with "err.cancelled" (the work done
// so far stays done: callers discard it). One relaxed load per block, so a
// block of a few milliseconds of work costs nothing measurable and a cancel is
// seen within that time. The steps run exactly as one loop would, so results
// do not depend on the block size.
#pragma once

#include <algorithm>
#include <cstddef>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib {

// Samples per check in passes over a signal: 1.4 s of audio at 48 kHz, well
// under a millisecond of work for any per-sample pass.
inline constexpr std::size_t kSamplesPerCheck = 65536;

// The frames of `frame` samples (at least 1) that make about kSamplesPerCheck
// samples: the block of a frame loop that reads a cancel flag.
inline std::size_t frames_per_check(std::size_t frame) { return std::max<std::size_t>(1, kSamplesPerCheck / frame); }

template <class Step>
Result<void> in_blocks(std::size_t count, std::size_t block, const CancelFlag& cancel, Step&& step) {
  for (std::size_t from = 0; from < count; from += block) {
    if (is_set(cancel)) return fail(err::cancelled);
    step(from, std::min(count, from + block));
  }
  return {};
}

}  // namespace tessmaril_lib
