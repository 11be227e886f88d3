// Lining the restored signal up with the source before the guided blend.
//
//   auto d = sidon::align_restored(restored, source, 48000, cancel);
//   // restored[i] now lines up with source[i]; *d > 0 meant restored was late
//
// The model can displace its output by up to about 100 ms; the blend works bin
// by bin on 21 ms frames, so the two signals are aligned first: a coarse search
// correlates 1 ms onset envelopes over +-100 ms, a fine search correlates the
// samples themselves within one hop of the coarse answer, on one probe window
// per segment of the recording (about 32 segments, whatever the length).
//
// Lag convention: a lag d means restored[i] lines up with source[i - d].
// All functions are pure and thread-safe (every call owns its state); they
// allocate only the envelopes and the probe list. Arithmetic is 32-bit float.
// Each reads `cancel` every few milliseconds of work and answers
// "err.cancelled" once it is set (align_restored may then have moved nothing
// or everything); with the default flag they cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::sidon {

// The onset envelope of `x` at `rate` Hz: a 2 kHz second-order high-pass, then
// ln(mean power + 1e-10) of each whole hop of `hop` samples, minus the mean of
// those values. The samples after the last whole hop are ignored; input shorter
// than one hop (and a rate or hop of 0) gives an empty envelope.
Result<std::vector<float>> onset_envelope(std::span<const float> x, std::uint32_t rate, std::size_t hop,
                                          const CancelFlag& cancel = NEVER);

// The two answers of the alignment search, in samples at the searched rate.
struct Alignment {
  std::int64_t coarse = 0;  // the envelope search's lag, a whole number of hops
  std::int64_t shift = 0;   // the final lag, never beyond +-floor(rate * 0.1)
};

// Searches the lag of `restored` against `source` (same rate, the shorter
// length counts). Does not check the minimum length that `align_restored`
// requires. Input holding NaN or infinities yields lag 0.
Result<Alignment> find_alignment(std::span<const float> restored, std::span<const float> source,
                                 std::uint32_t rate, const CancelFlag& cancel = NEVER);

// Moves restored[0 .. n) by `shift` samples in place (n = restored.size()),
// filling the samples it vacates with zeros; a shift beyond n clears it all.
void shift_in_place(std::span<float> restored, std::int64_t shift);

// The alignment step of the blend: when n = min(lengths) reaches
// rate + 2 * floor(rate * 0.1) (1.2 s at 48 kHz), finds the lag and shifts
// restored[0 .. n) in place; restored samples from n on are untouched. Answers
// the shift applied (0 when the input is too short or the rate is 0).
Result<std::int64_t> align_restored(std::span<float> restored, std::span<const float> source,
                                    std::uint32_t rate, const CancelFlag& cancel = NEVER);

}  // namespace tessmaril_lib::sidon
