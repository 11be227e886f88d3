#include "engine/audio/limiter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/audio/frames.hpp"
#include "engine/in_blocks.hpp"

namespace tessmaril_lib::audio {

namespace {

// Candidates for the running maximum of |x| over the look-ahead window:
// indices increase and magnitudes strictly decrease from front to back, so the
// front is the window's maximum. Every sample enters and leaves once. A ring
// of fixed capacity: the queue never holds more than the window plus the one
// sample that has just left it.
class MaxQueue {
 public:
  explicit MaxQueue(std::size_t window) : ring_(std::bit_ceil(window + 2)), mask_(ring_.size() - 1) {}

  void push(std::size_t index, float magnitude) {
    while (size() > 0 && ring_[(back_ - 1) & mask_].magnitude <= magnitude) --back_;
    ring_[back_++ & mask_] = {index, magnitude};
  }
  void drop_before(std::size_t index) {
    while (size() > 0 && ring_[front_ & mask_].index < index) ++front_;
  }
  float front_magnitude() const { return size() > 0 ? ring_[front_ & mask_].magnitude : 0.0f; }

 private:
  struct Entry {
    std::size_t index;
    float magnitude;
  };
  std::size_t size() const { return back_ - front_; }
  std::vector<Entry> ring_;
  std::size_t mask_;
  std::size_t front_ = 0;
  std::size_t back_ = 0;
};

// ceiling / p, one step smaller when rounding would carry the peak itself
// over the ceiling (p * (ceiling / p) can round up by one unit in the last
// place). Any sample under p times any gain under this one then stays at or
// below the ceiling, as rounding is monotonic.
float attack_gain(float p, float ceiling) {
  const float t = ceiling / p;
  return p * t > ceiling ? std::nextafter(t, 0.0f) : t;
}

}  // namespace

Result<void> limit_peaks(std::span<float> x, std::uint32_t rate, float ceiling, const CancelFlag& cancel) {
  const std::size_t n = x.size();
  if (n == 0) return {};
  const std::size_t w = std::min(samples_for(rate, 0.005f), n);
  const float c = std::exp(-1.0f / (static_cast<float>(rate) * 0.06f));
  const float step = 1.0f - c;

  MaxQueue queue(w);
  for (std::size_t j = 0; j < w; ++j) queue.push(j, std::fabs(x[j]));

  float g = 1.0f;
  return in_blocks(n, kSamplesPerCheck, cancel, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i + w < n) queue.push(i + w, std::fabs(x[i + w]));
      queue.drop_before(i);
      const float p = queue.front_magnitude();
      const float t = p > ceiling ? attack_gain(p, ceiling) : 1.0f;
      if (t < g)
        g = t;
      else
        g = g + step * (t - g);
      x[i] *= g;
    }
  });
}

}  // namespace tessmaril_lib::audio
