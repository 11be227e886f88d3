#include "engine/output_name.hpp"

#include <optional>

#include "engine/files.hpp"
#include "engine/paths.hpp"

namespace tessmaril_lib {

namespace {

std::string_view text_or(std::optional<std::string_view> part, std::string_view fallback) {
  return part && paths::valid_utf8(*part) ? *part : fallback;
}

}  // namespace

std::string folder_of(std::string_view path) { return std::string(paths::parent(path).value_or(".")); }

std::string output_path_for(const EnhanceReq& req) {
  if (req.outputPath) return *req.outputPath;
  const std::string folder = req.outputDir ? *req.outputDir : folder_of(req.inputPath);
  const std::string_view stem = text_or(paths::stem(req.inputPath), "ljud");
  return paths::join(folder, std::string(stem) + "_tessmaril." + req.format);
}

std::string numbered_output_path(const std::string& path, int n) {
  if (n <= 1) return path;
  const std::string stem(text_or(paths::stem(path), "ljud"));
  const std::string ext(text_or(paths::extension(path), "m4a"));
  return paths::join(folder_of(path), stem + " (" + std::to_string(n) + ")." + ext);
}

std::string free_output_path(const std::string& path, const std::function<bool(const std::string&)>& taken) {
  const auto in_use = [&](const std::string& p) { return taken ? taken(p) : files::entry_exists(p); };
  for (int n = 1; n <= kOutputNames; ++n) {
    std::string candidate = numbered_output_path(path, n);
    if (!in_use(candidate)) return candidate;
  }
  return path;
}

}  // namespace tessmaril_lib
