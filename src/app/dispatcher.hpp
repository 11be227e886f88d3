// The command dispatcher: the one handler for every command the page invokes.
//
// The shell (or the headless driver, or a test) builds a CommandRequest and
// calls `dispatch_command` on the thread where it delivers commands. For a
// name in the table it answers exactly once through `respond`: at once for the
// quick commands, later from a worker thread for the four long ones
// (enhance_audio, waveform_data, analyze_quality, prewarm_engine), which each
// get a thread of their own so that a long enhancement never delays a
// waveform. For a name outside the table it answers nothing and returns false;
// the caller then rejects with its own command-not-found error.
//
//   CommandRequest req{.name = "dir_writable", .args = {{"path", "/tmp"}},
//                      .respond = [](Reply r) { ... }, .state = &state};
//   if (!dispatch_command(std::move(req))) reject("command not found");
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "engine/channel.hpp"

namespace tessmaril_lib {

struct Reply {
  enum class Kind { Json, Bytes, Reject };
  Kind kind = Kind::Json;
  std::string json;  // Json: the answer; Reject: the rejection, a JSON string
  std::vector<std::uint8_t> bytes;  // Bytes: the raw body

  static Reply ok(std::string json) { return {Kind::Json, std::move(json), {}}; }
  static Reply raw(std::vector<std::uint8_t> b) { return {Kind::Bytes, {}, std::move(b)}; }
  // Rejects with `text` as a JSON string (an error key or a shell message).
  static Reply reject(std::string_view text);
};

struct CommandRequest {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  // Called exactly once for a handled name, possibly from another thread.
  std::function<void(Reply)> respond;
  AppState* state = nullptr;       // injected `state`
  const AppHandle* app = nullptr;  // injected `app`; null where there is no shell
  // Turns the value the page sent for a channel argument into a channel; a
  // null pointer when the value is not a channel.
  std::function<ProgressChannel(const nlohmann::json&)> open_channel;
};

bool dispatch_command(CommandRequest req);

// The sixteen command names, for tests and for the shell's own checks.
extern const std::vector<std::string_view> COMMAND_NAMES;

}  // namespace tessmaril_lib
