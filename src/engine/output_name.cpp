#include "engine/output_name.hpp"

#include <cerrno>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "app/probes.hpp"
#include "engine/files.hpp"
#include "engine/paths.hpp"

namespace tessmaril_lib {

namespace {

// The folder a path is in: its parent, "." when it has none.
std::string folder_of(std::string_view path) { return std::string(paths::parent(path).value_or(".")); }

std::string_view text_or(std::optional<std::string_view> part, std::string_view fallback) {
  return part && paths::valid_utf8(*part) ? *part : fallback;
}

// The sequence of `path`, whose file name may lose the end of its first
// `cuttable` bytes.
OutputNames names_of(const std::string& path, std::size_t cuttable) {
  OutputNames names;
  names.folder = folder_of(path);
  names.first = path;
  const std::string_view name = paths::file_name(path).value_or("");
  names.first_head = name.substr(0, std::min(cuttable, name.size()));
  names.first_rest = name.substr(names.first_head.size());
  const std::string_view stem = text_or(paths::stem(path), "ljud");
  names.ext = text_or(paths::extension(path), "m4a");
  const bool head_first = stem.starts_with(names.first_head);
  names.head = head_first ? names.first_head : std::string(stem);
  names.tail = head_first ? stem.substr(names.first_head.size()) : "";
  return names;
}

using Characters = std::vector<std::string_view>;

// Adds to `refused` the characters of `group` that `folder` refuses in a file
// name: a name holding the whole group is tried first, and only a refused
// group is halved, so a folder that takes every character answers one call.
// The group sits inside the name (after `prefix`, before a "_"), so a folder
// that refuses a name ending in a point or a space refuses neither of them
// here. A name already there (EEXIST) shows that the folder takes it.
void learn_refused(const std::string& folder, const std::string& prefix, std::span<const std::string_view> group,
                   const files::PlaceCalls& calls, std::set<std::string, std::less<>>& refused) {
  if (group.empty()) return;
  std::string name = prefix;
  for (std::string_view c : group) name += c;
  name += '_';
  const int e = calls.try_name(folder.c_str(), name.c_str());
  if (e == 0 || e == EEXIST) return;
  if (group.size() == 1) {
    refused.emplace(group.front());
    return;
  }
  const std::size_t half = group.size() / 2;
  learn_refused(folder, prefix, group.first(half), calls, refused);
  learn_refused(folder, prefix, group.subspan(half), calls, refused);
}

// `s` with every character in `refused` replaced by "_"; whether any was.
bool replace_refused(std::string& s, const std::set<std::string, std::less<>>& refused) {
  std::string out;
  bool replaced = false;
  for (std::string_view c : paths::characters(s)) {
    const bool refuse = refused.contains(c);
    out += refuse ? std::string_view("_") : c;
    replaced = replaced || refuse;
  }
  s = std::move(out);
  return replaced;
}

}  // namespace

OutputNames::OutputNames(const std::string& path)
    : OutputNames(names_of(path, paths::stem(path).value_or(paths::file_name(path).value_or("")).size())) {}

OutputNames output_names(const EnhanceReq& req) {
  if (req.outputPath) return OutputNames(*req.outputPath);
  const std::string folder = req.outputDir ? *req.outputDir : folder_of(req.inputPath);
  const std::string_view stem = text_or(paths::stem(req.inputPath), "ljud");
  return names_of(paths::join(folder, std::string(stem) + "_tessmaril." + req.format), stem.size());
}

std::string output_path_for(const EnhanceReq& req) { return output_names(req).first; }

std::string output_name(const OutputNames& names, int n) {
  if (n <= 1) {
    if (names.first_head.size() + names.first_rest.size() <= names.name_max) return names.first;
    return paths::join(names.folder, paths::fit(names.first_head, names.first_rest, names.name_max));
  }
  return paths::join(names.folder,
                     paths::fit(names.head, names.tail + " (" + std::to_string(n) + ")." + names.ext, names.name_max));
}

std::string free_output_path(const OutputNames& names, const std::function<bool(const std::string&)>& taken) {
  const auto in_use = [&](const std::string& p) { return taken ? taken(p) : files::entry_exists(p); };
  for (int n = 1; n <= kOutputNames; ++n) {
    std::string candidate = output_name(names, n);
    if (!in_use(candidate)) return candidate;
  }
  return names.first;
}

OutputNames suited_to_folder(OutputNames names, const files::PlaceCalls& calls) {
  names.name_max = files::name_limit(names.folder, calls);
  // Every character once, in groups whose trial names fit the limit.
  std::set<std::string_view> seen;
  for (const std::string* part : {&names.first_head, &names.first_rest, &names.head, &names.tail, &names.ext})
    for (std::string_view c : paths::characters(*part)) seen.insert(c);
  const std::string prefix = probe_file_name() + "_";
  const std::size_t room = names.name_max > prefix.size() + 1 ? names.name_max - prefix.size() - 1 : 1;
  std::set<std::string, std::less<>> refused;
  Characters group;
  std::size_t bytes = 0;
  for (std::string_view c : seen) {
    if (!group.empty() && bytes + c.size() > room) {
      learn_refused(names.folder, prefix, group, calls, refused);
      group.clear();
      bytes = 0;
    }
    group.push_back(c);
    bytes += c.size();
  }
  learn_refused(names.folder, prefix, group, calls, refused);
  if (refused.empty()) return names;

  bool first_changed = replace_refused(names.first_head, refused);
  first_changed = replace_refused(names.first_rest, refused) || first_changed;
  for (std::string* part : {&names.head, &names.tail, &names.ext}) replace_refused(*part, refused);
  if (first_changed) names.first = paths::join(names.folder, names.first_head + names.first_rest);
  return names;
}

int try_output_name(const OutputNames& names, const std::string& path, const files::PlaceCalls& calls) {
  const std::string prefix = probe_file_name() + ".";
  const std::size_t room = names.name_max > prefix.size() ? names.name_max - prefix.size() : 0;
  const std::string trial = prefix + std::string(paths::last_of(paths::file_name(path).value_or("."), room));
  return calls.try_name(names.folder.c_str(), trial.c_str());
}

}  // namespace tessmaril_lib
