// What the page gets back from a file or folder dialog.
//
// `names` are the chosen paths as the file system spells them (bytes, any
// encoding). The answer is JSON: null when nothing was chosen, the first path
// for a single choice, an array of every path for several. Each path becomes
// the text the page knows it by (engine/path_text.hpp), so a name that is not
// UTF-8 costs only its own odd bytes, never the whole answer, and leads back
// to the file that was chosen. Any thread.
#pragma once

#include <span>
#include <string>

namespace tessmaril_lib::shell {

std::string file_dialog_answer(std::span<const std::string> names, bool multiple);

}  // namespace tessmaril_lib::shell
