#include "engine/audio/mono_stream.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;

namespace {

// One piece of a stream: buffers at one rate and channel count holding a
// tone of `hz` in every channel.
struct Piece {
  std::uint32_t rate;
  std::size_t channels, frames, buffer;  // frames in all, and per buffer
  double hz;
};

// The pieces fed to a stream buffer by buffer; the mono result in `out`.
// Before each call the room the stream says it may need is all there is:
// `overran` counts calls that needed more.
std::uint32_t feed(const std::vector<Piece>& pieces, std::vector<float>& out, int& overran) {
  audio::MonoStream stream;
  auto within = [&](std::size_t room, auto call) {
    out.reserve(out.size() + room);
    const std::size_t bound = out.size() + room;
    call();
    overran += out.size() > bound;
  };
  for (const Piece& r : pieces) {
    const auto tone = sine(r.hz, r.rate, r.frames, 0.5);
    std::vector<float> interleaved(r.frames * r.channels);
    for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = tone[i / r.channels];
    for (std::size_t at = 0; at < r.frames; at += r.buffer) {
      const std::size_t n = std::min(r.buffer, r.frames - at);
      within(stream.most_added(n, r.rate),
             [&] { stream.append(interleaved.data() + at * r.channels, n, r.channels, r.rate, out); });
    }
  }
  within(stream.most_to_finish(), [&] { stream.finish(out); });
  return stream.rate();
}

}  // namespace

// Each run keeps its duration at the first run's rate to the sample, and its
// pitch; runs at the first rate pass unchanged, whatever the channel count.
TEST(MonoStream, EveryRunKeepsItsLengthAndPitchAtTheFirstRate) {
  struct Case {
    std::string name;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"one rate, mono", {{44100, 1, 44100, 1152, 440}}},
      {"down an octave and back", {{44100, 1, 44100, 1152, 440}, {22050, 1, 22050, 576, 440}, {44100, 1, 44100, 1152, 660}}},
      {"8 kHz, then 44.1 kHz stereo", {{8000, 1, 16000, 256, 440}, {44100, 2, 88200, 1024, 880}}},
      {"stereo, then mono at one rate", {{48000, 2, 48000, 960, 440}, {48000, 1, 48000, 960, 660}}},
      {"three rates, odd buffers", {{48000, 1, 24000, 333, 440}, {32000, 6, 32001, 1000, 550}, {11025, 1, 11025, 77, 330}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out;
    int overran = 0;
    const std::uint32_t rate = feed(c.pieces, out, overran);
    EXPECT_EQ(overran, 0) << "calls that added more than the room they asked for";
    ASSERT_EQ(rate, c.pieces.front().rate);
    std::size_t at = 0;
    double clock = 0.0;  // where the stream is, exactly, in samples at the first rate
    for (const Piece& r : c.pieces) {
      clock += static_cast<double>(r.frames) * rate / r.rate;
      const std::size_t length = static_cast<std::size_t>(std::llround(clock)) - at;
      ASSERT_LE(at + length, out.size());
      // Clear of the run's edges, where the resampler meets the next run.
      const std::size_t margin = rate / 20;
      EXPECT_NEAR(tone_hz(out, rate, at + margin, at + length - margin), r.hz, r.hz * 0.002) << "run at " << r.rate;
      if (r.rate == rate) {
        const auto tone = sine(r.hz, r.rate, r.frames, 0.5);
        EXPECT_TRUE(std::equal(tone.begin(), tone.end(), out.begin() + static_cast<std::ptrdiff_t>(at)))
            << "run at the first rate changed";
      }
      at += length;
    }
    EXPECT_EQ(out.size(), at);
  }
}

// A stream that changes rate at every buffer, as an MPEG stream may at every
// frame: each run is resampled as a signal of its own, whatever runs came
// before at its rate or any other (one resampler serves each rate, restarted
// for every run), and the runs add up to the stream's exact length at the
// first rate, with no rounding error piling up from run to run.
TEST(MonoStream, ARunAtEveryBufferIsResampledOnItsOwnAndTheLengthsAddUp) {
  struct Buffer {
    std::uint32_t rate;
    std::size_t frames;
  };
  struct Case {
    std::string name;
    std::vector<Buffer> turn;  // repeated `turns` times
    int turns;
  };
  std::vector<Buffer> twelve;
  for (std::uint32_t r : {8000u, 11025u, 12000u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u, 88200u, 96000u, 7999u})
    twelve.push_back({r, r >= 32000 ? std::size_t{1152} : std::size_t{576}});
  const Case cases[] = {
      {"44.1 and 48 kHz by turns", {{44100, 1152}, {48000, 1152}}, 300},
      {"22.05, 44.1 and 48 kHz by turns", {{22050, 576}, {44100, 1152}, {48000, 1152}}, 200},
      {"more rates than the stream keeps resamplers for", twelve, 12},
      {"two runs of two buffers by turns",
       {{48000, 1152}, {32000, 700}, {32000, 452}, {48000, 1152}, {16000, 1000}, {16000, 3}},
       40},
  };
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Buffer> buffers;
    for (int t = 0; t < c.turns; ++t) buffers.insert(buffers.end(), c.turn.begin(), c.turn.end());
    audio::MonoStream stream;
    std::vector<float> out;
    // The runs as fed (a run: buffers in a row at one rate).
    std::vector<std::pair<std::uint32_t, std::vector<float>>> runs;
    for (const Buffer& b : buffers) {
      std::vector<float> x(b.frames);
      for (float& v : x) v = noise(rng);
      if (runs.empty() || runs.back().first != b.rate) runs.push_back({b.rate, {}});
      runs.back().second.insert(runs.back().second.end(), x.begin(), x.end());
      stream.append(x.data(), x.size(), 1, b.rate, out);
    }
    stream.finish(out);
    const std::uint32_t rate = buffers.front().rate;
    ASSERT_EQ(stream.rate(), rate);

    double clock = 0.0;
    std::size_t at = 0, wrong = 0;
    for (const auto& [run_rate, x] : runs) {
      clock += static_cast<double>(x.size()) * rate / run_rate;
      const std::size_t length = static_cast<std::size_t>(std::llround(clock)) - at;
      ASSERT_LE(at + length, out.size());
      // The run alone, followed by silence, cut to its length.
      std::vector<float> alone = x;
      if (run_rate != rate) {
        alone.resize(x.size() + 2 * audio::Resampler::kChunk, 0.0f);
        alone = audio::resample(alone, run_rate, rate);
        alone.resize(length);
      }
      wrong += !std::equal(alone.begin(), alone.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
      at += length;
    }
    EXPECT_EQ(wrong, 0u) << "runs unlike the same run resampled alone, of " << runs.size();
    EXPECT_EQ(out.size(), at);
  }
}

TEST(MonoStream, NothingFedIsNothing) {
  audio::MonoStream stream;
  std::vector<float> out;
  stream.finish(out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(stream.rate(), 0u);
}
