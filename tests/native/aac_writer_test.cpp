#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/aac/encoder.hpp"
#include "engine/aac/segments.hpp"
#include "engine/aac/writer.hpp"
#include "support.hpp"
#include "signals.hpp"
#include "test_files.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;
namespace fs = std::filesystem;

namespace {

std::string probe(const std::string& path, const std::string& entries) {
  return run("ffprobe -v error -of default=nw=1 -show_entries " + entries + " '" + path + "' 2>&1");
}

std::vector<float> floats(const std::string& raw) {
  std::vector<float> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

// The file decoded back by ffmpeg as mono 32-bit floats at its own rate.
std::vector<float> decode(const std::string& path) {
  return floats(run("ffmpeg -v error -i '" + path + "' -f f32le -ac 1 - 2>/dev/null"));
}

std::uint32_t be32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::uint64_t be64(const std::string& b, std::size_t at) {
  return static_cast<std::uint64_t>(be32(b, at)) << 32 | be32(b, at + 4);
}

// What an M4A file declares about its audio: the movie's time scale, the
// track's one edit (where the audio starts in the decoded stream, in samples,
// and how long it lasts, in movie time), and how many tracks there are.
struct Declared {
  std::uint32_t movie_scale = 0;
  std::int64_t media_time = -1, duration = -1;
  int tracks = 0;
};

void read_boxes(const std::string& b, std::size_t at, std::size_t end, Declared& d) {
  while (at + 8 <= end) {
    std::uint64_t size = be32(b, at);
    const std::string type = b.substr(at + 4, 4);
    std::size_t body = at + 8;
    if (size == 1) {
      size = be64(b, at + 8);
      body = at + 16;
    }
    if (size < 8 || at + size > end) return;
    if (type == "moov" || type == "trak" || type == "edts") read_boxes(b, body, at + size, d);
    if (type == "trak") ++d.tracks;
    if (type == "mvhd") d.movie_scale = be32(b, body + (b[body] == 1 ? 20 : 12));
    if (type == "elst" && be32(b, body + 4) == 1) {  // version 0 or 1, one entry
      const bool v1 = b[body] == 1;
      d.duration = static_cast<std::int64_t>(v1 ? be64(b, body + 8) : be32(b, body + 8));
      d.media_time = v1 ? static_cast<std::int64_t>(be64(b, body + 16))
                        : static_cast<std::int32_t>(be32(b, body + 12));
    }
    at += size;
  }
}

Declared declared(const std::string& path) {
  const std::string b = read_file(path);
  Declared d;
  read_boxes(b, 0, b.size(), d);
  return d;
}

// The audio as the file itself declares it: every packet decoded (no edit
// list applied by the decoder), the priming the edit list names dropped and
// the stream cut to the length it names (the file's rate is 48 kHz). Empty
// when the declaration is missing or does not fit what was decoded.
std::vector<float> declared_audio(const std::string& path) {
  const Declared d = declared(path);
  if (d.media_time < 0 || d.duration < 0 || d.movie_scale == 0) return {};
  const auto all = floats(run("ffmpeg -v error -ignore_editlist 1 -i '" + path + "' -f f32le -ac 1 - 2>/dev/null"));
  const auto from = static_cast<std::size_t>(d.media_time);
  const auto length = static_cast<std::size_t>(d.duration * 48000 / d.movie_scale);
  if (from + length > all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(from + length)};
}

// Signal to error in dB over samples [from, to) of `x` and its decoded `y`.
double snr_db(const std::vector<float>& x, const std::vector<float>& y, std::size_t from, std::size_t to) {
  double s = 0, e = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double d = static_cast<double>(y[i]) - static_cast<double>(x[i]);
    s += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    e += d * d;
  }
  return 10.0 * std::log10(s / e);
}

// Speech-like material at a steady level: a gliding voice of a few harmonics
// under syllables, over a noise floor that reaches the whole band.
std::vector<float> voice(std::size_t n) {
  const auto floor_noise = noise(0.01, n, 7);
  std::vector<float> x(n);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    phase += 2.0 * std::numbers::pi * (130.0 + 50.0 * std::sin(0.9 * t)) / 48000.0;
    const double syllable = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 4.0 * t);
    const double v = 0.3 * std::sin(phase) + 0.15 * std::sin(2.0 * phase) + 0.08 * std::sin(3.0 * phase) +
                     0.04 * std::sin(7.0 * phase) + 0.02 * std::sin(13.0 * phase);
    x[i] = static_cast<float>(syllable * v) + floor_noise[i];
  }
  return x;
}

TEST(Aac, MonoAacLcInAnM4aAt48k) {
  TempDir dir;
  const std::string path = dir.file("a.m4a");
  const auto in = sine(1000.0, 0.5, 48000 * 3);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(aac::write_m4a(path, in, 48000, 128).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no warning where nothing went wrong

  EXPECT_EQ(probe(path, "format_tags=major_brand"), "TAG:major_brand=M4A \n");
  EXPECT_EQ(probe(path, "stream=codec_name,profile,sample_rate,channels"),
            "codec_name=aac\nprofile=LC\nsample_rate=48000\nchannels=1\n");
  EXPECT_EQ(read_file(path).substr(4, 8), "ftypM4A ");

  // The encoder's priming is trimmed: the decoded length is the input's, and
  // the tone keeps its level.
  const auto out = decode(path);
  EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(in.size()), 1024.0);
  double sum = 0;
  for (std::size_t i = 4800; i + 4800 < out.size(); ++i) sum += static_cast<double>(out[i]) * static_cast<double>(out[i]);
  const double rms = std::sqrt(sum / static_cast<double>(out.size() - 9600));
  EXPECT_NEAR(20.0 * std::log10(rms / (0.5 / std::sqrt(2.0))), 0.0, 0.3);
}

TEST(Aac, BitRateLimitedTo64Through256) {
  EXPECT_EQ(aac::limit_kbps(0), 64u);
  EXPECT_EQ(aac::limit_kbps(32), 64u);
  EXPECT_EQ(aac::limit_kbps(192), 192u);
  EXPECT_EQ(aac::limit_kbps(320), 256u);
  EXPECT_EQ(aac::limit_kbps(4294967295u), 256u);

  TempDir dir;
  const auto in = noise(0.3, 48000 * 4);
  for (std::uint32_t kbps : {32u, 64u, 256u, 1000u})
    ASSERT_TRUE(aac::write_m4a(dir.file(std::to_string(kbps) + ".m4a"), in, 48000, kbps).ok()) << kbps;
  EXPECT_TRUE(read_file(dir.file("32.m4a")) == read_file(dir.file("64.m4a")));
  EXPECT_TRUE(read_file(dir.file("1000.m4a")) == read_file(dir.file("256.m4a")));
  const auto small = fs::file_size(dir.file("64.m4a")), large = fs::file_size(dir.file("256.m4a"));
  EXPECT_GT(large, 2 * small) << small << " vs " << large;
  // 4 s at 64 kbit/s is about 32 kB of audio.
  EXPECT_NEAR(static_cast<double>(small), 32000.0, 8000.0);
}

TEST(Aac, EmptyInputStillMakesAFile) {
  TempDir dir;
  ASSERT_TRUE(aac::write_m4a(dir.file("e.m4a"), {}, 48000, 256).ok());
  EXPECT_EQ(probe(dir.file("e.m4a"), "format_tags=major_brand"), "TAG:major_brand=M4A \n");
}

TEST(Aac, TwoChannelsInterleaved) {
  TempDir dir;
  const std::string path = dir.file("s.m4a");
  auto left = sine(440.0, 0.4, 48000);
  std::vector<float> inter;
  for (float x : left) {
    inter.push_back(x);
    inter.push_back(0.0f);
  }
  inter.push_back(0.9f);  // a lone trailing sample is not a frame
  for (std::uint32_t asked : {2u, 7u}) {
    auto w = aac::imp::AacWriter::create(path, 48000, asked, 128);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->channels(), 2u);
    ASSERT_TRUE(w->write(inter).ok());
    ASSERT_TRUE(w->finish().ok());
    EXPECT_EQ(probe(path, "stream=channels"), "channels=2\n");
  }
  auto w = aac::imp::AacWriter::create(path, 48000, 0, 128);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->channels(), 1u);
}

TEST(Aac, FailuresAndTheirKeys) {
  TempDir dir;
  const auto x = noise(0.3, 10000);
  // The file cannot be created: nothing is encoded.
  EXPECT_EQ(aac::write_m4a(dir.file("missing/a.m4a"), x, 48000, 128).error(), "err.saveFailed");
  EXPECT_EQ(aac::write_m4a("/proc/a.m4a", x, 48000, 128).error(), "err.saveFailed");
  // A rate the encoder does not take.
  EXPECT_EQ(aac::write_m4a(dir.file("r.m4a"), x, 1000, 128).error(), "err.encodeFailed");
}


TEST(Aac, TheEditListStatesThePrimingAndTheExactLength) {
  TempDir dir;
  // One encoder for the short ones, segments for the last.
  for (std::size_t n : {std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                        std::size_t{48000 * 2 + 17}, std::size_t{48000 * 70 + 333}}) {
    const std::string path = dir.file(std::to_string(n) + ".m4a");
    const auto in = sine(1000.0, 0.5, n);
    ASSERT_TRUE(aac::write_m4a(path, in, 48000, 128).ok()) << n;
    const Declared d = declared(path);
    EXPECT_EQ(d.tracks, 1) << n;
    EXPECT_EQ(d.media_time, aac::imp::kPriming) << n;
    ASSERT_GT(d.movie_scale, 0u) << n;
    EXPECT_EQ(d.duration * 48000 / d.movie_scale, static_cast<std::int64_t>(n)) << n;
    EXPECT_EQ(d.duration * 48000 % d.movie_scale, 0) << n;
    const auto out = declared_audio(path);
    ASSERT_EQ(out.size(), n) << n;
    // In step with the input: a sample's shift would cost a 1 kHz tone its
    // SNR (about 17 dB left), a wrong priming far more.
    if (n >= 4096) {
      EXPECT_GT(snr_db(in, out, 2048, n - 2048), 25.0) << n;
    }
  }
}

TEST(Aac, SamplesBeyondFullScaleAreClippedAndNonFiniteOnesSilenced) {
  TempDir dir;
  const float inf = std::numeric_limits<float>::infinity();
  const float bad[] = {1e30f, -1e30f, std::numeric_limits<float>::quiet_NaN(), inf, -inf};
  // A short input (one encoder) and one long enough to be split.
  for (std::size_t n : {std::size_t{48000 * 3}, std::size_t{48000 * 70}}) {
    for (float v : bad) {
      auto in = sine(440.0, 0.5, n);
      in[48000] = v;
      const std::string path = dir.file("bad.m4a");
      ASSERT_TRUE(aac::write_m4a(path, in, 48000, 128).ok()) << v << " in " << n;
      // The tone goes on after the bad sample, at its level.
      const auto out = declared_audio(path);
      ASSERT_EQ(out.size(), n) << v;
      double sum = 0;
      for (std::size_t i = n - 48000; i < n; ++i) sum += static_cast<double>(out[i]) * static_cast<double>(out[i]);
      EXPECT_NEAR(20.0 * std::log10(std::sqrt(sum / 48000.0) / (0.5 / std::sqrt(2.0))), 0.0, 0.5) << v;
    }
  }
}

TEST(Aac, AnEmptyInputKeepsItsTrackWithNoPackets) {
  TempDir dir;
  const std::string path = dir.file("e.m4a");
  ASSERT_TRUE(aac::write_m4a(path, {}, 48000, 256).ok());
  EXPECT_EQ(probe(path, "format_tags=major_brand"), "TAG:major_brand=M4A \n");
  EXPECT_EQ(probe(path, "stream=codec_name,sample_rate,channels"), "codec_name=aac\nsample_rate=48000\nchannels=1\n");
  EXPECT_EQ(run("ffprobe -v error -of csv=p=0 -show_packets '" + path + "' 2>&1"), "");
  EXPECT_EQ(declared(path).tracks, 1);
}

// Window sequences (two bits) and shapes (one bit) as a packet states them.
constexpr int kLong = 0 << 1 | 1, kStart = 1 << 1, kShort = 2 << 1, kStop = 3 << 1 | 1;

TEST(Aac, PacketsStateTheirWindows) {
  // Quiet tone, then a click: the encoder switches to short windows around
  // it through a start and a stop window, with sine shapes on the short side.
  auto in = sine(300.0, 0.01, 48000);
  for (std::size_t i = 30000; i < 30016; ++i) in[i] = 0.9f;
  auto encoder = aac::imp::Encoder::open(48000, 1, 128000, true);
  ASSERT_TRUE(encoder.ok());
  std::vector<int> windows;
  const aac::imp::PacketSink keep = [&](AVPacket& p) {
    windows.push_back(aac::imp::window_of(std::span(p.data, static_cast<std::size_t>(p.size))));
    return true;
  };
  for (std::size_t at = 0; at < in.size(); at += aac::imp::kFrame)
    ASSERT_TRUE(encoder->encode(std::span(in).subspan(at, std::min<std::size_t>(aac::imp::kFrame, in.size() - at)),
                                static_cast<std::int64_t>(at), keep));
  ASSERT_TRUE(encoder->flush(keep));
  std::vector<int> changes;  // the sequence of distinct windows
  for (int w : windows)
    if (changes.empty() || changes.back() != w) changes.push_back(w);
  EXPECT_EQ(changes, (std::vector<int>{kLong, kStart, kShort, kStop, kLong}));

  // The first real packet opens with the encoder's name in a fill element.
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows[1], kLong);

  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(aac::imp::window_of(Bytes{0x00, 0x00, 0x20}), kLong);
  EXPECT_EQ(aac::imp::window_of(Bytes{0xC3, 0xFE, 0x00, 0x00, 0x80}), kStart);  // after one byte of fill
  EXPECT_EQ(aac::imp::window_of(Bytes{0xC0, 0, 0}), -1);        // a fill element that never ends
  EXPECT_EQ(aac::imp::window_of(Bytes{0x20, 0x00, 0x20}), -1);  // a channel pair, not mono
  EXPECT_EQ(aac::imp::window_of(Bytes{0x00, 0x01}), -1);        // too short
}

TEST(Aac, NeighboursJoinWhereTheirWindowsAgree) {
  using aac::imp::choose_seam;
  struct Case {
    std::vector<int> earlier, later;
    std::size_t want;
  };
  const Case cases[] = {
      {{kLong, kLong, kLong}, {kLong, kLong, kLong}, 100},              // settled at once
      {{kStart, kShort, kStop, kLong}, {kLong, kStart, kStop, kLong}, 102},  // after the later one caught up
      {{-1, kLong}, {-1, kLong}, 101},                                  // unknown windows never agree
      {{kLong, kStart, kShort}, {kStart, kShort, kStop}, 100},          // nothing agrees: where it was planned
      {{}, {}, 100},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_seam(100, c.earlier, c.later), c.want);
}

TEST(Aac, ALongInputIsSplitTheSameWayForAnyThreadCount) {
  EXPECT_EQ(aac::imp::plan_segments(48000 * 65).count, 1u);  // too short to gain from a split
  EXPECT_EQ(aac::imp::plan_segments(48000 * 70).count, 3u);
  EXPECT_EQ(aac::imp::plan_segments(std::size_t{48000} * 3600).count, 8u);
  EXPECT_EQ(aac::imp::plan_segments(std::size_t{48000} * 3600 * 6).count, 8u);

  TempDir dir;
  const auto in = voice(48000 * 70);
  const auto plan = aac::imp::plan_segments(in.size());
  ASSERT_GT(plan.count, 2u);
  std::string first;
  for (unsigned threads : {1u, 2u, 8u}) {
    const std::string path = dir.file(std::to_string(threads) + ".m4a");
    auto seams = aac::imp::write_m4a(path, in, 48000, 128, threads, sidon::NEVER);
    ASSERT_TRUE(seams.ok()) << threads;
    EXPECT_EQ(seams->size(), plan.count - 1);
    if (first.empty())
      first = read_file(path);
    else
      EXPECT_TRUE(read_file(path) == first) << threads << " threads wrote other bytes";
  }
  ASSERT_TRUE(aac::write_m4a(dir.file("any.m4a"), in, 48000, 128).ok());
  EXPECT_TRUE(read_file(dir.file("any.m4a")) == first);
}

TEST(Aac, ASplitFileHasTheQualityOfOneEncoderAndNoClicks) {
  TempDir dir;
  const auto in = voice(48000 * 150);
  for (std::uint32_t kbps : {64u, 256u}) {
    const std::string one = dir.file("one.m4a"), split = dir.file("split.m4a");
    auto w = aac::imp::AacWriter::create(one, 48000, 1, kbps);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write(in).ok());
    ASSERT_TRUE(w->finish().ok());
    auto seams = aac::imp::write_m4a(split, in, 48000, kbps, 8, sidon::NEVER);
    ASSERT_TRUE(seams.ok());
    ASSERT_EQ(seams->size(), aac::imp::plan_segments(in.size()).count - 1);

    const auto a = declared_audio(one), b = declared_audio(split);
    ASSERT_EQ(a.size(), in.size());
    ASSERT_EQ(b.size(), in.size());
    const double snr_one = snr_db(in, a, 0, in.size()), snr_split = snr_db(in, b, 0, in.size());
    EXPECT_NEAR(snr_split, snr_one, 0.5) << kbps << " kbit/s";

    // The largest error in each 2,048 samples, in the split file and in one
    // encoder's. Around every seam the split file's is no larger than its
    // largest anywhere else, nor than twice what one encoder leaves there: a
    // seam whose transforms do not overlap correctly leaves an error of the
    // order of the signal itself.
    constexpr std::size_t kWindow = 2048;
    auto largest = [&](const std::vector<float>& y, std::size_t from) {
      float m = 0.0f;
      for (std::size_t i = from; i < from + kWindow; ++i) m = std::max(m, std::fabs(y[i] - in[i]));
      return m;
    };
    auto near_seam = [&](std::size_t from) {
      return std::any_of(seams->begin(), seams->end(),
                         [&](std::size_t s) { return from < s + aac::imp::kFrame + kWindow && s < from + 2 * kWindow; });
    };
    float elsewhere = 0.0f;
    for (std::size_t from = 0; from + kWindow <= in.size(); from += kWindow)
      if (!near_seam(from)) elsewhere = std::max(elsewhere, largest(b, from));
    for (std::size_t s : *seams) {
      // The 2,048 samples centred on the 1,024 that both sides' transforms cover.
      const std::size_t from = s + aac::imp::kFrame / 2 - kWindow / 2;
      EXPECT_LE(largest(b, from), elsewhere) << "seam at sample " << s << ", " << kbps << " kbit/s";
      EXPECT_LE(largest(b, from), 2.0f * largest(a, from)) << "seam at sample " << s << ", " << kbps << " kbit/s";
    }
  }
}

}  // namespace
