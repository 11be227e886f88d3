#include "engine/audio/mono_stream.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/audio/downmix.hpp"
#include "engine/numeric.hpp"

namespace tessmaril_lib::audio {

namespace {
constexpr std::size_t kChunk = Resampler::kChunk;
constexpr std::array<float, kChunk> kSilence{};

// The most output one chunk of input at `from` yields at `to`.
std::size_t per_chunk(std::uint32_t from, std::uint32_t to) {
  return saturate_cast<std::size_t>(std::ceil(static_cast<double>(kChunk) * to / static_cast<double>(from))) + 1;
}
}  // namespace

void MonoStream::append(const float* interleaved, std::size_t frames, std::size_t channels, std::uint32_t rate,
                        std::vector<float>& out) {
  if (rate_ == 0) rate_ = run_rate_ = rate;
  if (rate != run_rate_) {
    end_run(out);
    start_run(rate, out);
  }
  if (run_rate_ == rate_) {
    append_mean(interleaved, frames, channels, out);
    clock_ += static_cast<double>(frames);
    return;
  }
  mono_.clear();
  append_mean(interleaved, frames, channels, mono_);
  kept_.front().resampler.push(mono_, out);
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
  if (run_rate_ == rate_) return 0;
  const std::size_t length = run_length();
  // Silence goes in a chunk at a time until the run is complete, then the
  // excess is cut.
  return run_out_ >= length ? 0 : length - run_out_ + per_chunk(run_rate_, rate_);
}

double MonoStream::run_end() const {
  return clock_ + static_cast<double>(run_frames_) * rate_ / static_cast<double>(run_rate_);
}

std::size_t MonoStream::run_length() const {
  return saturate_cast<std::size_t>(std::round(run_end()) - std::round(clock_));
}

void MonoStream::start_run(std::uint32_t rate, const std::vector<float>& out) {
  run_rate_ = rate;
  if (rate == rate_) return;
  auto kept = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.rate == rate; });
  if (kept != kept_.end()) {
    std::rotate(kept_.begin(), kept, kept + 1);
    kept_.front().resampler.restart();
  } else {
    if (kept_.size() == kKeptRates) kept_.pop_back();
    kept_.insert(kept_.begin(), Kept{rate, Resampler(rate, rate_)});
  }
  run_start_ = out.size();
  run_frames_ = 0;
  run_out_ = 0;
}

void MonoStream::end_run(std::vector<float>& out) {
  if (run_rate_ == rate_) return;
  // The run's length at the output rate; each resampled sample sits within
  // a sample of its time, so the run's output starts where its input did.
  const std::size_t length = run_length();
  // Silence a chunk at a time until the resampler has delivered the run's
  // last samples (it holds back half its filter), then the excess is cut.
  Resampler& resampler = kept_.front().resampler;
  while (out.size() - run_start_ < length) resampler.push(kSilence, out);
  out.resize(run_start_ + length);
  clock_ = run_end();
  run_rate_ = rate_;
}

}  // namespace tessmaril_lib::audio
