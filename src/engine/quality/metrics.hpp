// How a spoken-voice recording sounds, in numbers: clipping, level spread,
// signal-to-noise estimate, high-band content and spectral flatness, plus the
// pieces the quality analysis picks its passage with.
//
//   auto m = quality::signal_metrics(decoded.samples, decoded.rate);
//   std::size_t start = quality::liveliest_window(samples, rate, 8 * rate);
//   auto both = quality::survey(samples, rate, 8 * rate, cancel);   // the two at once
//   float sim = quality::envelope_similarity(reference48k, restored48k);
//
// Pure arithmetic in 32-bit float (the offset's sum in double) on the
// caller's buffers: no files, no shared state, no failures; any thread. A stray NaN sample never breaks a
// sort (every order is the total order of floats); it simply turns the
// measurements it reaches into NaN, which compare false everywhere after.
// The forms taking a cancel flag read it every few milliseconds of work and
// answer "err.cancelled" once it is set; the others cannot be cancelled.
//
// Frame levels: the samples are cut into whole frames of F = max(1,
// floor(rate * 0.02)) samples from the first (20 ms; an incomplete last frame
// is ignored); a frame's level is 20 * log10(max(RMS, 1e-12)) dB, the RMS
// taken about the recording's constant offset (the mean of its finite
// samples: a converter's DC is no sound), so digital silence reads -240 dB
// with or without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::quality {

struct SignalMetrics {
  std::uint32_t sample_rate = 0;   // Hz, as given
  float clipping_ratio = 0.0f;     // share of samples with |x| >= 0.995
  float frame_dynamic_db = 0.0f;   // 90th - 10th percentile of the active frame levels
  float high_band_ratio = 0.0f;    // power 8..14 kHz / power 300 Hz..3.4 kHz
  float spectral_flatness = 0.0f;  // median flatness 4..10 kHz over the louder frames
  float snr_db = 0.0f;             // 95th - 10th percentile of all frame levels
  float loud_db = -240.0f;         // 99th percentile of all frame levels, dBFS
  float floor_db = -240.0f;        // 10th percentile of all frame levels, dBFS
};

// The value at index round(clamp(q, 0, 1) * (count - 1)) (32-bit product,
// half away from zero) of `values` in ascending total order (-NaN first, +NaN
// last); a NaN q takes index 0; an empty list gives 0. Consumes the list.
float percentile(std::vector<float> values, float q);

// The measurements of a whole recording. No samples or a rate of 0: zeros,
// with loud_db and floor_db at -240. The spectral part looks at no more than
// 96 frames of 1,024 samples (Hann-windowed, one FFT plan per call) spread
// evenly over the recording, and only at those at least as loud as their
// median and above 1e-10 in mean square (both about the offset); a frame
// adds to the flatness only when at least 32 bins lie in 4..10 kHz (fewer do
// below about 8.5 kHz).
SignalMetrics signal_metrics(std::span<const float> samples, std::uint32_t rate);
Result<SignalMetrics> signal_metrics(std::span<const float> samples, std::uint32_t rate, const CancelFlag& cancel);

// The start of the `window`-sample stretch holding the most active frames
// (level above the 10th percentile + 10 dB and above -60 dB), among those
// within 2 % of the best preferring the one nearest 15 % into the recording
// (the earlier on a tie); at most n - window. 0 when the recording is no
// longer than the window or shorter than two frames.
std::size_t liveliest_window(std::span<const float> samples, std::uint32_t rate, std::size_t window);
Result<std::size_t> liveliest_window(std::span<const float> samples, std::uint32_t rate, std::size_t window,
                                     const CancelFlag& cancel);

// signal_metrics and liveliest_window of one recording together, with the
// same values as apart but one reading of its offset and frame levels in
// place of two (each a full pass).
struct Survey {
  SignalMetrics metrics;
  std::size_t liveliest = 0;  // the start liveliest_window gives, in samples
};
Result<Survey> survey(std::span<const float> samples, std::uint32_t rate, std::size_t window, const CancelFlag& cancel);

// How well the loudness envelope of `processed` follows `reference`: the best
// Pearson correlation of their 480-sample RMS envelopes (10 ms at 48 kHz,
// each about its signal's offset) over lags of -10..+10 frames, clamped to
// 0..1. Lags with fewer than three
// overlapping frames count 0; flat envelopes correlate 0, never NaN.
float envelope_similarity(std::span<const float> reference, std::span<const float> processed);

}  // namespace tessmaril_lib::quality
