// The local-file server as another local user meets it: its own loopback
// server on a thread with its own main loop, spoken to over plain sockets.
// Ranges, paths, hosts and tokens, idle, slow and surplus connections,
// files swapped for FIFOs, and the test hook that holds a file's reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "engine/path_text.hpp"
#include "platform/shell/read_hold.hpp"
#include "platform/shell/shell_internal.hpp"
#include "support.hpp"

using namespace tessmaril_lib;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// GLib and libsoup complaints while the server works.
std::atomic<int> complaints{0};
void count_complaint(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  ++complaints;
  std::fprintf(stderr, "complaint: %s\n", message);
}

// The file whose reads the server holds back, from kHeldFrom on for kHeldMs.
constexpr std::uint64_t kHeldFrom = 300'000;
constexpr std::uint32_t kHeldMs = 4000;
const std::string& held_file() {
  static const tessmaril_test::TempDir dir;
  static const std::string file = (fs::canonical(dir.path()) / "held.wav").string();
  return file;
}

// The server, started once for the whole binary on a thread whose main loop
// plays the part of the app's.
const shell::Shell& server() {
  static shell::Shell* s = [] {
    for (const char* domain : {"libsoup", "GLib", "GLib-GIO", "GLib-GObject"})
      g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), count_complaint, nullptr);
    auto* shell = new shell::Shell();
    shell->read_holds = {{held_file(), kHeldFrom, kHeldMs}};
    std::promise<bool> started;
    std::thread([shell, &started] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      started.set_value(shell::start_file_server(*shell));
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);  // for the life of the process
    }).detach();
    EXPECT_TRUE(started.get_future().get()) << "the server did not start";
    return shell;
  }();
  return *s;
}

int port() { return std::stoi(server().files_origin.substr(server().files_origin.rfind(':') + 1)); }
std::string own_host() { return "127.0.0.1:" + std::to_string(port()); }
std::string token() {
  const std::string& base = server().files_base;
  const std::size_t end = base.size() - 1, start = base.rfind('/', end - 1) + 1;
  return base.substr(start, end - start);
}

// As the page's convertFileSrc writes it (encodeURIComponent).
std::string url_path(const std::string& file) {
  std::string out = "/" + token() + "/";
  for (unsigned char c : file) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

int connect_to_server() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads what arrives until the peer closes or `until` says enough; false
// when the deadline passed first.
bool read_until(int fd, std::string& in, Clock::time_point deadline,
                const std::function<bool(const std::string&)>& until, bool* closed = nullptr) {
  char buf[65536];
  for (;;) {
    if (until && until(in)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return true;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
}

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;  // the server closed the connection after answering
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Reads one answer on `fd` (the body by its Content-Length; none for HEAD).
Answer read_answer(int fd, bool head = false, int seconds = 15) {
  Answer a;
  std::string in;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  if (!read_until(fd, in, deadline, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; },
                  &a.closed) ||
      in.find("\r\n\r\n") == std::string::npos) {
    ADD_FAILURE() << "no answer within " << seconds << " s";
    return a;
  }
  const std::size_t end = in.find("\r\n\r\n");
  std::istringstream lines(in.substr(0, end));
  std::string line;
  std::getline(lines, line);
  a.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  const std::size_t length = head || !a.headers.count("content-length") ? 0 : std::stoul(a.headers["content-length"]);
  a.body = in.substr(end + 4);
  if (!read_until(fd, a.body, deadline, [length](const std::string& s) { return s.size() >= length; }, &a.closed))
    ADD_FAILURE() << "the body did not arrive within " << seconds << " s";
  return a;
}

// One request on a connection of its own; with `wait_close`, also whether
// the server closes the connection right after its answer.
Answer request(const std::string& target, std::map<std::string, std::string> headers = {},
               const std::string& method = "GET", int seconds = 15, bool wait_close = false) {
  if (!headers.count("Host")) headers["Host"] = own_host();
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers)
    if (!v.empty()) text += k + ": " + v + "\r\n";
  text += "\r\n";
  const int fd = connect_to_server();
  if (fd < 0) return {};
  send_all(fd, text);
  Answer a = read_answer(fd, method == "HEAD", seconds);
  if (wait_close && !a.closed) {
    std::string rest;
    read_until(fd, rest, Clock::now() + std::chrono::seconds(2), nullptr, &a.closed);
  }
  ::close(fd);
  return a;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class LocalFileServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server().files_base.empty()); }
  tessmaril_test::TempDir dir;
};

TEST_F(LocalFileServer, RangesFollowTheStandard) {
  const std::string data = pattern(10'240);
  write_file(dir.path() / "take.wav", data);
  write_file(dir.path() / "empty.wav", "");
  const std::string take = url_path(dir.file("take.wav")), empty = url_path(dir.file("empty.wav"));
  struct Case {
    std::string target;
    std::string range;  // empty: no header
    int status;
    std::string content_range;  // empty: none expected
    std::size_t from, length;   // of `data`, for 200 and 206
    std::string if_range = {};  // empty: no header
  } cases[] = {
      {take, "", 200, "", 0, 10'240},
      {take, "bytes=100-199", 206, "bytes 100-199/10240", 100, 100},
      {take, "bytes=10000-", 206, "bytes 10000-10239/10240", 10'000, 240},
      {take, "bytes=10000-99999", 206, "bytes 10000-10239/10240", 10'000, 240},
      {take, "bytes=0-0", 206, "bytes 0-0/10240", 0, 1},
      {take, "bytes=-10", 206, "bytes 10230-10239/10240", 10'230, 10},
      {take, "bytes=-99999", 206, "bytes 0-10239/10240", 0, 10'240},  // a suffix longer than the file: all of it
      {take, "bytes=0-99999999999999999999", 206, "bytes 0-10239/10240", 0, 10'240},
      {take, "BYTES= 5-9 ", 206, "bytes 5-9/10240", 5, 5},
      {take, "bytes=10240-", 416, "bytes */10240", 0, 0},
      {take, "bytes=99999999999999999999-", 416, "bytes */10240", 0, 0},
      {take, "bytes=-0", 416, "bytes */10240", 0, 0},
      {take, "bytes=20000-30000, 40000-", 416, "bytes */10240", 0, 0},
      {take, "bytes=0-1, 5-6", 200, "", 0, 10'240},  // several ranges: the whole file
      {take, "bytes=9-5", 200, "", 0, 10'240},       // invalid: ignored
      {take, "bytes=a-b", 200, "", 0, 10'240},
      {take, "items=0-1", 200, "", 0, 10'240},
      {take, "bytes=", 200, "", 0, 10'240},
      {empty, "", 200, "", 0, 0},
      // A suffix of an empty file can be served (it is all of nothing), but
      // no Content-Range can say so: the whole, empty file.
      {empty, "bytes=-1", 200, "", 0, 0},
      {empty, "bytes=-5", 200, "", 0, 0},
      {empty, "bytes=0-0, -5", 200, "", 0, 0},
      {empty, "bytes=-0", 416, "bytes */0", 0, 0},
      {empty, "bytes=0-", 416, "bytes */0", 0, 0},
      {empty, "bytes=0-0", 416, "bytes */0", 0, 0},
      // The server names no validator, so no If-Range matches: the whole file.
      {take, "bytes=0-0", 200, "", 0, 10'240, "\"anything\""},
      {take, "bytes=100-199", 200, "", 0, 10'240, "Sat, 01 Jan 2000 00:00:00 GMT"},
      {take, "bytes=10240-", 200, "", 0, 10'240, "W/\"x\""},
      {take, "", 200, "", 0, 10'240, "\"anything\""},
  };
  const int complaints_before = complaints.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range + (c.if_range.empty() ? "" : " If-Range: " + c.if_range));
    std::map<std::string, std::string> h;
    if (!c.range.empty()) h["Range"] = c.range;
    if (!c.if_range.empty()) h["If-Range"] = c.if_range;
    const Answer a = request(c.target, h);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("content-range"), c.content_range);
    if (c.status != 416) {
      EXPECT_EQ(a.body, data.substr(c.from, c.length)) << "a body of " << a.body.size() << " bytes";
      EXPECT_EQ(a.header("accept-ranges"), "bytes");
    }
  }
  // HEAD tells the length and sends nothing, whatever the Range.
  const Answer head = request(take, {{"Range", "bytes=0-9"}}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "10240");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(complaints.load(), complaints_before) << "GLib or libsoup complained";
}

TEST_F(LocalFileServer, ServesLargeFilesWhole) {
  // Several chunks, each read only when the one before is written.
  const std::string data = pattern(3 * 1024 * 1024 + 17);
  write_file(dir.path() / "long.wav", data);
  const Answer a = request(url_path(dir.file("long.wav")), {{"Range", "bytes=1000-"}}, "GET", 60);
  EXPECT_EQ(a.status, 206);
  EXPECT_TRUE(a.body == data.substr(1000)) << a.body.size() << " bytes";
  const Answer whole = request(url_path(dir.file("long.wav")), {}, "GET", 60);
  EXPECT_TRUE(whole.body == data) << whole.body.size() << " bytes";
}

TEST_F(LocalFileServer, PathsAreDecodedOnce) {
  write_file(dir.path() / "take%41.wav", "percent-41");
  write_file(dir.path() / "takeA.wav", "letter-A");
  write_file(dir.path() / "100%.wav", "hundred");
  write_file(dir.path() / "räka 1.wav", "shrimp");
  for (auto [name, content] : {std::pair{"take%41.wav", "percent-41"}, {"takeA.wav", "letter-A"},
                               {"100%.wav", "hundred"}, {"räka 1.wav", "shrimp"}}) {
    const Answer a = request(url_path(dir.file(name)));
    EXPECT_EQ(a.status, 200) << name;
    EXPECT_EQ(a.body, content) << name;
  }
}

TEST_F(LocalFileServer, AFileIsServedByTheTextThePageKnowsItBy) {
  // A Latin-1 name and a UTF-8 name that reads the same once the Latin-1
  // byte is shown as U+FFFD: each text leads to its own file.
  const std::string latin1 = dir.file("caf\xe9.wav"), look_alike = dir.file("caf\xEF\xBF\xBD.wav");
  write_file(latin1, "latin-1");
  write_file(look_alike, "look-alike");
  for (auto [file, content] : {std::pair{latin1, "latin-1"}, {look_alike, "look-alike"}}) {
    const Answer a = request(url_path(path_text(file)));
    EXPECT_EQ(a.status, 200) << path_text(file);
    EXPECT_EQ(a.body, content) << path_text(file);
  }
}

TEST_F(LocalFileServer, AnswersOnlyItsOwnHostAndTokenAndNamesNoServer) {
  write_file(dir.path() / "take.wav", "ours");
  const std::string target = url_path(dir.file("take.wav"));
  const Answer ok = request(target);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ours");
  EXPECT_EQ(ok.headers.count("server"), 0u) << ok.header("server");
  struct Case {
    const char* name;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string method = "GET";
  } refused[] = {
      {"a name for the loopback address", target, {{"Host", "localhost:" + std::to_string(port())}}},
      {"no port", target, {{"Host", "127.0.0.1"}}},
      {"another port", target, {{"Host", "127.0.0.1:" + std::to_string(port() + 1)}}},
      {"another host", target, {{"Host", "evil.example"}}},
      {"another token", "/" + std::string(32, '0') + target.substr(token().size() + 1), {}},
      {"no token", target.substr(token().size() + 1), {}},
      {"a method other than GET and HEAD", target, {}, "DELETE"},
  };
  for (const Case& c : refused) {
    Answer a = request(c.target, c.headers, c.method, 15, true);
    EXPECT_TRUE(a.status == 404 || a.status == 405) << c.name << ": " << a.status;
    EXPECT_EQ(a.body, "") << c.name;
    EXPECT_TRUE(a.closed) << c.name << ": the connection stays open";
    EXPECT_EQ(a.headers.count("server"), 0u) << c.name;
  }
  // HTTP/1.0 without any Host.
  const int fd = connect_to_server();
  send_all(fd, "GET " + target + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(read_answer(fd).status, 404);
  ::close(fd);
}

TEST_F(LocalFileServer, AStrangersBodyIsNeitherWaitedForNorKept) {
  // A gigabyte announced, a few bytes sent: the connection ends at once,
  // long before the idle timeout would end it.
  for (const std::string body_header : {"Content-Length: 1000000000", "Transfer-Encoding: chunked"}) {
    SCOPED_TRACE(body_header);
    const int fd = connect_to_server();
    send_all(fd, "GET /" + std::string(32, '0') + "/x HTTP/1.1\r\nHost: " + own_host() + "\r\n" + body_header +
                     "\r\n\r\nsome of it");
    std::string in;
    bool closed = false;
    read_until(fd, in, Clock::now() + std::chrono::seconds(shell::kFileServerIdleSeconds / 2), nullptr, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(in.find(" 200 "), std::string::npos) << in;
    ::close(fd);
  }
  write_file(dir.path() / "after.wav", "after");
  EXPECT_EQ(request(url_path(dir.file("after.wav"))).body, "after") << "the server answers afterwards";
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(LocalFileServer, AnsweredConnectionsAreNotKept) {
  write_file(dir.path() / "take.wav", "ours");
  const std::string target = url_path(dir.file("take.wav"));
  EXPECT_EQ(request(target).body, "ours");
  const int before = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    const Answer a = request(target, {}, "GET", 15, true);
    EXPECT_EQ(a.body, "ours");
    EXPECT_TRUE(a.closed) << "request " << i;
  }
  // The server's side of each connection is gone as well (one process: the
  // descriptors are counted together).
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (open_descriptors() > before + 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(open_descriptors(), before + 2);
}

TEST_F(LocalFileServer, IdleConnectionsAreCappedAndDropped) {
  const std::string data = pattern(4 * 1024 * 1024);
  write_file(dir.path() / "take.wav", data);
  const std::string target = url_path(dir.file("take.wav"));
  // The page's player: asked for a long file, read only its headers so far.
  const int player = connect_to_server();
  send_all(player, "GET " + target + " HTTP/1.1\r\nHost: " + own_host() + "\r\n\r\n");
  std::string got;
  ASSERT_TRUE(read_until(player, got, Clock::now() + std::chrono::seconds(15),
                         [](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; }));

  // A flood of connections that never send anything, three times the cap.
  constexpr int kFlood = 3 * shell::kFileServerConnections;
  std::vector<int> idle;
  for (int i = 0; i < kFlood; ++i) idle.push_back(connect_to_server());
  const auto closed_count = [&] {
    int closed = 0;
    for (int fd : idle) {
      char c;
      closed += ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
    return closed;
  };
  // Beyond the cap, the oldest idle ones give way at once...
  int closed = 0;
  for (const auto deadline = Clock::now() + std::chrono::seconds(5);
       (closed = closed_count()) < kFlood - shell::kFileServerConnections && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(closed, kFlood - shell::kFileServerConnections);
  // ... while new requests are served and the player gets all of its file.
  EXPECT_EQ(request(target, {{"Range", "bytes=0-3"}}).body, data.substr(0, 4));
  read_until(player, got, Clock::now() + std::chrono::seconds(30),
             [&](const std::string& in) { return in.size() >= in.find("\r\n\r\n") + 4 + data.size(); });
  EXPECT_TRUE(got.size() >= data.size() && got.substr(got.size() - data.size()) == data)
      << "the player got " << got.size() << " bytes";
  ::close(player);
  // The rest go after the idle timeout.
  for (const auto later = Clock::now() + std::chrono::seconds(shell::kFileServerIdleSeconds + 10);
       (closed = closed_count()) < kFlood && Clock::now() < later;)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(closed, kFlood);
  for (int fd : idle) ::close(fd);
}

TEST_F(LocalFileServer, ARequestHeadHasTheIdleTimeInAll) {
  // Another user sends a byte now and then, never finishing the request line
  // or the headers: every read is within the idle time, the whole is not.
  write_file(dir.path() / "take.wav", "ours");
  const std::string target = url_path(dir.file("take.wav"));
  const std::string line = "GET " + target + " HTTP/1.1\r\n", host = "Host: " + own_host() + "\r\n";
  struct Case {
    const char* name;
    std::string at_once;  // sent on connecting
    std::string trickled;  // then one byte at a time
    int every_ms;
    bool completes;  // the trickle ends the head in time: answered
  } cases[] = {
      {"the request line, a byte every 3 s", "G", line.substr(1) + host + std::string(64, 'x'), 3000, false},
      {"the request line, a byte every 5 s", "GET /", target.substr(1), 5000, false},
      {"the headers, a byte every 2 s", line + host, "X-Slow: " + std::string(64, 'x'), 2000, false},
      {"the headers, a byte every 5 s", line + host, "X-Slow: " + std::string(64, 'x'), 5000, false},
      {"a slow head that ends in time", line + host, "X-S: 1\r\n\r\n", 500, true},
  };
  const auto limit = std::chrono::seconds(shell::kFileServerIdleSeconds);
  struct Outcome {
    std::chrono::milliseconds open_for{};
    bool closed = false;
    std::string answer;
  };
  std::vector<std::future<Outcome>> outcomes;
  for (const Case& c : cases) {
    outcomes.push_back(std::async(std::launch::async, [&c, limit] {
      Outcome o;
      const int fd = connect_to_server();
      if (fd < 0) return o;
      const auto start = Clock::now(), give_up = start + limit + std::chrono::seconds(10);
      send_all(fd, c.at_once);
      std::size_t next = 0;
      // Waits a byte's interval for the server's end, then sends the next byte.
      while (!o.closed && Clock::now() < give_up) {
        auto until = Clock::now() + std::chrono::milliseconds(c.every_ms);
        if (next >= c.trickled.size()) until = give_up;
        const std::size_t had = o.answer.size();
        read_until(fd, o.answer, std::min(until, give_up),
                   [had](const std::string& in) { return in.size() > had; }, &o.closed);
        if (o.closed || o.answer.find("\r\n\r\nours") != std::string::npos) break;
        if (next < c.trickled.size() && o.answer.size() == had) send_all(fd, c.trickled.substr(next++, 1));
      }
      o.open_for = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      ::close(fd);
      return o;
    }));
  }
  // Meanwhile the page is answered as ever.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(request(target).body, "ours");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Case& c = cases[i];
    const Outcome o = outcomes[i].get();
    SCOPED_TRACE(c.name);
    if (c.completes) {
      EXPECT_NE(o.answer.find(" 200 "), std::string::npos) << o.answer;
      EXPECT_NE(o.answer.find("\r\n\r\nours"), std::string::npos) << o.answer;
      continue;
    }
    EXPECT_TRUE(o.closed) << "still open after " << o.open_for.count() << " ms";
    // Closed once the time is up, not before (a loaded machine may be late).
    EXPECT_GE(o.open_for, limit - std::chrono::milliseconds(500));
    EXPECT_LE(o.open_for, limit + std::chrono::seconds(3));
    EXPECT_EQ(o.answer.find(" 200 "), std::string::npos) << o.answer;
  }
}

TEST_F(LocalFileServer, NeverWaitsOnAFifo) {
  const std::string fifo = dir.file("pipe.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Answer a = request(url_path(fifo), {}, "GET", 15);
  EXPECT_EQ(a.status, 404);

  // Another user's folder: a regular file and a FIFO trade places while the
  // page asks for it. Every answer comes, the file's or 404.
  write_file(dir.path() / "regular.wav", "regular");
  ASSERT_EQ(::mkfifo(dir.file("fifo.wav").c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::thread exchanger([&] {
    while (!stop) ::renameat2(AT_FDCWD, dir.file("regular.wav").c_str(), AT_FDCWD, dir.file("fifo.wav").c_str(),
                              RENAME_EXCHANGE);
  });
  int answered = 0, files = 0;
  const auto until = Clock::now() + std::chrono::seconds(4);
  while (Clock::now() < until) {
    const Answer r = request(url_path(dir.file("regular.wav")), {}, "GET", 5);
    if (r.status == 0) break;  // no answer: the server hangs
    ++answered;
    files += r.status == 200;
    EXPECT_TRUE(r.status == 200 || r.status == 404) << r.status;
    if (r.status == 200) {
      EXPECT_EQ(r.body, "regular");
    }
  }
  stop = true;
  exchanger.join();
  // A reader left waiting on a FIFO (a server that opened one blocking) is let go.
  for (const char* name : {"fifo.wav", "regular.wav", "pipe.wav"}) {
    const int w = ::open(dir.file(name).c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  EXPECT_GT(answered, 10);
  EXPECT_GT(files, 0);
  write_file(dir.path() / "after.wav", "after");
  EXPECT_EQ(request(url_path(dir.file("after.wav"))).body, "after") << "the server answers afterwards";
}

TEST_F(LocalFileServer, AHeldFileArrivesWholeAfterItsHoldWhileOthersAreServed) {
  const std::string data = pattern(2 * kHeldFrom);
  write_file(held_file(), data);
  write_file(dir.path() / "other.wav", "other");
  const std::string target = url_path(held_file());
  const int player = connect_to_server();
  ASSERT_GE(player, 0);
  send_all(player, "GET " + target + " HTTP/1.1\r\nHost: " + own_host() + "\r\n\r\n");
  std::string got;
  const auto body_size = [&got] {
    const std::size_t head = got.find("\r\n\r\n");
    return head == std::string::npos ? std::size_t{0} : got.size() - head - 4;
  };
  ASSERT_TRUE(read_until(player, got, Clock::now() + std::chrono::seconds(15),
                         [&](const std::string&) { return body_size() >= kHeldFrom; }));
  const auto reached = Clock::now();
  EXPECT_EQ(body_size(), kHeldFrom) << "bytes past the held one came at once";
  EXPECT_NE(got.find(" 200 "), std::string::npos);

  // While it is held: another file is answered, and a request that starts
  // past the held byte waits as well, head and all.
  EXPECT_EQ(request(url_path(dir.file("other.wav"))).body, "other");
  auto late_range = std::async(std::launch::async, [&] {
    const Answer a = request(target, {{"Range", "bytes=" + std::to_string(kHeldFrom) + "-"}}, "GET", 30);
    return std::pair{a, Clock::now()};
  });
  EXPECT_EQ(body_size(), kHeldFrom) << "the hold let bytes through while another file was served";

  EXPECT_TRUE(read_until(player, got, Clock::now() + std::chrono::seconds(kHeldMs / 1000 + 15),
                         [&](const std::string&) { return body_size() >= data.size(); }));
  const auto whole = Clock::now();
  ::close(player);
  EXPECT_TRUE(got.size() >= data.size() && got.substr(got.size() - data.size()) == data)
      << "the player got " << body_size() << " bytes";
  // The hold ran from before `reached`; what follows the held byte came
  // once it had passed (the bytes before it may have waited in buffers).
  const auto slack = std::chrono::milliseconds(500);
  EXPECT_GE(whole - reached, std::chrono::milliseconds(kHeldMs) - slack);
  const auto [range, range_at] = late_range.get();
  EXPECT_EQ(range.status, 206);
  EXPECT_TRUE(range.body == data.substr(kHeldFrom)) << range.body.size() << " bytes";
  EXPECT_GE(range_at - reached, std::chrono::milliseconds(kHeldMs) - slack);

  // A file is held once: asked again, it comes at once.
  const auto again = Clock::now();
  const Answer a = request(target, {{"Range", "bytes=" + std::to_string(kHeldFrom) + "-"}});
  EXPECT_TRUE(a.body == data.substr(kHeldFrom)) << a.body.size() << " bytes";
  EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(kHeldMs));
}

TEST(ReadHolds, AreReadOnlyUnderAutomationFromWellFormedLines) {
  using shell::ReadHold;
  struct Case {
    const char* name;
    bool automation;
    std::string text;
    std::vector<ReadHold> want;
  } cases[] = {
      {"one line", true, "4000 1000 /tmp/a.wav", {{"/tmp/a.wav", 1000, 4000}}},
      {"blanks in the path, two lines", true, "6000 0 /tmp/x y.wav\n12000 77 /m/b.flac\n",
       {{"/tmp/x y.wav", 0, 6000}, {"/m/b.flac", 77, 12000}}},
      {"not under automation", false, "4000 1000 /tmp/a.wav", {}},
      {"nothing", true, "", {}},
      {"a relative path", true, "4000 1000 a.wav", {}},
      {"no path", true, "4000 1000 ", {}},
      {"a field missing", true, "4000 /tmp/a.wav", {}},
      {"a sign", true, "-4000 1000 /tmp/a.wav\n4000 +1000 /tmp/b.wav", {}},
      {"two blanks", true, "4000  1000 /tmp/a.wav", {}},
      {"longer than the limit", true, "60001 0 /tmp/a.wav", {}},
      {"at the limit", true, "60000 0 /tmp/a.wav", {{"/tmp/a.wav", 0, 60'000}}},
      {"past 32 bits", true, "4294967296 0 /tmp/a.wav", {}},
      {"a bad line among good ones", true, "1 2 /a\nx 2 /b\n3 4 /c", {{"/a", 2, 1}, {"/c", 4, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ReadHold> got = shell::read_holds(c.automation, c.text);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, c.want[i].path);
      EXPECT_EQ(got[i].from, c.want[i].from);
      EXPECT_EQ(got[i].ms, c.want[i].ms);
    }
  }
}

}  // namespace
