/*
 * Reads an enhance request from JSON, given either as an eight-element array or as an object, and
 * writes the engine's result records as JSON text. Both request forms go through read_field by
 * field index, so kFieldNames and the switch in read_field must keep the same order. Reading stops
 * at the first bad field and answers only its error text.
 */
#include "engine/records.hpp"

#include "engine/args.hpp"
#include "engine/json_write.hpp"

namespace tessmaril_lib {

namespace {

constexpr const char* kFieldNames[8] = {"inputPath", "strength", "format",  "outputPath",
                                       "outputDir", "trimStart", "trimEnd", "bitrate"};

// Reads field `i` of the request from `v` into `req`; answers the error text.
std::optional<std::string> read_field(EnhanceReq& req, int i, const nlohmann::json& v) {
  // An args reader answers either a value (alternative 0) or an error holding text (alternative
  // 1). On an error, dst is left as it was.
  auto take = [](auto read, auto& dst) -> std::optional<std::string> {
    if (!args::ok(read)) return std::get<1>(std::move(read)).text;
    dst = std::get<0>(std::move(read));
    return std::nullopt;
  };
  switch (i) {
    case 0: return take(args::path(v), req.inputPath);
    case 1: return take(args::f32(v), req.strength);
    case 2: return take(args::string(v), req.format);
    case 3: return take(args::opt_path(v), req.outputPath);
    case 4: return take(args::opt_path(v), req.outputDir);
    case 5: return take(args::opt_f32(v), req.trimStart);
    case 6: return take(args::opt_f32(v), req.trimEnd);
    // Only indices 0..7 are passed in, so the default branch is the bitrate field at index 7.
    default: return take(args::opt_u32(v), req.bitrate);
  }
}

}  // namespace

std::variant<EnhanceReq, std::string> read_enhance_req(const nlohmann::json& v) {
  EnhanceReq req;
  if (v.is_array()) {
    // The message differs for arrays that are too short and arrays that are too long, but both
    // lengths are rejected.
    if (v.size() < 8)
      return "invalid length " + std::to_string(v.size()) + ", expected struct EnhanceReq with 8 elements";
    if (v.size() > 8)
      return "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
    for (int i = 0; i < 8; ++i)
      if (auto e = read_field(req, i, v[static_cast<std::size_t>(i)])) return *e;
    return req;
  }
  if (!v.is_object()) return "invalid type: " + args::describe(v) + ", expected struct EnhanceReq";
  // Fields are read in declaration order, so the first missing required one
  // (inputPath, strength, format) is the one named.
  for (int i = 0; i < 8; ++i) {
    // Keys that are not in kFieldNames are never looked up, so they are ignored.
    auto it = v.find(kFieldNames[i]);
    if (it == v.end()) {
      if (i < 3) return std::string("missing field `") + kFieldNames[i] + "`";
      continue;  // optional: absent means none
    }
    if (auto e = read_field(req, i, *it)) return *e;
  }
  return req;
}

std::string to_json(const EnhanceResult& r) {
  JsonWriter w;
  w.begin_object().key("outputPath").string(r.outputPath).end_object();
  return std::move(w).str();
}

std::string to_json(const WaveformData& d) {
  JsonWriter w;
  w.begin_object();
  w.key("duration").number(d.duration);
  w.key("peaks").floats(d.peaks);
  w.end_object();
  return std::move(w).str();
}

}  // namespace tessmaril_lib
