// Trim bounds and the 48 kHz output length of a restoration.
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "engine/sidon/enhance.hpp"

namespace {

using namespace tessmaril_lib;
using sidon::output_length;
using sidon::trim_range;

// Each case turns second bounds into sample indexes at the case's rate. For example, 1 s and 3 s
// at 48000 Hz give 48000 and 144000. An end past the recording, even infinity, is clamped to the
// length.
TEST(TrimRange, KeepsTheSamplesBetweenTheBounds) {
  struct Case {
    const char* what;
    std::size_t len;
    std::uint32_t rate;
    std::optional<float> start, end;
    std::size_t want_start, want_end;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The last case shows truncation: 0.00001·44100 = 0.441 becomes 0, and 0.0226·44100 = 996.66
  // becomes 996.
  const Case cases[] = {
      {"1 to 3 s at 48 kHz", 480000, 48000, 1.0f, 3.0f, 48000, 144000},
      {"negative start counts as 0", 480000, 48000, -3.0f, 2.0f, 0, 96000},
      {"start only", 480000, 48000, 9.5f, std::nullopt, 456000, 480000},
      {"end only", 441000, 44100, std::nullopt, 0.5f, 0, 22050},
      {"end past the recording", 480000, 48000, 1.0f, 60.0f, 48000, 480000},
      {"end beyond every integer", 480000, 48000, 0.0f, inf, 0, 480000},
      {"fractions truncate", 1000, 44100, 0.00001f, 0.0226f, 0, 996},
  };
  for (const Case& c : cases) {
    auto r = trim_range(c.len, c.rate, c.start, c.end);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->start, c.want_start) << c.what;
    EXPECT_EQ(r->end, c.want_end) << c.what;
  }
}

// Each case leaves an empty or reversed range at 48000 Hz, and trim_range answers invalidTrim
// instead. For example, a start of 20 s is sample 960000, which lies past the 480000 samples.
TEST(TrimRange, RefusesRangesThatKeepNothing) {
  struct Case {
    const char* what;
    std::optional<float> start, end;
  };
  const Case cases[] = {
      {"start after end", 3.0f, 1.0f},
      {"end 0", std::nullopt, 0.0f},
      {"start equals end", 2.0f, 2.0f},
      {"start beyond the recording", 20.0f, std::nullopt},
      {"negative end", 0.0f, -1.0f},
  };
  for (const Case& c : cases)
    EXPECT_EQ(trim_range(480000, 48000, c.start, c.end).error(), err::invalidTrim) << c.what;
}

// The output length is len·48000/rate with the fraction dropped. For example, 441000 samples at
// 44100 Hz become 480000, and 1 sample at 8000 Hz becomes 6.
TEST(OutputLength, ScalesToFortyEightKilohertzAndTruncates) {
  EXPECT_EQ(output_length(441000, 44100), 480000u);
  EXPECT_EQ(output_length(480000, 48000), 480000u);
  EXPECT_EQ(output_length(3, 44100), 3u);  // 3.265...
  EXPECT_EQ(output_length(1, 8000), 6u);
  EXPECT_EQ(output_length(160000, 16000), 480000u);
  // (48000 / 96000) * 1 = 0.5
  EXPECT_EQ(output_length(1, 96000), 0u);
}

}  // namespace
