// Headless command driver: the app's dispatcher over standard input/output.
//
// Reads one JSON object a line:  {"id":1,"cmd":"enhance_audio","args":{...}}
// A channel argument is written {"__channel":K}; its messages come out as
//   {"id":1,"channel":K,"message":{...}}
// and the answer as {"id":1,"ok":VALUE}, {"id":1,"err":"..."} or, for raw
// bytes, {"id":1,"bytes":"<base64>"}. At end of input it waits for every
// outstanding answer, then exits 0.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "engine/json_write.hpp"

using namespace tessmaril_lib;

namespace {

std::mutex out_lock;
std::condition_variable all_answered;
int outstanding = 0;

void emit_line(const std::string& line) {
  std::lock_guard g(out_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  gchar* enc = g_base64_encode(bytes.data(), bytes.size());
  std::string s(enc);
  g_free(enc);
  return s;
}

}  // namespace

int main() {
  AppState state;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json msg = nlohmann::json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd")) {
      emit_line(R"({"id":null,"err":"driver: not a command line"})");
      continue;
    }
    const std::string id = msg.value("id", nlohmann::json()).dump();
    {
      std::lock_guard g(out_lock);
      ++outstanding;
    }
    CommandRequest req;
    req.name = msg["cmd"].is_string() ? msg["cmd"].get<std::string>() : std::string();
    req.args = msg.value("args", nlohmann::json::object());
    req.state = &state;
    req.open_channel = [id](const nlohmann::json& v) -> ProgressChannel {
      if (!v.is_object() || !v.contains("__channel")) return nullptr;
      std::string k = v["__channel"].dump();
      auto sink = std::make_shared<ChannelSink>();
      sink->post = [id, k](std::string message) {
        emit_line("{\"id\":" + id + ",\"channel\":" + k + ",\"message\":" + message + "}");
        return true;
      };
      return sink;
    };
    req.respond = [id](Reply r) {
      std::string out = "{\"id\":" + id + ",";
      switch (r.kind) {
        case Reply::Kind::Json: out += "\"ok\":" + r.json; break;
        case Reply::Kind::Reject: out += "\"err\":" + r.json; break;
        case Reply::Kind::Bytes: out += "\"bytes\":\"" + base64(r.bytes) + "\""; break;
      }
      out += "}";
      emit_line(out);
      std::lock_guard g(out_lock);
      if (--outstanding == 0) all_answered.notify_all();
    };
    std::string name = req.name;
    if (!dispatch_command(std::move(req))) {
      emit_line("{\"id\":" + id + ",\"err\":" + json_quote("command " + name + " not found") + "}");
      std::lock_guard g(out_lock);
      --outstanding;
    }
  }
  std::unique_lock g(out_lock);
  all_answered.wait(g, [] { return outstanding == 0; });
  return 0;
}
