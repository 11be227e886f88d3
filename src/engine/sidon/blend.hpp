// The guided blend: the partial-strength mix of restored speech and its source.
//
//   if (auto r = sidon::guided_blend(restored, dry, 48000, 0.5f, cancel); !r) return r;
//   // restored now holds the mix
//
// Below the source's own bandwidth the output is the source, turned down in
// each time-frequency cell where the (aligned, level-matched) restored signal
// is weaker: gain = (restored power / source power) ^ amount, limited to
// [0.001, 1], so the source is never amplified and a small amount leaves it
// nearly untouched. Above the source's bandwidth, when it is below 16 kHz, the
// restored signal fills in, joined by a one-third-octave crossfade.
//
// Works in place on restored[0 .. n), n = min(lengths); restored samples from n
// on keep their values, and input shorter than 4096 samples is left as it is.
// The source is only read. Posts nothing. Reads `cancel` every few
// milliseconds of work and answers "err.cancelled" once it is set (restored
// is then partly blended); nothing else fails. Streams with a fixed amount of
// memory (a five-frame history and two 1024-sample rings) whatever the
// length. Thread-safe: every call owns its state. Arithmetic is 32-bit float;
// callers pass 48000 Hz.
#pragma once

#include <cstdint>
#include <span>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::sidon {

Result<void> guided_blend(std::span<float> restored, std::span<const float> source, std::uint32_t rate,
                          float amount, const CancelFlag& cancel = NEVER);

// The two measurements the blend starts with, exposed for tests and tools.
// Both read the first n = min(lengths) samples (level_ratio) or the source
// alone (bandwidth_cutoff) and need at least 1024 / 4096 samples respectively.

// The restored signal's amplitude relative to the source's, the median power
// ratio over the strongest fifth of the source's 281 Hz .. 3 kHz cells (at
// 48 kHz), at least 1e-6; 1 when nothing is measurable.
float level_ratio(std::span<const float> restored, std::span<const float> source,
                  std::uint32_t rate);

// The highest frequency (Hz) at which the source's long-term spectrum is
// within 45 dB of its 1 .. 4 kHz median; rate / 2 when nothing is above that
// level or the source is shorter than 8192 samples.
float bandwidth_cutoff(std::span<const float> source, std::uint32_t rate);

}  // namespace tessmaril_lib::sidon
