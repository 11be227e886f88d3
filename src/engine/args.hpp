// Reading command arguments out of parsed JSON.
//
// Each reader answers the value or the text of an argument error in the words
// a JSON deserialiser would use ("invalid type: string \"50\", expected f32").
// Those texts are not error keys: the front end shows its generic error text
// for them. The dispatcher prefixes them with the command and the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace tessmaril_lib::args {

struct ArgError {
  std::string text;
};

template <class T>
using Read = std::variant<T, ArgError>;  // the value, or the argument error

template <class T>
bool ok(const Read<T>& r) { return r.index() == 0; }

// How a deserialiser names an unexpected JSON value: `string "50"`,
// `floating point \`128.5\``, `integer \`-1\``, `null`, `map`, `sequence`.
std::string describe(const nlohmann::json& v);

Read<std::string> string(const nlohmann::json& v);
// A path the page sends: a string, read as the path it stands for
// (path_bytes, engine/path_text.hpp), so that a name shown with U+FFFD
// reaches the file it was shown for.
Read<std::string> path(const nlohmann::json& v);
// Any JSON number, rounded to the nearest 32-bit float.
Read<float> f32(const nlohmann::json& v);
// Only an integer written without fraction or exponent, 0 to 4,294,967,295.
Read<std::uint32_t> u32(const nlohmann::json& v);
Read<bool> boolean(const nlohmann::json& v);

// Optional forms: null (or a missing key, handled by the caller) reads as none.
Read<std::optional<std::string>> opt_string(const nlohmann::json& v);
Read<std::optional<std::string>> opt_path(const nlohmann::json& v);
Read<std::optional<float>> opt_f32(const nlohmann::json& v);
Read<std::optional<std::uint32_t>> opt_u32(const nlohmann::json& v);
Read<std::optional<bool>> opt_boolean(const nlohmann::json& v);

}  // namespace tessmaril_lib::args
