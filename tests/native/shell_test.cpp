// The shell's pure pieces: the embedded table, the content security policy
// and grants, the local-file scope, files opened through the system, the
// interface language and the menu bar.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>

#include "app/language.hpp"
#include "app/menu.hpp"
#include "app/open_files.hpp"
#include "config/app_config.hpp"
#include "engine/path_text.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/bridge_message.hpp"
#include "platform/shell/dialog_answer.hpp"
#include "platform/shell/local_file.hpp"
#include "support.hpp"

namespace tessmaril_lib {
// Lets these tests compare what is served with the fixture files on disk under
// TESSMARIL_BINARY_DIR/asset-fixture.
const AssetTable& fixture_asset_table();  // generated from the build's asset fixture
}

using namespace tessmaril_lib;
namespace fs = std::filesystem;

namespace {

// Copies the served bytes into a string byte for byte, with no decoding, so they compare directly
// with file contents.
std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Reads the whole file in binary mode; a file that cannot be opened reads as an empty string, so
// it shows up as a mismatch and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// serve_asset returns the stored entry's full bytes for a path that matches exactly; an empty file
// still gives a value, just an empty one.
TEST(EmbeddedAssets, ServesExactPathsOnly) {
  const AssetTable& t = fixture_asset_table();
  const fs::path dir = fs::path(TESSMARIL_BINARY_DIR) / "asset-fixture";
  auto index = serve_asset(t, "/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(text(*index), read_file(dir / "index.html"));
  auto js = serve_asset(t, "/assets/app.js");
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(text(*js), read_file(dir / "assets/app.js"));
  auto empty = serve_asset(t, "/assets/empty.css");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Lookup is exact: case matters, the leading slash is required, a trailing slash or ".." is not
  // normalised away, and an empty path finds nothing.
  for (const char* missing : {"/missing.js", "/INDEX.html", "index.html", "/index.html/", "/assets/../index.html", ""})
    EXPECT_FALSE(serve_asset(t, missing).has_value()) << missing;
  // The entry's mime field is checked for the two kinds of file the fixture holds.
  EXPECT_EQ(find_asset(t, "/index.html")->mime, "text/html");
  EXPECT_EQ(find_asset(t, "/assets/app.js")->mime, "text/javascript");
}

TEST(EmbeddedAssets, CorruptedEntryIsNotFound) {
  const EmbeddedFile& good = *find_asset(fixture_asset_table(), "/index.html");
  std::vector<std::uint8_t> flipped(good.data, good.data + good.size);
  // Changes one byte in the middle of a copy of the stored data, leaving its length alone.
  flipped[flipped.size() / 2] ^= 0x5a;
  // Each entry keeps the good entry's mime but breaks one thing: the data, its stored size, the
  // declared original_size by one in either direction, or the bytes as a whole. serve_asset must
  // report not found rather than hand back partial or wrong bytes.
  const EmbeddedFile entries[] = {
      {"/flipped.html", good.mime, flipped.data(), flipped.size(), good.original_size},
      {"/truncated.html", good.mime, good.data, good.size / 2, good.original_size},
      {"/longer.html", good.mime, good.data, good.size, good.original_size - 1},
      {"/shorter.html", good.mime, good.data, good.size, good.original_size + 1},
      {"/garbage.html", good.mime, reinterpret_cast<const std::uint8_t*>("not brotli"), 10, 10},
  };
  // A table of just these entries, with no script hashes.
  const AssetTable table{entries, {}};
  for (const auto& e : entries) EXPECT_FALSE(serve_asset(table, e.path).has_value()) << e.path;
}

TEST(EmbeddedAssets, InlineScriptsGetTheirHashes) {
  // The fixture page has one inline script, "window.fixture = 1;", and one
  // external one; the hash was computed independently (Python hashlib).
  const AssetTable& t = fixture_asset_table();
  // Each hash is already in the quoted 'sha256-…' source form that a script-src directive takes.
  ASSERT_EQ(t.script_hashes.size(), 1u);
  EXPECT_EQ(t.script_hashes[0], "'sha256-R0CIsPbQaZ0jVinnjwks5TF0G6s85OlpQ40zG8kN788='");
}

// Uses the real interface table. Every double-quoted src or href value in the page must be an
// absolute path inside the application that serves, and the test is skipped when the table holds
// no page.
TEST(EmbeddedAssets, EveryReferenceOfTheBuiltPageResolves) {
  const AssetTable& t = ui_asset_table();
  auto page = serve_asset(t, "/index.html");
  if (!page) GTEST_SKIP() << "this build holds no front end";
  const std::string html = text(*page);
  // Only double-quoted attribute values are matched; single-quoted or unquoted ones pass by
  // unchecked.
  const std::regex ref(R"re((?:src|href)\s*=\s*"([^"]*)")re");
  int count = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it) {
    const std::string target = (*it)[1];
    ASSERT_FALSE(target.empty());
    EXPECT_EQ(target.front(), '/') << target << " is not a path inside the application";
    EXPECT_TRUE(serve_asset(t, target).has_value()) << target;
    ++count;
  }
  // Requiring at least one reference keeps a regex that matches nothing from passing the test
  // vacuously.
  EXPECT_GE(count, 1);
  // Every stored entry decompresses.
  for (const auto& f : t.files) EXPECT_TRUE(serve_asset(t, f.path).has_value()) << f.path;
}

// content_security_policy takes the application's origin and the inline-script hashes; each
// directive is checked as a substring, so their order does not matter. The origin appears in the
// default, img and media sources, and data: is allowed only for images.
TEST(Config, PolicyAllowsOnlyTheApplicationAndLocalFiles) {
  const std::string_view hashes[] = {"'sha256-AAAA'"};
  const std::string csp = config::content_security_policy("http://127.0.0.1:4242", hashes);
  for (const char* part :
       {"default-src 'self' http://127.0.0.1:4242;", "connect-src 'none';", "font-src 'self';",
        "img-src 'self' http://127.0.0.1:4242 data:;", "media-src 'self' http://127.0.0.1:4242;",
        "style-src 'self' 'unsafe-inline';", "script-src 'self' 'sha256-AAAA';", "object-src 'none';",
        "base-uri 'none';", "frame-src 'none'"})
    EXPECT_NE(csp.find(part), std::string::npos) << part << " in " << csp;
  // find returns the first occurrence, so this holds only if no http: source comes before the
  // origin.
  EXPECT_EQ(csp.find("http:"), csp.find("http://127.0.0.1:4242"));  // no other network source
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

// operation_granted accepts exact "plugin:name|command" strings from a fixed set.
TEST(Config, OnlyTheOperationsThePageUsesAreGranted) {
  for (const char* op : {"plugin:dialog|open", "plugin:dialog|message", "plugin:notification|notify",
                         "plugin:notification|is_permission_granted", "plugin:notification|request_permission",
                         "plugin:opener|reveal_item_in_dir", "plugin:window|scale_factor", "plugin:window|inner_size",
                         "plugin:window|set_size", "plugin:window|start_dragging", "plugin:window|toggle_maximize"})
    EXPECT_TRUE(config::operation_granted(op)) << op;
  // Updater, window close, file system and shell operations are not granted, and matching is exact
  // and case-sensitive: a trailing space, upper case, a missing command or prefix, and the empty
  // string are all refused.
  for (const char* op : {"plugin:updater|check", "plugin:updater|download_and_install", "plugin:window|close",
                         "plugin:fs|read_file", "plugin:shell|open", "plugin:dialog|open ", "PLUGIN:dialog|open",
                         "plugin:dialog", "dialog|open", ""})
    EXPECT_FALSE(config::operation_granted(op)) << op;
}

// A home folder outside /tmp, so that the $HOME pattern is what admits files.
class LocalScope : public ::testing::Test {
 protected:
  // The home folder is named after the process id so that concurrent runs do not collide, and it
  // is cleared first so that leftovers of an aborted run cannot change the results.
  void SetUp() override {
    // Outside every folder the scope admits by itself (/tmp among them), so
    // that only the given home lets files in, wherever the build lives.
    home = fs::path("/var/tmp") / ("tessmaril-scope-home-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "Music");
    fs::create_directories(home / ".cache");
    touch(home / "Music/take.wav");
    touch(home / ".cache/take.wav");
    touch(home / "Music/.hidden.wav");
    touch(tmp.file("served.wav"));
    fs::create_directories(tmp.path() / ".hidden");
    touch(tmp.path() / ".hidden/x.wav");
    // Three links from inside Music: one to a file outside every pattern, one into the hidden
    // .cache folder, and one to the temp file; the cases judge each by where it points.
    fs::create_symlink("/etc/hostname", home / "Music/outside.wav");
    fs::create_symlink(home / ".cache/take.wav", home / "Music/into-hidden.wav");
    fs::create_symlink(tmp.file("served.wav"), home / "Music/into-tmp.wav");
  }
  void TearDown() override { fs::remove_all(home); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  // Passes the fixture home as the $HOME pattern; with the default empty temp there is no $TEMP
  // pattern.
  bool allowed(const std::string& p, std::string_view temp = "") {
    return config::local_file_allowed(p, home.string(), temp);
  }
  fs::path home;
  tessmaril_test::TempDir tmp;
};

// The cases show the rules: the path must be absolute, with no ".", ".." or doubled slash even
// where it would resolve fine, and no embedded NUL. It must name an existing regular file whose
// link-resolved path lies under an admitted folder with no dot-prefixed component.
TEST_F(LocalScope, RealPathMustLieInsideWithoutHiddenComponents) {
  const std::string h = home.string();
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {h + "/Music/take.wav", true},
      {h + "/.cache/take.wav", false},          // hidden folder
      {h + "/Music/.hidden.wav", false},        // hidden file
      {"/opt/take.wav", false},                 // outside every pattern
      {"/etc/hostname", false},
      {h + "/Music/outside.wav", false},        // link from home to outside
      {h + "/Music/into-hidden.wav", false},    // link into a hidden folder
      {h + "/Music/into-tmp.wav", true},        // link to a file in /tmp
      {h + "/Music/../Music/take.wav", false},  // ".." is refused outright
      {h + "/Music/../../../etc/hostname", false},
      {h + "/./Music/take.wav", false},
      {h + "//Music/take.wav", false},
      {h + "/Music", false},                    // a folder, not a file
      {h + "/Music/none.wav", false},           // missing
      {"Music/take.wav", false},                // relative
      {tmp.file("served.wav"), true},           // /tmp/**
      {(tmp.path() / ".hidden/x.wav").string(), false},
      {h + "/Music/take.wav" + std::string("\0x", 2), false},
      {"", false},
  };
  // A link is judged by its target: into-tmp passes because the file it points to lies in the temp
  // folder, while outside.wav and into-hidden.wav fail.
  for (const Case& c : cases) EXPECT_EQ(allowed(c.path), c.allowed) << c.path;
}

// home/Music lies outside /tmp, and the home argument is empty here, so only the third argument
// can admit the file.
TEST_F(LocalScope, TempPatternCountsOnlyWhenGiven) {
  // A temporary folder outside /tmp admits its files only as $TEMP.
  const fs::path temp = home / "Music";
  EXPECT_FALSE(config::local_file_allowed((temp / "take.wav").string(), "", ""));
  EXPECT_TRUE(config::local_file_allowed((temp / "take.wav").string(), "", temp.string()));
}

// open_local_file opens the file and checks what it actually opened, so a path that passes the
// text checks but reaches a FIFO or a device is still refused. The result reports the resolved
// real path and the size.
TEST_F(LocalScope, WhatIsOpenedIsCheckedOnItsDescriptor) {
  const std::string h = home.string();
  // Opening a FIFO for reading usually blocks until a writer appears, so each call below runs on
  // its own thread with a 15-second limit, and a hang fails the test instead of stalling it.
  ASSERT_EQ(::mkfifo((home / "Music/pipe.wav").c_str(), 0600), 0);
  fs::create_symlink(home / "Music/pipe.wav", home / "Music/to-pipe.wav");
  fs::create_symlink("/dev/null", home / "Music/to-device.wav");
  fs::create_symlink(home / "Music/take.wav", home / "Music/to-take.wav");
  struct Case {
    std::string path;
    std::optional<std::string> real;  // none: refused
  } cases[] = {
      {h + "/Music/take.wav", h + "/Music/take.wav"},
      {h + "/Music/to-take.wav", h + "/Music/take.wav"},
      {tmp.file("served.wav"), fs::canonical(tmp.file("served.wav")).string()},
      {h + "/Music/pipe.wav", std::nullopt},       // a FIFO: refused, not waited on
      {h + "/Music/to-pipe.wav", std::nullopt},
      {h + "/Music/to-device.wav", std::nullopt},  // never opened: outside the scope
      {h + "/Music/outside.wav", std::nullopt},
      {h + "/Music/into-hidden.wav", std::nullopt},
      {h + "/.cache/take.wav", std::nullopt},
      {h + "/Music", std::nullopt},
      {h + "/Music/none.wav", std::nullopt},
      {h + "/Music/../Music/take.wav", std::nullopt},
  };
  for (const Case& c : cases) {
    // The lambda takes c by reference, which holds because get() is called before the loop moves
    // on.
    auto opened = std::async(std::launch::async, [&] { return shell::open_local_file(c.path, h, ""); });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(15)), std::future_status::ready) << c.path << " blocks";
    const auto f = opened.get();
    // real_path is the resolved path, so the temp file is compared with its canonical form, and
    // to-take.wav reports the file it links to.
    EXPECT_EQ(f ? std::optional<std::string>(f->real_path()) : std::nullopt, c.real) << c.path;
    if (f) {
      // touch writes the single byte "x", so every file opened here has size 1.
      EXPECT_EQ(f->size(), 1u) << c.path;
    }
  }
  // Let go of a reader, should one be left waiting on the FIFO.
  const int w = ::open((home / "Music/pipe.wav").c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) ::close(w);
}

// path_from_file_url takes the scheme and the localhost host in any case, drops the query and
// fragment, and decodes percent escapes. A bad escape is left as written, and each invalid UTF-8
// byte becomes U+FFFD.
TEST(OpenFiles, FileUrlsBecomeLocalPaths) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/ann/take.wav", "/home/ann/take.wav"},
      {"file:///home/ann/my%20take.wav", "/home/ann/my take.wav"},
      {"file:///home/ann/%C3%A5%C3%A4%C3%B6.wav", "/home/ann/åäö.wav"},
      {"file://localhost/home/ann/take.wav", "/home/ann/take.wav"},
      {"file://LOCALHOST/x.wav", "/x.wav"},
      {"FILE:///x.wav", "/x.wav"},
      {"file:/x.wav", "/x.wav"},
      {"file:///a/b.wav?query#fragment", "/a/b.wav"},
      {"file:///bad%zzescape", "/bad%zzescape"},
      {"file:///latin1-%E5.wav", "/latin1-\xEF\xBF\xBD.wav"},  // invalid UTF-8 -> U+FFFD
      {"file:///", "/"},
      {"file://server/share/take.wav", std::nullopt},
      {"file://localhost.example/x.wav", std::nullopt},
      {"file://localhost:80/x.wav", std::nullopt},
      {"file://user@localhost/x.wav", std::nullopt},
      {"file://localhost", std::nullopt},
      {"http://localhost/x.wav", std::nullopt},
      {"sftp://host/x.wav", std::nullopt},
      {"/home/ann/take.wav", std::nullopt},
      {"file:relative.wav", std::nullopt},
      {"file:///nul%00byte.wav", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(path_from_file_url(c.url), c.path) << c.url;
  // What the shell drops from command lines and open requests before GIO sees it.
  for (const char* dropped : {"file://otherhost/tmp/x.wav", "FILE://Server/x.wav", "file://localhost:80/x.wav",
                              "file://%6Cocalhost/x.wav", "file:relative.wav"})
    EXPECT_TRUE(refused_file_url(dropped)) << dropped;
  // Plain paths, other schemes, options and a bare "file" are not refused here; they are left for
  // later handling.
  for (const char* kept : {"file:///tmp/x.wav", "file://localhost/tmp/x.wav", "/tmp/x.wav", "x.wav",
                           "http://otherhost/x.wav", "--automation", "file"})
    EXPECT_FALSE(refused_file_url(kept)) << kept;
}

// on_open_urls queues local paths in AppState in arrival order, skipping ones already queued and
// URLs that give no path. The events carry only null; the paths themselves come from
// take_pending_open.
TEST(OpenFiles, PathsWaitInArrivalOrderWithoutDuplicates) {
  AppState state;
  std::vector<std::string> events;
  AppHandle app;
  app.emit = [&](std::string_view e, std::string payload) {
    events.push_back(std::string(e) + ":" + payload);
    return true;
  };
  const std::vector<std::string> first = {"file:///a.wav", "file:///b%20c.wav", "file:///a.wav", "file://far/x.wav"};
  on_open_urls(state, &app, first);
  const std::vector<std::string> again = {"file:///a.wav"};
  on_open_urls(state, &app, again);
  const std::vector<std::string> none = {"file://far/y.wav", "http://localhost/z.wav"};
  on_open_urls(state, &app, none);
  // Three calls produce exactly two events, all with a null payload.
  EXPECT_EQ(events, (std::vector<std::string>{"open-file:null", "open-file:null"}));

  // take_pending_open returns the queue as a JSON array and empties it, so the second take is [].
  // "/a.wav" appears once, although it arrived three times.
  auto first_take = tessmaril_test::call("take_pending_open", {}, &state);
  EXPECT_EQ(first_take.reply.json, R"(["/a.wav","/b c.wav"])");
  auto second_take = tessmaril_test::call("take_pending_open", {}, &state);
  EXPECT_EQ(second_take.reply.json, "[]");
}

// read_bridge_message accepts only the exact key, one blank, then a JSON object with a string cmd,
// within the size and depth limits. Each case gives the exact refusal text for the check it fails.
TEST(BridgeMessage, OnlyKeyedBoundedObjectsAreRead) {
  using shell::read_bridge_message;
  const std::string key = "0123456789abcdef0123456789abcdef";
  const auto keyed = [&](const std::string& json) { return key + " " + json; };
  // `levels` arrays (or objects) inside one another around a 0.
  const auto nested = [](int levels, bool objects) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
    text += "0";
    for (int i = 0; i < levels; ++i) text += objects ? '}' : ']';
    return text;
  };
  // The outer message object is itself one level deep, so args built with kMaxBridgeDepth - 1
  // levels reach exactly the limit, and one more level is refused.
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;  // null: read
  } cases[] = {
      {"a call", keyed(R"({"cmd":"system_locale","args":{}})"), nullptr},
      {"no args", keyed(R"({"cmd":"begin_run"})"), nullptr},
      {"brackets inside strings do not nest",
       keyed(R"({"cmd":"dir_writable","args":{"path":"/tmp/[[[[{{{{\\\"]]]]"}})"), nullptr},
      {"nested to the limit", keyed(R"({"cmd":"x","args":)" + nested(shell::kMaxBridgeDepth - 1, false) + "}"),
       nullptr},
      {"nested one past the limit", keyed(R"({"cmd":"x","args":)" + nested(shell::kMaxBridgeDepth, false) + "}"),
       "invalid call: nested too deep"},
      {"100,000 arrays deep", keyed(R"({"cmd":"x","args":)" + nested(100'000, false) + "}"),
       "invalid call: nested too deep"},
      {"100,000 objects deep", keyed(R"({"cmd":"x","args":)" + nested(100'000, true) + "}"),
       "invalid call: nested too deep"},
      {"deep and unclosed", keyed(std::string(100'000, '[')), "invalid call: nested too deep"},
      {"over the size limit",
       keyed(R"({"cmd":"x","args":")" + std::string(shell::kMaxBridgeMessageBytes, 'a') + "\"}"),
       "invalid call: too large"},
      {"no key", R"({"cmd":"system_locale"})", "invalid call: not from the bridge"},
      {"another key", "fedcba9876543210fedcba9876543210 " + std::string(R"({"cmd":"system_locale"})"),
       "invalid call: not from the bridge"},
      {"the key without a blank", key + R"({"cmd":"system_locale"})", "invalid call: not from the bridge"},
      {"the key alone", key, "invalid call: not from the bridge"},
      {"a key prefix", key.substr(0, 8) + " " + R"({"cmd":"system_locale"})", "invalid call: not from the bridge"},
      {"not JSON", keyed("{cmd: system_locale}"), "invalid call: not a JSON object"},
      {"an array", keyed(R"(["system_locale"])"), "invalid call: not a JSON object"},
      {"no command", keyed(R"({"args":{}})"), "invalid call: no command name"},
      {"a numeric command", keyed(R"({"cmd":7})"), "invalid call: no command name"},
  };
  // A refused message must carry no call and the exact refusal text; an accepted one shows its
  // refusal text in the failure message if it is not read.
  for (const Case& c : cases) {
    const auto r = read_bridge_message(c.text, key);
    if (!c.refusal) {
      EXPECT_TRUE(r.call.has_value()) << c.name << ": " << r.refusal;
    } else {
      EXPECT_FALSE(r.call.has_value()) << c.name;
      EXPECT_EQ(r.refusal, c.refusal) << c.name;
    }
  }
  // An empty expected key refuses even a message that starts with some other key.
  EXPECT_FALSE(read_bridge_message(keyed(R"({"cmd":"x"})"), "").call) << "no key was made";
  const auto r = read_bridge_message(keyed(R"({"cmd":"dir_writable","args":{"path":"/tmp"}})"), key);
  ASSERT_TRUE(r.call);
  EXPECT_EQ(r.call->cmd, "dir_writable");
  EXPECT_EQ(r.call->args, nlohmann::json({{"path", "/tmp"}}));
  // A message without args gets an empty object and not null.
  EXPECT_EQ(read_bridge_message(keyed(R"({"cmd":"begin_run"})"), key).call->args, nlohmann::json::object());
  // The call's number, which its answer carries back; 0 for none the page can have made.
  const std::pair<const char*, std::uint64_t> ids[] = {
      {R"({"id":7,"cmd":"x"})", 7},         {R"({"id":9007199254740992,"cmd":"x"})", 9007199254740992},
      {R"({"cmd":"x"})", 0},                {R"({"id":9007199254740993,"cmd":"x"})", 0},
      {R"({"id":-3,"cmd":"x"})", 0},        {R"({"id":2.5,"cmd":"x"})", 0},
      {R"({"id":"7","cmd":"x"})", 0},
  };
  for (const auto& [text, id] : ids) {
    const auto read = read_bridge_message(keyed(text), key);
    ASSERT_TRUE(read.call) << text;
    EXPECT_EQ(read.call->id, id) << text;
  }
}

// file_dialog_answer returns JSON text: an array of all the chosen paths when the flag is set,
// otherwise a single path, and null when nothing was chosen.
TEST(DialogAnswer, EveryChosenPathArrivesAsText) {
  using shell::file_dialog_answer;
  const auto parsed = [](const std::string& text) { return nlohmann::json::parse(text, nullptr, false); };
  // One Latin-1 name among UTF-8 ones: only its own byte is replaced.
  const std::vector<std::string> chosen = {"/m/r\xe4ka.wav", "/m/good.wav", "/m/r\xc3\xa4ka.wav"};
  const std::string replaced = "/m/r\xEF\xBF\xBDka.wav";
  EXPECT_EQ(parsed(file_dialog_answer(chosen, true)),
            nlohmann::json::array({replaced, "/m/good.wav", "/m/r\xc3\xa4ka.wav"}));
  // Without the flag, only the first chosen path is returned, with its invalid byte already
  // replaced.
  EXPECT_EQ(parsed(file_dialog_answer(chosen, false)), replaced);
  EXPECT_EQ(parsed(file_dialog_answer({}, true)), nullptr);
  EXPECT_EQ(parsed(file_dialog_answer({}, false)), nullptr);
  // Each invalid byte is replaced on its own: the two bytes \xff\xfe give two U+FFFD characters,
  // not one.
  EXPECT_EQ(path_text("/a/\xff\xfe/b\x80.wav"), "/a/\xEF\xBF\xBD\xEF\xBF\xBD/b\xEF\xBF\xBD.wav");
}

// language_from returns "sv" or "en" for the first entry whose language part, before any -, _ or
// ., is one of those in any case. Entries such as "svenska", "sve", "de", "C" or "" are passed
// over, and "en" is returned when none matches.
TEST(Language, FirstSwedishOrEnglishEntryDecides) {
  using L = std::vector<std::string_view>;
  struct Case {
    L list;
    std::string_view lang;
  } cases[] = {
      {{"sv"}, "sv"},
      {{"sv-SE"}, "sv"},
      {{"sv_SE"}, "sv"},
      {{"sv_SE.UTF-8", "sv_SE", "sv", "C"}, "sv"},
      {{"SV"}, "sv"},
      {{"Sv_fi"}, "sv"},
      {{"en-GB"}, "en"},
      {{"EN-gb", "sv"}, "en"},
      {{"de", "sv"}, "sv"},
      {{"de-DE", "fr-FR", "sv-FI"}, "sv"},
      {{"", "sv"}, "sv"},
      {{"svenska", "sve", "en"}, "en"},
      {{"svenska", "sv"}, "sv"},
      {{"en-US", "sv-SE"}, "en"},
      {{"de-DE"}, "en"},
      {{"C"}, "en"},
      {{}, "en"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (auto e : c.list) joined += std::string(e) + ",";
    EXPECT_EQ(language_from(c.list), c.lang) << joined;
  }
}

// system_locale follows the usual locale variables: LANGUAGE overrides LANG, and with none of them
// set the answer is "en".
TEST(Language, SystemLocaleFollowsTheEnvironment) {
  const char* saved[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> old;
  // Saves and unsets all four variables so the host's own settings cannot decide the answers
  // below.
  for (const char* k : saved) old.push_back(getenv(k) ? std::optional<std::string>(getenv(k)) : std::nullopt);
  for (const char* k : saved) unsetenv(k);
  setenv("LANGUAGE", "sv", 1);
  setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(tessmaril_test::call("system_locale").reply.json, "\"sv\"");
  unsetenv("LANGUAGE");
  EXPECT_EQ(tessmaril_test::call("system_locale").reply.json, "\"en\"");
  setenv("LANG", "sv_SE.UTF-8", 1);
  EXPECT_EQ(tessmaril_test::call("system_locale").reply.json, "\"sv\"");
  unsetenv("LANG");
  EXPECT_EQ(tessmaril_test::call("system_locale").reply.json, "\"en\"");
  // By this point every variable is unset again, so setting back only those that had values
  // restores the starting environment; the EXPECTs do not abort, so this always runs.
  for (std::size_t i = 0; i < 4; ++i)
    if (old[i]) setenv(saved[i], old[i]->c_str(), 1);
}

// Collects the menu titles in menu order for comparison.
std::vector<std::string> titles(const std::vector<Menu>& menus) {
  std::vector<std::string> out;
  for (const auto& m : menus) out.push_back(m.title);
  return out;
}

// app_menu gives six menus in a fixed order. The first holds three items, About first and Quit
// last, and the tests below read the Edit, File, View and Window menus by index.
TEST(MenuBar, SwedishAndEnglishLabels) {
  EXPECT_EQ(titles(app_menu("sv")),
            (std::vector<std::string>{"Tessmaril", "Arkiv", "Redigera", "Innehåll", "Fönster", "Hjälp"}));
  EXPECT_EQ(titles(app_menu("en")),
            (std::vector<std::string>{"Tessmaril", "File", "Edit", "View", "Window", "Help"}));
  for (auto [lang, quit, about] : {std::tuple{"sv", "Avsluta Tessmaril", "Om Tessmaril"},
                                   std::tuple{"en", "Quit Tessmaril", "About Tessmaril"}}) {
    const auto menus = app_menu(lang);
    const auto& app_items = menus[0].items;
    ASSERT_EQ(app_items.size(), 3u);
    EXPECT_EQ(app_items[0].label, about);
    EXPECT_EQ(app_items[2].label, quit);
    EXPECT_EQ(app_items[2].id, "quit");
    EXPECT_EQ(app_items[2].accelerator, "<Control>q");
    EXPECT_TRUE(menus[5].items.empty());  // Help is present and empty
    // Only the Quit item is custom; every other item acts through its role.
    int custom = 0;
    // Counts the items with a non-empty id; only Quit has one, so each other item carries no id of
    // its own.
    for (const auto& m : menus)
      for (const auto& i : m.items) custom += !i.id.empty();
    EXPECT_EQ(custom, 1);
  }
  const auto sv = app_menu("sv");
  std::vector<std::string> edit;
  for (const auto& i : sv[2].items) edit.push_back(i.label);
  // The empty label sits between Redo and Cut in the Swedish Edit menu.
  EXPECT_EQ(edit, (std::vector<std::string>{"Ångra", "Gör om", "", "Klipp ut", "Kopiera", "Klistra in", "Markera allt"}));
  EXPECT_EQ(sv[1].items[0].label, "Stäng fönster");
  EXPECT_EQ(sv[3].items[0].label, "Helskärm");
  EXPECT_EQ(sv[4].items[0].label, "Minimera");
  EXPECT_EQ(sv[4].items[1].label, "Zooma");
}

}  // namespace
