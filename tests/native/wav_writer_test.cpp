#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/decode.hpp"
#include "engine/audio/wav.hpp"
#include "engine/files.hpp"
#include "engine/numeric.hpp"
#include "support.hpp"
#include "signals.hpp"
#include "test_files.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;
namespace fs = std::filesystem;

namespace {

std::int32_t sample24(const std::string& b, std::size_t i) {
  const std::size_t at = 44 + 3 * i;
  std::uint32_t v = static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16;
  if (v & 0x800000u) v |= 0xFF000000u;
  return static_cast<std::int32_t>(v);
}

std::int16_t sample16(const std::string& b, std::size_t i) {
  return static_cast<std::int16_t>(le16(b, 44 + 2 * i));
}

void expect_header(const std::string& b, std::uint32_t n, std::uint32_t rate, std::uint16_t bytes) {
  ASSERT_GE(b.size(), 44u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(b, 4), 36 + bytes * n);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le16(b, 20), 1u);  // integer PCM
  EXPECT_EQ(le16(b, 22), 1u);  // mono
  EXPECT_EQ(le32(b, 24), rate);
  EXPECT_EQ(le32(b, 28), rate * bytes);
  EXPECT_EQ(le16(b, 32), bytes);
  EXPECT_EQ(le16(b, 34), 8u * bytes);
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(le32(b, 40), bytes * n);
  EXPECT_EQ(b.size(), 44u + bytes * n);
}

TEST(Wav24, OneSecondHeaderAndSize) {
  TempDir dir;
  const std::string path = dir.file("a.wav");
  ASSERT_TRUE(audio::write_wav24(path, sine(440.0, 0.5, 48000), 48000).ok());
  const std::string b = read_file(path);
  EXPECT_EQ(b.size(), 144044u);
  expect_header(b, 48000, 48000, 3);
  // An independent reader agrees on the format and the length.
  std::string info;
  for (const char* opt : {"-t", "-r", "-c", "-b", "-s"}) info += run(std::string("soxi ") + opt + " '" + path + "'");
  EXPECT_EQ(info, "wav\n48000\n1\n24\n48000\n");
}

TEST(WavWriters, QuantiseByClippingAndTruncating) {
  struct Case {
    float in;
    std::int32_t as24;
    std::int16_t as16;
  };
  const Case cases[] = {
      {0.5f, 4194303, 16383},       {-0.5f, -4194303, -16383}, {1.0f, 8388607, 32767},
      {1.5f, 8388607, 32767},       {-1.5f, -8388607, -32767}, {-1.0f, -8388607, -32767},
      {0.0f, 0, 0},                 {-0.0f, 0, 0},             {1e-7f, 0, 0},
      {-3e-5f, -251, 0},            {1e30f, 8388607, 32767},   {-INFINITY, -8388607, -32767},
      {NAN, 0, 0},                  {0.25f, 2097151, 8191},    {-0.99999f, -8388523, -32766},
  };
  std::vector<float> in;
  for (const Case& c : cases) in.push_back(c.in);
  TempDir dir;
  ASSERT_TRUE(audio::write_wav24(dir.file("24.wav"), in, 8000).ok());
  ASSERT_TRUE(audio::write_wav(dir.file("16.wav"), in, 22050).ok());
  const std::string b24 = read_file(dir.file("24.wav")), b16 = read_file(dir.file("16.wav"));
  expect_header(b24, static_cast<std::uint32_t>(in.size()), 8000, 3);
  expect_header(b16, static_cast<std::uint32_t>(in.size()), 22050, 2);
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(sample24(b24, i), cases[i].as24) << "24-bit, input " << cases[i].in;
    EXPECT_EQ(sample16(b16, i), cases[i].as16) << "16-bit, input " << cases[i].in;
  }
}

TEST(WavWriters, EmptyInputIsTheHeaderAlone) {
  TempDir dir;
  ASSERT_TRUE(audio::write_wav24(dir.file("e24.wav"), {}, 48000).ok());
  ASSERT_TRUE(audio::write_wav(dir.file("e16.wav"), {}, 48000).ok());
  const std::string b24 = read_file(dir.file("e24.wav"));
  expect_header(b24, 0, 48000, 3);
  EXPECT_EQ(le32(b24, 4), 36u);
  expect_header(read_file(dir.file("e16.wav")), 0, 48000, 2);
}

TEST(WavWriters, LongInputCrossesBufferBoundaries) {
  // More than one 1 MiB buffer of 3-byte samples, with a ramp that shows any
  // sample lost or repeated at a boundary.
  const std::size_t n = 1'000'003;
  std::vector<float> in(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(i % 8192) / 8192.0f - 0.5f;
  TempDir dir;
  ASSERT_TRUE(audio::write_wav24(dir.file("long.wav"), in, 48000).ok());
  const std::string b = read_file(dir.file("long.wav"));
  expect_header(b, static_cast<std::uint32_t>(n), 48000, 3);
  for (std::size_t i : {std::size_t{0}, std::size_t{349524}, std::size_t{349525}, std::size_t{699050},
                        std::size_t{699051}, n - 1})
    EXPECT_EQ(sample24(b, i), static_cast<std::int32_t>(in[i] * 8388607.0f)) << i;
}

// Past the 32-bit sizes a WAV is RF64 with a ds64 chunk, as broadcast tools
// write it; up to them it keeps the plain 44-byte form. The bound is lowered
// so that small files reach it; readers then find every sample.
TEST(WavWriters, PastThe32BitSizesTheFileIsRf64) {
  TempDir dir;
  struct Case {
    std::uint16_t bytes;  // per sample: 3 is write_wav24, 2 write_wav
    std::size_t n;
    std::uint64_t limit;  // the largest RIFF size of the plain form
    bool rf64;
  };
  const Case cases[] = {
      {3, 1000, 36 + 3000, false},      // the sizes just fit
      {3, 1001, 36 + 3000, true},       // one sample more
      {3, 48000 * 3 + 7, 1 << 16, true},  // odd data size, several buffers' worth at the reader
      {2, 500, 36 + 1000, false},
      {2, 501, 36 + 1000, true},
      {2, 0, 35, true},                 // even an empty file, when the bound says so
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes * 8) + "-bit, " + std::to_string(c.n) + " samples");
    const std::string path = dir.file("rf.wav");
    auto x = sine(1000.0, 0.5, c.n);
    if (!x.empty()) x.back() = -0.75f;  // the last sample is read too
    const auto written = c.bytes == 3 ? audio::imp::write_wav24(files::create_fresh(path), x, 48000, sidon::NEVER, c.limit)
                                      : audio::imp::write_wav(path, x, 48000, c.limit);
    ASSERT_TRUE(written.ok());
    const std::string b = read_file(path);
    const std::uint64_t data = std::uint64_t{c.bytes} * c.n;
    if (!c.rf64) {
      expect_header(b, static_cast<std::uint32_t>(c.n), 48000, c.bytes);
      continue;
    }
    ASSERT_EQ(b.size(), 80 + data);
    EXPECT_EQ(b.substr(0, 4), "RF64");
    EXPECT_EQ(le32(b, 4), 0xFFFFFFFFu);
    EXPECT_EQ(b.substr(8, 8), "WAVEds64");
    EXPECT_EQ(le32(b, 16), 28u);
    auto le64 = [&](std::size_t at) { return le32(b, at) | std::uint64_t{le32(b, at + 4)} << 32; };
    EXPECT_EQ(le64(20), 72 + data);  // RIFF size: the file less 8 bytes
    EXPECT_EQ(le64(28), data);
    EXPECT_EQ(le64(36), c.n);        // sample count
    EXPECT_EQ(le32(b, 44), 0u);      // no table
    // The format chunk as in the plain form, then the data chunk.
    EXPECT_EQ(b.substr(48, 4), "fmt ");
    EXPECT_EQ(le32(b, 52), 16u);
    EXPECT_EQ(le16(b, 56), 1u);
    EXPECT_EQ(le16(b, 58), 1u);
    EXPECT_EQ(le32(b, 60), 48000u);
    EXPECT_EQ(le32(b, 64), 48000u * c.bytes);
    EXPECT_EQ(le16(b, 68), c.bytes);
    EXPECT_EQ(le16(b, 70), 8u * c.bytes);
    EXPECT_EQ(b.substr(72, 4), "data");
    EXPECT_EQ(le32(b, 76), 0xFFFFFFFFu);
    if (c.n == 0) continue;

    // ffprobe and both our decoders (FFmpeg's and GStreamer's) read the exact
    // length and every sample.
    EXPECT_EQ(run("ffprobe -v error -of default=nw=1 -show_entries stream=codec_name,duration_ts '" + path + "'"),
              std::string(c.bytes == 3 ? "codec_name=pcm_s24le\n" : "codec_name=pcm_s16le\n") +
                  "duration_ts=" + std::to_string(c.n) + "\n");
    const float full = c.bytes == 3 ? 8388607.0f : 32767.0f, unit = c.bytes == 3 ? 8388608.0f : 32768.0f;
    for (auto* decoder : {&audio::builtin::decode_mono, &audio::system::decode_mono}) {
      const bool built_in = decoder == &audio::builtin::decode_mono;
      auto d = decoder(path, sidon::NEVER, memory::kNoBudget);
      ASSERT_TRUE(d.ok()) << (built_in ? "built-in: " : "system: ") << d.error();
      EXPECT_EQ(d->rate, 48000u);
      ASSERT_EQ(d->samples.size(), c.n) << (built_in ? "built-in" : "system");
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < c.n; ++i)
        wrong += d->samples[i] != static_cast<float>(saturate_cast<std::int32_t>(x[i] * full)) / unit;
      EXPECT_EQ(wrong, 0u) << (built_in ? "built-in" : "system");
    }
  }
}

TEST(WavWriters, FailuresAndTheirKeys) {
  TempDir dir;
  const std::vector<float> x(100, 0.1f);
  for (const std::string& bad : {dir.file("missing/a.wav"), std::string("/proc/a.wav"), dir.str()}) {
    EXPECT_EQ(audio::write_wav24(bad, x, 48000).error(), "err.saveFailed") << bad;
    EXPECT_EQ(audio::write_wav(bad, x, 48000).error(), "err.encodeFailed") << bad;
  }
}

TEST(WavWriters, ReplaceAnEntryWithoutFollowingIt) {
  TempDir dir, elsewhere;
  write_file(elsewhere.file("precious"), "keep me");
  fs::create_symlink(elsewhere.file("precious"), dir.file("link.wav"));
  write_file(dir.file("old.wav"), std::string(10000, 'x'));
  fs::create_hard_link(dir.file("old.wav"), elsewhere.file("hardlink"));

  ASSERT_TRUE(audio::write_wav24(dir.file("link.wav"), sine(100.0, 0.1, 10), 48000).ok());
  ASSERT_TRUE(audio::write_wav(dir.file("old.wav"), sine(100.0, 0.1, 10), 48000).ok());
  EXPECT_FALSE(fs::is_symlink(dir.file("link.wav")));
  EXPECT_EQ(fs::file_size(dir.file("link.wav")), 74u);
  EXPECT_EQ(fs::file_size(dir.file("old.wav")), 64u);
  // Neither the link's target nor another name of the old file was written.
  EXPECT_EQ(read_file(elsewhere.file("precious")), "keep me");
  EXPECT_EQ(read_file(elsewhere.file("hardlink")), std::string(10000, 'x'));
}

}  // namespace
