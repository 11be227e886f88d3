/*
 * Splits the hold text into lines and turns each well-formed line into a ReadHold; a malformed
 * line is skipped and never fails the rest.
 */
#include "platform/shell/read_hold.hpp"

#include <charconv>

namespace tessmaril_lib::shell {

namespace {

// Reads a decimal number and the one blank after it from the front of `line`.
template <typename T>
bool take_number(std::string_view& line, T& out) {
  const char* end = line.data() + line.size();
  const auto [next, ec] = std::from_chars(line.data(), end, out);
  // Fails on no digits, on overflow of T, or when the number is not followed by a blank, so "6000"
  // at the end of a line is refused.
  if (ec != std::errc() || next == line.data() || next == end || *next != ' ') return false;
  line.remove_prefix(static_cast<std::size_t>(next - line.data()) + 1);
  return true;
}

}  // namespace

std::vector<ReadHold> read_holds(bool automation, std::string_view text) {
  std::vector<ReadHold> holds;
  while (automation && !text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    ReadHold h;
    // For "6000 1000000 /a b" this gives ms 6000 and from 1000000, and leaves "/a b", which is
    // kept whole as the path.
    if (!take_number(line, h.ms) || !take_number(line, h.from) || h.ms > kMaxReadHoldMs) continue;
    if (line.empty() || line.front() != '/') continue;
    h.path = line;
    holds.push_back(std::move(h));
  }
  return holds;
}

}  // namespace tessmaril_lib::shell
