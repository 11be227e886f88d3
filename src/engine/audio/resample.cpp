#include "engine/audio/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <numbers>

#include "engine/in_blocks.hpp"
#include "engine/numeric.hpp"

namespace tessmaril_lib::audio {

namespace {

constexpr std::size_t kChunk = Resampler::kChunk;  // input frames per step
constexpr std::size_t kTaps = 256;          // sinc length
constexpr std::size_t kTables = 256;        // sub-sample tables between two inputs
constexpr float kCutoff = 0.95f;            // of the lower Nyquist frequency
constexpr std::size_t kHistory = 2 * kTaps;  // samples kept from the previous chunk

// Four-term Blackman-Harris, squared, over `n` points, in 32-bit arithmetic.
std::vector<float> blackman_harris_squared(std::size_t n) {
  constexpr float pi = std::numbers::pi_v<float>;
  const float pi2 = 2.0f * pi, pi4 = 4.0f * pi, pi6 = 6.0f * pi;
  const float nf = static_cast<float>(n);
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(i);
    const float v = 0.35875f - 0.48829f * std::cos(pi2 * x / nf) + 0.14128f * std::cos(pi4 * x / nf) -
                    0.01168f * std::cos(pi6 * x / nf);
    w[i] = v * v;
  }
  return w;
}

float sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float a = x * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

// The windowed sinc sampled at kTaps * kTables points, normalised so that each
// table has (about) unit gain at DC, and cut into kTables tables of kTaps taps.
// Table s, tap p holds the point kTables * p + (kTables - 1 - s): a larger
// table index moves the filter later, towards the next input sample.
std::vector<float> make_tables(float cutoff) {
  const std::size_t total = kTaps * kTables;
  const std::vector<float> window = blackman_harris_squared(total);
  const float centre = static_cast<float>(total / 2);
  const float factor = static_cast<float>(kTables);
  std::vector<float> y(total);
  float sum = 0.0f;
  for (std::size_t x = 0; x < total; ++x) {
    y[x] = window[x] * sinc((static_cast<float>(x) - centre) * cutoff / factor);
    sum += y[x];
  }
  sum /= factor;
  std::vector<float> tables(total);
  for (std::size_t p = 0; p < kTaps; ++p)
    for (std::size_t n = 0; n < kTables; ++n) tables[(kTables - n - 1) * kTaps + p] = y[kTables * p + n] / sum;
  return tables;
}

// Eight lane-wise partial sums, added up in lane order at the end. Vector
// width only changes how many lanes one instruction handles, never the order
// of the additions, so every build yields the same bits.
typedef float Lanes __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void dot2_lanes(const float* wave, const float* a, const float* b, float* out_a,
                                              float* out_b) {
  Lanes acc_a = {}, acc_b = {};
  for (std::size_t i = 0; i < kTaps; i += 8) {
    Lanes w, ta, tb;
    std::memcpy(&w, wave + i, sizeof w);
    std::memcpy(&ta, a + i, sizeof ta);
    std::memcpy(&tb, b + i, sizeof tb);
    acc_a += w * ta;
    acc_b += w * tb;
  }
  float sa = acc_a[0], sb = acc_b[0];
  for (int k = 1; k < 8; ++k) {
    sa += acc_a[k];
    sb += acc_b[k];
  }
  *out_a = sa;
  *out_b = sb;
}

// The same sums over two tables: one build for any x86-64, one for AVX.
using Dot2 = void (*)(const float* wave, const float* a, const float* b, float* out_a, float* out_b);
void dot2_plain(const float* wave, const float* a, const float* b, float* out_a, float* out_b) {
  dot2_lanes(wave, a, b, out_a, out_b);
}
[[gnu::target("avx")]] void dot2_avx(const float* wave, const float* a, const float* b, float* out_a,
                                     float* out_b) {
  dot2_lanes(wave, a, b, out_a, out_b);
}

// Chosen at the first resampling, not by a resolver the loader runs (an
// ifunc): that runs before the program's own start-up, sanitizer runtimes
// included.
Dot2 dot2_for_this_cpu() { return __builtin_cpu_supports("avx") ? dot2_avx : dot2_plain; }

}  // namespace

struct Resampler::State {
  double step = 1.0;  // output time step in input samples
  double end = 0.0;   // the last position a chunk can serve with a full filter on both sides
  std::vector<float> tables;
  Dot2 dot2 = nullptr;
  // [history of 2 * kTaps | current chunk]; position 0 of the chunk is
  // buffer index kHistory.
  std::vector<float> buf = std::vector<float>(kHistory + kChunk);
  std::size_t filled = 0;  // samples of the current chunk
  double pos = 0.0;

  // Silence before the input, and the first output half a filter into it.
  void restart() {
    std::fill(buf.begin(), buf.end(), 0.0f);
    filled = 0;
    pos = -static_cast<double>(kTaps / 2);
  }

  // Resamples the current chunk (zeros after what was filled) into `out`.
  void run_chunk(std::vector<float>& out) {
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(kHistory + filled), buf.end(), 0.0f);
    // Locals, so that nothing is read back from memory after each output.
    const float* const chunk = buf.data() + kHistory;
    const float* const t = tables.data();
    const Dot2 dot = dot2;
    const double stride = step, last = end;
    double at = pos;
    while (at < last) {
      at += stride;
      const double whole = std::floor(at);
      const std::ptrdiff_t index = saturate_cast<std::ptrdiff_t>(whole);
      // at - whole is exact and below 1, so this is 0..kTables-1.
      const std::size_t sub = saturate_cast<std::size_t>(std::floor((at - whole) * static_cast<double>(kTables)));
      const double scaled = at * static_cast<double>(kTables);
      const float frac = static_cast<float>(scaled - std::floor(scaled));

      const float* wave = chunk + index;
      float y0, y1;
      if (sub + 1 < kTables) {
        dot(wave, t + sub * kTaps, t + (sub + 1) * kTaps, &y0, &y1);
      } else {
        // The next point is table 0 of the following input sample.
        float unused;
        dot(wave, t + sub * kTaps, t, &y0, &unused);
        dot(wave + 1, t, t, &y1, &unused);
      }
      out.push_back(y0 + frac * (y1 - y0));
    }
    pos = at - static_cast<double>(kChunk);
    std::copy(buf.begin() + kChunk, buf.end(), buf.begin());
    filled = 0;
  }
};

Resampler::Resampler(std::uint32_t from, std::uint32_t to) : s_(std::make_unique<State>()) {
  const double ratio = static_cast<double>(to) / static_cast<double>(from);
  const float cutoff = ratio >= 1.0 ? kCutoff : kCutoff * static_cast<float>(ratio);
  s_->tables = make_tables(cutoff);
  static const Dot2 dot2 = dot2_for_this_cpu();
  s_->dot2 = dot2;
  s_->step = 1.0 / ratio;
  s_->end = static_cast<double>(static_cast<std::ptrdiff_t>(kChunk) - static_cast<std::ptrdiff_t>(kTaps + 1) -
                                saturate_cast<std::ptrdiff_t>(std::ceil(s_->step)));
  s_->restart();
}

Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

void Resampler::push(std::span<const float> samples, std::vector<float>& out) {
  State& s = *s_;
  while (!samples.empty()) {
    const std::size_t n = std::min(kChunk - s.filled, samples.size());
    std::copy_n(samples.data(), n, s.buf.begin() + static_cast<std::ptrdiff_t>(kHistory + s.filled));
    s.filled += n;
    samples = samples.subspan(n);
    if (s.filled == kChunk) s.run_chunk(out);
  }
}

void Resampler::finish(std::vector<float>& out) {
  if (s_->filled > 0) s_->run_chunk(out);
}

void Resampler::restart() { s_->restart(); }

std::vector<float> resample(std::span<const float> samples, std::uint32_t from, std::uint32_t to) {
  return std::move(resample(samples, from, to, sidon::NEVER)).value();
}

Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t from, std::uint32_t to,
                                    const CancelFlag& cancel) {
  if (samples.empty() || from == to || from == 0 || to == 0)
    return std::vector<float>(samples.begin(), samples.end());
  const double ratio = static_cast<double>(to) / static_cast<double>(from);
  std::vector<float> out;
  out.reserve(saturate_cast<std::size_t>(ratio * static_cast<double>(samples.size())) + kChunk);
  Resampler r(from, to);
  // The resampler keeps a partial chunk from one block to the next, so the
  // block size changes nothing in the output.
  const auto fed = in_blocks(samples.size(), kSamplesPerCheck, cancel, [&](std::size_t first, std::size_t last) {
    r.push(samples.subspan(first, last - first), out);
  });
  if (!fed) return fail(fed.error());
  r.finish(out);
  return out;
}

}  // namespace tessmaril_lib::audio
