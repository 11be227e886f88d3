// The mastering chain: the last signal stage before a result is encoded or
// auditioned.
//
//   if (auto r = sidon::master(x, cancel, channel); !r) return fail(r.error());
//   sidon::master(x, sidon::NEVER);   // renders: no progress, never cancelled
//
// In place, on mono samples that are always taken to be at 48 kHz: 70 Hz
// high-pass, de-plosive, gain rider, loudness to -16 LUFS with the peaks held
// under 0.8414, then 15 ms (720-sample) linear fades at both ends, so the first
// and last samples are 0. With a channel it posts "mastering" 93 at the start
// and "mastering" 96 after the de-plosive pass. `cancel` is read before the
// filter, between the passes and all through each of them (every few
// milliseconds of work); a set flag answers "err.cancelled" and leaves the
// samples partly processed (callers discard them). Nothing else fails, for
// any length. Runs on the caller's worker thread; several chains may run at
// once on different buffers.
#pragma once

#include <cstdint>
#include <span>

#include "engine/audio/biquad.hpp"
#include "engine/channel.hpp"
#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::sidon {

inline constexpr std::uint32_t kMasterRate = 48000;
inline constexpr double kTargetLufs = -16.0;
inline constexpr std::size_t kFadeSamples = 720;

// The audio-cookbook high-pass at 70 Hz, Q 0.707, for 48 kHz, fixed so that
// every build masters alike.
inline constexpr audio::Biquad kHighpass70{
    .b0 = 0.99354076f, .b1 = -1.9870815f, .b2 = 0.99354076f, .a1 = -1.9870399f, .a2 = 0.98712325f};

Result<void> master(std::span<float> samples, const CancelFlag& cancel, const ProgressChannel& channel);

// The same chain without progress messages.
Result<void> master(std::span<float> samples, const CancelFlag& cancel);

// The chain's last step on its own: linear ramps over the first and last 720
// samples. The fade-in always divides by 720, the fade-out by the samples it
// covers, so both ends reach 0 however short the input; where they overlap
// both apply. In place; nothing for an empty span.
void fade_ends(std::span<float> samples);

}  // namespace tessmaril_lib::sidon
