#include "engine/path_text.hpp"

#include <map>
#include <mutex>

#include "engine/paths.hpp"

namespace tessmaril_lib {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Its own text, and no text that the table could hand out for other bytes:
// every such text carries U+FFFD.
bool plain(std::string_view s) { return s.find(kReplacement) == std::string_view::npos && paths::valid_utf8(s); }

struct Table {
  std::mutex lock;
  std::map<std::string, std::string, std::less<>> text_of;   // path bytes -> text
  std::map<std::string, std::string, std::less<>> bytes_of;  // text -> path bytes
};

// Never destroyed: worker threads may still read it while the process ends.
Table& table() {
  static Table* t = new Table();
  return *t;
}

// `name` with " (n)" before its last extension, so that the extension the
// intake goes by stays where it was.
std::string marked(std::string_view name, int n) {
  const std::string mark = " (" + std::to_string(n) + ")";
  const auto stem = paths::stem(name);
  const auto ext = paths::extension(name);
  if (!stem || !ext) return std::string(name) + mark;
  return std::string(*stem) + mark + "." + std::string(*ext);
}

// The text of the path `prefix`, whose last component is `name` and whose
// folder's text is `folder` (with its trailing separator). A folder's text
// stands for one folder only, so a name needs a mark only when another name
// in the same folder reads the same. Call with the lock held.
std::string registered(Table& t, std::string_view prefix, std::string folder, std::string_view name) {
  if (auto it = t.text_of.find(prefix); it != t.text_of.end()) return it->second;
  const std::string shown = paths::lossy_utf8(name);
  std::string text = folder + shown;
  for (int n = 2; t.bytes_of.contains(text); ++n) text = folder + marked(shown, n);
  t.bytes_of.emplace(text, prefix);
  t.text_of.emplace(prefix, text);
  return text;
}

}  // namespace

std::string path_text(std::string_view bytes) {
  if (plain(bytes)) return std::string(bytes);
  Table& t = table();
  std::lock_guard g(t.lock);
  // Folder by folder: a folder's text is settled before the names in it, so
  // the page can take a path's folder and find the same folder again.
  std::string text;
  bool all_plain = true;  // every component so far is its own text
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = bytes.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? bytes.size() : slash;
    const std::string_view name = bytes.substr(start, end - start);
    all_plain = all_plain && plain(name);
    if (all_plain) text.append(name);
    else text = registered(t, bytes.substr(0, end), std::move(text), name);
    if (slash == std::string_view::npos) return text;
    text.push_back('/');
    start = slash + 1;
  }
}

std::string path_bytes(std::string_view text) {
  if (text.find(kReplacement) == std::string_view::npos) return std::string(text);
  Table& t = table();
  std::lock_guard g(t.lock);
  // The whole text, else the longest folder of it that was handed out.
  for (std::size_t end = text.size(); end > 0;) {
    if (auto it = t.bytes_of.find(text.substr(0, end)); it != t.bytes_of.end())
      return it->second + std::string(text.substr(end));
    const std::size_t slash = text.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return std::string(text);
}

}  // namespace tessmaril_lib
