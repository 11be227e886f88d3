// Decoded buffers joined into one mono stream in the stream's first format.
//
//   audio::MonoStream stream;
//   for (each decoded buffer) stream.append(interleaved, frames, channels, rate, out);
//   stream.finish(out);                     // out: mono at stream.rate()
//
// A stream may change its rate or channel count part way (MP3 files joined
// byte for byte, chained Ogg links, a live stream recorded across a change):
// every sample would otherwise be labelled with one rate, and a part at
// another rate would play at the wrong speed and pitch. The first buffer's
// rate is the output's. Each buffer is mixed down to the mean of its own
// channels (downmix.hpp); each run of buffers at another rate is resampled to
// the first rate as one signal (audio::Resampler, so its frames join without
// clicks), from silence, whatever came before it. Back at the first rate,
// buffers pass unchanged. The stream keeps the time it has reached, exactly,
// in samples at the first rate, and each run ends where its input ends on
// that clock, to the nearest sample: rounding never piles up from run to
// run, even where the rate changes at every frame.
//
// One resampler is kept for each rate met (for the kKeptRates used last) and
// restarted for each run at that rate, so a stream that changes rate at
// every frame costs about what one that changes once does: making a
// resampler's filter costs far more than resampling a frame.
//
// The samples go to the caller's `out`, which must not be changed between
// the calls. An object belongs to one thread; finish() ends its use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio/resample.hpp"

namespace tessmaril_lib::audio {

class MonoStream {
 public:
  // Appends `frames` frames of `channels` (at least 1) interleaved samples
  // at `rate` Hz (above 0).
  void append(const float* interleaved, std::size_t frames, std::size_t channels, std::uint32_t rate,
              std::vector<float>& out);
  // Ends the stream: the last run at another rate gets its full length.
  void finish(std::vector<float>& out);
  // The output's rate: the first buffer's; 0 before any buffer.
  std::uint32_t rate() const { return rate_; }

  // The most samples the next append() of `frames` frames at `rate`, or
  // finish(), may add to `out`, so that a caller can make room for them
  // first (a run being resampled grows by whole chunks of the resampler).
  std::size_t most_added(std::size_t frames, std::uint32_t rate) const;
  std::size_t most_to_finish() const;

 private:
  // Resamplers kept at once: every rate an MPEG audio stream can change to.
  static constexpr std::size_t kKeptRates = 8;

  struct Kept {
    std::uint32_t rate;
    Resampler resampler;
  };
  void start_run(std::uint32_t rate, const std::vector<float>& out);
  void end_run(std::vector<float>& out);
  // Where the run now arriving ends on the clock below, and its length at
  // the output rate, so far.
  double run_end() const;
  std::size_t run_length() const;

  std::uint32_t rate_ = 0;
  std::uint32_t run_rate_ = 0;  // the rate of the buffers now arriving
  std::vector<Kept> kept_;      // last used first: the front resamples a run at another rate
  double clock_ = 0.0;          // samples at rate_ the stream has reached, but for a run being resampled
  std::uint64_t run_frames_ = 0;  // frames of the run so far
  std::size_t run_start_ = 0;     // where the run's output begins in `out`
  std::size_t run_out_ = 0;       // and how much of it there is so far
  std::vector<float> mono_;       // one buffer's down-mix at its own rate
};

}  // namespace tessmaril_lib::audio
