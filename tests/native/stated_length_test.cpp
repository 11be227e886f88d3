// A stream's stated length against the memory budget. A header can state far
// more than the file holds (a damaged field, positions that start hours in,
// a file cut short whose header still states the whole): such a file decodes
// to the audio it holds whenever that fits. A length the stream really
// reaches is still refused before anything is decoded.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio_fixtures.hpp"
#include "engine/audio/decode.hpp"
#include "engine/commands.hpp"
#include "engine/errors.hpp"
#include "engine/memory_budget.hpp"
#include "support.hpp"
#include "test_files.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

CancelFlag never{false};

// A FLAC whose STREAMINFO states 2^36 - 1 samples, the largest the field
// holds, in place of the `seconds` of tone it has.
bool write_damaged_total(const std::string& path, int seconds) {
  if (!ffmpeg("-f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) + " -ar 44100 '" + path + "'"))
    return false;
  std::string b = read_file(path);
  // The marker, then STREAMINFO first: the total is the low 36 bits of
  // bytes 21..25 (rate, channels and bits per sample come before it).
  if (b.substr(0, 4) != "fLaC" || (b[4] & 0x7F) != 0) return false;
  b[21] = static_cast<char>(b[21] | 0x0F);
  for (int i = 22; i < 26; ++i) b[i] = static_cast<char>(0xFF);
  write_file(path, b);
  return true;
}

// Multiplies the frame count of an MP3's Xing or Info header by `factor`;
// false when it has none.
bool overstate_frames(const std::string& path, std::uint32_t factor) {
  std::string b = read_file(path);
  std::size_t tag = b.find("Xing");
  if (tag == std::string::npos) tag = b.find("Info");
  if (tag == std::string::npos || tag + 12 > b.size() || !(b[tag + 7] & 1)) return false;
  std::uint32_t frames = 0;
  for (std::size_t i = tag + 8; i < tag + 12; ++i) frames = frames << 8 | static_cast<unsigned char>(b[i]);
  frames *= factor;
  for (std::size_t i = tag + 12; i-- > tag + 8; frames >>= 8) b[i] = static_cast<char>(frames & 0xFF);
  write_file(path, b);
  return true;
}

// The granule position of an Ogg file's last page: where its stream says it
// ends, in samples.
std::uint64_t last_granule(const std::string& path) {
  const std::string b = read_file(path);
  const std::size_t page = b.rfind("OggS");
  if (page == std::string::npos || page + 14 > b.size()) return 0;
  return std::uint64_t{le32(b, page + 6)} | std::uint64_t{le32(b, page + 10)} << 32;
}

// The first `fraction` of a file's bytes, as a partial download leaves it.
void write_cut(const std::string& whole, const std::string& path, double fraction) {
  const std::string b = read_file(whole);
  write_file(path, b.substr(0, static_cast<std::size_t>(static_cast<double>(b.size()) * fraction)));
}

using Decode = Result<audio::Decoded> (*)(const std::string&, const CancelFlag&, const memory::Budget&);
struct Decoder {
  const char* name;
  Decode decode;
};
const Decoder kDecoders[] = {{"built-in", &audio::builtin::decode_mono},
                             {"system", &audio::system::decode_mono},
                             {"either", &audio::decode_mono_until}};

}  // namespace

// Each file states far more than it holds. Within a budget that affords
// twice what it holds but not what it states, every decoder answers the same
// samples as without a budget. (Each was refused with "err.tooLong" before
// a sample was decoded.)
TEST(StatedLength, AStatedEndTheStreamDoesNotReachIsNoVerdict) {
  TempDir dir;
  const std::string damaged = dir.file("damaged-total.flac");
  ASSERT_TRUE(write_damaged_total(damaged, 4));
  // A recording of a live stream: its positions start 30 hours in.
  const std::string live = dir.file("live.oga");
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:duration=4 -ar 44100 -c:a flac -output_ts_offset 108000 " + live));
  ASSERT_GE(last_granule(live), std::uint64_t{108000} * 44100) << "the positions do not start 30 hours in";
  // Cut to their first sixth: the MP3's Xing header and the FLAC's
  // STREAMINFO still state the whole minute.
  const std::string mp3 = dir.file("minute.mp3"), flac = dir.file("minute.flac");
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=300:duration=60 -ar 22050 -c:a libmp3lame -b:a 32k " + mp3));
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=300:duration=60 -ar 22050 " + flac));
  const std::string cut_mp3 = dir.file("cut.mp3"), cut_flac = dir.file("cut.flac");
  write_cut(mp3, cut_mp3, 1.0 / 6);
  write_cut(flac, cut_flac, 1.0 / 6);
  // Whole, but its header states a thousand times its frames: its seeks go
  // by the header, so only its size shows the header wrong.
  const std::string overstated = dir.file("overstated.mp3");
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=300:duration=60 -ar 22050 -c:a libmp3lame -b:a 32k " + overstated));
  ASSERT_TRUE(overstate_frames(overstated, 1000));

  struct Case {
    const char* name;
    std::string path;
    std::uint64_t stated;  // samples
    bool by_size;  // only the file's size shows the header wrong
  };
  const Case cases[] = {
      {"4 s FLAC stating 2^36 - 1 samples", damaged, (std::uint64_t{1} << 36) - 1, false},
      {"4 s Ogg FLAC whose positions start 30 h in", live, last_granule(live), false},
      {"a minute's MP3 cut to 10 s", cut_mp3, 60 * 22050, false},
      {"a minute's FLAC cut to 10 s", cut_flac, 60 * 22050, false},
      {"a minute's MP3 stating 1000 minutes", overstated, std::uint64_t{60'000} * 22050, true},
  };
  for (const Case& c : cases) {
    for (const Decoder& d : kDecoders) {
      // GStreamer hands out no packet sizes to measure; an MP3 reaches it
      // only when the built-in decoders refuse the file.
      if (c.by_size && d.decode == &audio::system::decode_mono) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + d.name + " decoder");
      const auto whole = d.decode(c.path, never, memory::kNoBudget);
      ASSERT_TRUE(whole.ok()) << whole.error();
      const double twice = 2.0 * static_cast<double>(whole->samples.size());
      const auto bytes = static_cast<std::uint64_t>(memory::peak_bytes(memory::Job::waveform, twice, whole->rate));
      const memory::Budget budget = memory::fixed_budget(bytes, memory::Job::waveform);
      ASSERT_FALSE(budget.affords(c.stated, whole->rate)) << "the budget affords the stated length";
      const auto fitted = d.decode(c.path, never, budget);
      EXPECT_TRUE(fitted.ok()) << fitted.error();
      if (!fitted.ok()) continue;
      EXPECT_EQ(fitted->rate, whole->rate);
      EXPECT_EQ(fitted->samples, whole->samples);
    }
  }

  // The whole job, as on a machine of 23 GB, where each header states more
  // than it affords.
  memory::set_headroom_for_tests(23 * kGiB);
  for (const Case& c : {cases[0], cases[1]}) {
    SCOPED_TRACE(std::string(c.name) + ", enhance_audio");
    EnhanceReq req;
    req.inputPath = c.path;
    req.strength = 0.0f;
    req.format = "wav";
    req.outputDir = dir.str();
    const Result<std::string> written = enhance_audio(req, nullptr, sidon::NEVER);
    EXPECT_TRUE(written.ok()) << written.error();
  }
  memory::set_headroom_for_tests(std::nullopt);
}

// Recordings that really are an hour long, within a budget of 64 MiB: each
// decoder answers "err.tooLong" before it decodes much, as it did when every
// stated length was believed; the Ogg one counts its hour from its first
// position, 30 hours in. Peak memory stays near that of a ten-second file of
// the same kind, far below what decoding up to the budget holds.
TEST(StatedLength, AStatedEndTheStreamReachesIsRefusedAtOnce) {
  if (!kMemoryMeasurable) GTEST_SKIP() << "peak memory means nothing under a sanitizer";
  TempDir dir;
  struct Kind {
    const char* name;
    const char* ext;
    std::string args;  // ffmpeg output options
  };
  const Kind kinds[] = {
      {"silent 16 kHz FLAC", "flac", "-ar 16000 -c:a flac"},
      {"silent 8 kHz MP3 with its length header", "mp3", "-ar 8000 -c:a libmp3lame -b:a 8k"},
      {"silent 16 kHz Ogg FLAC starting 30 h in", "oga", "-ar 16000 -c:a flac -output_ts_offset 108000"},
  };
  const std::uint64_t budget = 64 * kMiB;
  for (const Kind& k : kinds) {
    const std::string hour = dir.file(std::string(k.name) + ".hour." + k.ext);
    const std::string ten = dir.file(std::string(k.name) + ".ten." + k.ext);
    ASSERT_TRUE(ffmpeg("-f lavfi -i anullsrc=cl=mono -t 3600 " + k.args + " '" + hour + "'"));
    ASSERT_TRUE(ffmpeg("-f lavfi -i anullsrc=cl=mono -t 10 " + k.args + " '" + ten + "'"));
    for (const char* decoder : {"builtin", "system", "until"}) {
      SCOPED_TRACE(std::string(k.name) + ", " + decoder);
      const auto run = [&](const std::string& path) {
        return run_child({built("tm-decode"), "--budget", std::to_string(budget), decoder, path},
                         std::chrono::seconds(60));
      };
      const ChildRun small = run(ten);
      ASSERT_TRUE(small.ended);
      ASSERT_NE(small.out.find("\"samples\""), std::string::npos) << small.out;
      const ChildRun long_run = run(hour);
      ASSERT_TRUE(long_run.ended);
      EXPECT_EQ(nlohmann::json::parse(long_run.out, nullptr, false).value("err", ""), err::tooLong) << long_run.out;
      EXPECT_LT(long_run.peak_mib, small.peak_mib + static_cast<double>(budget / kMiB) / 2)
          << "MiB spent before a length the stream reaches was refused";
    }
  }
}
