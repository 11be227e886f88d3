/*
 * Builds the dialog's JSON answer: when multiple is false, only the first name is sent, as a
 * string; otherwise every name is sent in order, as an array.
 */
#include "platform/shell/dialog_answer.hpp"

#include "engine/json_write.hpp"
#include "engine/path_text.hpp"

namespace tessmaril_lib::shell {

std::string file_dialog_answer(std::span<const std::string> names, bool multiple) {
  if (names.empty()) return "null";
  if (!multiple) return json_quote(path_text(names.front()));
  JsonWriter w;
  w.begin_array();
  for (const std::string& n : names) w.string(path_text(n));
  w.end_array();
  return std::move(w).str();
}

}  // namespace tessmaril_lib::shell
