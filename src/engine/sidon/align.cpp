#include "engine/sidon/align.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/audio/biquad.hpp"
#include "engine/in_blocks.hpp"
#include "engine/numeric.hpp"
#include "engine/subnormals.hpp"

namespace tessmaril_lib::sidon {

namespace {

using Index = std::int64_t;

// Envelope hops per look at the cancel flag: each scores up to 201 lags.
constexpr std::size_t kHopsPerCheck = 16384;

// The search geometry at one rate and length, in samples unless noted.
struct Layout {
  Index max_lag;      // M: floor(rate * 0.1)
  Index hop;          // H: envelope hop, 1 ms
  Index coarse_lags;  // Lc: M / H, in hops
  Index window;       // W: probe window, 100 ms
  Index step;         // S: probe segment length
  Index spacing;      // C: candidate spacing inside a segment
};

Layout layout_for(std::uint32_t rate, Index n) {
  Layout l{};
  l.max_lag = saturate_cast<Index>(static_cast<float>(rate) * 0.1f);
  l.hop = std::max<Index>(rate / 1000, 1);
  l.coarse_lags = l.max_lag / l.hop;
  l.window = rate / 10;
  // At least 1: a zero step would never leave the probe loop (only possible
  // below 10 Hz, but nothing else stops such a rate from reaching here).
  l.step = std::max<Index>({rate / 10, n / 32, 1});
  l.spacing = l.window / 2;
  return l;
}

// The lag of the largest score; the first of equal scores wins. A score is
// taken only when it compares greater than the most negative float, so
// scores that are all NaN (non-finite input) give no lag.
std::optional<Index> argmax_first(const std::vector<float>& scores, Index first_lag) {
  float best = std::numeric_limits<float>::lowest();
  std::optional<Index> lag;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] > best) {
      best = scores[i];
      lag = first_lag + static_cast<Index>(i);
    }
  }
  return lag;
}

// Correlation of the envelopes at every lag -lc .. lc, each lag summed in
// increasing i. The loop runs over i outside and lags inside so that each
// lag keeps its own accumulator in the same order while the lags of one i
// are computed side by side.
Result<std::vector<float>> envelope_scores(const std::vector<float>& ea, const std::vector<float>& eb,
                                           Index lc, const CancelFlag& cancel) {
  std::vector<float> acc(static_cast<std::size_t>(2 * lc + 1), 0.0f);
  const Index e = static_cast<Index>(ea.size());
  float* at = acc.data() + lc;  // at[d], d in -lc .. lc
  const auto scored = in_blocks(ea.size(), kHopsPerCheck, cancel, [&](std::size_t from, std::size_t to) {
    for (Index i = static_cast<Index>(from); i < static_cast<Index>(to); ++i) {
      // Lag d pairs ea[i] with eb[i - d], which exists for i - e < d <= i.
      const Index d_lo = std::max(-lc, i - (e - 1));
      const Index d_hi = std::min(lc, i);
      const float a = ea[static_cast<std::size_t>(i)];
      const float* b = eb.data() + i;  // b[-d] = eb[i - d]
      for (Index d = d_lo; d <= d_hi; ++d) at[d] += a * b[-d];
    }
  });
  if (!scored) return fail(scored.error());
  return acc;
}

// One probe per segment of the source: the segment's most energetic candidate
// window (a later candidate wins a tie).
Result<std::vector<Index>> probe_starts(std::span<const float> b, const Layout& l, const CancelFlag& cancel) {
  std::vector<Index> probes;
  const Index n = static_cast<Index>(b.size());
  const Index margin = l.max_lag + l.hop;
  const Index candidates =
      l.spacing > 0 ? (std::max<Index>(l.step - l.window, 0) + l.spacing - 1) / l.spacing : 1;
  for (Index s = margin; s + l.step + margin + l.window <= n; s += l.step) {
    // A segment is about a thirty-second of the recording.
    if (is_set(cancel)) return fail(err::cancelled);
    Index probe = s;
    if (candidates > 1) {
      float best = std::numeric_limits<float>::lowest();
      for (Index j = 0; j < candidates; ++j) {
        const Index p = s + j * l.spacing;
        float energy = 0.0f;
        for (Index i = p; i < p + l.window; ++i) {
          const float v = b[static_cast<std::size_t>(i)];
          energy += v * v;
        }
        if (energy >= best) {
          best = energy;
          probe = p;
        }
      }
    }
    probes.push_back(probe);
  }
  return probes;
}

// Sample correlation at lags lo .. hi over the probe windows; each lag has one
// accumulator fed probe by probe, j increasing.
std::vector<float> sample_scores(std::span<const float> a, std::span<const float> b,
                                 const std::vector<Index>& probes, Index window, Index lo,
                                 Index hi) {
  std::vector<float> acc(static_cast<std::size_t>(hi - lo + 1), 0.0f);
  const std::size_t lags = acc.size();
  for (Index p : probes) {
    for (Index j = p; j < p + window; ++j) {
      const float x = a[static_cast<std::size_t>(j)];
      const float* y = b.data() + (j - lo);  // y[-k] = b[j - (lo + k)]
      for (std::size_t k = 0; k < lags; ++k) acc[k] += x * y[-static_cast<Index>(k)];
    }
  }
  return acc;
}

}  // namespace

Result<std::vector<float>> onset_envelope(std::span<const float> x, std::uint32_t rate, std::size_t hop,
                                          const CancelFlag& cancel) {
  std::vector<float> env;
  if (rate == 0 || hop == 0) return env;
  const std::size_t count = x.size() / hop;
  if (count == 0) return env;

  // Hop energies first, logarithms after: no call inside the filter loop, so
  // its state stays in registers.
  env.resize(count);
  {
    // Digital silence after sound lets the filter decay through subnormal
    // values, each a slow assist for the processor. They lie far below the
    // envelope's 1e-10 floor, so flushing them changes no envelope value.
    const FlushSubnormals flush;
    const auto f = audio::Biquad::highpass(2000.0f, rate);
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    const float* p = x.data();
    const std::size_t hops_per_check = frames_per_check(hop);
    const auto filtered = in_blocks(count, hops_per_check, cancel, [&](std::size_t from, std::size_t to) {
      for (std::size_t h = from; h < to; ++h) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < hop; ++i, ++p) {
          const float in = *p;
          const float y = f.b0 * in + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
          x2 = x1;
          x1 = in;
          y2 = y1;
          y1 = y;
          sum += y * y;
        }
        env[h] = sum;
      }
    });
    if (!filtered) return fail(filtered.error());
  }
  const float hop_f = static_cast<float>(hop);
  for (float& e : env) e = std::log(e / hop_f + 1e-10f);

  float total = 0.0f;
  for (float e : env) total += e;
  const float mean = total / static_cast<float>(count);
  for (float& e : env) e -= mean;
  return env;
}

Result<Alignment> find_alignment(std::span<const float> restored, std::span<const float> source,
                                 std::uint32_t rate, const CancelFlag& cancel) {
  Alignment out;
  if (rate == 0) return out;
  const std::size_t n = std::min(restored.size(), source.size());
  const auto a = restored.first(n);
  const auto b = source.first(n);
  const Index ni = static_cast<Index>(n);
  const Layout l = layout_for(rate, ni);

  const auto ea = onset_envelope(a, rate, static_cast<std::size_t>(l.hop), cancel);
  if (!ea) return fail(ea.error());
  const auto eb = onset_envelope(b, rate, static_cast<std::size_t>(l.hop), cancel);
  if (!eb) return fail(eb.error());
  const auto scores = envelope_scores(*ea, *eb, l.coarse_lags, cancel);
  if (!scores) return fail(scores.error());
  const auto d0 = argmax_first(*scores, -l.coarse_lags);
  // A NaN or infinity anywhere turns the whole envelope into NaN: no lag can
  // be trusted, so nothing moves.
  if (!d0) return out;
  out.coarse = *d0 * l.hop;

  if (ni < 2 * (l.max_lag + l.hop) + l.window + l.step) {
    out.shift = std::clamp(out.coarse, -l.max_lag, l.max_lag);
    return out;
  }
  const Index lo = std::max(out.coarse - l.hop, -l.max_lag);
  const Index hi = std::min(out.coarse + l.hop, l.max_lag);
  const auto probes = probe_starts(b, l, cancel);
  if (!probes) return fail(probes.error());
  out.shift = argmax_first(sample_scores(a, b, *probes, l.window, lo, hi), lo).value_or(0);
  return out;
}

void shift_in_place(std::span<float> restored, std::int64_t shift) {
  const Index n = static_cast<Index>(restored.size());
  const Index d = std::clamp(shift, -n, n);
  const auto at = [&](Index i) { return restored.begin() + i; };
  if (d > 0) {
    std::copy(at(d), at(n), at(0));
    std::fill(at(n - d), at(n), 0.0f);
  } else if (d < 0) {
    std::copy_backward(at(0), at(n + d), at(n));
    std::fill(at(0), at(-d), 0.0f);
  }
}

Result<std::int64_t> align_restored(std::span<float> restored, std::span<const float> source,
                                    std::uint32_t rate, const CancelFlag& cancel) {
  if (rate == 0) return 0;
  const std::size_t n = std::min(restored.size(), source.size());
  const Index max_lag = saturate_cast<Index>(static_cast<float>(rate) * 0.1f);
  if (static_cast<Index>(n) < static_cast<Index>(rate) + 2 * max_lag) return 0;
  const auto found = find_alignment(restored.first(n), source.first(n), rate, cancel);
  if (!found) return fail(found.error());
  shift_in_place(restored.first(n), found->shift);
  return found->shift;
}

}  // namespace tessmaril_lib::sidon
