/*
 * Checks sidon::write_flac and the flac format helpers by decoding the written files with
 * libFLAC's own decoder, with MD5 checking on, and comparing the samples with the input put
 * through the same 24-bit quantising. The flac and metaflac command-line tools then judge the same
 * files. decode() fills a Decoded through three callbacks that share it as client data. decode
 * sets ok only once init succeeds, on_error can clear it while frames are read, and the result of
 * processing and finishing is folded in last. Other tests rewrite single frames or stream headers
 * with the format helpers and feed them back to the decoder.
 */
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/numeric.hpp"
#include "engine/sidon/flac.hpp"
#include "engine/sidon/flac_format.hpp"
#include "support.hpp"
#include "signals.hpp"
#include "test_files.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;
namespace flac = tessmaril_lib::sidon::flac;

namespace {

// What libFLAC's own decoder reads back from a file.
struct Decoded {
  // Stays false when the file cannot be opened, and any error callback or MD5 mismatch turns it
  // back to false.
  bool ok = false;
  std::vector<std::uint32_t> frame_numbers, block_sizes;
  std::vector<std::int32_t> samples;
  // Zero-initialised, so a stream whose STREAMINFO never arrives reads as all zeros.
  FLAC__StreamMetadata_StreamInfo info{};
  int metadata_blocks = 0;
};

// Only channel 0 is kept, since the streams tested here are mono. With sample numbers, a frame
// starting at sample 8192 is recorded as frame 2.
FLAC__StreamDecoderWriteStatus on_frame(const FLAC__StreamDecoder*, const FLAC__Frame* f,
                                        const FLAC__int32* const buffer[], void* data) {
  auto* d = static_cast<Decoded*>(data);
  // libFLAC reports the frame number as the number of the frame's first
  // sample when it can tell the block size; ours are fixed at 4,096.
  d->frame_numbers.push_back(f->header.number_type == FLAC__FRAME_NUMBER_TYPE_FRAME_NUMBER
                                 ? f->header.number.frame_number
                                 : static_cast<std::uint32_t>(f->header.number.sample_number / 4096));
  d->block_sizes.push_back(f->header.blocksize);
  d->samples.insert(d->samples.end(), buffer[0], buffer[0] + f->header.blocksize);
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Counts every metadata block, whatever its type, so tests can check that STREAMINFO is the only
// one.
void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
  auto* d = static_cast<Decoded*>(data);
  ++d->metadata_blocks;
  if (m->type == FLAC__METADATA_TYPE_STREAMINFO) d->info = m->data.stream_info;
}

// Any decode error fails the whole Decoded, even if processing later returns true.
void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
  static_cast<Decoded*>(data)->ok = false;
}

Decoded decode(const std::string& path) {
  Decoded d;
  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  // libFLAC takes this setting only before init, so it must come first.
  FLAC__stream_decoder_set_md5_checking(dec, true);
  if (FLAC__stream_decoder_init_file(dec, path.c_str(), on_frame, on_metadata, on_error, &d) ==
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    // Set before processing so that on_error, called during it, can clear it again.
    d.ok = true;
    const bool read = FLAC__stream_decoder_process_until_end_of_stream(dec);
    const bool md5_ok = FLAC__stream_decoder_finish(dec);  // false on an MD5 mismatch
    d.ok = d.ok && read && md5_ok;
  }
  FLAC__stream_decoder_delete(dec);
  return d;
}

// Clamps to [-1, 1] and scales by 2^23 - 1. For example, 0.25 gives 2097151.75, which the writer
// stores as 2097151.
std::vector<std::int32_t> quantised(const std::vector<float>& in) {
  std::vector<std::int32_t> out;
  for (float x : in) out.push_back(saturate_cast<std::int32_t>(std::clamp(x, -1.0f, 1.0f) * 8388607.0f));
  return out;
}

// Speech-like test signal: two tones, a little noise, loud and quiet parts.
std::vector<float> program(std::size_t n) {
  // The peaks add up to at most 0.51, so nothing clips. The first, fourth, seventh and later
  // every-third stretches of 20,000 samples are cut to 5 % for quiet parts.
  auto a = sine(220.0, 0.4, n), b = sine(3100.0, 0.1, n), c = noise(0.01, n);
  for (std::size_t i = 0; i < n; ++i) a[i] = (a[i] + b[i] + c[i]) * ((i / 20000) % 3 == 0 ? 0.05f : 1.0f);
  return a;
}

// 100,000 samples make 24 full blocks of 4,096 (98,304 samples) and one last block of 1,696, hence
// 25 frames.
TEST(Flac, ReadsBackLosslesslyWithOurStreamInfo) {
  TempDir dir;
  const std::string path = dir.file("a.flac");
  const auto in = program(100'000);
  ASSERT_TRUE(sidon::write_flac(in, 48000, path).ok());

  const Decoded d = decode(path);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.samples, quantised(in));
  EXPECT_EQ(d.metadata_blocks, 1);
  EXPECT_EQ(d.info.sample_rate, 48000u);
  EXPECT_EQ(d.info.channels, 1u);
  EXPECT_EQ(d.info.bits_per_sample, 24u);
  EXPECT_EQ(d.info.total_samples, 100'000u);
  EXPECT_EQ(d.info.max_blocksize, 4096u);
  EXPECT_EQ(d.info.min_blocksize, 4096u);  // the shorter last block does not count
  const std::vector<std::uint32_t> numbers = d.frame_numbers;
  ASSERT_EQ(numbers.size(), 25u);
  for (std::uint32_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i);

  // Frame sizes in STREAMINFO match the frames in the file.
  const std::string bytes = read_file(path);
  EXPECT_GT(d.info.min_framesize, 0u);
  EXPECT_LE(d.info.min_framesize, d.info.max_framesize);
  // 42 bytes are the "fLaC" marker, the 4-byte block header and the 34-byte STREAMINFO. Whatever
  // follows holds all the frames, so no frame can be larger than that.
  EXPECT_LE(d.info.max_framesize * 1ull, bytes.size() - 42);

  // The reference tools accept it: MD5 and CRCs check, one STREAMINFO, last.
  int status = -1;
  run("flac -t -s '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
  const std::string list = run("metaflac --list '" + path + "'");
  // Metadata blocks are numbered from 0, so a missing "#1" means STREAMINFO is the only block.
  EXPECT_EQ(list.find("METADATA block #1"), std::string::npos) << list;
  EXPECT_NE(list.find("type: 0 (STREAMINFO)"), std::string::npos) << list;
  EXPECT_NE(list.find("is last: true"), std::string::npos) << list;
  EXPECT_NE(list.find("total samples: 100000"), std::string::npos) << list;
  EXPECT_NE(list.find("minimum blocksize: 4096 samples"), std::string::npos) << list;
}

// A decoder can find any sample of the stream, also past the frames of a
// later pass and in the short last block.
TEST(Flac, SeekableWithLibFlac) {
  TempDir dir;
  const std::string path = dir.file("s.flac");
  // 1,536 full blocks plus 1,000 samples, so the last seek target lands in the short last block.
  const auto in = program(3 * 512 * 4096 + 1000);
  ASSERT_TRUE(sidon::write_flac(in, 48000, path, 2).ok());
  const auto want = quantised(in);

  struct Seen {
    bool armed = false;
    std::int32_t first = 0;
    bool got = false;
  } seen;
  // Captures nothing, so it converts to the function pointer libFLAC wants. After a seek, libFLAC
  // hands over the frame trimmed to start at the target, so the first sample seen after arming
  // should be sample `at`.
  auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const buffer[],
                  void* data) {
    auto* s = static_cast<Seen*>(data);
    if (s->armed && !s->got) {
      s->first = buffer[0][0];
      s->got = true;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  ASSERT_EQ(FLAC__stream_decoder_init_file(dec, path.c_str(), write, nullptr, error, &seen),
            FLAC__STREAM_DECODER_INIT_STATUS_OK);
  // STREAMINFO has to be read before seeking, since it gives the stream length.
  ASSERT_TRUE(FLAC__stream_decoder_process_until_end_of_metadata(dec));
  // The targets are the first block, block 700 at offset 17, three samples before the end, and
  // then a jump back toward the start.
  for (std::size_t at : {std::size_t{5}, std::size_t{4096 * 700 + 17}, in.size() - 3, std::size_t{100}}) {
    // Re-armed for each target, so only the frame delivered by this seek is recorded.
    seen = Seen{true, 0, false};
    EXPECT_TRUE(FLAC__stream_decoder_seek_absolute(dec, at)) << at;
    ASSERT_TRUE(seen.got) << at;
    EXPECT_EQ(seen.first, want[at]) << at;
  }
  FLAC__stream_decoder_delete(dec);
}

TEST(Flac, BlockAndFrameCounts) {
  struct Case {
    std::size_t samples;
    std::vector<std::uint32_t> blocks;
  };
  // Cases on each side of the 4,096-sample block edge. Even a one-sample stream declares 4,096 as
  // its minimum and maximum block size.
  const Case cases[] = {
      {1, {1}},
      {4095, {4095}},
      {4096, {4096}},
      {4097, {4096, 1}},
      {3 * 4096, {4096, 4096, 4096}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.file(std::to_string(c.samples) + ".flac");
    const auto in = noise(0.5, c.samples);
    ASSERT_TRUE(sidon::write_flac(in, 48000, path).ok());
    const Decoded d = decode(path);
    ASSERT_TRUE(d.ok) << c.samples;
    EXPECT_EQ(d.block_sizes, c.blocks) << c.samples;
    EXPECT_EQ(d.info.min_blocksize, 4096u) << c.samples;
    EXPECT_EQ(d.info.max_blocksize, 4096u) << c.samples;
    EXPECT_EQ(d.info.total_samples, c.samples);
    EXPECT_EQ(d.samples, quantised(in)) << c.samples;
    int status = -1;
    run("flac -t -s '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << c.samples;
  }
}

TEST(Flac, EmptyInputIsTheStreamHeaderAlone) {
  TempDir dir;
  const std::string path = dir.file("empty.flac");
  ASSERT_TRUE(sidon::write_flac({}, 48000, path).ok());
  const std::string b = read_file(path);
  ASSERT_EQ(b.size(), 42u);
  EXPECT_EQ(b.substr(0, 4), "fLaC");
  // The top bit flags the last metadata block, and the low seven bits hold type 0, STREAMINFO.
  EXPECT_EQ(static_cast<unsigned char>(b[4]), 0x80u);  // last block, STREAMINFO
  const Decoded d = decode(path);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.info.total_samples, 0u);
  EXPECT_TRUE(d.samples.empty());
}

TEST(Flac, QuantisationClipsAndTruncates) {
  // 1.5 clamps to 1.0 and gives 8388607. -3e-5 times 8388607 is -251.66, truncated toward zero to
  // -251. 1e-7 gives 0.84, which becomes 0. NaN is expected as 0 and infinity as full scale.
  const std::vector<float> in = {0.5f, -0.5f, 1.5f, -1.5f, 1.0f, -1.0f, 0.25f, -3e-5f, 1e-7f, NAN, INFINITY};
  const std::vector<std::int32_t> want = {4194303, -4194303, 8388607, -8388607, 8388607, -8388607,
                                          2097151, -251,     0,        0,        8388607};
  TempDir dir;
  ASSERT_TRUE(sidon::write_flac(in, 44100, dir.file("q.flac")).ok());
  const Decoded d = decode(dir.file("q.flac"));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.samples, want);
  EXPECT_EQ(d.info.sample_rate, 44100u);
}

TEST(Flac, SameFileForAnyThreadCountAcrossPasses) {
  // Eight threads make passes of 8 x 64 blocks: this input takes two, the
  // second a single one-sample block numbered 512.
  const std::size_t n = 8 * 64 * 4096 + 1;
  const auto in = program(n);
  TempDir dir;
  std::vector<std::string> files;
  // 3 threads do not divide the 512 blocks of a pass evenly, which tests the uneven split.
  for (unsigned t : {1u, 3u, 8u}) {
    files.push_back(dir.file("t" + std::to_string(t) + ".flac"));
    ASSERT_TRUE(sidon::write_flac(in, 48000, files.back(), t).ok());
  }
  const std::string one = read_file(files[0]);
  EXPECT_TRUE(read_file(files[1]) == one);
  EXPECT_TRUE(read_file(files[2]) == one);

  const Decoded d = decode(files[2]);
  ASSERT_TRUE(d.ok);
  // 512 full blocks plus the one-sample block.
  ASSERT_EQ(d.frame_numbers.size(), 513u);
  EXPECT_EQ(d.frame_numbers.back(), 512u);
  EXPECT_EQ(d.block_sizes.back(), 1u);
  EXPECT_EQ(d.frame_numbers[128], 128u);  // the first number coded in two bytes
  EXPECT_EQ(d.samples, quantised(in));
}

// The desktop toolkit sets the C library's locale from the user's settings,
// and a Swedish one writes decimals with a comma: the encoder's settings must
// mean the same there as in the C locale.
TEST(Flac, SameFileUnderADecimalCommaLocale) {
  TempDir dir;
  int status = -1;
  // Builds the locale into the temporary folder; LOCPATH then points the C library at it.
  run("localedef -i sv_SE -f UTF-8 " + dir.file("sv_SE.UTF-8") + " 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "localedef cannot build sv_SE.UTF-8 here";
  const auto in = program(3 * 4096 + 100);
  ASSERT_TRUE(sidon::write_flac(in, 48000, dir.file("c.flac"), 1).ok());

  ASSERT_EQ(::setenv("LOCPATH", dir.str().c_str(), 1), 0);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "sv_SE.UTF-8"), nullptr);
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  const bool written = sidon::write_flac(in, 48000, dir.file("sv.flac"), 1).ok();
  // The C locale is restored before the assertions below, so a failed ASSERT, which returns at
  // once, cannot leave later tests under the comma locale.
  std::setlocale(LC_NUMERIC, "C");
  ::unsetenv("LOCPATH");

  ASSERT_TRUE(written);
  EXPECT_TRUE(read_file(dir.file("sv.flac")) == read_file(dir.file("c.flac")));
}

TEST(Flac, FailuresAndTheirKeys) {
  TempDir dir;
  const auto x = noise(0.3, 5000);
  EXPECT_EQ(sidon::write_flac(x, 48000, dir.file("missing/a.flac")).error(), "err.saveFailed");
  EXPECT_EQ(sidon::write_flac(x, 48000, "/proc/a.flac").error(), "err.saveFailed");
  // STREAMINFO holds the rate in 20 bits, so 2,000,000 cannot be written, and 0 is refused too.
  for (std::uint32_t rate : {0u, 2'000'000u})
    EXPECT_EQ(sidon::write_flac(x, rate, dir.file("r.flac")).error(), "err.encodeFailed") << rate;
}

TEST(FlacFormat, CrcCheckValues) {
  // "123456789" is the usual CRC check string, and the expected values are the standard check
  // values for these CRCs.
  const std::string s = "123456789";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  EXPECT_EQ(flac::crc8(bytes), 0xF4);     // CRC-8, polynomial 0x07
  EXPECT_EQ(flac::crc16(bytes), 0xFEE8);  // CRC-16/UMTS, polynomial 0x8005
}

// A one-frame stream with the frame renumbered: libFLAC must read the number
// back and accept both CRCs, for every length of the number's coding.
TEST(FlacFormat, RenumberedFramesDecode) {
  TempDir dir;
  const auto in = sine(440.0, 0.3, 4096);
  ASSERT_TRUE(sidon::write_flac(in, 48000, dir.file("one.flac")).ok());
  const std::string file = read_file(dir.file("one.flac"));
  // The file holds a single frame, right after the 42-byte stream header.
  const std::span<const std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(file.data()) + 42,
                                            file.size() - 42);
  // Pairs on each side of every length change in the frame number's coding (127/128, 2047/2048 and
  // on up) and the 31-bit maximum; 0x80000000, one past it, is refused below.
  for (std::uint32_t number : {0u, 127u, 128u, 2047u, 2048u, 65535u, 65536u, 2097151u, 2097152u, 67108863u,
                               67108864u, 0x7FFFFFFFu}) {
    std::vector<std::uint8_t> renumbered;
    ASSERT_TRUE(flac::append_renumbered(renumbered, frame, number));
    std::string stream = file.substr(0, 42);
    stream.append(renumbered.begin(), renumbered.end());
    write_file(dir.file("r.flac"), stream);
    const Decoded d = decode(dir.file("r.flac"));
    ASSERT_TRUE(d.ok) << number;
    ASSERT_EQ(d.frame_numbers.size(), 1u) << number;
    EXPECT_EQ(d.frame_numbers[0], number);
    EXPECT_EQ(d.samples, quantised(in)) << number;
  }
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(flac::append_renumbered(out, frame, 0x80000000u));
  std::vector<std::uint8_t> damaged(frame.begin(), frame.end());
  damaged[3] ^= 0x02;  // the header's CRC-8 no longer matches
  EXPECT_FALSE(flac::append_renumbered(out, damaged, 1));
  // Five bytes are too few for a frame header.
  EXPECT_FALSE(flac::append_renumbered(out, frame.first(5), 1));
  // None of the refused calls appended anything.
  EXPECT_TRUE(out.empty());
}

TEST(FlacFormat, StreamHeaderFieldLimits) {
  flac::StreamInfo info;
  info.rate = 48000;
  ASSERT_TRUE(flac::stream_header(info).has_value());
  // STREAMINFO holds the sample count in 36 bits, so 2^36 - 1 is the largest count it takes.
  info.samples = (std::uint64_t{1} << 36) - 1;
  EXPECT_TRUE(flac::stream_header(info).has_value());
  info.samples += 1;
  EXPECT_FALSE(flac::stream_header(info).has_value());
  info.samples = 0;
  // 2^20 is one past the largest rate that fits in 20 bits.
  info.rate = 1 << 20;
  EXPECT_FALSE(flac::stream_header(info).has_value());
}

}  // namespace
