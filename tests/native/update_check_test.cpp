// The self-updater's checks against a loopback HTTPS service: the events of
// each situation, the request it sends, overlapping checks, the busy flag on
// every way out, the command, and the update thread's schedule.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/update/app_update.hpp"
#include "app/update/component.hpp"
#include "update_support.hpp"

using namespace tessmaril_lib;
using namespace tessmaril_lib::app_update;
using namespace tessmaril_test;
namespace fs = std::filesystem;

namespace {

// The path a check requests for the release description. It is the endpoint template filled for
// target linux, arch x86_64 and running version 1.4.2, as the placeholder test below confirms.
constexpr const char* kPath = "/api/app/updates/tessmaril-mac/linux/x86_64/1.4.2";

using Ev = std::array<std::string, 4>;  // status, version, notes, error
// Expected events are built from the four fields. The fixed ones are shared, and the helpers below
// take the version, notes or error key that differ from case to case.
const Ev CHECKING{"checking", NUL, NUL, NUL};
const Ev UP_TO_DATE{"up_to_date", "1.4.2", NUL, NUL};
// A failed check carries only its error key, such as upd.errNetwork.
Ev failed(const std::string& key) { return {"failed", NUL, NUL, key}; }
Ev downloading(const std::string& v, const std::string& notes) { return {"downloading", v, notes, NUL}; }
Ev ready(const std::string& v, const std::string& notes) { return {"ready", v, notes, NUL}; }

// Renders expected events with event(), using the same `requested` flag the check ran with. That
// way they compare directly with what EventLog::take returns.
std::vector<std::string> texts(const std::vector<Ev>& evs, bool requested) {
  std::vector<std::string> out;
  for (const Ev& e : evs) out.push_back(event(e[0], e[1], e[2], e[3], requested));
  return out;
}

// A loopback port where nothing listens: connecting is refused at once.
class ClosedPort {
 public:
  // Binds a TCP socket to loopback port 0 so the kernel picks a free port, then reads that port
  // back with getsockname. The socket is bound but never listens, so connections to the port are
  // refused while this object lives, and the port stays taken meanwhile.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket frees the port, so tests that use it must finish within this object's
  // lifetime.
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A managed state holding an updater with `settings`, and an app that records.
struct Harness {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  AppHandle app;
  // Puts a fresh UpdateStatus built from `settings` into the state before making the app, which
  // records its events into `log`.
  explicit Harness(UpdateSettings settings) {
    state->update.store(std::make_shared<UpdateStatus>(std::move(settings)));
    app = recording_app(log, state.get());
  }
  // The status the constructor stored. It stays valid while the state holds it.
  UpdateStatus& status() { return *state->update.load(); }
};

// Each test gets its own temporary folder, a loopback HTTPS server and a signing key.
class UpdateCheck : public ::testing::Test {
 public:
  TempDir dir;
  HttpsServer server;
  TestKey key;
  // The server's whole route table. Every change resends it in full, so later routes add to
  // earlier ones or replace a path's route instead of clearing the rest.
  nlohmann::json routes = nlohmann::json::object();
  // Counts the releases built so far, so that each archive_for call gets a fresh folder name and
  // archive file name.
  int releases = 0;
  // Folders a case needs unchanged afterwards, with their contents before.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> must_stay;

  // An installed prefix: the old executable and resources.
  std::string make_prefix(const std::string& name) {
    // Builds an installed layout holding the old 1.4.2 executable and one old resource, which a
    // successful update must replace.
    const std::string prefix = dir.file(name);
    write_tree(prefix, {{"bin/tessmaril", "old build 1.4.2"}, {"share/tessmaril/old.txt", "old resources"}});
    return prefix;
  }

  // Builds a release folder for `version` and packs its bin and share folders. When `extra` is
  // given, it becomes the target of a symbolic link at share/tessmaril/link inside the signed
  // archive.
  std::vector<std::uint8_t> archive_for(const std::string& version, const std::string& extra = "") {
    const std::string root = dir.file("release-" + std::to_string(++releases));
    write_tree(root, {{"bin/tessmaril", "new build " + version},
                      {"share/tessmaril/sidon/readme.txt", "models for " + version}});
    if (!extra.empty()) fs::create_symlink(extra, root + "/share/tessmaril/link");
    return pack(root, "bin share");
  }

  // Serves `description` at the endpoint and `archive` at the url it names.
  void offer(nlohmann::json description, const std::vector<std::uint8_t>& archive) {
    // Unless the description already names a url, the archive is served at
    // /releases/<version>.tar.gz. A case that sets its own url leaves that route unreferenced.
    const std::string path = "/releases/" + description["version"].get<std::string>() + ".tar.gz";
    if (!description.contains("url")) description["url"] = server.url(path);
    // The body file is named after the release count, so each offered archive has its own file.
    routes[path] = {{"file", server.body_file("archive-" + std::to_string(releases), archive)}};
    // The description replaces whatever the endpoint path served before.
    routes[kPath] = {{"body", description.dump()}};
    server.routes(routes);
  }

  // A release description whose signature's trusted comment names
  // `signed_version` (by default the offered version itself).
  nlohmann::json description(const std::string& version, const nlohmann::json& notes,
                             const std::vector<std::uint8_t>& signed_bytes, const TestKey& signer,
                             std::optional<std::string> signed_version = std::nullopt) {
    // The trusted comment holds tab-separated fields, and only the version differs between cases.
    // This lets a case sign one version's bytes and offer them under another version.
    const std::string comment = "timestamp:1700000000\tfile:release.tar.gz\tversion:" + signed_version.value_or(version);
    return {{"version", version},
            {"notes", notes},
            {"pub_date", "2025-01-01T00:00:00Z"},
            {"signature", base64(signer.sign(signed_bytes, true, comment))}};
  }

  // Adds or replaces a single route, then resends the whole table.
  void serve(const std::string& path, nlohmann::json route) {
    routes[path] = std::move(route);
    server.routes(routes);
  }
};

// One table row. `arrange` sets up the server and settings, and `events` lists every event the
// check must post, in order.
struct Case {
  const char* name;
  // Sets up the service and adjusts the settings.
  std::function<void(UpdateCheck&, UpdateSettings&)> arrange;
  std::vector<Ev> events;
};

class UpdateCheckTable : public UpdateCheck {
 public:
  // Runs one row. A row ending in ready must leave exactly the new release's files, with mode 0755
  // on the executable. Any other row must leave the prefix as it was.
  void run_case(const Case& c, bool requested) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's routes so a leftover route cannot answer for this one.
    routes = nlohmann::json::object();
    server.routes(routes);
    // Each row gets its own numbered prefix, so one row's install cannot affect the next.
    const std::string prefix = make_prefix("prefix-" + std::to_string(++cases));
    UpdateSettings settings = test_settings(server, key, prefix + "/bin/tessmaril");
    c.arrange(*this, settings);
    // The snapshot is taken after arrange, so the comparison below sees only what the check itself
    // changed.
    const auto before = snapshot(prefix);
    Harness h(settings);

    run_check(h.app, requested);

    EXPECT_EQ(h.log->take(), texts(c.events, requested));
    EXPECT_FALSE(h.status().busy.load());
    // The last expected event decides the outcome. Ready means the check installed, and its
    // version field is what ready_version must report.
    const bool installed = c.events.back()[0] == "ready";
    EXPECT_EQ(h.status().ready_version(),
              installed ? std::optional<std::string>(c.events.back()[1]) : std::nullopt);
    // std::exchange empties must_stay, so folders one row registers are not checked again in later
    // rows.
    for (const auto& [folder, contents] : std::exchange(must_stay, {})) EXPECT_EQ(snapshot(folder), contents);
    if (!installed) {
      EXPECT_EQ(snapshot(prefix), before) << "a failed check changed the installed bundle";
      return;
    }
    const std::string v = c.events.back()[1];
    // The old share/tessmaril/old.txt must be gone, which shows the share tree is replaced rather
    // than merged.
    EXPECT_EQ(snapshot(prefix),
              (std::map<std::string, std::string>{{"bin", "dir"},
                                                   {"bin/tessmaril", "file:new build " + v},
                                                   {"share", "dir"},
                                                   {"share/tessmaril", "dir"},
                                                   {"share/tessmaril/sidon", "dir"},
                                                   {"share/tessmaril/sidon/readme.txt", "file:models for " + v}}));
    // owner rwx, group r-x and others r-x together make mode 0755.
    EXPECT_EQ(fs::status(prefix + "/bin/tessmaril").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
  }
  int cases = 0;
};

// Even-indexed rows run as unrequested checks and odd-indexed rows as requested ones, so the table
// covers both kinds of event.
TEST_F(UpdateCheckTable, EventsOfEachSituation) {
  // Declared outside the table because the connection-refused row captures it by reference, and
  // the port must stay closed until that row has run.
  ClosedPort closed;
  const std::string errVerify = "upd.errVerify", errNetwork = "upd.errNetwork", errOther = "upd.errOther";
  // Makes an arrange step that offers a correctly signed release of `v`. Whether it installs
  // depends only on how `v` compares with 1.4.2.
  const auto offer_version = [](const std::string& v) {
    return [v](UpdateCheck& t, UpdateSettings&) {
      auto a = t.archive_for(v);
      t.offer(t.description(v, "Notes for " + v, a, t.key), a);
    };
  };
  const std::vector<Case> cases = {
      {"the service answers 204",
       [](UpdateCheck& t, UpdateSettings&) { t.serve(kPath, {{"status", 204}}); },
       {CHECKING, UP_TO_DATE}},
      {"the running version is offered", offer_version("1.4.2"), {CHECKING, UP_TO_DATE}},
      {"an older version is offered", offer_version("1.3.10"), {CHECKING, UP_TO_DATE}},
      {"a pre-release of the running version is offered", offer_version("1.4.2-rc.1"), {CHECKING, UP_TO_DATE}},
      {"a newer release is installed", offer_version("1.5.0"),
       {CHECKING, downloading("1.5.0", "Notes for 1.5.0"), ready("1.5.0", "Notes for 1.5.0")}},
      {"a newer pre-release without notes is installed",
       [](UpdateCheck& t, UpdateSettings&) {
         auto a = t.archive_for("1.4.3-beta.2");
         auto d = t.description("1.4.3-beta.2", nullptr, a, t.key);
         // The description is made with null notes and then loses the key altogether, so the
         // updater meets a description with no notes field.
         d.erase("notes");
         t.offer(d, a);
       },
       {CHECKING, downloading("1.4.3-beta.2", NUL), ready("1.4.3-beta.2", NUL)}},
      {"the service redirects to another https address",
       [](UpdateCheck& t, UpdateSettings&) {
         // The redirect target is on the same HTTPS server and answers 204, so following it ends
         // with up to date.
         t.serve(kPath, {{"status", 302}, {"location", t.server.url("/moved")}});
         t.serve("/moved", {{"status", 204}});
       },
       {CHECKING, UP_TO_DATE}},
      {"the service redirects to plain http",
       [](UpdateCheck& t, UpdateSettings&) {
         // The redirect is to a plain http address. It is expected to fail with errOther, the same
         // key as a plain-http endpoint, not errNetwork.
         t.serve(kPath, {{"status", 302}, {"location", "http://127.0.0.1:9/moved"}});
       },
       {CHECKING, failed(errOther)}},
      {"the description is not JSON",
       [](UpdateCheck& t, UpdateSettings&) { t.serve(kPath, {{"body", "<html>maintenance</html>"}}); },
       {CHECKING, failed(errOther)}},
      {"the description's version is not a semantic version",
       [](UpdateCheck& t, UpdateSettings&) { t.serve(kPath, {{"body", R"({"version":"v1.5"})"}}); },
       {CHECKING, failed(errOther)}},
      {"the service answers 500",
       [](UpdateCheck& t, UpdateSettings&) { t.serve(kPath, {{"status", 500}, {"body", "oops"}}); },
       {CHECKING, failed(errOther)}},
      {"the service refuses connections",
       [&](UpdateCheck&, UpdateSettings& s) {
         // Only the host part of the endpoint points at the closed port. The connection is
         // refused, and that is reported as errNetwork.
         s.endpoint = "https://127.0.0.1:" + std::to_string(closed.port()) + "/api/{{current_version}}";
       },
       {CHECKING, failed(errNetwork)}},
      {"the service answers too late",
       [](UpdateCheck& t, UpdateSettings& s) {
         // The answer is delayed beyond the 700 ms description timeout, so the check gives up and
         // reports errNetwork.
         t.serve(kPath, {{"status", 204}, {"delay", 3}});
         s.description_timeout = std::chrono::milliseconds(700);
       },
       {CHECKING, failed(errNetwork)}},
      {"the service's certificate is not trusted",
       [](UpdateCheck& t, UpdateSettings& s) {
         t.serve(kPath, {{"status", 204}});
         // With no CA file, the test server's certificate cannot be verified, which counts as a
         // network failure.
         s.ca_file.clear();
       },
       {CHECKING, failed(errNetwork)}},
      {"the endpoint is plain http",
       [](UpdateCheck& t, UpdateSettings& s) {
         t.serve(kPath, {{"status", 204}});
         s.endpoint.replace(0, 5, "http");
       },
       {CHECKING, failed(errOther)}},
      {"the description is over the size limit",
       [](UpdateCheck& t, UpdateSettings& s) {
         // The body is 5002 bytes of which only the tail is JSON, so the 4096-byte limit alone is
         // what rejects it.
         t.serve(kPath, {{"body", std::string(5000, ' ') + "{}"}});
         s.description_max_bytes = 4096;
       },
       {CHECKING, failed(errOther)}},
      {"the public key cannot be read",
       [](UpdateCheck&, UpdateSettings& s) { s.public_key = "not a key"; },
       {CHECKING, failed(errOther)}},
      {"the archive is signed by another key",
       [](UpdateCheck& t, UpdateSettings&) {
         // A second key signs the release, so the signature does not match the configured public
         // key. The failure comes only after downloading has started.
         TestKey other;
         auto a = t.archive_for("1.5.0");
         t.offer(t.description("1.5.0", "n", a, other), a);
       },
       {CHECKING, downloading("1.5.0", "n"), failed(errVerify)}},
      {"a signed older release is offered as a newer version",
       [](UpdateCheck& t, UpdateSettings&) {
         // The 1.3.0 archive is validly signed and its trusted comment says 1.3.0, but the
         // description offers it as 1.5.0. That mismatch must fail verification.
         auto a = t.archive_for("1.3.0");
         t.offer(t.description("1.5.0", "n", a, t.key, "1.3.0"), a);
       },
       {CHECKING, downloading("1.5.0", "n"), failed(errVerify)}},
      {"the signed release of the running version is offered as a newer one",
       [](UpdateCheck& t, UpdateSettings&) {
         auto a = t.archive_for("1.4.2");
         t.offer(t.description("1.5.0", "n", a, t.key, "1.4.2"), a);
       },
       {CHECKING, downloading("1.5.0", "n"), failed(errVerify)}},
      {"the signed version differs only in its build metadata",
       [](UpdateCheck& t, UpdateSettings&) {
         // The two versions differ only in build metadata, yet this still fails verification.
         auto a = t.archive_for("1.5.0");
         t.offer(t.description("1.5.0+build.2", "n", a, t.key, "1.5.0+build.1"), a);
       },
       {CHECKING, downloading("1.5.0+build.2", "n"), failed(errVerify)}},
      {"the trusted comment names no version",
       [](UpdateCheck& t, UpdateSettings&) {
         auto a = t.archive_for("1.5.0");
         auto d = t.description("1.5.0", "n", a, t.key);
         // The archive is re-signed with sign's defaults, which give no version in a trusted
         // comment.
         d["signature"] = base64(t.key.sign(a));
         t.offer(d, a);
       },
       {CHECKING, downloading("1.5.0", "n"), failed(errVerify)}},
      {"the archive was altered after signing",
       [](UpdateCheck& t, UpdateSettings&) {
         auto a = t.archive_for("1.5.0");
         auto d = t.description("1.5.0", "n", a, t.key);
         // Flips the lowest bit of the middle byte after signing, so the served bytes no longer
         // match the signature.
         a[a.size() / 2] ^= 1;
         t.offer(d, a);
       },
       {CHECKING, downloading("1.5.0", "n"), failed(errVerify)}},
      {"the description has no signature",
       [](UpdateCheck& t, UpdateSettings&) {
         auto a = t.archive_for("1.5.0");
         auto d = t.description("1.5.0", "n", a, t.key);
         // Without a signature the check fails before any downloading event, unlike the rows with
         // a bad signature.
         d.erase("signature");
         t.offer(d, a);
       },
       {CHECKING, failed(errVerify)}},
      {"the archive is missing",
       [](UpdateCheck& t, UpdateSettings&) {
         auto a = t.archive_for("1.5.0");
         t.offer(t.description("1.5.0", "n", a, t.key), a);
         // Replaces the archive route that offer set up, so the download gets 404.
         t.serve("/releases/1.5.0.tar.gz", {{"status", 404}});
       },
       {CHECKING, downloading("1.5.0", "n"), failed(errOther)}},
      {"the archive is over the size limit",
       [](UpdateCheck& t, UpdateSettings& s) {
         auto a = t.archive_for("1.5.0");
         t.offer(t.description("1.5.0", "n", a, t.key), a);
         // The limit is one byte below the archive's real size.
         s.archive_max_bytes = a.size() - 1;
       },
       {CHECKING, downloading("1.5.0", "n"), failed(errOther)}},
      {"the archive arrives too late",
       [](UpdateCheck& t, UpdateSettings& s) {
         auto a = t.archive_for("1.5.0");
         t.offer(t.description("1.5.0", "n", a, t.key), a);
         // Delays only the archive: the route is edited directly and then the table is resent,
         // because offer would have rebuilt it.
         t.routes["/releases/1.5.0.tar.gz"]["delay"] = 3;
         t.server.routes(t.routes);
         s.archive_timeout = std::chrono::milliseconds(700);
       },
       {CHECKING, downloading("1.5.0", "n"), failed(errNetwork)}},
      {"the archive's url is plain http",
       [](UpdateCheck& t, UpdateSettings&) {
         auto a = t.archive_for("1.5.0");
         auto d = t.description("1.5.0", "n", a, t.key);
         // The description itself comes over HTTPS, but the url it names is plain http. This fails
         // as errOther after downloading has been announced.
         d["url"] = "http://127.0.0.1:9/releases/1.5.0.tar.gz";
         t.offer(d, a);
       },
       {CHECKING, downloading("1.5.0", "n"), failed(errOther)}},
      {"the signed archive holds a symbolic link",
       [](UpdateCheck& t, UpdateSettings&) {
         // The signed archive carries a link that points outside the release. Despite the valid
         // signature, the install must fail and leave the prefix unchanged.
         auto a = t.archive_for("1.5.0", "/etc/passwd");
         t.offer(t.description("1.5.0", "n", a, t.key), a);
       },
       {CHECKING, downloading("1.5.0", "n"), failed(errOther)}},
      {"the application runs from a build folder",
       [](UpdateCheck& t, UpdateSettings& s) {
         // The executable sits in a folder next to a CMakeCache.txt. The check must fail without
         // touching that folder, which must_stay records for run_case to compare.
         const std::string build = t.dir.file("build-" + std::to_string(t.releases));
         write_tree(build, {{"tessmaril", "development build"}, {"CMakeCache.txt", "# cache"}});
         s.executable = build + "/tessmaril";
         auto a = t.archive_for("1.5.0");
         t.offer(t.description("1.5.0", "n", a, t.key), a);
         t.must_stay.emplace_back(build, snapshot(build));
       },
       {CHECKING, downloading("1.5.0", "n"), failed(errOther)}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) run_case(cases[i], i % 2 == 1);
}

// Once an update is installed, every later check, requested or not, reports only ready for that
// version, sends no request, and leaves busy clear.
TEST_F(UpdateCheck, AfterAnInstallOnlyReadyIsReportedAndTheServiceIsLeftAlone) {
  const std::string prefix = make_prefix("prefix");
  auto a = archive_for("1.5.0");
  offer(description("1.5.0", "Faster export.", a, key), a);
  Harness h(test_settings(server, key, prefix + "/bin/tessmaril"));
  run_check(h.app, false);
  ASSERT_EQ(h.log->take(), texts({CHECKING, downloading("1.5.0", "Faster export."),
                                  ready("1.5.0", "Faster export.")}, false));
  const std::size_t requests = server.requests().size();
  // One request for the description and one for the archive.
  EXPECT_EQ(requests, 2u);

  // A newer release appears; this process still never fetches a second one.
  auto b = archive_for("1.6.0");
  offer(description("1.6.0", "Later.", b, key), b);
  run_check(h.app, true);
  run_check(h.app, false);
  EXPECT_EQ(h.log->take(), (std::vector<std::string>{event("ready", "1.5.0", NUL, NUL, true),
                                                     event("ready", "1.5.0", NUL, NUL, false)}));
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_EQ(read_text(prefix + "/bin/tessmaril"), "new build 1.5.0");
  EXPECT_FALSE(h.status().busy.load());
}

// What the program prints for --version, started with an empty environment.
std::string version_of(const std::string& prefix) {
  // env -i clears the environment, so the program must start and find its libraries with no
  // inherited settings. Standard error is merged in, so any failure text shows up in the
  // comparison.
  std::string out;
  if (FILE* p = ::popen(("env -i '" + prefix + "/bin/tessmaril' --version 2>&1").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The real program installed by `cmake --install`, and the next release
// packed from that installed bundle: the check installs it in place and the
// program started afterwards is the new one, still finding its libraries.
TEST_F(UpdateCheck, AnArchiveFromTheInstalledPrefixInstallsAndTheRelaunchReportsTheNewVersion) {
  // The build folder of the real program, given to the test at compile time.
  const std::string build(TESSMARIL_BINARY_DIR);
  // The space in the folder name checks that both the install and the update handle paths
  // containing spaces.
  const std::string prefix = dir.file("installed prefix");
  // The single quotes keep each path intact despite the space.
  ASSERT_EQ(std::system(("cmake --install '" + build + "' --prefix '" + prefix + "' >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(version_of(prefix), "Tessmaril 1.4.2\n");

  // The release: the installed bundle, with the next program and a resource of its own.
  const std::string release = dir.file("next");
  fs::create_directories(release + "/bin");
  fs::create_directories(release + "/share");
  // The release carries the installed resources plus a readme of its own, so the check can show
  // that share/tessmaril was replaced.
  fs::copy(prefix + "/share/tessmaril", release + "/share/tessmaril", fs::copy_options::recursive);
  write_tree(release, {{"share/tessmaril/sidon/readme.txt", "models for 1.4.3"}});
  // A second program built beside the tests. After the update it must report 1.4.3.
  fs::copy_file(build + "/tessmaril-next", release + "/bin/tessmaril");
  const auto archive = pack(release, "bin share");
  ASSERT_FALSE(archive.empty());
  offer(description("1.4.3", "Quieter hum.", archive, key), archive);
  // Everything in the prefix except bin/ and share/tessmaril, the only parts an update may
  // replace.
  const auto unchanged = [&] {
    auto s = snapshot(prefix);
    std::erase_if(s, [](const auto& e) {
      return e.first.starts_with("bin/") || e.first.starts_with("share/tessmaril");
    });
    return s;
  };
  const auto before = unchanged();

  Harness h(test_settings(server, key, prefix + "/bin/tessmaril"));
  run_check(h.app, false);
  EXPECT_EQ(h.log->take(), texts({CHECKING, downloading("1.4.3", "Quieter hum."), ready("1.4.3", "Quieter hum.")},
                                 false));
  EXPECT_EQ(version_of(prefix), "Tessmaril 1.4.3\n");
  EXPECT_EQ(read_text(prefix + "/share/tessmaril/sidon/readme.txt"), "models for 1.4.3");
  EXPECT_EQ(unchanged(), before) << "the libraries, desktop entry and icons stay as installed";
}

// In each of these situations an install is impossible. The check must fail with errOther after
// reading only the description, and must leave the prefix untouched.
TEST_F(UpdateCheck, NothingIsDownloadedWhereNothingCanBeInstalled) {
  auto a = archive_for("1.5.0");
  offer(description("1.5.0", "n", a, key), a);
  struct Case {
    const char* name;
    std::string prefix;
    std::string executable;
    std::string unwritable;  // a folder made unwritable for the check
  };
  const std::string build = dir.file("build");
  write_tree(build, {{"tessmaril", "development build"}, {"CMakeCache.txt", "# cache"}});
  std::vector<Case> cases = {
      {"a build folder", build, build + "/tessmaril", ""},
      {"the bin folder is not writable", make_prefix("bin-ro"), "", "bin"},
      {"the share folder is not writable", make_prefix("share-ro"), "", "share"},
      {"no share folder, and the prefix is not writable", make_prefix("prefix-ro"), "", "."},
  };
  // The fourth prefix loses its share folder, so installing would have to create it inside the
  // prefix, which is made unwritable.
  fs::remove_all(cases[3].prefix + "/share");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exe = c.executable.empty() ? c.prefix + "/bin/tessmaril" : c.executable;
    // Declared inside the loop, so it lives for exactly one row's check.
    std::optional<Unwritable> ro;
    if (!c.unwritable.empty()) {
      ro.emplace(c.prefix + "/" + c.unwritable);
      if (!ro->ok()) {
        ADD_FAILURE() << "could not make " << c.unwritable << " unwritable";
        continue;
      }
    }
    const auto before = snapshot(c.prefix);
    const std::size_t requests = server.requests().size();
    Harness h(test_settings(server, key, exe));
    run_check(h.app, false);
    EXPECT_EQ(h.log->take(), texts({CHECKING, downloading("1.5.0", "n"), failed("upd.errOther")}, false));
    const auto reqs = server.requests();
    // Exactly one new request means the archive was never fetched.
    ASSERT_EQ(reqs.size(), requests + 1) << "only the description was fetched";
    EXPECT_EQ(reqs.back()["path"], kPath);
    EXPECT_EQ(snapshot(c.prefix), before);
  }
}

// The endpoint template here is percent-encoded with both upper- and lower-case hex digits, and it
// must still resolve to kPath.
TEST_F(UpdateCheck, RequestsFillThePlaceholdersAndAskForTheRightTypes) {
  const std::string prefix = make_prefix("prefix");
  auto a = archive_for("1.5.0");
  offer(description("1.5.0", "n", a, key), a);
  UpdateSettings s = test_settings(server, key, prefix + "/bin/tessmaril");
  // The same template percent-encoded, with both cases of hex digits.
  s.endpoint = server.url("/api/app/updates/tessmaril-mac/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/{{current_version}}");
  Harness h(s);
  run_check(h.app, true);
  ASSERT_TRUE(h.status().ready_version());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], kPath);
  EXPECT_EQ(reqs[0]["accept"], "application/json");
  EXPECT_EQ(reqs[1]["path"], "/releases/1.5.0.tar.gz");
  EXPECT_EQ(reqs[1]["accept"], "application/octet-stream");

  // Each placeholder is filled every time it appears, and the '+' of the version is
  // percent-encoded: 1.4.2+build.7 becomes 1.4.2%2Bbuild.7.
  EXPECT_EQ(fill_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}?v={{current_version}}", "linux",
                          "x86_64", "1.4.2+build.7"),
            "https://h/linux/x86_64/1.4.2%2Bbuild.7?v=1.4.2%2Bbuild.7");
}

// Every proxy variable points at the closed port. A check that used any of them would fail with
// errNetwork instead of reaching the server.
TEST_F(UpdateCheck, ProxiesNamedInTheEnvironmentAreNotUsed) {
  ClosedPort closed;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed.port());
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxy.c_str(), 1);
  serve(kPath, {{"status", 204}});
  Harness h(test_settings(server, key, dir.file("prefix/bin/tessmaril")));
  run_check(h.app, false);
  // Unset right after the check, so later tests in this process do not inherit the proxies.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  EXPECT_EQ(h.log->take(), texts({CHECKING, UP_TO_DATE}, false));
  // The server saw the request itself, which shows it bypassed the proxies.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UpdateCheck, AnOverlappingCheckIsDroppedWithoutAnyEvent) {
  serve(kPath, {{"status", 204}});
  Harness h(test_settings(server, key, dir.file("prefix/bin/tessmaril")));
  std::promise<void> in_check, release;
  std::shared_future<void> released = release.get_future().share();
  // The hook runs as events are recorded. On the unrequested checking event it signals the test,
  // then blocks until released, which holds the first check mid-run with busy set.
  h.log->hook = [&in_check, released](const nlohmann::json& e) {
    if (e["status"] == "checking" && e["requested"] == false) {
      in_check.set_value();
      released.wait();
    }
  };
  // The first check runs on its own thread so the test can act while the hook holds it.
  std::thread periodic([&] { run_check(h.app, false); });
  in_check.get_future().wait();
  EXPECT_TRUE(h.status().busy.load());
  check_now(h.app);  // returns at once: a check is running
  release.set_value();
  periodic.join();
  // Only the first check's events appear: the overlapping request posted nothing, not even
  // checking.
  EXPECT_EQ(h.log->take(), texts({CHECKING, UP_TO_DATE}, false));
  EXPECT_EQ(server.requests().size(), 1u);

  h.log->hook = nullptr;
  check_now(h.app);  // the flag was cleared: this one runs
  EXPECT_EQ(h.log->take(), texts({CHECKING, UP_TO_DATE}, true));
}

TEST_F(UpdateCheck, ACheckThatThrowsMidwayClearsBusyAndTheNextCheckRuns) {
  const std::string prefix = make_prefix("prefix");
  auto a = archive_for("1.5.0");
  offer(description("1.5.0", "n", a, key), a);
  Harness h(test_settings(server, key, prefix + "/bin/tessmaril"));
  const auto before = snapshot(prefix);
  // Throws while the downloading event is being posted. That event never reaches the log, yet busy
  // must be cleared and nothing installed.
  h.log->hook = [](const nlohmann::json& e) {
    if (e["status"] == "downloading") throw std::runtime_error("the task went away");
  };
  run_check(h.app, false);
  EXPECT_EQ(h.log->take(), texts({CHECKING}, false));
  EXPECT_FALSE(h.status().busy.load());
  EXPECT_EQ(snapshot(prefix), before);

  h.log->hook = nullptr;
  // The same offer now installs, which shows the failed check left no state blocking a new one.
  run_check(h.app, false);
  EXPECT_EQ(h.log->take(), texts({CHECKING, downloading("1.5.0", "n"), ready("1.5.0", "n")}, false));
}

TEST_F(UpdateCheck, TheCommandAnswersNullAtOnceAndReportsThroughEvents) {
  // The one-unit delay keeps the check running after the command has answered.
  serve(kPath, {{"status", 204}, {"delay", 1}});
  Harness h(test_settings(server, key, dir.file("prefix/bin/tessmaril")));
  std::optional<Reply> reply;
  CommandRequest req;
  req.name = "check_for_updates";
  req.respond = [&](Reply r) { reply = std::move(r); };
  req.app = &h.app;
  // The respond callback fills `reply` during dispatch, so it must already be set when dispatch
  // returns.
  ASSERT_TRUE(dispatch_command(std::move(req)));
  ASSERT_TRUE(reply.has_value()) << "answered before the check ran";
  EXPECT_EQ(reply->kind, Reply::Kind::Json);
  EXPECT_EQ(reply->json, "null");
  // Waits for both events of the check, which continues in the background.
  ASSERT_TRUE(h.log->wait_for(2));
  EXPECT_EQ(h.log->take(), texts({CHECKING, UP_TO_DATE}, true));

  // Without an application (the headless driver) the answer is null as well.
  Outcome headless = call("check_for_updates");
  ASSERT_TRUE(headless.handled);
  EXPECT_EQ(headless.reply.json, "null");
}

TEST(UpdateLoop, FirstCheckAfterTwentySecondsThenSixHoursAfterEachEnds) {
  // Virtual time: the sleeper advances it; each check "takes" 30 s.
  struct Clock {
    std::mutex m;
    std::condition_variable cv;
    long long now = 0;
    std::vector<long long> sleeps, checks;
  };
  auto clock = std::make_shared<Clock>();
  auto state = std::make_shared<AppState>();
  auto log = std::make_shared<EventLog>();
  // Each checking event records the virtual time and then advances it by 30.
  log->hook = [clock](const nlohmann::json& e) {
    std::lock_guard g(clock->m);
    if (e["status"] == "checking") {
      clock->checks.push_back(clock->now);
      clock->now += 30;
    }
  };
  const AppHandle app = recording_app(log, state.get());
  // Each sleep records the requested length and advances the virtual time by that much, then wakes
  // the waiting test.
  Sleeper sleeper = [clock, state](std::chrono::seconds s) {
    std::unique_lock g(clock->m);
    clock->sleeps.push_back(s.count());
    clock->now += s.count();
    clock->cv.notify_all();
    if (clock->sleeps.size() == 3) clock->cv.wait(g, [] { return false; });  // parks for good
  };
  ClosedPort closed;
  UpdateSettings s;
  // The endpoint points at the closed port, so every check fails at once with errNetwork.
  s.endpoint = "https://127.0.0.1:" + std::to_string(closed.port()) + "/{{current_version}}";
  s.public_key = TestKey().public_key_b64();
  s.current_version = "1.4.2";

  // Starting stores a status in the shared state, which the second start must leave in place.
  start(app, s, sleeper);
  const auto first = state->update.load();
  ASSERT_TRUE(first);
  start(app, s, sleeper);  // a second start changes nothing
  EXPECT_EQ(state->update.load(), first);
  ASSERT_TRUE(log->wait_for(4));
  {
    std::unique_lock g(clock->m);
    ASSERT_TRUE(clock->cv.wait_for(g, std::chrono::seconds(30), [&] { return clock->sleeps.size() == 3; }));
    // The loop sleeps 20 s before the first check, then 21600 s (six hours) after each check ends.
    // The checks therefore begin at 20 and at 20 + 30 + 21600 = 21650.
    EXPECT_EQ(clock->sleeps, (std::vector<long long>{20, 21'600, 21'600}));
    EXPECT_EQ(clock->checks, (std::vector<long long>{20, 21'650}));
  }
  EXPECT_EQ(log->take(), texts({CHECKING, failed("upd.errNetwork"), CHECKING, failed("upd.errNetwork")}, false));
}

}  // namespace
