// Decoded buffers joined into one mono stream in the stream's first format.
//
//   audio::MonoStream stream;
//   for (each decoded buffer) stream.append(interleaved, frames, channels, rate, out);
//   stream.finish(out);                     // out: mono at stream.rate()
//
// A stream may change its rate or channel count part way (MP3 files joined
// byte for byte, chained Ogg links): every sample would otherwise be labelled
// with one rate, and a part at another rate would play at the wrong speed
// and pitch. The first buffer's rate is the output's. Each buffer is mixed
// down to the mean of its own channels (downmix.hpp); each run of buffers at
// another rate is resampled to the first rate as one signal (audio::Resampler,
// so its frames join without clicks) and takes the length it has at that
// rate, to the sample. Back at the first rate, buffers pass unchanged.
//
// The samples go to the caller's `out`, which must not be changed between
// the calls. An object belongs to one thread; finish() ends its use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
  void end_run(std::vector<float>& out);

  std::uint32_t rate_ = 0;
  std::uint32_t run_rate_ = 0;  // the rate of the buffers now arriving
  std::optional<Resampler> resampler_;  // while that rate is not the first
  std::uint64_t run_frames_ = 0;        // frames of the run so far
  std::size_t run_start_ = 0;           // where the run's output begins in `out`
  std::size_t run_out_ = 0;             // and how much of it there is so far
  std::vector<float> mono_;             // one buffer's down-mix at its own rate
};

}  // namespace tessmaril_lib::audio
