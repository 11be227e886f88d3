/*
 * Shared helpers for the updater tests: Base64 and byte conversions, a local HTTPS server, a
 * minisign-format signing key, folder trees packed with tar and read back as snapshots, folders
 * made unwritable for a scope, and an application handle that records update events. HttpsServer
 * runs a Python script in a child process and exchanges routes.json and requests.log with it
 * through its own temporary folder. The child's port comes over a pipe, and closing its stdin ends
 * it. TestKey produces public keys and signatures in the minisign text layout that the verifier
 * under test parses.
 */
#include "update_support.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/json_write.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace tessmaril_test {

namespace {

// std::system returns the shell's wait status, so only a zero status, meaning the command exited
// with 0, counts as success.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

std::string base64(std::string_view bytes) {
  // The encoded length libsodium reports includes the NUL terminator, which is cut off below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- server -------------------------------------------------------------------

HttpsServer::HttpsServer() {
  ca_ = dir_.file("cert.pem");
  const std::string key = dir_.file("key.pem");
  if (!run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
           " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + ca_ + "' 2>/dev/null")) {
    ADD_FAILURE() << "openssl could not make a certificate";
    return;
  }
  // An empty routes file is written before the script starts, so it exists on the first read.
  routes(nlohmann::json::object());
  const std::string script = std::string(TESSMARIL_SOURCE_DIR) + "/tests/update/https_server.py";
  const std::string routes_file = dir_.file("routes.json"), log_file = dir_.file("requests.log");
  // `in` feeds the child's stdin, and the parent keeps its write end; `out` carries the child's
  // stdout, from which the port is read.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A descriptor made by dup2 does not inherit FD_CLOEXEC, so only fds 0 and 1 survive into
  // python3; the other pipe ends close on exec.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const char* argv[] = {"/usr/bin/python3", script.c_str(), ca_.c_str(), key.c_str(),
                        routes_file.c_str(), log_file.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "python3 could not start";
    return;
  }
  pid_ = pid;
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // atoi gives 0 for an empty or non-numeric line, which the check below reports.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) ADD_FAILURE() << "the HTTPS server did not start";
}

HttpsServer::~HttpsServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the server ends when its input closes
  if (pid_ > 0) {
    // Waits up to 200 × 10 ms = 2 s for the server to exit after its stdin closes, then kills it
    // with SIGKILL and reaps it.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::routes(const nlohmann::json& routes) const {
  // Writing to a temporary name and then renaming replaces routes.json in one step, so the server
  // never reads a half-written file.
  const std::string tmp = dir_.file("routes.json.tmp");
  write_file(tmp, routes.dump());
  fs::rename(tmp, dir_.file("routes.json"));
}

std::vector<nlohmann::json> HttpsServer::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_text(dir_.file("requests.log")));
  // Each log line is one JSON object. A log file that is missing or empty yields no requests.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string HttpsServer::body_file(const std::string& name, std::span<const std::uint8_t> bytes) const {
  const std::string path = dir_.file(name);
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return path;
}

// ---- keys ---------------------------------------------------------------------

TestKey::TestKey() {
  // libsodium must be initialised before generating keys or random bytes.
  if (sodium_init() < 0) ADD_FAILURE() << "libsodium";
  crypto_sign_keypair(pk.data(), sk.data());
  randombytes_buf(id.data(), id.size());
}

std::string TestKey::public_key_b64() const {
  // The key line is "Ed", the 8-byte id, then the 32-byte public key. The comment shows the id in
  // hex starting from its last byte, and the whole two-line text is Base64-encoded once more.
  std::string line = "Ed";
  line.append(reinterpret_cast<const char*>(id.data()), id.size());
  line.append(reinterpret_cast<const char*>(pk.data()), pk.size());
  char hex[17];
  // Each snprintf writes two hex digits plus a NUL, so its size is 3. The last NUL lands at
  // hex[16].
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", id[7 - i]);
  return base64("untrusted comment: minisign public key " + std::string(hex) + "\n" + base64(line) + "\n");
}

std::string TestKey::sign(std::span<const std::uint8_t> data, bool prehashed, const std::string& trusted_comment) const {
  unsigned char sig[crypto_sign_BYTES];
  // A prehashed signature signs the 64-byte BLAKE2b hash of the data and is tagged "ED"; a legacy
  // one signs the data itself and is tagged "Ed".
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk.data());
  } else {
    crypto_sign_detached(sig, nullptr, data.data(), data.size(), sk.data());
  }
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(id.data()), id.size());
  line.append(reinterpret_cast<const char*>(sig), sizeof sig);

  // The global signature covers the signature bytes followed by the trusted comment, so changing
  // either one invalidates it.
  std::string global_in(reinterpret_cast<const char*>(sig), sizeof sig);
  global_in += trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_in.data()), global_in.size(),
                       sk.data());
  // Four lines, each ending with '\n': the untrusted comment, the signature line, the trusted
  // comment, and the global signature.
  return "untrusted comment: signature from a test key\n" + base64(line) + "\ntrusted comment: " + trusted_comment +
         "\n" + base64(std::string_view(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
}

// ---- trees and archives -------------------------------------------------------------

void write_tree(const std::string& root, const std::map<std::string, std::string>& files) {
  // Parent folders are created as needed, and existing files are overwritten. Only files can be
  // described, so an empty folder cannot be made this way.
  for (const auto& [rel, content] : files) {
    const fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    write_file(p.string(), content);
  }
}

std::vector<std::uint8_t> pack(const std::string& root, const std::string& entries, bool gzip) {
  const std::string out = root + (gzip ? ".tar.gz" : ".tar");
  // `entries` is inserted unquoted so that it can carry tar options; root and the output path are
  // single-quoted.
  if (!run("tar -C '" + root + "' " + (gzip ? "-czf" : "-cf") + " '" + out + "' " + entries)) {
    ADD_FAILURE() << "tar failed for " << entries;
    return {};
  }
  // The archive is read into memory and then deleted, so release folders leave no archives behind.
  const std::string s = read_text(out);
  fs::remove(out);
  return bytes_of(s);
}

std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // Keys are paths relative to root. Links are recorded as "link:" plus their target, and the
  // iterator does not descend through directory links.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink())
      out[rel] = "link:" + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[rel] = "dir";
    else
      out[rel] = "file:" + read_text(e.path().string());
  }
  return out;
}

// ---- unwritable folders -------------------------------------------------------------

namespace {
// Sets or clears the filesystem's immutable flag on a folder. Returns false if the folder cannot
// be opened or either ioctl fails.
bool set_immutable(const std::string& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}
}  // namespace

Unwritable::Unwritable(std::string dir) : dir_(std::move(dir)) {
  // Permission bits do not stop root, so for root the folder is made immutable instead of
  // read-only.
  if (::geteuid() == 0) {
    ok_ = immutable_ = set_immutable(dir_, true);
  } else {
    ok_ = ::chmod(dir_.c_str(), 0555) == 0;
  }
}

Unwritable::~Unwritable() {
  // Restoring sets mode 0755, whatever the folder's mode was before.
  if (immutable_) set_immutable(dir_, false);
  else if (ok_) ::chmod(dir_.c_str(), 0755);
}

// ---- events -----------------------------------------------------------------------

std::vector<std::string> EventLog::take() {
  std::lock_guard g(m);
  return std::exchange(events, {});
}

// Returns false if fewer than `n` events have arrived when the timeout ends.
bool EventLog::wait_for(std::size_t n, int seconds) {
  std::unique_lock g(m);
  return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return events.size() >= n; });
}

tessmaril_lib::AppHandle recording_app(std::shared_ptr<EventLog> log, tessmaril_lib::AppState* state) {
  tessmaril_lib::AppHandle app;
  // Any event other than "app-update" fails the test. The hook sees the parsed payload before the
  // lock is taken; the raw payload is then stored and all waiters are woken.
  app.emit = [log](std::string_view name, std::string payload) {
    if (name != "app-update") ADD_FAILURE() << "unexpected event " << name;
    if (log->hook) log->hook(nlohmann::json::parse(payload));
    std::lock_guard g(log->m);
    log->events.push_back(std::move(payload));
    log->cv.notify_all();
    return true;
  };
  // Any call to exit fails the test.
  app.exit = [](int) { ADD_FAILURE() << "the updater must never end the application"; };
  app.state = state;
  return app;
}

std::string event(const std::string& status, const std::string& version, const std::string& notes,
                  const std::string& error, bool requested) {
  // The NUL value becomes JSON null; every other string is quoted as it stands, without escaping.
  const auto text = [](const std::string& v) { return v == NUL ? NUL : "\"" + v + "\""; };
  return "{\"status\":\"" + status + "\",\"version\":" + text(version) + ",\"notes\":" + text(notes) +
         ",\"error\":" + text(error) + ",\"requested\":" + (requested ? "true" : "false") + "}";
}

tessmaril_lib::app_update::UpdateSettings test_settings(const HttpsServer& server, const TestKey& key,
                                                        const std::string& executable) {
  tessmaril_lib::app_update::UpdateSettings s;
  // The placeholders in double braces are left in the template for the updater to fill in.
  s.endpoint = server.url("/api/app/updates/tessmaril-mac/{{target}}/{{arch}}/{{current_version}}");
  s.public_key = key.public_key_b64();
  s.current_version = "1.4.2";
  s.arch = "x86_64";
  s.ca_file = server.ca_file();
  s.executable = executable;
  s.connect_timeout = std::chrono::seconds(5);
  s.description_timeout = std::chrono::seconds(20);
  s.archive_timeout = std::chrono::seconds(20);
  return s;
}

}  // namespace tessmaril_test
