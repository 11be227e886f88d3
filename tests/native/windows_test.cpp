#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "engine/audio/biquad.hpp"
#include "engine/audio/resample.hpp"
#include "engine/sidon/engine.hpp"
#include "engine/sidon/windows.hpp"
#include "model_support.hpp"
#include "support.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_lib::sidon;
using tessmaril_test::ModelScope;
using tessmaril_test::ScopedEnv;
using tessmaril_test::TempDir;
namespace fake_clock = tessmaril_test::fake_clock;

namespace {

std::vector<float> noise(std::size_t n, float level, std::uint32_t seed = 7) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 2.0f * level;
  }
  return v;
}

struct Outcome {
  Result<std::vector<float>> out = fail("unset");
  std::vector<std::pair<std::size_t, std::size_t>> hooks;
};

Outcome restore(std::span<const float> x, std::size_t n_out, const CancelFlag& cancel = sidon::NEVER,
            std::function<void(std::size_t)> on_window = {}) {
  Outcome r;
  r.out = restore_windows(x, n_out, cancel, [&](std::size_t done, std::size_t total) {
    r.hooks.emplace_back(done, total);
    if (on_window) on_window(done);
  });
  return r;
}

TEST(Windows, CountsAndHooks) {
  ModelScope m("ramp");
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 1}, {1000, 1}, {159680, 1}, {159681, 2}, {303360, 2}, {303361, 3},
  };
  for (const auto& [length, windows] : cases) {
    EXPECT_EQ(window_count(length), windows) << length;
    const std::vector<float> x = noise(length, 0.1f);
    Outcome r = restore(x, 3 * length);
    ASSERT_TRUE(r.out.ok()) << length;
    EXPECT_EQ(r.out->size(), 3 * length);
    ASSERT_EQ(r.hooks.size(), windows) << length;
    for (std::size_t k = 0; k < windows; ++k)
      EXPECT_EQ(r.hooks[k], std::make_pair(k + 1, windows)) << length;
  }
}

TEST(Windows, PlacementAndCrossfadeAreExact) {
  ModelScope m("ramp");
  // Two windows; the first one's search range holds a silent gap at 9.375 s,
  // so the switch lands at its start: 16 kHz sample 150,000.
  std::vector<float> x = noise(303360, 0.3f);
  std::fill(x.begin() + 150000, x.begin() + 150400, 0.0f);
  EXPECT_EQ(quietest_split(x, 0, 159680), 150000u);
  const std::size_t N = 3 * x.size();
  Outcome r = restore(x, N);
  ASSERT_TRUE(r.out.ok()) << r.out.error();
  const std::vector<float>& out = *r.out;
  ASSERT_EQ(out.size(), N);
  // The ramp model answers a[j] = j for every window.
  const std::size_t P = 450000, S1 = 3 * 143680;
  for (std::size_t i = 0; i < P; ++i) ASSERT_EQ(out[i], static_cast<float>(i)) << i;
  for (std::size_t i = P; i < P + 960; ++i) {
    const float theta = static_cast<float>(i - P) * 1.5707964f / 960.0f;
    const float want = std::sin(theta) * static_cast<float>(i - S1) + std::cos(theta) * static_cast<float>(i);
    ASSERT_EQ(out[i], want) << i;
  }
  EXPECT_EQ(out[P], static_cast<float>(P));  // the fade starts on the old window alone
  for (std::size_t i = P + 960; i < N; ++i) ASSERT_EQ(out[i], static_cast<float>(i - S1)) << i;
}

TEST(Windows, UnreachedPositionsStayZero) {
  ModelScope m("ramp");
  struct Case {
    std::size_t length, n_out;
  };
  // Asking for more than 3 x length leaves zeros; asking for far less than
  // the windows cover (five windows into ten samples) must stay in bounds.
  const Case cases[] = {{0, 4800}, {1000, 5000}, {640000, 10}};
  for (const Case& c : cases) {
    const std::vector<float> x = noise(c.length, 0.2f);
    Outcome r = restore(x, c.n_out);
    ASSERT_TRUE(r.out.ok()) << c.length;
    ASSERT_EQ(r.out->size(), c.n_out);
    for (std::size_t i = 0; i < c.n_out; ++i)
      ASSERT_EQ((*r.out)[i], i < 3 * c.length ? static_cast<float>(i) : 0.0f) << c.length << ' ' << i;
  }
}

TEST(Windows, QuietestSplit) {
  const std::size_t s = 143680, e = s + 159680;
  std::vector<float> x = noise(e + 1000, 0.5f);
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, float>> quiet;  // block starts (from s) set to a level
    std::size_t want;                                   // from s
  };
  const Case cases[] = {
      {"gap at the last candidate", {{153760, 0.0f}}, 153760},
      {"gap at the first candidate", {{149280, 0.0f}}, 149280},
      {"two equal gaps: the earlier", {{150400, 0.0f}, {152000, 0.0f}}, 150400},
      {"quieter beats earlier", {{150400, 0.01f}, {152000, 0.001f}}, 152000},
      {"a gap off the 80-sample grid", {{151000, 0.0f}}, 151040},
      {"a gap outside the range is ignored", {{149000, 0.0f}, {150800, 0.001f}}, 150800},
  };
  for (const Case& c : cases) {
    std::vector<float> y = x;
    for (const auto& [at, level] : c.quiet)
      for (std::size_t i = 0; i < 360; ++i) y[s + at + i] = (i % 2 ? level : -level);
    EXPECT_EQ(quietest_split(y, s, e), s + c.want) << c.name;
  }
  // Digital silence everywhere: the earliest candidate.
  EXPECT_EQ(quietest_split(std::vector<float>(e, 0.0f), s, e), s + 149280);
}

TEST(Windows, CancelBeforeAWindow) {
  ModelScope m("ramp");
  const std::vector<float> x = noise(4 * 143680 + 16001, 0.2f);
  ASSERT_EQ(window_count(x.size()), 5u);
  CancelFlag cancel{true};
  Outcome before = restore(x, 3 * x.size(), cancel);
  EXPECT_EQ(before.out.error(), "err.cancelled");
  EXPECT_TRUE(before.hooks.empty());
  // Set while the third window runs (here: as it finishes): no fourth window.
  cancel = false;
  Outcome during = restore(x, 3 * x.size(), cancel, [&](std::size_t done) {
    if (done == 3) cancel = true;
  });
  EXPECT_EQ(during.out.error(), "err.cancelled");
  EXPECT_EQ(during.hooks.size(), 3u);
}

TEST(Windows, ModelErrorsEndTheLoop) {
  {
    ModelScope m("noaudio");
    Outcome r = restore(noise(200000, 0.2f), 600000);
    EXPECT_EQ(r.out.error(), "err.inferenceFailed");
    EXPECT_TRUE(r.hooks.empty());
  }
  TempDir home;
  ScopedEnv over("TESSMARIL_SIDON_DIR", std::nullopt);
  ScopedEnv h("HOME", home.str());
  fake_clock::force_release();
  EXPECT_EQ(restore(noise(1000, 0.2f), 3000).out.error(), "err.engineMissing");
}

TEST(Windows, ConditionInput) {
  // Peak to 0.9 (NaN ignored), 50 Hz high-pass at the source rate in a fixed
  // order of sums, then 16 kHz.
  auto expected = [](std::vector<float> x, std::uint32_t rate) {
    float peak = 0.0f;
    for (float v : x)
      if (v == v && std::fabs(v) > peak) peak = std::fabs(v);
    const float g = peak > 1e-9f ? peak : 1e-9f;
    for (float& v : x) v = v * 0.9f / g;
    const float w0 = 314.15927f / static_cast<float>(rate);
    const float alpha = std::sin(w0) / 1.414f, a0 = 1.0f + alpha;
    const float b0 = ((1.0f + std::cos(w0)) * 0.5f) / a0, b1 = -(1.0f + std::cos(w0)) / a0;
    const float c1 = (2.0f * std::cos(w0)) / a0, c2 = (1.0f - alpha) / a0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (float& v : x) {
      const float y = b1 * x1 + b0 * v + b0 * x2 + c1 * y1 - c2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
    return audio::resample(x, rate, 16000);
  };
  std::vector<float> with_nan = noise(5000, 2.0f);
  with_nan[100] = NAN;
  const std::pair<std::vector<float>, std::uint32_t> cases[] = {
      {noise(16000, 0.3f), 16000}, {noise(48000, 3.0f), 48000}, {noise(44100, 0.01f), 44100},
      {with_nan, 16000},           {std::vector<float>(800, 0.0f), 16000}, {{}, 22050},
  };
  for (const auto& [x, rate] : cases) {
    const std::vector<float> got = *condition_input(x, rate);
    const std::vector<float> want = expected(x, rate);
    ASSERT_EQ(got.size(), want.size()) << rate;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (!(std::isnan(want[i]) && std::isnan(got[i]))) {
        ASSERT_EQ(got[i], want[i]) << rate << ' ' << i;
      }
  }
  // At 16 kHz nothing is resampled: the peak is 0.9 before the filter.
  const std::vector<float> impulse = [] {
    std::vector<float> v(100, 0.0f);
    v[0] = -4.0f;
    return v;
  }();
  EXPECT_FLOAT_EQ((*condition_input(impulse, 16000))[0], -0.9f * audio::Biquad::highpass(50.0f, 16000).b0);
}

// The stand-in pair keeps a restored recording recognisably its source: its
// loudness follows the source's bursts window after window. (The features are
// normalised per band, so a band's level only shows relative to its own
// average; the spectrum's overall shape is not carried.)
TEST(Windows, StandInFollowsTheSource) {
  ModelScope m("standin");
  const std::size_t L = 16000 * 25;
  std::vector<float> x(L);
  for (std::size_t i = 0; i < L; ++i) {
    const bool on = (i / 16000) % 2 == 0;  // 1 s on, 1 s off
    x[i] = on ? 0.5f * std::sin(2.0f * 3.1415927f * 1000.0f * static_cast<float>(i) / 16000.0f) : 0.0f;
  }
  Outcome r = restore(x, 3 * L);
  ASSERT_TRUE(r.out.ok()) << r.out.error();
  const std::vector<float>& y = *r.out;
  for (float v : y) ASSERT_TRUE(std::isfinite(v));
  // Each second's middle 600 ms: every "on" second is louder than both of
  // its "off" neighbours, and by a wide margin overall.
  std::vector<double> energy(25, 0.0);
  for (std::size_t sec = 0; sec < 25; ++sec)
    for (std::size_t i = sec * 48000 + 9600; i < sec * 48000 + 38400; ++i)
      energy[sec] += static_cast<double>(y[i]) * static_cast<double>(y[i]);
  for (std::size_t sec = 1; sec + 1 < 25; sec += 2) {
    EXPECT_GT(energy[sec - 1], 30.0 * energy[sec]) << sec;
    EXPECT_GT(energy[sec + 1], 30.0 * energy[sec]) << sec;
  }
}

}  // namespace
