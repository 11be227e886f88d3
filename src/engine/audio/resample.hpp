// Band-limited (sinc) resampling of mono audio.
//
//   std::vector<float> at16k = audio::resample(decoded.samples, decoded.rate, 16000);
//
// `resample` returns a new buffer at rate `to`: a copy when the input is empty
// or the rates match (also when either rate is 0, which callers never pass).
// It does not modify its input. The form with `cancel` reads the flag every
// kSamplesPerCheck input samples (in_blocks.hpp; a few milliseconds of work)
// and answers "err.cancelled" once it is set; the plain form cannot be
// cancelled and reports no errors.
// Thread-safe: every call builds its own filter tables and state.
//
// The filter: 256-tap sinc, cutoff 0.95 of the lower Nyquist frequency,
// Blackman-Harris squared window, 256 sub-sample tables with linear
// interpolation between the two nearest. The input is fed in chunks of 1,024
// samples, the last one padded with zeros; the look-ahead the filter still
// holds after the last chunk (about 128 input samples) is not flushed, so an
// input whose length is a multiple of 1,024 loses about that much at its end.
// Output sample j (from 0) sits at input time (j + 1) * from / to - 1 + 1/256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::audio {

std::vector<float> resample(std::span<const float> samples, std::uint32_t from, std::uint32_t to);
Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t from, std::uint32_t to,
                                    const CancelFlag& cancel);

// The same resampler fed piece by piece, for a stream whose length is not
// known up front: push() takes any number of samples and appends to `out`
// what the chunks completed so far yield; finish() runs the last, partial
// chunk padded with zeros. push() over the pieces of an input and then
// finish() give exactly what resample() gives for the whole input. restart()
// begins a new input as a new object would, keeping the filter tables, which
// cost far more to make than a chunk does to run. Both rates must be above 0.
// One object belongs to one thread.
class Resampler {
 public:
  // Input samples per step: output comes a chunk of input at a time.
  static constexpr std::size_t kChunk = 1024;

  Resampler(std::uint32_t from, std::uint32_t to);
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();

  void push(std::span<const float> samples, std::vector<float>& out);
  void finish(std::vector<float>& out);
  void restart();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tessmaril_lib::audio
