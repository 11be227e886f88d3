// Fixtures of the self-updater's tests: a loopback HTTPS server with a
// certificate made at test time, minisign keys and signatures made with
// libsodium, release archives packed with tar, and a fake application handle
// that records the "app-update" events.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/update/settings.hpp"
#include "support.hpp"

namespace tessmaril_test {

// https_server.py on 127.0.0.1 with a fresh self-signed certificate; ends
// with the object.
class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string url(const std::string& path) const;
  const std::string& ca_file() const { return ca_; }
  // Replaces the routes (see https_server.py).
  void routes(const nlohmann::json& routes) const;
  // Every request so far: {"path", "accept"}.
  std::vector<nlohmann::json> requests() const;
  // A file in the server's folder holding `bytes`, for a route's "file".
  std::string body_file(const std::string& name, std::span<const std::uint8_t> bytes) const;

 private:
  TempDir dir_;
  std::string ca_;
  int port_ = 0;
  int pid_ = -1;
  int stdin_fd_ = -1;
};

// A minisign key pair.
struct TestKey {
  TestKey();
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  std::array<std::uint8_t, 8> id{};

  // Base64 of the public-key file, as the update settings hold it.
  std::string public_key_b64() const;
  // The text of a .minisig file over `data`: "ED" (BLAKE2b-512 prehash) or
  // the legacy "Ed".
  std::string sign(std::span<const std::uint8_t> data, bool prehashed = true,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:release.tar.gz") const;
};

std::string base64(std::string_view bytes);
std::vector<std::uint8_t> bytes_of(std::string_view s);
std::string read_text(const std::string& path);

// Writes `files` (relative path -> content) below `root`, making folders.
void write_tree(const std::string& root, const std::map<std::string, std::string>& files);
// Packs `entries` of `root` with tar (gzip unless `gzip` is false).
std::vector<std::uint8_t> pack(const std::string& root, const std::string& entries, bool gzip = true);

// Every entry below `root`: relative path -> "file:<content>", "dir" or
// "link:<target>".
std::map<std::string, std::string> snapshot(const std::string& root);

// Makes a folder unwritable for this process while the object lives: the
// immutable attribute for root (whom permissions do not stop), mode 0555
// for anyone else. `ok()` is false when neither could be applied.
class Unwritable {
 public:
  explicit Unwritable(std::string dir);
  ~Unwritable();
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
  bool immutable_ = false;
};

// The "app-update" events an AppHandle emitted, as JSON text, in order.
struct EventLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  // Called (outside the lock) with each event before it is recorded.
  std::function<void(const nlohmann::json&)> hook;

  std::vector<std::string> take();
  // Waits until `n` events arrived; false after `seconds`.
  bool wait_for(std::size_t n, int seconds = 30);
};
tessmaril_lib::AppHandle recording_app(std::shared_ptr<EventLog> log, tessmaril_lib::AppState* state);

// The text of one event, written out by hand.
std::string event(const std::string& status, const std::string& version, const std::string& notes,
                  const std::string& error, bool requested);
inline const std::string NUL = "null";

// Settings against `server` with `key`; the executable is `executable`.
tessmaril_lib::app_update::UpdateSettings test_settings(const HttpsServer& server, const TestKey& key,
                                                        const std::string& executable);

}  // namespace tessmaril_test
