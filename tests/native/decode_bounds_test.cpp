// What a decode may cost whatever the file: it answers a key within seconds
// (endless streams, stalled pipelines, a cancel during a long read) and a
// small file cannot make it allocate gigabytes. Each decode runs in a process
// of its own (tm-decode, tm-dispatch), so that a hang is a failure with a
// deadline and peak memory is that decode's own.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio_fixtures.hpp"
#include "engine/audio/decode_limits.hpp"
#include "engine/errors.hpp"
#include "support.hpp"
#include "test_files.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_test;

namespace {

// The answer line of tm-decode as an object (empty after a failure that
// says what happened).
nlohmann::json decode_in_child(const std::string& decoder, const std::string& path, std::chrono::seconds deadline,
                               double* peak_mib = nullptr, const std::string& cancel_after_ms = {}) {
  std::vector<std::string> argv = {built("tm-decode"), decoder, path};
  if (!cancel_after_ms.empty()) argv.push_back(cancel_after_ms);
  const ChildRun run = run_child(argv, deadline);
  if (peak_mib) *peak_mib = run.peak_mib;
  if (!run.ended) {
    ADD_FAILURE() << decoder << " decoder gave no answer within " << deadline.count() << " s";
    return nlohmann::json::object();
  }
  EXPECT_EQ(run.exit_code, 0);
  nlohmann::json answer = nlohmann::json::parse(run.out, nullptr, false);
  if (answer.is_object()) return answer;
  ADD_FAILURE() << "not an answer: " << run.out;
  return nlohmann::json::object();
}

// A process that writes to `fifo` for ever once a reader opens it; killed
// with the object.
struct EndlessWriter {
  pid_t pid = -1;
  explicit EndlessWriter(const std::string& fifo) {
    pid = ::fork();
    if (pid == 0) {
      // The open waits for a reader, here in the child.
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(1);
      ::execl("/usr/bin/yes", "yes", static_cast<char*>(nullptr));
      ::_exit(1);
    }
  }
  ~EndlessWriter() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

void put_le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 16 kHz mono 16-bit WAV of 800 silent samples followed by a LIST/INFO
// chunk whose one text claims `claimed` bytes (the file holds four).
std::string wav_claiming(std::uint32_t claimed) {
  std::string body = "WAVE";
  body += "fmt ";
  put_le32(body, 16);
  body += std::string("\x01\x00\x01\x00", 4);  // PCM, mono
  put_le32(body, 16000);
  put_le32(body, 32000);
  body += std::string("\x02\x00\x10\x00", 4);  // block align 2, 16 bits
  body += "data";
  put_le32(body, 1600);
  body += std::string(1600, '\0');
  body += "LIST";
  put_le32(body, claimed + 12);
  body += "INFOISFT";
  put_le32(body, claimed);
  body += "abcd";
  std::string file = "RIFF";
  put_le32(file, static_cast<std::uint32_t>(body.size()));
  return file + body;
}

}  // namespace

// Streams that never end and pipelines that stop delivering samples: each
// answers a decode key well within 15 seconds. An ffmpeg-written WAV cut
// inside its LIST chunk header makes GStreamer hand out empty buffers for
// ever; a device or a FIFO with a busy writer never reaches its end.
TEST(DecodeBounds, EndlessAndStalledInputsAnswerAKey) {
  TempDir dir;
  const std::string full = dir.file("full.wav");
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:duration=1 -ar 16000 " + full));
  const std::string bytes = read_file(full);
  ASSERT_EQ(bytes.substr(36, 4), "LIST") << "ffmpeg wrote no LIST chunk before the samples";
  auto cut = [&](std::size_t n) {
    const std::string p = dir.file("cut" + std::to_string(n) + ".wav");
    write_file(p, bytes.substr(0, n));
    return p;
  };
  const std::string zero_flac = dir.file("zero.flac"), zero_mp3 = dir.file("zero.mp3");
  std::filesystem::create_symlink("/dev/zero", zero_flac);
  std::filesystem::create_symlink("/dev/zero", zero_mp3);
  const std::string fifo = dir.file("busy.flac");
  ASSERT_TRUE(sh("mkfifo '" + fifo + "'"));
  EndlessWriter writer(fifo);
  ASSERT_GT(writer.pid, 0);

  struct Case {
    std::string name, decoder, path;
    std::string_view key;
  };
  const Case cases[] = {
      {"44-byte WAV, system decoder", "system", cut(44), err::decodeFailed},
      {"47-byte WAV, system decoder", "system", cut(47), err::decodeFailed},
      // The built-in decoder finds no samples chunk; the fallback's failure
      // leaves its key.
      {"44-byte WAV", "until", cut(44), err::badAudio},
      {"46-byte WAV", "until", cut(46), err::badAudio},
      {"/dev/zero named .flac", "until", zero_flac, err::badAudio},
      {"/dev/zero named .mp3", "until", zero_mp3, err::badAudio},
      {"/dev/zero named .flac, built-in decoder", "builtin", zero_flac, err::badAudio},
      {"/dev/zero named .flac, system decoder", "system", zero_flac, err::unsupportedFormat},
      {"FIFO with an endless writer", "until", fifo, err::badAudio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json answer = decode_in_child(c.decoder, c.path, std::chrono::seconds(15));
    if (!answer.empty()) {
      EXPECT_EQ(answer.value("err", ""), c.key) << answer.dump();
    }
  }
}

// A cancel reaches a demuxer that reads on inside one call: a terabyte of
// zeros (a sparse file) named .flac is searched for a frame that never
// comes.
TEST(DecodeBounds, CancelStopsALongRead) {
  TempDir dir;
  const std::string path = dir.file("hollow.flac");
  ASSERT_TRUE(sh("truncate -s 1T '" + path + "'"));
  for (const char* decoder : {"builtin", "until"}) {
    SCOPED_TRACE(decoder);
    const nlohmann::json answer = decode_in_child(decoder, path, std::chrono::seconds(15), nullptr, "300");
    if (!answer.empty()) {
      EXPECT_EQ(answer.value("err", ""), err::cancelled) << answer.dump();
    }
  }
}

// A WAV of 1,668 bytes whose INFO text claims 2.1 GB: each decoder answers
// its 800 samples, and the decode's peak memory stays within a few hundred
// MB also when the claim is just small enough to be believed.
TEST(DecodeBounds, AHeaderClaimingGigabytesCostsLittle) {
  TempDir dir;
  struct Case {
    const char* name;
    std::uint32_t claimed;
  };
  for (const Case c : {Case{"2.1 GB", 0x7FFF0000u}, Case{"255 MiB", 255u << 20}}) {
    const std::string path = dir.file(std::string("claims ") + c.name + ".wav");
    write_file(path, wav_claiming(c.claimed));
    ASSERT_EQ(read_file(path).size(), 1668u);
    for (const char* decoder : {"builtin", "system", "until"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + decoder);
      double peak = 0;
      const nlohmann::json answer = decode_in_child(decoder, path, std::chrono::seconds(60), &peak);
      EXPECT_EQ(answer.value("samples", 0), 800) << answer.dump();
      EXPECT_EQ(answer.value("rate", 0), 16000) << answer.dump();
      if (kMemoryMeasurable) {
        EXPECT_LT(peak, 400.0) << "MiB";
      }
    }
  }
}

// What a stream's header makes a decoder reserve: its stated length, within
// six hours and what the file's size can hold, plus room for the priming and
// padding that codecs add beyond the stated length (a six-hour recording
// whose buffer had to grow for its last packet doubled to twelve hours).
TEST(DecodeBounds, ReservationsFollowTheHeaderWithinBounds) {
  using audio::kMaxReserve;
  using audio::reservation;
  constexpr std::uint64_t kPriming = 2 * 1152;  // more than any listed codec adds
  constexpr std::uint64_t kTenGigabytes = 10'000'000'000;
  struct Case {
    const char* name;
    std::uint64_t frames, file_size, at_least, at_most;
  };
  const Case cases[] = {
      {"one second", 48'000, 200'000, 48'000 + kPriming, 48'000 + (1u << 20)},
      {"six hours", kMaxReserve, kTenGigabytes, kMaxReserve + kPriming, kMaxReserve + (1u << 20)},
      {"a day", 4 * kMaxReserve, kTenGigabytes, kMaxReserve + kPriming, kMaxReserve + (1u << 20)},
      {"a claim a small file cannot hold", std::uint64_t{1} << 62, 1'668, 1'668 * 32, 1'668 * 32 + (1u << 20)},
      {"no stated length", 0, 200'000, 0, 0},
      {"no known size", 48'000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t r = reservation(c.frames, c.file_size);
    EXPECT_GE(r, c.at_least);
    EXPECT_LE(r, c.at_most);
  }
}

// The quality analysis waiting on the waveform's decode of the same file
// answers too: at once when cancelled while it waits (before the stalled
// decode gives up), and without a cancel once that decode and its own have
// given up.
TEST(DecodeBounds, AnAnalysisWaitingOnAStalledDecodeAnswers) {
  TempDir dir;
  const std::string full = dir.file("full.wav"), path = dir.file("cut.wav");
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:duration=1 -ar 16000 " + full));
  write_file(path, read_file(full).substr(0, 44));
  const std::string waveform =
      nlohmann::json{{"id", 1}, {"cmd", "waveform_data"}, {"args", {{"path", path}, {"buckets", 10}}}}.dump();
  const std::string analysis =
      nlohmann::json{{"id", 2}, {"cmd", "analyze_quality"}, {"args", {{"path", path}}}}.dump();
  const std::string cancel = R"({"id":3,"cmd":"cancel_job"})";
  struct Case {
    const char* name;
    std::string input;
    std::string_view analysis_key;
    bool analysis_first;  // else either may answer first
    std::chrono::seconds deadline;
  };
  const Case cases[] = {
      {"cancelled while waiting", waveform + "\n" + analysis + "\n" + cancel + "\n", err::cancelled, true,
       std::chrono::seconds(15)},
      {"waiting to the end", waveform + "\n" + analysis + "\n", err::badAudio, false, std::chrono::seconds(25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = run_child({built("tm-dispatch")}, c.deadline, c.input);
    EXPECT_TRUE(run.ended) << "the driver still waited for an answer after " << c.deadline.count() << " s:\n"
                           << run.out;
    std::map<int, std::string> errors;
    std::vector<int> order;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || !j.contains("err")) continue;
      errors[j.value("id", 0)] = j["err"].get<std::string>();
      order.push_back(j.value("id", 0));
    }
    EXPECT_EQ(errors[1], err::badAudio) << run.out;
    EXPECT_EQ(errors[2], c.analysis_key) << run.out;
    if (c.analysis_first) {
      EXPECT_EQ(order, (std::vector<int>{2, 1})) << run.out;
    }
  }
}
