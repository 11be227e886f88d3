#include "engine/audio/decode.hpp"

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"
#include "support.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;

namespace {

CancelFlag never{false};

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to; ++i) e += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  return std::sqrt(e / static_cast<double>(to - from));
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Offset of the first byte of a WAV file's "data" chunk.
std::size_t wav_data_offset(const std::vector<std::uint8_t>& b) {
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::uint32_t size = b[at + 4] | (b[at + 5] << 8) | (b[at + 6] << 16) | (static_cast<std::uint32_t>(b[at + 7]) << 24);
    if (std::memcmp(&b[at], "data", 4) == 0) return at + 8;
    at += 8 + size + (size & 1);
  }
  return 0;
}

}  // namespace

// Every container and codec the built-in decoders take, converted from one
// second of a 440 Hz tone at amplitude 0.5. Lossless ones must give the
// samples back; lossy ones the tone's level, with the codec's priming and
// padding allowed at the ends.
TEST(Decode, EveryContainerAndCodec) {
  TempDir dir;
  struct Case {
    const char* name;
    std::uint32_t rate;
    const char* ext;
    const char* args;      // ffmpeg output options
    std::size_t padding;   // extra samples the codec may add (0: exact length)
    float exact_tol;       // < 0: lossy, compare level only
  };
  const Case cases[] = {
      {"wav s16", 44100, "wav", "-c:a pcm_s16le", 0, 1.0f / 32768},
      {"wav s24", 48000, "wav", "-c:a pcm_s24le", 0, 1.0f / 8388608},
      {"wav s32", 22050, "wav", "-c:a pcm_s32le", 0, 1e-7f},
      {"wav u8", 8000, "wav", "-c:a pcm_u8", 0, 1.0f / 128},
      {"wav f32", 48000, "wav", "-c:a pcm_f32le", 0, 0.0f},
      {"wav f64", 32000, "wav", "-c:a pcm_f64le", 0, 0.0f},
      {"wav a-law", 8000, "wav", "-c:a pcm_alaw", 0, 0.02f},
      {"wav mu-law", 8000, "wav", "-c:a pcm_mulaw", 0, 0.02f},
      {"wav ms adpcm", 22050, "wav", "-c:a adpcm_ms", 1024, -1},
      {"wav ima adpcm", 16000, "wav", "-c:a adpcm_ima_wav", 1024, -1},
      {"aiff s16", 44100, "aiff", "-c:a pcm_s16be", 0, 1.0f / 32768},
      {"aiff-c f32", 48000, "aifc", "-f aiff -c:a pcm_f32be", 0, 0.0f},
      {"caf s16", 48000, "caf", "-c:a pcm_s16le", 0, 1.0f / 32768},
      {"caf alac", 44100, "caf", "-c:a alac -sample_fmt s16p", 0, 1.0f / 32768},
      {"flac", 44100, "flac", "-c:a flac", 0, 1.0f / 32768},
      {"flac 24-bit 96k", 96000, "flac", "-c:a flac -sample_fmt s32", 0, 1.0f / 8388608},
      {"mp3", 44100, "mp3", "-c:a libmp3lame -b:a 128k", 2304, -1},
      {"mp2", 48000, "mp2", "-c:a mp2 -b:a 192k", 1152, -1},
      {"adts aac", 44100, "aac", "-c:a aac -b:a 128k", 2048, -1},
      {"m4a aac", 48000, "m4a", "-c:a aac -b:a 128k", 2048, -1},
      {"m4a alac", 44100, "m4a", "-c:a alac -sample_fmt s16p", 0, 1.0f / 32768},
      {"mp4 video+aac", 48000, "mp4", "-f lavfi -i testsrc=size=64x64:rate=10:duration=1 -map 1:v -map 0:a -c:v mpeg4 -c:a aac", 2048, -1},
      {"mov video+pcm", 44100, "mov", "-f lavfi -i testsrc=size=64x64:rate=10:duration=1 -map 1:v -map 0:a -c:v mpeg4 -c:a pcm_s16le", 0, 1.0f / 32768},
      {"mkv vorbis", 44100, "mkv", "-c:a libvorbis", 1024, -1},
      {"webm vorbis", 48000, "webm", "-c:a libvorbis", 1024, -1},
      {"ogg vorbis", 22050, "ogg", "-c:a libvorbis", 1024, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = sine(440.0, c.rate, c.rate, 0.5);
    const std::string in = dir.file(std::string("src") + std::to_string(c.rate) + ".wav");
    write_wav_f32(in, c.rate, 1, src);
    const std::string out = dir.file(std::string(c.name) + "." + c.ext);
    // The tone is input 0 so that "-map 0:a" finds it after any lavfi input.
    ASSERT_TRUE(ffmpeg("-i " + in + " " + c.args + " '" + out + "'"));

    auto d = audio::builtin::decode_mono(out, never);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->rate, c.rate);
    const std::size_t n = d->samples.size();
    EXPECT_GE(n, src.size());
    EXPECT_LE(n, src.size() + c.padding);
    if (c.exact_tol >= 0.0f) {
      ASSERT_EQ(n, src.size());
      float worst = 0;
      for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(d->samples[i] - src[i]));
      EXPECT_LE(worst, c.exact_tol);
    } else {
      EXPECT_NEAR(rms(d->samples, n / 4, n / 2), 0.5 / std::sqrt(2.0), 0.02);
    }
    // The public entry point takes the same path without falling back.
    auto again = audio::decode_mono_until(out, never);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->samples, d->samples);
  }
}

TEST(Decode, DownMixIsTheMeanOfAllChannels) {
  TempDir dir;
  for (std::uint16_t channels : {2, 6}) {
    SCOPED_TRACE(channels);
    const std::size_t frames = 4800;
    std::vector<float> interleaved(frames * channels);
    std::vector<float> expected(frames);
    for (std::size_t c = 0; c < channels; ++c) {
      const auto ch = sine(200.0 * static_cast<double>(c + 1), 48000, frames, 0.1 * static_cast<double>(c + 1));
      for (std::size_t i = 0; i < frames; ++i) interleaved[i * channels + c] = ch[i];
    }
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = interleaved[i * channels];
      for (std::size_t c = 1; c < channels; ++c) sum += interleaved[i * channels + c];
      expected[i] = sum / static_cast<float>(channels);
    }
    const std::string path = dir.file("mix" + std::to_string(channels) + ".wav");
    write_wav_f32(path, 48000, channels, interleaved);
    // Both decoders mix the same way.
    for (auto* decoder : {&audio::builtin::decode_mono, &audio::system::decode_mono}) {
      auto d = (*decoder)(path, never, memory::kNoBudget);
      ASSERT_TRUE(d.ok()) << d.error();
      EXPECT_EQ(d->rate, 48000u);
      EXPECT_EQ(d->samples, expected);
    }
  }
}

// Streams whose rate or channel count changes from one part to the next:
// MP3 files joined byte for byte, chained Ogg. The result is mono at the
// first part's rate, and every part keeps its length, pitch and level.
TEST(Decode, AFormatThatChangesMidStreamKeepsLengthAndPitch) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* ext;
    const char* codec;
    std::vector<Part> parts;
    double slack;  // seconds a codec may add per part (priming, padding)
    bool system;   // also through the system decoder
  };
  // GStreamer's MP3 parser passes over frames whose rate differs from the
  // first ones, so joined MP3s are for the built-in decoder only.
  const Case cases[] = {
      {"mp3 44.1 then 22.05 kHz", "mp3", "-c:a libmp3lame -b:a 64k", {{44100, 1, 440, 2}, {22050, 1, 440, 2}}, 0.1, false},
      {"mp3 22.05, 44.1, 22.05 kHz", "mp3", "-c:a libmp3lame -b:a 64k",
       {{22050, 1, 440, 2}, {44100, 1, 880, 2}, {22050, 1, 660, 2}}, 0.1, false},
      {"ogg 44.1 then 8 kHz", "ogg", "-c:a libvorbis", {{44100, 1, 440, 2}, {8000, 1, 440, 2}}, 0.05, true},
      {"ogg 8 then 44.1 kHz", "ogg", "-c:a libvorbis", {{8000, 1, 440, 2}, {44100, 1, 880, 2}}, 0.05, true},
      {"ogg stereo 48 kHz then mono 16 kHz", "ogg", "-c:a libvorbis", {{48000, 2, 440, 2}, {16000, 1, 660, 2}}, 0.05, true},
      {"ogg stereo then mono, one rate", "ogg", "-c:a libvorbis", {{44100, 2, 440, 2}, {44100, 1, 660, 2}}, 0.05, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + "." + c.ext);
    ASSERT_TRUE(write_joined(path, c.parts, c.codec));
    for (auto* decoder : {&audio::builtin::decode_mono, &audio::system::decode_mono}) {
      const bool built_in = decoder == &audio::builtin::decode_mono;
      if (!built_in && !c.system) continue;
      SCOPED_TRACE(built_in ? "built-in" : "system");
      auto d = (*decoder)(path, never, memory::kNoBudget);
      ASSERT_TRUE(d.ok()) << d.error();
      EXPECT_EQ(d->rate, c.parts.front().rate);
      const double seconds = static_cast<double>(d->samples.size()) / d->rate;
      const double want = 2.0 * static_cast<double>(c.parts.size());
      EXPECT_GE(seconds, want - 0.01);
      EXPECT_LE(seconds, want + c.slack * static_cast<double>(c.parts.size()));
      // The middle of each part, clear of the joins and what codecs add there.
      for (std::size_t k = 0; k < c.parts.size(); ++k) {
        const auto from = static_cast<std::size_t>((2.0 * static_cast<double>(k) + 0.35) * d->rate);
        const auto to = static_cast<std::size_t>((2.0 * static_cast<double>(k) + 1.65) * d->rate);
        ASSERT_LE(to, d->samples.size()) << "part " << k;
        EXPECT_NEAR(tone_hz(d->samples, d->rate, from, to), c.parts[k].hz, c.parts[k].hz * 0.01) << "part " << k;
        EXPECT_NEAR(rms(d->samples, from, to), 0.5 / std::sqrt(2.0), 0.03) << "part " << k;
      }
    }
  }
}

// MPEG audio parts joined at other rates, each beginning with a frame full of
// its tone and ending in silence. Each part keeps its length at the first
// part's rate (its sound begins where the parts before it, decoded alone,
// add up to) and its first frame keeps its pitch: the decoder names a frame's
// rate once it has decoded that frame, not when it begins it.
TEST(Decode, EveryPartOfJoinedMpegAudioKeepsItsLengthAndItsFirstFramesPitch) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* ext;
    const char* codec;
    std::vector<Part> parts;
  };
  const char* lame = "-c:a libmp3lame -b:a 64k -reservoir 0";
  const Case cases[] = {
      {"mp3 22.05, 44.1, 48, 22.05 kHz", "mp3", lame,
       {{22050, 1, 440, 0.5}, {44100, 1, 660, 0.5}, {48000, 1, 880, 0.5}, {22050, 1, 550, 0.5}}},
      {"mp3 48 kHz stereo, 8 kHz, 44.1 kHz stereo", "mp3", lame,
       {{48000, 2, 440, 0.5}, {8000, 1, 330, 0.5}, {44100, 2, 660, 0.5}}},
      {"mp2 16, 44.1, 24, 48 kHz", "mp2", "-c:a mp2 -b:a 64k",
       {{16000, 1, 440, 0.5}, {44100, 1, 660, 0.5}, {24000, 1, 550, 0.5}, {48000, 1, 880, 0.5}}},
  };
  // Where each part's sound begins: a sample past a quarter of full scale
  // after at least 50 ms without one.
  auto starts = [](const std::vector<float>& x, std::uint32_t rate) {
    std::vector<std::size_t> found;
    std::optional<std::size_t> last_loud;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::fabs(x[i]) <= 0.25f) continue;
      if (!last_loud || i - *last_loud > rate / 20) found.push_back(i);
      last_loud = i;
    }
    return found;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string("joined.") + c.ext);
    ASSERT_TRUE(write_joined_cuts(path, c.parts, c.codec));
    auto d = audio::builtin::decode_mono(path, never, memory::kNoBudget);
    ASSERT_TRUE(d.ok()) << d.error();
    const std::uint32_t rate = c.parts.front().rate;
    EXPECT_EQ(d->rate, rate);

    // Each part decoded alone: where its sound begins and where it ends, on
    // the joined stream's clock in samples at the first rate.
    std::vector<double> begins;
    double clock = 0.0;
    for (std::size_t k = 0; k < c.parts.size(); ++k) {
      auto alone = audio::builtin::decode_mono(path + ".part" + std::to_string(k) + "." + c.ext, never);
      ASSERT_TRUE(alone.ok()) << alone.error();
      const double scale = static_cast<double>(rate) / alone->rate;
      const auto own = starts(alone->samples, alone->rate);
      ASSERT_FALSE(own.empty()) << "part " << k;
      begins.push_back(clock + static_cast<double>(own.front()) * scale);
      clock += static_cast<double>(alone->samples.size()) * scale;
    }
    const auto found = starts(d->samples, rate);
    ASSERT_EQ(found.size(), c.parts.size());
    const double half_ms = rate / 2000.0;
    EXPECT_NEAR(static_cast<double>(d->samples.size()), clock, 2.0) << "length of the whole";
    for (std::size_t k = 0; k < c.parts.size(); ++k) {
      EXPECT_NEAR(static_cast<double>(found[k]), begins[k], half_ms) << "where part " << k << " begins";
      // The first 20 ms of the part's sound: its first frame.
      const std::size_t from = found[k] + rate / 1000, to = from + rate / 50;
      EXPECT_NEAR(tone_hz(d->samples, rate, from, to), c.parts[k].hz, c.parts[k].hz * 0.03)
          << "pitch of part " << k << "'s first frame";
    }
  }
}

// A stream whose rate changes at every frame: each frame is taken at its own
// rate, and the frames at other rates add up to their exact length at the
// first rate, not to one rounding per frame.
TEST(Decode, AStreamWhoseRateChangesAtEveryFrameKeepsItsLength) {
  TempDir dir;
  const std::string path = dir.file("every frame.mp3");
  const std::vector<Part> parts = {{44100, 1, 660, 3}, {22050, 1, 440, 3}, {48000, 2, 880, 3}};
  const std::size_t frames = write_interleaved(path, parts, "-c:a libmp3lame -b:a 64k -reservoir 0", 1);
  ASSERT_GT(frames, 100u);
  auto d = audio::builtin::decode_mono(path, never, memory::kNoBudget);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_EQ(d->rate, 44100u);
  double length = 0.0;  // at 44.1 kHz
  for (const Part& p : parts) {
    // Samples per frame of MPEG-1 layer 3 (32 kHz and up) and of its
    // extensions to lower rates.
    const double per_frame = p.rate >= 32000 ? 1152.0 : 576.0;
    length += static_cast<double>(frames) * per_frame * 44100.0 / p.rate;
  }
  EXPECT_NEAR(static_cast<double>(d->samples.size()), length, 2.0);
}

TEST(Decode, OpusGoesToTheSystemDecoder) {
  TempDir dir;
  const std::string src = dir.file("src.wav"), opus = dir.file("speech.opus"), ogg = dir.file("speech.ogg");
  write_wav_f32(src, 48000, 1, sine(440.0, 48000, 48000, 0.5));
  ASSERT_TRUE(ffmpeg("-i " + src + " -c:a libopus -b:a 64k " + opus));
  ASSERT_TRUE(sh("cp " + opus + " " + ogg));
  for (const std::string& path : {opus, ogg}) {
    SCOPED_TRACE(path);
    auto built_in = audio::builtin::decode_mono(path, never);
    ASSERT_FALSE(built_in.ok());
    EXPECT_EQ(built_in.error(), err::unsupportedFormat);

    auto d = audio::decode_mono_until(path, never);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->rate, 48000u);
    EXPECT_GE(d->samples.size(), 47000u);
    EXPECT_LE(d->samples.size(), 50000u);
    EXPECT_NEAR(rms(d->samples, 12000, 36000), 0.5 / std::sqrt(2.0), 0.02);

    // The fallback opens the file, then finds the flag set.
    CancelFlag cancel{true};
    auto cancelled = audio::decode_mono_until(path, cancel);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error(), err::cancelled);
  }
}

// The system decoder (GStreamer with its libav plugin, which set-up installs)
// covers AAC, in M4A as we write it and as a bare ADTS stream, and AIFF.
TEST(Decode, SystemDecoderReadsAacAndAiff) {
  TempDir dir;
  const std::string src = dir.file("src.wav");
  write_wav_f32(src, 48000, 1, sine(440.0, 48000, 48000, 0.5));
  const struct {
    const char* file;
    const char* args;
  } cases[] = {
      {"result.m4a", "-c:a aac -b:a 192k"},
      {"stream.aac", "-c:a aac -b:a 128k"},
      {"take.aiff", "-c:a pcm_s16be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file);
    ASSERT_TRUE(ffmpeg("-i " + src + " " + c.args + " " + path));
    auto d = audio::system::decode_mono(path, never);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->rate, 48000u);
    EXPECT_GE(d->samples.size(), 47000u);
    EXPECT_LE(d->samples.size(), 51000u);
    EXPECT_NEAR(rms(d->samples, 12000, 36000), 0.5 / std::sqrt(2.0), 0.02);
  }
}

TEST(Decode, FailuresAndTheirKeys) {
  TempDir dir;
  const std::string good = dir.file("good.wav");
  write_wav_f32(good, 16000, 1, sine(440.0, 16000, 1600, 0.5));
  const std::string text = dir.file("notes.wav");
  std::ofstream(text) << "These are not the samples you are looking for.\n";
  const std::string video = dir.file("silent-film.mp4");
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x64:rate=10:duration=1 -c:v mpeg4 " + video));
  // A FLAC stream behind an ID3v2 tag of 256 bytes.
  const std::string tagged = dir.file("tagged.flac"), plain = dir.file("plain.flac");
  ASSERT_TRUE(ffmpeg("-i " + good + " " + plain));
  {
    std::vector<std::uint8_t> bytes = {'I', 'D', '3', 4, 0, 0, 0, 0, 2, 0};
    bytes.resize(10 + 256, 0);
    const auto flac = read_bytes(plain);
    bytes.insert(bytes.end(), flac.begin(), flac.end());
    write_bytes(tagged, bytes);
  }
  const std::string fifo = dir.file("pipe.wav");
  ASSERT_TRUE(sh("mkfifo " + fifo));
  const std::string empty = dir.file("empty.wav");
  write_wav(empty, 1, 1, 16000, 16, {});
  auto at_rate = [&](std::uint32_t rate) {
    const std::string p = dir.file("rate" + std::to_string(rate) + ".wav");
    write_wav(p, 1, 1, rate, 16, std::vector<std::uint8_t>(4000, 0x10));
    return p;
  };

  struct Case {
    std::string name, path;
    std::string_view key;  // empty: decodes
    std::uint32_t rate = 0;
  };
  const Case cases[] = {
      {"missing file", dir.file("nowhere.wav"), err::openFailed},
      {"NUL inside an existing path", good + std::string(1, '\0') + "x", err::openFailed},
      {"text", text, err::badAudio},
      {"folder", dir.str(), err::badAudio},
      {"FIFO without a writer", fifo, err::badAudio},
      {"ID3v2 before FLAC", tagged, {}, 16000},
      {"video without audio", video, err::noTrack},
      {"no samples", empty, err::decodeFailed},
      {"rate 999 Hz", at_rate(999), err::badAudio},
      {"rate 1,000 Hz", at_rate(1000), {}, 1000},
      {"rate 768,000 Hz", at_rate(768000), {}, 768000},
      {"rate 768,001 Hz", at_rate(768001), err::badAudio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = audio::decode_mono_until(c.path, never);
    if (c.key.empty()) {
      ASSERT_TRUE(d.ok()) << d.error();
      EXPECT_EQ(d->rate, c.rate);
      EXPECT_EQ(d->samples.size(), c.rate == 16000 ? 1600u : 2000u);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error(), c.key);
    }
  }
}

TEST(Decode, CancelIsReadBeforeThePacketsAndAfterOpening) {
  TempDir dir;
  const std::string good = dir.file("good.flac"), src = dir.file("src.wav"), text = dir.file("text.mp3");
  write_wav_f32(src, 16000, 1, sine(440.0, 16000, 1600, 0.5));
  ASSERT_TRUE(ffmpeg("-i " + src + " " + good));
  std::ofstream(text) << "plain words";
  CancelFlag cancel{true};
  struct Case {
    std::string path;
    std::string_view key;
  };
  // A file nobody can open keeps its own key; one the built-in decoder opens
  // stops before its first packet.
  for (const Case& c : {Case{good, err::cancelled}, Case{dir.file("missing.flac"), err::openFailed},
                        Case{text, err::badAudio}}) {
    auto d = audio::decode_mono_until(c.path, cancel);
    ASSERT_FALSE(d.ok()) << c.path;
    EXPECT_EQ(d.error(), c.key) << c.path;
  }
}

// Microsoft ADPCM blocks whose predictor byte is out of range are malformed
// packets: up to eight in a row are skipped, the ninth fails the decode.
TEST(Decode, MalformedPacketsInARow) {
  TempDir dir;
  const std::string src = dir.file("src.wav"), adpcm = dir.file("blocks.wav");
  write_wav_f32(src, 16000, 1, sine(300.0, 16000, 16000 * 12, 0.5));
  ASSERT_TRUE(ffmpeg("-i " + src + " -c:a adpcm_ms -block_size 4096 " + adpcm));
  const auto clean = read_bytes(adpcm);
  const std::size_t data = wav_data_offset(clean);
  ASSERT_GT(data, 0u);
  const std::size_t blocks = (clean.size() - data) / 4096;
  ASSERT_GE(blocks, 22u);
  const std::size_t per_block = (4096 - 7) * 2 + 2;
  auto whole = audio::decode_mono_until(adpcm, never);
  ASSERT_TRUE(whole.ok());

  struct Case {
    const char* name;
    std::vector<std::size_t> bad;
    bool ok;
  };
  std::vector<std::size_t> alternate;
  for (std::size_t b = 1; b < blocks; b += 2) alternate.push_back(b);
  const Case cases[] = {
      {"eight in a row", {3, 4, 5, 6, 7, 8, 9, 10}, true},
      {"nine in a row", {3, 4, 5, 6, 7, 8, 9, 10, 11}, false},
      {"every other block", alternate, true},
      {"two runs of eight", {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = clean;
    for (std::size_t b : c.bad) bytes[data + b * 4096] = 0xFF;
    const std::string path = dir.file("damaged.wav");
    write_bytes(path, bytes);
    auto d = audio::decode_mono_until(path, never);
    if (!c.ok) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error(), err::decodeFailed);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->samples.size(), whole->samples.size() - c.bad.size() * per_block);
  }
}

// Cut short, overwritten with noise, or noise from the start: an error key or
// audio, never a crash or a hang.
TEST(Decode, DamagedFilesNeverCrash) {
  TempDir dir;
  const std::string src = dir.file("src.wav");
  write_wav_f32(src, 44100, 2, sine(440.0, 44100, 44100 * 2, 0.5));
  std::mt19937 rng(3);
  for (const char* ext : {"wav", "flac", "mp3", "m4a", "aac", "ogg", "mkv", "caf", "aiff", "opus"}) {
    SCOPED_TRACE(ext);
    const std::string clean = dir.file(std::string("clean.") + ext);
    ASSERT_TRUE(ffmpeg("-i " + src + " " + clean));
    const auto bytes = read_bytes(clean);
    std::vector<std::vector<std::uint8_t>> variants;
    variants.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    variants.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), 100)));
    auto noisy = bytes;
    for (std::size_t i = bytes.size() / 3; i < 2 * bytes.size() / 3; ++i) noisy[i] = static_cast<std::uint8_t>(rng());
    variants.push_back(noisy);
    std::vector<std::uint8_t> noise(bytes.size());
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    variants.push_back(noise);
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const std::string path = dir.file("damaged" + std::to_string(v) + "." + ext);
      write_bytes(path, variants[v]);
      auto d = audio::decode_mono_until(path, never);
      if (d.ok()) {
        EXPECT_FALSE(d->samples.empty());
        EXPECT_GE(d->rate, 1000u);
        EXPECT_LE(d->rate, 768000u);
      } else {
        const std::string_view k = d.error();
        EXPECT_TRUE(k == err::badAudio || k == err::noTrack || k == err::unsupportedFormat ||
                    k == err::decodeFailed)
            << v << " " << k;
      }
    }
  }
}

TEST(SharedDecode, OverlappingCallersShareOneDecode) {
  TempDir dir;
  const std::string path = dir.file("talk.wav");
  write_wav_f32(path, 48000, 1, sine(220.0, 48000, 48000 * 20, 0.3));

  std::weak_ptr<const audio::Decoded> first;
  {
    std::shared_ptr<const audio::Decoded> a, b;
    std::atomic<int> ready{0};
    auto ask = [&](std::shared_ptr<const audio::Decoded>& into) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      auto r = audio::decode_mono_shared(path, never);
      ASSERT_TRUE(r.ok());
      into = *r;
    };
    std::thread t1(ask, std::ref(a)), t2(ask, std::ref(b));
    t1.join();
    t2.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a.get(), b.get());  // one decode, one buffer
    EXPECT_EQ(a->samples.size(), 48000u * 20);
    first = a;

    // The same file by another spelling of its path is another entry.
    auto other = audio::decode_mono_shared(dir.str() + "/./talk.wav", never);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->get(), a.get());
  }
  // Every holder let go: the samples are gone and the next call decodes anew.
  EXPECT_TRUE(first.expired());
  auto again = audio::decode_mono_shared(path, never);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->samples.size(), 48000u * 20);
  {
    std::lock_guard lock(audio::SHARED.lock);
    EXPECT_EQ(std::count_if(audio::SHARED.entries.begin(), audio::SHARED.entries.end(),
                            [&](const audio::SharedEntry& e) { return e.path == path; }),
              1);
  }
  again = fail(err::cancelled);  // released
  // A later call for any path clears out the dead entries.
  auto unrelated = audio::decode_mono_shared(dir.file("missing.wav"), never);
  EXPECT_FALSE(unrelated.ok());
  std::lock_guard lock(audio::SHARED.lock);
  for (const audio::SharedEntry& e : audio::SHARED.entries) EXPECT_NE(e.path, path);
}

TEST(SharedDecode, FailuresAreNotRemembered) {
  TempDir dir;
  const std::string path = dir.file("later.wav");
  auto missing = audio::decode_mono_shared(path, never);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), err::openFailed);
  CancelFlag cancel{true};
  write_wav_f32(path, 16000, 1, sine(440.0, 16000, 1600, 0.5));
  auto cancelled = audio::decode_mono_shared(path, cancel);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), err::cancelled);
  auto d = audio::decode_mono_shared(path, never);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ((*d)->samples.size(), 1600u);
}

// Values no recording holds leave the decoders as single samples of
// silence, whichever decoder read them and however the file stores them;
// every other value, loud ones included, is kept as it is.
TEST(Decode, ValuesNoRecordingHoldsBecomeSilence) {
  TempDir dir;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {0.25,      std::nan(""), kInf, -kInf, 1e30, -1e30, 1e300,
                                      4294967296.0, -3.5,      8.0e9, 0.0,  -0.75};
  const std::vector<float> want = {0.25f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                   4294967296.0f, -3.5f, 0.0f, 0.0f, -0.75f};
  std::vector<std::uint8_t> f32, f64;
  for (double v : values) {
    const float f = static_cast<float>(v);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
    f32.insert(f32.end(), p, p + 4);
    const auto* q = reinterpret_cast<const std::uint8_t*>(&v);
    f64.insert(f64.end(), q, q + 8);
  }
  struct Case {
    const char* name;
    std::uint16_t bits;
    const std::vector<std::uint8_t>& data;
  };
  for (const Case& c : {Case{"32-bit float", 32, f32}, Case{"64-bit float", 64, f64}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".wav");
    write_wav(path, 3, 1, 8000, c.bits, c.data);
    auto d = audio::decode_mono_until(path, never);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->samples, want);
    auto shared = audio::decode_mono_shared(path, never);
    ASSERT_TRUE(shared.ok()) << shared.error();
    EXPECT_EQ((*shared)->samples, want);
  }
}
