// Windowed inference: restores a recording of any length with a network that
// takes exactly 10 s of 16 kHz audio per run and answers 48 kHz.
//
//   auto x16 = sidon::condition_input(std::move(samples), rate, cancel);
//   auto out = sidon::restore_windows(*x16, n_out, cancel,
//                                     [&](std::size_t done, std::size_t total) { ... });
//
// Windows hold 159,680 samples of content (after 160 zeros, in a 160,000-
// sample buffer) and start every 143,680 samples, so neighbours overlap by
// 1 s. Output switches from one window to the next at the quietest 20 ms near
// the end of the overlap (`quietest_split`), with a 960-sample equal-power
// crossfade. Input sample i maps to output samples 3i .. 3i + 2.
//
// Threads: runs on the caller's thread. The engine slot is locked for each
// window's inference only, so jobs on other threads interleave window by
// window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::sidon {

inline constexpr std::size_t kWindowContent = 159680;
inline constexpr std::size_t kWindowHop = 143680;
inline constexpr std::size_t kWindowBuffer = 160000;
inline constexpr std::size_t kWindowLead = 160;  // zeros before the content
inline constexpr std::size_t kOutputSlack = 480000;
inline constexpr std::size_t kCrossfade = 960;  // 48 kHz samples

// Peak-normalises `samples` to 0.9 (peak floor 1e-9, NaN ignored), high-passes
// them at 50 Hz at their own `rate`, and answers them resampled to 16 kHz.
// Takes the samples over and releases them before answering. Reads `cancel`
// all along ("err.cancelled").
Result<std::vector<float>> condition_input(std::vector<float> samples, std::uint32_t rate,
                                           const CancelFlag& cancel = NEVER);

// Called after each window with the windows finished so far and their total.
using WindowHook = std::function<void(std::size_t done, std::size_t total)>;

// The number of windows for `length` 16 kHz samples (at least one).
std::size_t window_count(std::size_t length);

// Restores `x` (16 kHz) into exactly `n_out` samples at 48 kHz; positions no
// window reached are 0. Reads `cancel` before every window ("err.cancelled").
// Loads the models through the engine slot if they are not in memory
// ("err.noHome", "err.engineMissing", "err.prepFailed"); a failed window
// answers "err.inferenceFailed". Memory: the output plus one window's data.
Result<std::vector<float>> restore_windows(std::span<const float> x, std::size_t n_out,
                                           const CancelFlag& cancel, const WindowHook& hook);

// Where to switch from the window [s, e) to the next: the start of the
// 320-sample block of least energy among s + 149,280, s + 149,360, ...,
// e - 5,920 (the earliest on ties). Expects e = s + 159,680 <= x.size();
// candidates that would read past the end of `x` are skipped.
std::size_t quietest_split(std::span<const float> x, std::size_t s, std::size_t e);

}  // namespace tessmaril_lib::sidon
