#include "support.hpp"

#include <chrono>
#include <random>

#include <gtest/gtest.h>

namespace tessmaril_test {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("tessmaril-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Outcome call(const std::string& name, nlohmann::json args, tessmaril_lib::AppState* state) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<tessmaril_lib::Reply> reply;
    std::vector<std::string> messages;
  };
  auto shared = std::make_shared<Shared>();
  tessmaril_lib::AppState local;
  tessmaril_lib::CommandRequest req;
  req.name = name;
  req.args = std::move(args);
  req.state = state ? state : &local;
  req.respond = [shared](tessmaril_lib::Reply r) {
    std::lock_guard g(shared->m);
    shared->reply = std::move(r);
    shared->cv.notify_all();
  };
  req.open_channel = [shared](const nlohmann::json& v) -> tessmaril_lib::ProgressChannel {
    if (!v.is_object() || !v.contains("__channel")) return nullptr;
    auto sink = std::make_shared<tessmaril_lib::ChannelSink>();
    sink->post = [shared](std::string m) {
      std::lock_guard g(shared->m);
      shared->messages.push_back(std::move(m));
      return true;
    };
    return sink;
  };
  Outcome out;
  out.handled = tessmaril_lib::dispatch_command(std::move(req));
  if (!out.handled) return out;
  std::unique_lock g(shared->m);
  if (!shared->cv.wait_for(g, std::chrono::minutes(5), [&] { return shared->reply.has_value(); }))
    ADD_FAILURE() << name << " never answered";
  else
    out.reply = *shared->reply;
  out.messages = shared->messages;
  return out;
}

}  // namespace tessmaril_test
