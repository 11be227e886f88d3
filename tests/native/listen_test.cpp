// Listening takes: the private folder, the set numbers and what each new set
// deletes, the take files and their level figures, and the reads that
// listen_audio serves or refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/loudness.hpp"
#include "engine/audio/noise_floor.hpp"
#include "engine/audio/resample.hpp"
#include "engine/json_write.hpp"
#include "blend_reference.hpp"
#include "engine/listen/takes.hpp"
#include "listen_support.hpp"
#include "signals.hpp"
#include "support.hpp"
#include "test_files.hpp"

namespace {

using namespace tessmaril_lib;
using tessmaril_test::ListenFolder;
using tessmaril_test::read_file;
using tessmaril_test::TempDir;
using tessmaril_test::write_file;
namespace fs = std::filesystem;

using Stops = std::array<std::vector<float>, 4>;

// Half a second of a tone at four levels, standing in for the renders.
Stops stops_of(std::size_t n) {
  // Three sines at amplitudes 0.1, 0.2 and 0.4, then noise; stop 2 is twice stop 1, which the 6.02
  // dB check below relies on.
  return {tessmaril_test::sine(440.0, 0.1, n), tessmaril_test::sine(440.0, 0.2, n),
          tessmaril_test::sine(440.0, 0.4, n), tessmaril_test::noise(0.2, n, 3)};
}

// For example g = 7 and "stop25" give "7_stop25.wav".
std::string set_name(std::uint64_t g, const char* take) { return std::to_string(g) + "_" + take + ".wav"; }

// The five file names one listen::write makes for set number g: the before take and the four
// stops.
std::vector<std::string> set_files(std::uint64_t g) {
  std::vector<std::string> out;
  for (const char* t : {"before", "stop0", "stop25", "stop50", "stop100"}) out.push_back(set_name(g, t));
  return out;
}

// True only when every file of set g is present.
bool holds_set(const std::set<std::string>& names, std::uint64_t g) {
  for (const auto& f : set_files(g))
    if (!names.count(f)) return false;
  return true;
}

// True only when no file of set g is present, so a set that is partly there satisfies neither this
// nor holds_set.
bool holds_none_of_set(const std::set<std::string>& names, std::uint64_t g) {
  for (const auto& f : set_files(g))
    if (names.count(f)) return false;
  return true;
}

TEST(ListenTakes, EachSetDeletesThoseBeforeThePreviousOne) {
  ListenFolder folder;
  // Each write raises GENERATION by one, so the set numbers this test sees are g0 + 1 to g0 + 4.
  const std::uint64_t g0 = listen::GENERATION.load();
  const auto before = tessmaril_test::sine(440.0, 0.05, 24000);
  const Stops stops = stops_of(24000);
  // The ListenFolder constructor removed the folder, so it is made again before the stray names
  // are seeded into it.
  fs::create_directories(folder.path());
  // Names that hold no set number are never touched; numbers are read before
  // the first "_" (or from the whole name), with one optional "+".
  const std::string never[] = {"notes.txt", "abc_1.wav", "-1_before.wav", "1.5_x.wav", "++1_x.wav",
                               "18446744073709551615_x.wav", "18446744073709551616_x.wav", "_x.wav"};
  for (const auto& n : never) write_file(folder.file(n), "x");
  // Both names carry number g0, one before "_" and one as the whole name; set 2 (number g0 + 2)
  // removes sets before g0 + 1, so both go there.
  const std::string gone_second[] = {std::to_string(g0) + "_x.wav", std::to_string(g0)};
  // The optional "+" still reads as number g0 + 1, which set 3 (g0 + 3) is the first to remove.
  const std::string gone_third = "+" + std::to_string(g0 + 1) + "_before.wav";
  for (const auto& n : gone_second) write_file(folder.file(n), "x");
  write_file(folder.file(gone_third), "x");

  // Four sets in a row show each set being kept by the next and removed by the one after.
  for (int set = 1; set <= 4; ++set) {
    SCOPED_TRACE("set " + std::to_string(set));
    auto l = listen::write(before, stops, 1.5f);
    ASSERT_TRUE(l.ok()) << l.error();
    const std::uint64_t g = g0 + static_cast<std::uint64_t>(set);
    EXPECT_EQ(listen::GENERATION.load(), g);
    EXPECT_EQ(l->before, folder.file(set_name(g, "before")));
    EXPECT_EQ(l->stops[0].path, folder.file(set_name(g, "stop0")));
    EXPECT_EQ(l->stops[3].path, folder.file(set_name(g, "stop100")));
    const auto names = folder.names();
    EXPECT_TRUE(holds_set(names, g));
    // Set g - 1 must survive set g so a take the listener is playing stays readable.
    if (set >= 2) {
      EXPECT_TRUE(holds_set(names, g - 1)) << "the previous set stays readable";
    }
    if (set >= 3) {
      EXPECT_TRUE(holds_none_of_set(names, g - 2));
    }
    for (const auto& n : never) EXPECT_TRUE(names.count(n)) << n;
    for (const auto& n : gone_second) EXPECT_EQ(names.count(n), set >= 2 ? 0u : 1u) << n;
    EXPECT_EQ(names.count(gone_third), set >= 3 ? 0u : 1u);
    // Five takes of each of the last two sets, and the untouchable names.
    EXPECT_EQ(names.size(), std::min(set, 2) * 5u + std::size(never) + (set < 2 ? 2u : 0u) + (set < 3 ? 1u : 0u));
  }
}

TEST(ListenTakes, TakesAreMono16BitAt48kHzWithTheirLevelFigures) {
  ListenFolder folder;
  // 96000 samples is two seconds at 48 kHz.
  const std::size_t n = 96000;
  const auto before = tessmaril_test::speech_like(n, 48000, 2);
  const Stops stops = stops_of(n);
  auto l = listen::write(before, stops, 2.25f);
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->start, 2.25f);
  EXPECT_FALSE(l->autoTake.has_value());

  // The noise figure is measured against this normalised copy of the before passage, while the
  // gain figure uses the loudness of the unnormalised before passage.
  std::vector<float> reference(before);
  audio::loudnorm(reference, 48000, -16.0);
  const double before_lufs = *audio::loudness(before, 48000);
  const float reference_floor = *audio::noise_floor_db(reference, 48000);
  std::vector<std::string> paths = {l->before};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    paths.push_back(l->stops[i].path);
    ASSERT_TRUE(l->stops[i].gainDb && l->stops[i].noiseDb);
    // Exact equality holds because the expected value is recomputed with the same meter and the
    // same float conversion.
    EXPECT_EQ(*l->stops[i].gainDb, static_cast<float>(*audio::loudness(stops[i], 48000) - before_lufs));
    EXPECT_EQ(*l->stops[i].noiseDb, *audio::noise_floor_db(stops[i], 48000) - reference_floor);
  }
  // Louder stops read louder: the figures are the right way round.
  EXPECT_LT(*l->stops[0].gainDb, *l->stops[1].gainDb);
  // Doubling the amplitude adds 20 log10 2, about 6.02 dB.
  EXPECT_NEAR(*l->stops[2].gainDb - *l->stops[1].gainDb, 6.02f, 0.05f);

  for (std::size_t t = 0; t < paths.size(); ++t) {
    const std::string b = read_file(paths[t]);
    // A 44-byte header plus two bytes per mono 16-bit sample: 96000 samples give 192044 bytes.
    ASSERT_EQ(b.size(), 44u + 2 * n) << paths[t];
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // Standard WAV header offsets: channel count at 22, sample rate at 24, bits per sample at 34.
    EXPECT_EQ(tessmaril_test::le16(b, 22), 1u);
    EXPECT_EQ(tessmaril_test::le32(b, 24), 48000u);
    EXPECT_EQ(tessmaril_test::le16(b, 34), 16u);
    const std::vector<float>& x = t == 0 ? before : stops[t - 1];
    // Samples are clamped to [-1, 1], scaled by 32767 and truncated, with no normalisation, so the
    // stored value follows from the input alone.
    for (std::size_t i : {std::size_t{0}, std::size_t{777}, n / 2, n - 1})  // not normalised
      EXPECT_EQ(static_cast<std::int16_t>(tessmaril_test::le16(b, 44 + 2 * i)),
                static_cast<std::int16_t>(std::clamp(x[i], -1.0f, 1.0f) * 32767.0f));
  }

  // ordered_json keeps the written key order, so the key list also checks the order.
  JsonWriter w;
  listen::write_json(w, *l);
  const auto j = nlohmann::ordered_json::parse(w.str());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"start", "before", "stops", "auto"}));
  EXPECT_TRUE(j["auto"].is_null());
  ASSERT_EQ(j["stops"].size(), 4u);
  std::vector<std::string> take_keys;
  for (auto& [k, v] : j["stops"][1].items()) take_keys.push_back(k);
  EXPECT_EQ(take_keys, (std::vector<std::string>{"path", "gainDb", "noiseDb"}));
  EXPECT_EQ(j["stops"][1]["path"], l->stops[1].path);
  EXPECT_EQ(j["stops"][1]["gainDb"].get<float>(), *l->stops[1].gainDb);
}

// Silence gives no loudness and no noise floor, so both figures of every stop are empty and come
// out as JSON null.
TEST(ListenTakes, SilenceIsWrittenButMeasuresNothing) {
  ListenFolder folder;
  const std::vector<float> quiet(48000, 0.0f);
  auto l = listen::write(quiet, {quiet, quiet, quiet, quiet}, 0.0f);
  ASSERT_TRUE(l.ok()) << l.error();
  for (const auto& t : l->stops) {
    EXPECT_FALSE(t.gainDb.has_value());
    EXPECT_FALSE(t.noiseDb.has_value());
    // 48000 samples take 96000 bytes after the 44-byte header.
    EXPECT_EQ(fs::file_size(t.path), 44u + 96000u);
  }
  JsonWriter w;
  listen::write_json(w, *l);
  EXPECT_NE(w.str().find(R"("gainDb":null,"noiseDb":null)"), std::string::npos) << w.str();

  // An empty passage still makes five valid (empty) files.
  auto empty = listen::write({}, {}, 0.0f);
  ASSERT_TRUE(empty.ok());
  // An empty passage gives a header with no samples.
  EXPECT_EQ(fs::file_size(empty->before), 44u);
}

TEST(ListenTakes, AsRecordedKeepsTheLevelAtTheTakeLength) {
  const auto x48 = tessmaril_test::sine(300.0, 0.5, 48000);
  struct Case {
    const char* what;
    std::size_t length;
  } cases[] = {{"same length", 48000}, {"cut", 30000}, {"padded", 60000}, {"shorter than the fades", 1000}, {"none", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The take is cut or padded with zeros to the requested length, and both ends are faded.
    const auto t = listen::as_recorded(x48, 48000, c.length);
    ASSERT_EQ(t.size(), c.length);
    if (c.length == 0) continue;
    // The fades bring the first and last sample to zero at every non-zero length.
    EXPECT_EQ(t.front(), 0.0f);
    EXPECT_EQ(t.back(), 0.0f);
    // At 1000 samples the fades reach sample 360, so the untouched and half-gain checks only run
    // from 2000 samples on.
    if (c.length >= 2000) {
      EXPECT_EQ(t[900], x48[900]);  // past the fade-in, untouched
      // Sample 360 sits inside the fade-in, where the gain is one half; sample 900 lies past it.
      EXPECT_FLOAT_EQ(t[360], x48[360] * 0.5f);
    }
    // 60000 is 12000 samples longer than the 48000-sample source, so sample 50000 falls in the
    // zero padding.
    if (c.length == 60000) {
      EXPECT_EQ(t[50000], 0.0f);  // the padding
    }
  }
  // Another rate goes through the resampler first.
  const auto x441 = tessmaril_test::sine(300.0, 0.5, 44100, 44100);
  const auto t = listen::as_recorded(x441, 44100, 48000);
  const auto r = audio::resample(x441, 44100, 48000);
  ASSERT_EQ(t.size(), 48000u);
  EXPECT_EQ(t[20000], r[20000]);
}

TEST(ListenFolderSafety, PrivateOursAndNoLink) {
  ListenFolder folder;
  const auto x = tessmaril_test::sine(440.0, 0.1, 4800);
  const Stops stops{x, x, x, x};
  ASSERT_TRUE(listen::write(x, stops, 0.0f).ok());
  struct stat st{};
  ASSERT_EQ(::lstat(folder.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder of ours left looser by someone is tightened.
  ::chmod(folder.path().c_str(), 0755);
  ASSERT_TRUE(listen::write(x, stops, 0.0f).ok());
  ASSERT_EQ(::lstat(folder.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A symbolic link at the folder's name is never followed, for writing or
  // for reading.
  const std::string take = *folder.names().begin();
  TempDir elsewhere;
  fs::copy_file(folder.file(take), elsewhere.file(take));
  fs::remove_all(folder.path());
  fs::create_directory_symlink(elsewhere.path(), folder.path());
  auto linked = listen::write(x, stops, 0.0f);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), err::saveFailed);
  // The target still holds only the copied take, so the refused write made nothing through the
  // link.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(listen::read(folder.file(take)).error(), err::readFailed);
  fs::remove(folder.path());

  // A folder of another user at the name is refused too.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  fs::create_directory(folder.path());
  fs::copy_file(elsewhere.file(take), folder.file(take));
  // The folder is handed to another user id while a take inside it stays readable, so a refusal
  // comes from the owner check alone.
  ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(listen::write(x, stops, 0.0f).error(), err::saveFailed);
  EXPECT_EQ(listen::read(folder.file(take)).error(), err::readFailed);
}

// Reads are served only for regular files directly inside the listening folder, judged after the
// path resolves.
TEST(ListenRead, ServesTakesDirectlyInsideTheFolderOnly) {
  ListenFolder folder;
  const auto x = tessmaril_test::sine(440.0, 0.1, 4800);
  auto l = listen::write(x, {x, x, x, x}, 0.0f);
  ASSERT_TRUE(l.ok());
  const std::string take = l->stops[2].path;
  const std::string bytes = read_file(take);

  TempDir other;
  const std::string dir = folder.path();
  fs::create_directory(dir + "/sub");
  fs::copy_file(take, dir + "/sub/in-sub.wav");
  fs::copy_file(take, other.file("outside.wav"));
  fs::copy_file(take, dir + "/upper.WAV");
  fs::create_symlink(take, dir + "/link.wav");
  fs::create_symlink(other.file("outside.wav"), dir + "/out-link.wav");
  fs::create_directory(dir + "/folder.wav");
  ::mkfifo((dir + "/fifo.wav").c_str(), 0600);
  // A link from outside that leads into the folder is expected to be served, as the case list
  // below shows.
  fs::create_directory_symlink(dir, other.file("to-folder"));  // a way in through a link
  const std::string name = fs::path(take).filename();

  struct Case {
    std::string path;
    bool served;
  } cases[] = {
      {take, true},
      {other.file("to-folder") + "/" + name, true},
      {dir + "/sub/../" + name, true},
      {dir + "//./" + name, true},
      {dir + "/upper.WAV", false},
      {take.substr(0, take.size() - 3) + "WAV", false},
      {dir + "/sub/in-sub.wav", false},
      {other.file("outside.wav"), false},
      {dir + "/link.wav", false},
      {dir + "/out-link.wav", false},
      {dir + "/folder.wav", false},
      {dir + "/fifo.wav", false},
      {dir + "/missing.wav", false},
      {take + "/", false},
      {take + "/.", false},
      {take + std::string(1, '\0') + ".wav", false},
      {name, false},  // no folder
      {"", false},
  };
  // Every refused path fails with the same readFailed key, whatever the reason.
  for (const auto& c : cases) {
    auto r = listen::read(c.path);
    EXPECT_EQ(r.ok(), c.served) << c.path;
    if (r.ok()) {
      EXPECT_EQ(std::string(r->begin(), r->end()), bytes) << c.path;
    } else {
      EXPECT_EQ(r.error(), err::readFailed);
    }
  }

  // Through the dispatcher: raw bytes, or the key as the rejection.
  auto ok = tessmaril_test::call("listen_audio", {{"path", take}});
  ASSERT_EQ(ok.reply.kind, Reply::Kind::Bytes);
  EXPECT_EQ(std::string(ok.reply.bytes.begin(), ok.reply.bytes.end()), bytes);
  auto refused = tessmaril_test::call("listen_audio", {{"path", other.file("outside.wav")}});
  EXPECT_EQ(refused.reply.kind, Reply::Kind::Reject);
  // A refusal carries the error key as a JSON string, quotes included.
  EXPECT_EQ(refused.reply.json, "\"err.readFailed\"");

  // A take deleted by a newer set is gone for good.
  ASSERT_TRUE(listen::write(x, {x, x, x, x}, 0.0f).ok());
  ASSERT_TRUE(listen::read(take).ok());
  // After a second set, the take's set is two back, so it has been deleted and can no longer be
  // read.
  ASSERT_TRUE(listen::write(x, {x, x, x, x}, 0.0f).ok());
  EXPECT_EQ(listen::read(take).error(), err::readFailed);
}

}  // namespace
