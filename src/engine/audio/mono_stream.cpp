#include "engine/audio/mono_stream.hpp"

#include <cmath>

#include "engine/audio/downmix.hpp"
#include "engine/numeric.hpp"

namespace tessmaril_lib::audio {

namespace {
constexpr std::size_t kChunk = Resampler::kChunk;

// The most output one chunk of input at `from` yields at `to`.
std::size_t per_chunk(std::uint32_t from, std::uint32_t to) {
  return saturate_cast<std::size_t>(std::ceil(static_cast<double>(kChunk) * to / static_cast<double>(from))) + 1;
}

// A run's length at the output rate.
std::size_t run_length(std::uint64_t frames, std::uint32_t from, std::uint32_t to) {
  return saturate_cast<std::size_t>(std::round(static_cast<double>(frames) * to / static_cast<double>(from)));
}
}  // namespace

void MonoStream::append(const float* interleaved, std::size_t frames, std::size_t channels, std::uint32_t rate,
                        std::vector<float>& out) {
  if (rate_ == 0) rate_ = run_rate_ = rate;
  if (rate != run_rate_) {
    end_run(out);
    run_rate_ = rate;
    if (rate != rate_) {
      resampler_.emplace(rate, rate_);
      run_start_ = out.size();
      run_frames_ = 0;
      run_out_ = 0;
    }
  }
  if (!resampler_) {
    append_mean(interleaved, frames, channels, out);
    return;
  }
  mono_.clear();
  append_mean(interleaved, frames, channels, mono_);
  resampler_->push(mono_, out);
  run_frames_ += frames;
  run_out_ = out.size() - run_start_;
}

void MonoStream::finish(std::vector<float>& out) { end_run(out); }

std::size_t MonoStream::most_added(std::size_t frames, std::uint32_t rate) const {
  // A buffer at another rate first ends the run before it.
  const std::size_t ending = rate == run_rate_ ? 0 : most_to_finish();
  if (rate_ == 0 || rate == rate_) return ending + frames;
  // The chunks this buffer completes, with the one begun before it.
  const std::size_t chunks = frames / kChunk + 2;
  return ending + chunks * per_chunk(rate, rate_);
}

std::size_t MonoStream::most_to_finish() const {
  if (!resampler_) return 0;
  const std::size_t length = run_length(run_frames_, run_rate_, rate_);
  // Silence goes in a chunk at a time until the run is complete, then the
  // excess is cut.
  return run_out_ >= length ? 0 : length - run_out_ + per_chunk(run_rate_, rate_);
}

void MonoStream::end_run(std::vector<float>& out) {
  if (!resampler_) return;
  // The run's length at the output rate; each resampled sample sits within
  // a sample of its time, so the run's output starts where its input did.
  const std::size_t length = run_length(run_frames_, run_rate_, rate_);
  // Silence a chunk at a time until the resampler has delivered the run's
  // last samples (it holds back half its filter), then the excess is cut.
  const std::vector<float> silence(kChunk, 0.0f);
  while (out.size() - run_start_ < length) resampler_->push(silence, out);
  out.resize(run_start_ + length);
  resampler_.reset();
}

}  // namespace tessmaril_lib::audio
