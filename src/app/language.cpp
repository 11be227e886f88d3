/*
 * Picks the interface language by scanning the preferred-language list in order and taking the
 * first entry whose first two letters are "sv" or "en", in any case, and that is either exactly
 * those two letters or followed by '-' or '_'. app_language feeds it GLib's list of language
 * names.
 */
#include "app/language.hpp"

#include <glib.h>

#include <vector>

namespace tessmaril_lib {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "sv" or "en" when `entry` names that language, empty otherwise.
std::string_view decides(std::string_view entry) {
  // Entries shorter than two characters, such as "C", never decide.
  if (entry.size() < 2) return {};
  const char a = lower(entry[0]), b = lower(entry[1]);
  std::string_view lang = (a == 's' && b == 'v') ? "sv" : (a == 'e' && b == 'n') ? "en" : "";
  if (lang.empty()) return {};
  // A third character must be a separator, so "en_US.UTF-8" gives "en" while "env" is passed over.
  if (entry.size() == 2 || entry[2] == '-' || entry[2] == '_') return lang;
  return {};
}

}  // namespace

std::string_view language_from(std::span<const std::string_view> preferred) {
  for (std::string_view e : preferred) {
    std::string_view lang = decides(e);
    if (!lang.empty()) return lang;
  }
  return "en";
}

std::string_view app_language() {
  std::vector<std::string_view> list;
  // GLib's array ends with a null pointer; the views point into GLib's strings and are used only
  // within this call.
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) list.emplace_back(*n);
  return language_from(list);
}

}  // namespace tessmaril_lib
