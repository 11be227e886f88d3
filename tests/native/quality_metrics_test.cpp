// Quality measurements and the recommendation rules: percentiles, the frame
// levels and spectral measures against a plain double-precision reference
// (direct DFT, full sorts), the passage picker, the envelope similarity and
// the recommendation table.
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blend_reference.hpp"
#include "engine/quality/metrics.hpp"
#include "engine/quality/recommend.hpp"
#include "signals.hpp"

namespace {

using namespace tessmaril_lib::quality;
using tessmaril_test::noise;
using tessmaril_test::sine;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- reference computations (double precision, no shared code) -------------

double ref_percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  q = std::clamp(q, 0.0, 1.0);
  return v[static_cast<std::size_t>(std::llround(q * static_cast<double>(v.size() - 1)))];
}

std::vector<double> ref_levels(const std::vector<float>& x, std::uint32_t rate) {
  const auto f = std::max<std::size_t>(1, static_cast<std::size_t>(rate * 0.02));
  std::vector<double> out;
  for (std::size_t k = 0; k + f <= x.size(); k += f) {
    double s = 0.0;
    for (std::size_t i = k; i < k + f; ++i) s += double{x[i]} * double{x[i]};
    out.push_back(20.0 * std::log10(std::max(std::sqrt(s / static_cast<double>(f)), 1e-12)));
  }
  return out;
}

struct RefSpectral {
  double high_band_ratio = 0.0, flatness = 0.0;
};

// Frames spread evenly, the louder half kept, a direct DFT of each.
RefSpectral ref_spectral(const std::vector<float>& x, std::uint32_t rate) {
  const std::size_t n = x.size(), N = 1024;
  const std::size_t m = std::min<std::size_t>(std::max<std::size_t>(n / N, 1), 96);
  const std::size_t last = n < N ? 0 : n - N;
  std::vector<std::size_t> starts;
  std::vector<double> energy;
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t s = m == 1 ? 0 : last * i / (m - 1);
    const std::size_t e = std::min(n, s + N);
    double sum = 0.0;
    for (std::size_t j = s; j < e; ++j) sum += double{x[j]} * double{x[j]};
    starts.push_back(s);
    energy.push_back(sum / static_cast<double>(e - s));
  }
  const double median = ref_percentile(energy, 0.5);
  std::vector<double> acc(N / 2 + 1, 0.0), flat;
  for (std::size_t i = 0; i < m; ++i) {
    if (!(energy[i] > 1e-10 && energy[i] >= median)) continue;
    double log_sum = 0.0, lin_sum = 0.0;
    int count = 0;
    for (std::size_t k = 0; k <= N / 2; ++k) {
      std::complex<double> X = 0.0;
      for (std::size_t j = 0; j < N; ++j) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / 1023.0);
        const double v = starts[i] + j < n ? w * double{x[starts[i] + j]} : 0.0;
        X += v * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * j % N) / N);
      }
      const double p = std::norm(X), f = static_cast<double>(k) * rate / N;
      acc[k] += p;
      if (f >= 4000.0 && f <= 10000.0) {
        log_sum += std::log(std::max(p, 1e-20));
        lin_sum += std::max(p, 1e-20);
        ++count;
      }
    }
    if (count > 0) flat.push_back(std::exp(log_sum / count) / (lin_sum / count));
  }
  double speech = 0.0, high = 0.0;
  for (std::size_t k = 0; k <= N / 2; ++k) {
    const double f = static_cast<double>(k) * rate / N;
    if (f >= 300.0 && f <= 3400.0) speech += acc[k];
    if (f >= 8000.0 && f <= 14000.0) high += acc[k];
  }
  return {high / std::max(speech, 1e-20), ref_percentile(flat, 0.5)};
}

// ---- percentile ---------------------------------------------------------------

TEST(Percentile, IndexRuleAndTotalOrder) {
  std::vector<float> ninety_six(96);
  for (std::size_t i = 0; i < 96; ++i) ninety_six[i] = static_cast<float>(95 - i);  // descending
  const float neg_nan = -kNaN;
  struct Case {
    std::vector<float> values;
    float q;
    float want;  // NaN: a NaN of the sign in `nan_sign`
    int nan_sign = 0;
  } cases[] = {
      {{3, 1, 2}, 0.5f, 2},
      {{3, 1, 2}, 0.75f, 3},  // round(1.5) = 2, half away from zero
      {{}, 0.5f, 0},
      {ninety_six, 0.95f, 90},
      {ninety_six, 0.1f, 10},
      {ninety_six, -3.0f, 0},
      {ninety_six, 7.0f, 95},
      {ninety_six, kNaN, 0},  // a NaN q takes the smallest
      {{1, kNaN, 2, neg_nan}, 0.0f, 0, -1},
      {{1, kNaN, 2, neg_nan}, 1.0f, 0, +1},
      {{1, kNaN, 2, neg_nan}, 0.4f, 1},
  };
  for (const auto& c : cases) {
    const float got = percentile(c.values, c.q);
    if (c.nan_sign != 0) {
      EXPECT_TRUE(std::isnan(got)) << c.q;
      EXPECT_EQ(std::signbit(got), c.nan_sign < 0) << c.q;
    } else {
      EXPECT_EQ(got, c.want) << "q " << c.q << " of " << c.values.size() << " values";
    }
  }
}

// ---- signal_metrics -----------------------------------------------------------

TEST(SignalMetrics, AgreesWithAPlainDoublePrecisionReference) {
  struct Case {
    const char* what;
    std::uint32_t rate;
    std::vector<float> x;
  };
  auto mix = [](std::vector<float> a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
  };
  const std::size_t n441 = 44100 * 2;
  std::vector<Case> cases = {
      {"tones and noise at 44.1 kHz", 44100,
       mix(mix(sine(1000.0, 0.3, n441, 44100), sine(9000.0, 0.01, n441, 44100)), noise(0.002, n441, 4))},
      {"speech-like at 48 kHz", 48000, tessmaril_test::speech_like(48000 * 3, 48000, 8)},
      {"noise at 16 kHz (the high band is bin 512 alone)", 16000, noise(0.05, 16000 * 2, 5)},
      {"fewer samples than one transform", 48000, noise(0.1, 700, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SignalMetrics m = signal_metrics(c.x, c.rate);
    const auto levels = ref_levels(c.x, c.rate);
    const double p95 = ref_percentile(levels, 0.95), p10 = ref_percentile(levels, 0.1);
    EXPECT_EQ(m.sample_rate, c.rate);
    EXPECT_NEAR(m.snr_db, p95 - p10, 1e-3);
    EXPECT_NEAR(m.loud_db, ref_percentile(levels, 0.99), 1e-3);
    EXPECT_NEAR(m.floor_db, p10, 1e-3);
    std::vector<double> active;
    for (double l : levels)
      if (l >= p95 - 30.0) active.push_back(l);
    EXPECT_NEAR(m.frame_dynamic_db, ref_percentile(active, 0.9) - ref_percentile(active, 0.1), 1e-3);
    const RefSpectral r = ref_spectral(c.x, c.rate);
    EXPECT_NEAR(m.high_band_ratio, r.high_band_ratio, 1e-3 * r.high_band_ratio + 1e-12);
    EXPECT_NEAR(m.spectral_flatness, r.flatness, 1e-3 * r.flatness + 1e-9);
  }
}

TEST(SignalMetrics, ClippingCountsSamplesAtOrAbove0995) {
  std::vector<float> x = noise(0.05, 48000, 2);
  for (float& v : x) v = std::clamp(v, -0.9f, 0.9f);
  x[10] = 0.995f;
  x[20] = -0.995f;
  x[30] = 1.0f;
  x[40] = -3.0f;
  x[50] = 0.9949999f;  // just below
  EXPECT_FLOAT_EQ(signal_metrics(x, 48000).clipping_ratio, 4.0f / 48000.0f);
}

TEST(SignalMetrics, TonalAndNoisySpectra) {
  // White noise: flat, and its band powers go as the bands' widths.
  const auto white = signal_metrics(noise(0.1, 48000 * 2, 7), 48000);
  EXPECT_GT(white.spectral_flatness, 0.5f);
  EXPECT_NEAR(white.high_band_ratio, (14000.0 - 8000.0) / (3400.0 - 300.0), 0.1);
  // A tone inside 4..10 kHz is anything but flat; a low one leaves the high
  // band empty but for the window's leakage.
  EXPECT_LT(signal_metrics(sine(6000.0, 0.5, 48000 * 2), 48000).spectral_flatness, 0.05f);
  EXPECT_LT(signal_metrics(sine(500.0, 0.5, 48000 * 2), 48000).high_band_ratio, 1e-6f);
}

TEST(SignalMetrics, DegenerateInputs) {
  const SignalMetrics silent = signal_metrics(std::vector<float>(48000 * 3, 0.0f), 48000);
  EXPECT_EQ(silent.loud_db, -240.0f);
  EXPECT_EQ(silent.floor_db, -240.0f);
  EXPECT_EQ(silent.snr_db, 0.0f);
  EXPECT_EQ(silent.spectral_flatness, 0.0f);  // no frame above 1e-10
  EXPECT_EQ(silent.high_band_ratio, 0.0f);

  // Shorter than one frame: no levels, every percentile 0.
  const SignalMetrics tiny = signal_metrics(noise(0.1, 500, 3), 48000);
  EXPECT_EQ(tiny.loud_db, 0.0f);
  EXPECT_EQ(tiny.floor_db, 0.0f);
  EXPECT_EQ(tiny.snr_db, 0.0f);

  for (const SignalMetrics& m : {signal_metrics({}, 48000), signal_metrics(noise(0.1, 4800, 1), 0)}) {
    EXPECT_EQ(m.clipping_ratio, 0.0f);
    EXPECT_EQ(m.loud_db, -240.0f);
    EXPECT_EQ(m.floor_db, -240.0f);
  }

  // NaN samples stay inside the frames they touch: the sorts hold, and the
  // frames without them still measure.
  std::vector<float> x = tessmaril_test::speech_like(48000 * 2, 48000, 4);
  x[5000] = kNaN;
  x[60000] = std::numeric_limits<float>::infinity();
  const SignalMetrics m = signal_metrics(x, 48000);
  EXPECT_TRUE(std::isfinite(m.floor_db));
  const QualityAnalysis qa = recommend(m, 0.95f);
  EXPECT_TRUE(qa.recommendedStrength == 0 || qa.recommendedStrength == 50 || qa.recommendedStrength == 100);
}

// ---- liveliest_window -----------------------------------------------------------

TEST(LiveliestWindow, PicksTheMostActiveStretchNearFifteenPercent) {
  constexpr std::uint32_t r = 48000;
  const std::size_t w = 8 * r;
  // Silence up to 45 s, speech to 60 s: the window may start 8 frames before
  // the speech and still hold 392 of 400 active frames.
  std::vector<float> late(60 * r, 0.0f);
  const auto speech = sine(300.0, 0.3, 15 * r);
  std::copy(speech.begin(), speech.end(), late.begin() + 45 * r);
  EXPECT_EQ(liveliest_window(late, r, w), 2242u * 960u);  // 44.84 s
  // A constant offset changes nothing: the silence is still silence.
  std::vector<float> shifted = late;
  for (float& v : shifted) v += 0.2f;
  EXPECT_EQ(liveliest_window(shifted, r, w), 2242u * 960u);

  // Nothing stands out: the window starts 15 % in (450 frames).
  EXPECT_EQ(liveliest_window(noise(0.1, 60 * r, 2), r, w), 450u * 960u);

  // Speech at 2..6 s and 20..40 s of 60 s: the 20..40 s stretch wins, at the
  // earliest of its candidates that is nearest 9 s, i.e. its first.
  std::vector<float> two(60 * r, 0.0f);
  for (auto [from, to] : {std::pair{2u, 6u}, std::pair{20u, 40u}})
    for (std::size_t i = from * r; i < to * r; ++i) two[i] = speech[i % speech.size()];
  EXPECT_EQ(liveliest_window(two, r, w), (20u * 50u - 8u) * 960u);

  // Speech only in the last 3 s of 10: the candidates need 147 of the 150
  // active frames, so the nearest to 1.5 s is frame 97.
  std::vector<float> tail(10 * r, 0.0f);
  std::copy(speech.begin(), speech.begin() + 3 * r, tail.begin() + 7 * r);
  EXPECT_EQ(liveliest_window(tail, r, w), 97u * 960u);
  // With a window that is no whole number of frames, the last position can
  // start past n - w: the answer is held there.
  std::fill(tail.begin(), tail.end(), 0.0f);
  std::copy(speech.begin(), speech.begin() + 20 * 960, tail.end() - 20 * 960);
  EXPECT_EQ(liveliest_window(tail, r, 432500), 480000u - 432500u);

  EXPECT_EQ(liveliest_window(noise(0.1, w, 1), r, w), 0u);      // no longer than the window
  EXPECT_EQ(liveliest_window(noise(0.1, 1900, 1), r, 100), 0u);  // shorter than two frames
  EXPECT_EQ(liveliest_window({}, r, 0), 0u);
}

// ---- envelope_similarity ------------------------------------------------------

TEST(EnvelopeSimilarity, FollowsTheEnvelopeWithinTenFrames) {
  const auto x = tessmaril_test::speech_like(48000 * 4, 48000, 9);
  EXPECT_NEAR(envelope_similarity(x, x), 1.0f, 1e-5f);

  // 50 ms later is 5 whole frames: lag +5 lines the envelopes up exactly.
  std::vector<float> late(2400, 0.0f);
  late.insert(late.end(), x.begin(), x.end());
  EXPECT_NEAR(envelope_similarity(x, late), 1.0f, 1e-5f);
  EXPECT_NEAR(envelope_similarity(late, x), 1.0f, 1e-5f);  // and lag -5

  // 200 ms is out of reach.
  std::vector<float> far(9600, 0.0f);
  far.insert(far.end(), x.begin(), x.end());
  EXPECT_LT(envelope_similarity(x, far), 0.9f);

  // Unrelated material scores low; inverted polarity is the same envelope.
  EXPECT_LT(envelope_similarity(x, tessmaril_test::speech_like(48000 * 4, 48000, 10)), 0.5f);
  std::vector<float> flipped(x);
  for (float& v : flipped) v = -v;
  EXPECT_NEAR(envelope_similarity(x, flipped), 1.0f, 1e-5f);
  // Nor does an offset in either signal change its envelope.
  std::vector<float> offset(x);
  for (float& v : offset) v += 0.05f;
  EXPECT_NEAR(envelope_similarity(offset, x), 1.0f, 1e-4f);
  EXPECT_NEAR(envelope_similarity(x, offset), 1.0f, 1e-4f);

  // Fewer than three whole frames, and flat envelopes, give 0 (never NaN).
  EXPECT_EQ(envelope_similarity(std::vector<float>(1400, 0.1f), std::vector<float>(1400, 0.1f)), 0.0f);
  EXPECT_EQ(envelope_similarity(std::vector<float>(48000, 0.0f), x), 0.0f);
  EXPECT_EQ(envelope_similarity(std::vector<float>(48000, 0.5f), std::vector<float>(48000, 0.5f)), 0.0f);
  EXPECT_EQ(envelope_similarity({}, x), 0.0f);
}

// ---- recommend ------------------------------------------------------------------

TEST(Recommend, RuleTable) {
  const SignalMetrics base{.sample_rate = 48000,
                           .clipping_ratio = 0.0f,
                           .frame_dynamic_db = 20.0f,
                           .high_band_ratio = 0.01f,
                           .spectral_flatness = 0.2f,
                           .snr_db = 40.0f,
                           .loud_db = -20.0f,
                           .floor_db = -60.0f};
  struct Case {
    const char* what;
    SignalMetrics m;
    float similarity;
    std::vector<std::string> reasons;
    int strength;
    const char* quality;
    float confidence;
  };
  auto with = [&](auto change) {
    SignalMetrics m = base;
    change(m);
    return m;
  };
  const Case cases[] = {
      {"reference", base, 0.95f, {"preserve"}, 0, "clean", 0.70f},
      {"16 kHz", with([](auto& m) { m.sample_rate = 16000; }), 0.95f, {"bandwidth"}, 100, "balanced", 0.70f},
      {"22.05 kHz", with([](auto& m) { m.sample_rate = 22050; }), 0.95f, {"bandwidth"}, 50, "balanced", 0.70f},
      {"no high band", with([](auto& m) { m.high_band_ratio = 0.0002f; }), 0.95f, {"bandwidth"}, 50, "balanced", 0.70f},
      {"snr 30, light clipping",
       with([](auto& m) {
         m.snr_db = 30.0f;
         m.clipping_ratio = 0.002f;
       }),
       0.95f, {"noise", "clipping"}, 50, "rough", 0.74f},
      {"snr 20", with([](auto& m) { m.snr_db = 20.0f; }), 0.95f, {"noise"}, 100, "rough", 0.9f},
      {"flat spectrum", with([](auto& m) { m.spectral_flatness = 0.4f; }), 0.95f, {"noise"}, 50, "rough", 0.70f},
      {"heavy clipping", with([](auto& m) { m.clipping_ratio = 0.005f; }), 0.95f, {"clipping"}, 100, "rough", 0.70f},
      {"restoration and levels", with([](auto& m) { m.frame_dynamic_db = 35.0f; }), 0.8f,
       {"restoration", "levels"}, 50, "balanced", 0.70f},
      {"levels alone keep strength 0", with([](auto& m) { m.frame_dynamic_db = 35.0f; }), 0.95f, {"levels"}, 0,
       "clean", 0.70f},
      {"everything",
       with([](auto& m) {
         m.snr_db = 10.0f;
         m.clipping_ratio = 0.01f;
         m.sample_rate = 8000;
         m.frame_dynamic_db = 40.0f;
       }),
       0.1f, {"noise", "clipping", "bandwidth", "restoration", "levels"}, 100, "rough", 0.9f},
      {"too quiet", with([](auto& m) { m.loud_db = -61.0f; }), 0.95f, {"nospeech"}, 0, "nospeech", 0.9f},
      {"too flat", with([](auto& m) { m.floor_db = -25.5f; }), 0.95f, {"nospeech"}, 0, "nospeech", 0.9f},
      {"NaN metrics trigger nothing",
       with([](auto& m) {
         m.snr_db = kNaN;
         m.spectral_flatness = kNaN;
         m.clipping_ratio = kNaN;
         m.high_band_ratio = kNaN;
       }),
       kNaN, {"preserve"}, 0, "clean", kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QualityAnalysis qa = recommend(c.m, c.similarity);
    EXPECT_EQ(qa.reasons, c.reasons);
    EXPECT_EQ(qa.recommendedStrength, c.strength);
    EXPECT_EQ(qa.quality, c.quality);
    if (std::isnan(c.confidence))
      EXPECT_TRUE(std::isnan(qa.confidence));
    else
      EXPECT_FLOAT_EQ(qa.confidence, c.confidence);
    // The measurements travel unchanged.
    EXPECT_EQ(qa.sampleRate, c.m.sample_rate);
    EXPECT_TRUE(qa.snrDb == c.m.snr_db || (std::isnan(qa.snrDb) && std::isnan(c.m.snr_db)));
    EXPECT_TRUE(qa.envelopeSimilarity == c.similarity || std::isnan(c.similarity));
    EXPECT_TRUE(qa.frameDynamicDb == c.m.frame_dynamic_db);
  }
}

TEST(Recommend, FieldsAsJsonInOrder) {
  SignalMetrics m{.sample_rate = 44100, .clipping_ratio = 0.002f, .frame_dynamic_db = 12.5f,
                  .high_band_ratio = 0.25f, .spectral_flatness = 0.125f, .snr_db = 30.0f,
                  .loud_db = -10.0f, .floor_db = -40.0f};
  tessmaril_lib::JsonWriter w;
  w.begin_object();
  write_fields(w, recommend(m, kNaN));
  w.end_object();
  EXPECT_EQ(w.str(),
            R"({"recommendedStrength":50,"quality":"rough","confidence":0.74,"reasons":["noise","clipping"],)"
            R"("envelopeSimilarity":null,"clippingRatio":0.002,"highBandRatio":0.25,"spectralFlatness":0.125,)"
            R"("frameDynamicDb":12.5,"sampleRate":44100,"snrDb":30})");
}

}  // namespace
