// Paths as the page knows them. A path is bytes; the page holds text. Most
// paths are valid UTF-8 and are their own text. For the others the shell
// shows each byte that is not UTF-8 as U+FFFD, which makes a name safe to
// show but not to open: "caf\xe9.wav" would read "caf\uFFFD.wav", the name
// of another file that may exist. So every text that carries U+FFFD is
// handed out through one table, kept for the life of the process, that
// remembers which bytes it stands for, and every text the page sends back
// is read through the same table.
//
//   path_text("/m/caf\xe9.wav")        -> "/m/caf\uFFFD.wav"
//   path_text("/m/caf\xe8.wav")        -> "/m/caf\uFFFD (2).wav"   (the first text is taken)
//   path_bytes("/m/caf\uFFFD (2).wav") -> "/m/caf\xe8.wav"
//
// Thread-safe; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessmaril_lib {

// The text the page knows the path `bytes` by. A path that is valid UTF-8
// without U+FFFD is its own text. Any other path is made text component by
// component: bytes that are not UTF-8 become U+FFFD, and where that text of
// the component (in its folder's text) already stands for other bytes, " (n)"
// goes before the component's last extension, n = 2, 3, ... until it is free.
// The same bytes always give the same text; two paths never share one. Every
// place where a path becomes text for the page calls this: dialogs, drops,
// files opened through the system, the paths in command answers.
std::string path_text(std::string_view bytes);

// The path a text from the page stands for: the bytes path_text gave it for,
// or, for a path below such a text (a name the page joins to a folder it was
// given), those bytes followed by the rest of the text. Any other text is its
// own path. Every path a command or shell operation receives from the page
// is read through this.
std::string path_bytes(std::string_view text);

}  // namespace tessmaril_lib
