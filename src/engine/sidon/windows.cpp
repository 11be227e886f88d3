/*
 * Prepares a recording for the 16 kHz network and restores it window by window into 48 kHz output.
 * restore_windows zero-pads each window's buffer and runs the model through the engine slot. It
 * writes each answer from the previous window's split onward, crossfading into the output already
 * there. quietest_split picks where the next window takes over.
 */
#include "engine/sidon/windows.hpp"

#include <algorithm>
#include <cmath>

#include "engine/audio/biquad.hpp"
#include "engine/audio/resample.hpp"
#include "engine/in_blocks.hpp"
#include "engine/mel/features.hpp"
#include "engine/numeric.hpp"
#include "engine/sidon/engine.hpp"

namespace tessmaril_lib::sidon {

namespace {
// The candidate splits span the last 10,400 to 5,920 samples of a full window. For s = 0 they run
// from 149,280 to 153,760 in steps of 80, which is 57 candidates, all inside the overlap that
// starts at 143,680.
constexpr std::size_t kSplitFrom = 149280;  // from the window's start
constexpr std::size_t kSplitBeforeEnd = 5920;
constexpr std::size_t kSplitStep = 80;
constexpr std::size_t kSplitBlock = 320;
}  // namespace

Result<std::vector<float>> condition_input(std::vector<float> samples, std::uint32_t rate,
                                           const CancelFlag& cancel) {
  const std::span<float> x(samples);
  float peak = 0.0f;
  auto r = in_blocks(x.size(), kSamplesPerCheck, cancel, [&](std::size_t from, std::size_t to) {
    for (float v : x.subspan(from, to - from))
      if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
  });
  if (!r) return fail(r.error());
  // The floor keeps an all-silent or all-NaN input from causing a division by zero.
  const float g = std::max(peak, 1e-9f);

  // Scaled, then the cookbook high-pass at 50 Hz.
  const audio::Biquad hp = audio::Biquad::highpass(50.0f, rate);
  audio::Biquad::State state;
  r = in_blocks(x.size(), kSamplesPerCheck, cancel, [&](std::size_t from, std::size_t to) {
    const auto part = x.subspan(from, to - from);
    for (float& v : part) v = (v * 0.9f) / g;
    hp.run(part, state);
  });
  if (!r) return fail(r.error());
  auto out = audio::resample(samples, rate, 16000, cancel);
  samples = {};
  return out;
}

std::size_t window_count(std::size_t length) {
  // Each window after the first covers 143,680 more samples. For example, 300,000 samples leave
  // 284,000 beyond the first 16,000, so there are two windows; up to 16,000 samples give one.
  const std::size_t beyond = length > 16000 ? length - 16000 : 0;
  return std::max<std::size_t>(1, (beyond + kWindowHop - 1) / kWindowHop);
}

std::size_t quietest_split(std::span<const float> x, std::size_t s, std::size_t e) {
  const std::size_t lo = s + kSplitFrom;
  const std::size_t hi = e >= kSplitBeforeEnd ? e - kSplitBeforeEnd : 0;
  std::size_t best = lo;
  float best_energy = 0.0f;
  bool have = false;
  for (std::size_t p = lo; p <= hi && p + kSplitBlock <= x.size(); p += kSplitStep) {
    float energy = 0.0f;
    for (std::size_t i = 0; i < kSplitBlock; ++i) energy += x[p + i] * x[p + i];
    if (!have || total_less(energy, best_energy)) {
      best = p;
      best_energy = energy;
      have = true;
    }
  }
  return best;
}

Result<std::vector<float>> restore_windows(std::span<const float> x, std::size_t n_out,
                                           const CancelFlag& cancel, const WindowHook& hook) {
  const std::size_t L = x.size();
  const std::size_t n = window_count(L);
  // The slack past n_out lets every window write its full answer before the final resize cuts the
  // output to n_out.
  std::vector<float> out(n_out + kOutputSlack, 0.0f);
  std::vector<float> buffer(kWindowBuffer);
  std::size_t P = 0;  // the previous window's split, in output samples

  for (std::size_t k = 0;; ++k) {
    if (is_set(cancel)) return fail(err::cancelled);
    const std::size_t s = k * kWindowHop;
    const std::size_t e = std::min(L, s + kWindowContent);
    const std::size_t c = e - s;

    std::fill(buffer.begin(), buffer.end(), 0.0f);
    std::copy(x.begin() + static_cast<std::ptrdiff_t>(s), x.begin() + static_cast<std::ptrdiff_t>(e),
              buffer.begin() + kWindowLead);
    mel::Features features = mel::input_features(buffer);
    auto a = with_engine([&](coreml::Sidon& net) { return net.window(features.values); });
    if (!a) return fail(a.error());

    // S is where the window's start falls in the output, at three output samples per input sample.
    const std::size_t S = 3 * s;
    // A caller asking for far fewer samples than 3 * L leaves later windows
    // with nothing to place.
    const std::size_t room = out.size() > S ? out.size() - S : 0;
    const std::size_t m = std::min({a->size(), 3 * c, room});
    // Output before the previous split already belongs to the earlier window, so those samples are
    // skipped.
    const std::size_t f = P > S ? P - S : 0;
    for (std::size_t j = f; j < m; ++j) {
      const std::size_t i = S + j;
      float v = (*a)[j];
      // Over the 960 samples after the split, the new window rises as a sine and the old one falls
      // as a cosine. At i = P the old value is kept whole; at P + 480 both weights are about
      // 0.707.
      if (k > 0 && i < P + kCrossfade) {
        const float theta = static_cast<float>(i - P) * 1.5707964f / 960.0f;
        v = std::sin(theta) * v + std::cos(theta) * out[i];
      }
      out[i] = v;
    }
    if (hook) hook(k + 1, n);
    if (e >= L) break;
    // The split is chosen in input samples and scaled to output samples for the next window.
    P = 3 * quietest_split(x, s, e);
  }
  out.resize(n_out);
  return out;
}

}  // namespace tessmaril_lib::sidon
