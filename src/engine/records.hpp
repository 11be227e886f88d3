// Records that cross between the engine and the front end.
//
// `EnhanceReq` arrives as a JSON object (keys by name, unknown keys ignored)
// or as an array of exactly eight values in field order. The answers are
// written with JsonWriter: keys in the listed order, nulls written, floats as
// the shortest text that reads back, non-finite floats as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessmaril_lib {

// The three paths hold the paths' bytes: the texts the page sends are read
// back through path_bytes (engine/path_text.hpp).
struct EnhanceReq {
  std::string inputPath;
  float strength = 0.0f;  // clamped to 0..100 by restoration, not here
  std::string format;     // "m4a", "wav", "flac"; also the output extension
  std::optional<std::string> outputPath;
  std::optional<std::string> outputDir;
  std::optional<float> trimStart;  // seconds
  std::optional<float> trimEnd;    // seconds
  std::optional<std::uint32_t> bitrate;  // kbit/s
};

// The request, or the argument-error text (not an error key).
std::variant<EnhanceReq, std::string> read_enhance_req(const nlohmann::json& v);

struct EnhanceResult {
  std::string outputPath;  // text: the written path as path_text gives it
};
std::string to_json(const EnhanceResult& r);

struct WaveformData {
  float duration = 0.0f;  // seconds
  std::vector<float> peaks;  // 0..1, at most `buckets` entries
};
std::string to_json(const WaveformData& w);

}  // namespace tessmaril_lib
