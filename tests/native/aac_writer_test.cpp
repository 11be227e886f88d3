#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// The file decoded back by ffmpeg as mono 32-bit floats at its own rate.
std::vector<float> decode(const std::string& path) {
  const std::string raw = run("ffmpeg -v error -i '" + path + "' -f f32le -ac 1 - 2>/dev/null");
  std::vector<float> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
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

}  // namespace
