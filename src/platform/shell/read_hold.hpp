// A test hook of the local-file server: the bytes of a named file from a
// given offset on are held back for a while, as a slow network share holds
// them, so that automated tests can show what the players do while data is
// late. Off unless the app runs under --automation and its environment names
// files in TESSMARIL_READ_HOLD; it only ever delays a read (no thread waits
// for it), and at most kMaxReadHoldMs.
//
//   TESSMARIL_READ_HOLD="6000 1000000 /tmp/talk.wav"
//
// holds every read of /tmp/talk.wav at or past byte 1,000,000 until 6 s after
// the first such read was asked for; later reads are not held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessmaril_lib::shell {

inline constexpr std::uint32_t kMaxReadHoldMs = 60'000;

struct ReadHold {
  std::string path;        // absolute; compared with the real path of the opened file
  std::uint64_t from = 0;  // the first byte held back
  std::uint32_t ms = 0;    // how long, counted from the first read that reaches `from`
};

// The holds that `text` asks for when `automation` is set, none otherwise:
// one a line, "<ms> <first byte> <absolute path>" (the path is the rest of
// the line, blanks included). A line that does not read so, or asks for more
// than kMaxReadHoldMs, is left out. Any thread.
std::vector<ReadHold> read_holds(bool automation, std::string_view text);

}  // namespace tessmaril_lib::shell
