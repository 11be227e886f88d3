/*
 * Checks the key prefix first, then the size and the nesting depth, and only then parses the rest
 * as JSON into a BridgeCall. Each refusal gives its reason after "invalid call: ". json_depth
 * scans the text once and skips string contents, so the parser never sees input nested deeper than
 * kMaxBridgeDepth.
 */
#include "platform/shell/bridge_message.hpp"

namespace tessmaril_lib::shell {

namespace {

BridgeRead refused(std::string why) { return {std::nullopt, "invalid call: " + std::move(why)}; }

// Compares without stopping at the first difference.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

int json_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // Returning as soon as the limit is passed bounds the work: with a limit of 32, the 33rd
      // nested opening bracket ends the scan.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

BridgeRead read_bridge_message(std::string_view text, std::string_view key) {
  // An empty key refuses every message. Otherwise the key must fill the first key.size() bytes and
  // be followed by exactly one blank.
  if (key.empty() || text.size() <= key.size() || !same_key(text.substr(0, key.size()), key) ||
      text[key.size()] != ' ')
    return refused("not from the bridge");
  text.remove_prefix(key.size() + 1);
  // The size limit is checked after the key is removed, so it counts only the JSON text.
  if (text.size() > kMaxBridgeMessageBytes) return refused("too large");
  if (json_depth(text, kMaxBridgeDepth) > kMaxBridgeDepth) return refused("nested too deep");

  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return refused("not a JSON object");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return refused("no command name");
  BridgeCall call{0, cmd->get<std::string>(), nlohmann::json::object()};
  if (auto id = msg.find("id"); id != msg.end() && id->is_number_unsigned()) {
    const std::uint64_t n = id->get<std::uint64_t>();
    // An id above 2^53, beyond the whole numbers JavaScript holds exactly, is left at 0 rather
    // than refused.
    if (n <= (std::uint64_t{1} << 53)) call.id = n;
  }
  // args is taken as whatever JSON value it holds; it is not checked to be an object.
  if (auto args = msg.find("args"); args != msg.end()) call.args = std::move(*args);
  return {std::move(call), {}};
}

}  // namespace tessmaril_lib::shell
