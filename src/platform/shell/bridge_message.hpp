// Reading what the page's bridge posts to the native side, before anything
// acts on it. A message is the per-launch bridge key, one blank, and a JSON
// object {"id": <number>, "cmd": "<name>", "args": {...}}:
//
//   BridgeRead r = read_bridge_message(text, key);
//   if (!r.call) return reject(r.refusal);
//   dispatch(r.call->cmd, std::move(r.call->args));
//
// Only the bridge script holds the key: the shell injects it into the top
// frame of the application's own origin and nowhere else, so a message
// without it was posted by some other frame, or by a script that went around
// the bridge, and is refused unread. A message larger than
// kMaxBridgeMessageBytes or nested deeper than kMaxBridgeDepth is refused
// before it is parsed: the parsed value is copied, compared and destroyed by
// code that recurses once per level, and the page must not choose how deep.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessmaril_lib::shell {

// Far above what the front end sends (a path or a short record per call).
inline constexpr std::size_t kMaxBridgeMessageBytes = 1 << 20;
// Arrays and objects inside one another, the message's own object included.
inline constexpr int kMaxBridgeDepth = 32;

struct BridgeCall {
  // The call's number, which its answer carries back (a whole number from 1
  // to 2^53); 0 when the message has none.
  std::uint64_t id = 0;
  std::string cmd;
  nlohmann::json args;  // an empty object when the message has none
};

struct BridgeRead {
  std::optional<BridgeCall> call;
  std::string refusal;  // why not, when `call` is empty: "invalid call: ..."
};

BridgeRead read_bridge_message(std::string_view text, std::string_view key);

// The deepest nesting of arrays and objects in a JSON text, brackets inside
// strings not counted; stops counting (and answers more than `limit`) once
// `limit` is passed. Linear, without recursion.
int json_depth(std::string_view text, int limit);

}  // namespace tessmaril_lib::shell
