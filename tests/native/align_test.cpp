/*
 * Tests the alignment of a restored signal to its source, using speech-like signals and delayed
 * copies from the reference helpers. The onset envelope is checked against a reference at several
 * rates and hops, and for its empty cases. find_alignment is then checked: its coarse lag is a
 * whole number of hops and its fine shift is the exact delay. align_restored is checked for moving
 * the restored buffer in place, the bounds on its shift and the shortest input it aligns. The last
 * test fixes what shift_in_place does at each sign and size of shift.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "blend_reference.hpp"
#include "engine/sidon/align.hpp"

namespace {

using namespace tessmaril_lib::sidon;
using tessmaril_test::delayed;
using tessmaril_test::speech_like;

// One envelope value per whole hop, so one second at 48 kHz with hop 48 gives 1,000 values. Each
// value must lie within 2e-3 of the reference, and their mean must be near zero.
TEST(OnsetEnvelope, AgreesWithReferenceAndIgnoresTheLastPartialHop) {
  struct Case {
    std::uint32_t rate;
    std::size_t hop;
  };
  for (const Case c : {Case{48000, 48}, Case{44100, 44}, Case{16000, 16}, Case{48000, 480}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, hop " << c.hop);
    auto x = speech_like(c.rate, c.rate, 11);
    const auto env = *onset_envelope(x, c.rate, c.hop);
    const auto ref = tessmaril_test::ref_envelope(x, c.rate, c.hop);
    ASSERT_EQ(env.size(), x.size() / c.hop);
    ASSERT_EQ(ref.size(), env.size());
    double mean = 0, worst = 0;
    for (std::size_t i = 0; i < env.size(); ++i) {
      const double e = env[i];
      mean += e;
      worst = std::max(worst, std::abs(e - ref[i]));
    }
    EXPECT_LT(worst, 2e-3);
    EXPECT_NEAR(mean / static_cast<double>(env.size()), 0.0, 1e-4);

    // Samples short of a whole hop change nothing.
    x.resize(x.size() / c.hop * c.hop + c.hop - 1, 0.5f);
    EXPECT_EQ(*onset_envelope(x, c.rate, c.hop), env);
  }
}

TEST(OnsetEnvelope, DigitalSilenceBetweenBurstsAndTheCallersFloatMode) {
  // Bursts with exact zeros between them: the filter decays through the
  // smallest floats, which the envelope flushes for speed without any
  // visible change, and the caller's thread keeps its own float mode.
  auto x = tessmaril_test::white_noise(96000, 3, 0.3f);
  for (std::size_t i = 0; i < x.size(); ++i)
    if ((i / 2400) % 2 == 1) x[i] = 0.0f;
  const auto env = *onset_envelope(x, 48000, 48);
  const auto ref = tessmaril_test::ref_envelope(x, 48000, 48);
  ASSERT_EQ(env.size(), ref.size());
  for (std::size_t i = 0; i < env.size(); ++i) ASSERT_NEAR(env[i], ref[i], 2e-3) << i;
  // volatile keeps the division at run time. If a flush-to-zero mode were left on this thread, the
  // subnormal 1e-38 / 16 would become zero, so this check shows that the caller's float mode
  // survives the call.
  volatile float tiny = 1e-38f;
  EXPECT_GT(tiny / 16.0f, 0.0f);
}

// With 47 samples, hop 48 fits no whole hop and hop 47 fits exactly one. A zero hop, a zero rate
// or an empty input also give an empty envelope, not an error, because every result here is
// dereferenced.
TEST(OnsetEnvelope, EmptyWhenNoWholeHop) {
  const std::vector<float> x(47, 0.1f);
  EXPECT_TRUE(onset_envelope(x, 48000, 48)->empty());
  EXPECT_EQ(onset_envelope(x, 48000, 47)->size(), 1u);
  EXPECT_TRUE(onset_envelope(x, 48000, 0)->empty());
  EXPECT_TRUE(onset_envelope(x, 0, 4)->empty());
  EXPECT_TRUE(onset_envelope({}, 48000, 48)->empty());
}

// The restored signal is the source moved by `delay` samples; the search must
// find that lag (fine search), and the coarse search within one hop of it.
TEST(Alignment, FindsTheDelayOfACopy) {
  struct Case {
    std::uint32_t rate;
    long delay;
  };
  for (const Case c : {Case{48000, 0}, Case{48000, 1440}, Case{48000, -1000}, Case{48000, 2017},
                       Case{48000, 4800}, Case{48000, -4800}, Case{44100, 1323}, Case{16000, -480},
                       Case{16000, 123}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, delay " << c.delay);
    const auto source = speech_like(3 * c.rate, c.rate, 5);
    auto restored = delayed(source, c.delay);
    // The hop is one millisecond of samples: 48 at 48 kHz, 44 at 44.1 kHz and 16 at 16 kHz. The
    // coarse lag must be a multiple of it and lie within one hop of the true delay.
    const long hop = std::max<long>(c.rate / 1000, 1);

    const Alignment found = *find_alignment(restored, source, c.rate);
    EXPECT_EQ(found.shift, c.delay);
    EXPECT_EQ(found.coarse % hop, 0);
    EXPECT_LE(std::abs(found.coarse - c.delay), hop);
    // Full cross-correlation over the whole overlap agrees.
    EXPECT_EQ(tessmaril_test::ref_best_lag(restored, source, c.delay - 3 * hop, c.delay + 3 * hop),
              c.delay);

    // After the call, restored equals the source except in the d vacated samples, which must be
    // zero. These sit at the end for a positive delay and at the start for a negative one.
    EXPECT_EQ(*align_restored(restored, source, c.rate), c.delay);
    const std::size_t n = source.size(), d = static_cast<std::size_t>(std::abs(c.delay));
    for (std::size_t i = 0; i < n; ++i) {
      const bool vacated = c.delay > 0 ? i >= n - d : i < d;
      ASSERT_EQ(restored[i], vacated ? 0.0f : source[i]) << "sample " << i;
    }
  }
}

// 1,440 samples at 48 kHz are 30 ms, exactly 30 hops of 48, so the coarse lag itself lands on the
// delay.
TEST(Alignment, ThirtyMillisecondsAreThirtyHops) {
  const auto source = speech_like(144000, 48000, 9);
  const Alignment found = *find_alignment(delayed(source, 1440), source, 48000);
  EXPECT_EQ(found.coarse, 1440);
  EXPECT_EQ(found.shift, 1440);
}

// 4,800 samples at 48 kHz are 0.1 s, and both delays, 7,000 and -9,000, lie beyond that bound.
TEST(Alignment, NeverShiftsBeyondOneTenthOfASecond) {
  const auto source = speech_like(144000, 48000, 3);
  for (long delay : {7000L, -9000L}) {
    auto restored = delayed(source, delay);
    const auto shift = *align_restored(restored, source, 48000);
    EXPECT_LE(std::abs(shift), 4800) << delay;
  }
}

// The threshold is 48,000 + 2 × 4,800 = 57,600, one second plus twice the largest lag. One sample
// fewer gives a shift of 0 and leaves restored untouched.
TEST(Alignment, OnlyFromRatePlusTwoMaxLags) {
  // 57,600 samples at 48 kHz is the shortest input that is aligned.
  const auto full = speech_like(57600, 48000, 21);
  for (std::size_t n : {57599u, 57600u}) {
    const std::vector<float> source(full.begin(), full.begin() + static_cast<long>(n));
    auto restored = delayed(source, 1440);
    const auto before = restored;
    const auto shift = *align_restored(restored, source, 48000);
    if (n < 57600) {
      EXPECT_EQ(shift, 0);
      EXPECT_EQ(restored, before);
    } else {
      EXPECT_EQ(shift, 1440);
    }
  }
  // A longer restored buffer: only the first n samples move.
  const auto source = speech_like(60000, 48000, 22);
  // The buffer is extended to 61,000 samples with 0.75. The 480 samples vacated just below 60,000
  // turn to zero, while the tail beyond 60,000 keeps its 0.75.
  auto restored = delayed(source, 480);
  restored.resize(61000, 0.75f);
  EXPECT_EQ(*align_restored(restored, source, 48000), 480);
  for (std::size_t i = 60000 - 480; i < 60000; ++i) ASSERT_EQ(restored[i], 0.0f);
  for (std::size_t i = 60000; i < 61000; ++i) ASSERT_EQ(restored[i], 0.75f);
}

TEST(Alignment, WithoutRoomForProbesTheCoarseLagStands) {
  // 19,000 samples at 48 kHz leave no room for a probe window beyond the lag
  // margins. The restored excerpt starts 960 samples earlier in the speech.
  const auto speech = speech_like(20000, 48000, 4);
  const std::vector<float> source(speech.begin() + 960, speech.begin() + 19960);
  const std::vector<float> restored(speech.begin(), speech.begin() + 19000);
  const Alignment found = *find_alignment(restored, source, 48000);
  EXPECT_EQ(found.coarse, 960);
  EXPECT_EQ(found.shift, 960);
}

// On a tie the smallest lag wins, so the fine search must start one hop (48 samples) below the
// coarse lag, but never below -4,800.
TEST(Alignment, EqualFineScoresGoToTheSmallestLag) {
  // Digital silence scores every sample lag equally.
  const std::vector<float> silence(96000, 0.0f);
  const Alignment found = *find_alignment(silence, silence, 48000);
  EXPECT_EQ(found.shift, std::max<std::int64_t>(found.coarse - 48, -4800));
}

// A single NaN or infinity in the restored signal gives a coarse lag of 0 and a shift of 0. A zero
// rate also gives no shift.
TEST(Alignment, NonFiniteSamplesGiveNoShift) {
  const auto source = speech_like(144000, 48000, 8);
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto restored = delayed(source, 1440);
    restored[50000] = bad;
    const Alignment found = *find_alignment(restored, source, 48000);
    EXPECT_EQ(found.coarse, 0);
    EXPECT_EQ(found.shift, 0);
  }
  EXPECT_EQ(find_alignment(source, source, 0)->shift, 0);
  auto copy = source;
  EXPECT_EQ(*align_restored(copy, source, 0), 0);
}

// A positive shift moves samples toward the start, so y[i] = x[i + shift]: shift 2 turns
// {1,2,3,4,5} into {3,4,5,0,0}. A shift whose size reaches the length zeroes everything.
TEST(ShiftInPlace, MovesAndZeroFills) {
  struct Case {
    long shift;
    std::vector<float> want;
  };
  const std::vector<float> x = {1, 2, 3, 4, 5};
  for (const auto& c : {Case{0, {1, 2, 3, 4, 5}}, Case{2, {3, 4, 5, 0, 0}}, Case{-2, {0, 0, 1, 2, 3}},
                        Case{5, {0, 0, 0, 0, 0}}, Case{-9, {0, 0, 0, 0, 0}}, Case{4, {5, 0, 0, 0, 0}}}) {
    auto y = x;
    shift_in_place(y, c.shift);
    EXPECT_EQ(y, c.want) << c.shift;
  }
}

}  // namespace
