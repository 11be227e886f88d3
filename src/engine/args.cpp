/*
 * Reads typed command arguments from nlohmann::json values. Each reader returns a Read variant:
 * index 0 holds the value, index 1 an ArgError whose text is built from describe in a
 * deserialiser's wording. The optional readers turn null into none and otherwise defer to the
 * plain reader. path reuses string and then maps the text through path_bytes.
 */
#include "engine/args.hpp"

#include <cmath>
#include <limits>

#include "engine/json_write.hpp"
#include "engine/path_text.hpp"

namespace tessmaril_lib::args {

namespace {

// The text reads, for example, "invalid type: boolean `true`, expected a string".
ArgError invalid_type(const nlohmann::json& v, std::string_view expected) {
  return {"invalid type: " + describe(v) + ", expected " + std::string(expected)};
}

// An error from `read` is passed through unchanged; only null short-circuits to none.
template <class T, class F>
Read<std::optional<T>> optional(const nlohmann::json& v, F read) {
  if (v.is_null()) return std::optional<T>{};
  Read<T> r = read(v);
  if (!ok(r)) return std::get<1>(std::move(r));
  return std::optional<T>{std::get<0>(std::move(r))};
}

// Rounds to the nearest float; a value past the float range becomes an
// infinity of its sign (a plain conversion would be undefined there).
float nearest_f32(double d) {
  // Past FLT_MAX, IEEE rounding still maps values below FLT_MAX + 2^103 (half the 2^104 spacing at
  // that exponent) to FLT_MAX. The tie and anything above it go to infinity, because FLT_MAX has
  // an odd mantissa. So 3.5e38 becomes +infinity.
  constexpr double max = std::numeric_limits<float>::max();
  if (d > max || d < -max) {
    // Values that still round to FLT_MAX stay finite, as IEEE rounding has it.
    const double half_ulp = std::ldexp(1.0, std::numeric_limits<float>::max_exponent - 25);
    if (d >= max + half_ulp) return std::numeric_limits<float>::infinity();
    if (d <= -max - half_ulp) return -std::numeric_limits<float>::infinity();
    return d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(d);
}

}  // namespace

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::string: return "string " + json_quote(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    default: return "value";
  }
}

Read<std::string> string(const nlohmann::json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return Read<std::string>(std::in_place_index<0>, v.get<std::string>());
}

Read<std::string> path(const nlohmann::json& v) {
  Read<std::string> r = string(v);
  if (ok(r)) std::get<0>(r) = path_bytes(std::get<0>(r));
  return r;
}

Read<float> f32(const nlohmann::json& v) {
  switch (v.type()) {
    // Large integers lose precision here: 16,777,217 reads as 16,777,216.
    case nlohmann::json::value_t::number_integer: return static_cast<float>(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return static_cast<float>(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return nearest_f32(v.get<double>());
    default: return invalid_type(v, "f32");
  }
}

Read<std::uint32_t> u32(const nlohmann::json& v) {
  // is_number_integer is true for signed and unsigned JSON integers alike, so only fractional or
  // exponent forms fail as a type error.
  if (!v.is_number_integer()) return invalid_type(v, "u32");  // floats, 128.0 included
  // The signed value is read only for signed integers. Because of short-circuiting, a negative
  // value never reaches the unsigned read below.
  bool negative = v.is_number_unsigned() ? false : v.get<std::int64_t>() < 0;
  // For example, -1 and 4,294,967,296 both give "invalid value: integer `…`, expected u32".
  if (negative || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return ArgError{"invalid value: " + describe(v) + ", expected u32"};
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Read<bool> boolean(const nlohmann::json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// Each optional form wraps its plain reader, so the plain reader's error texts are what null-free
// input yields.
Read<std::optional<std::string>> opt_string(const nlohmann::json& v) { return optional<std::string>(v, string); }
Read<std::optional<std::string>> opt_path(const nlohmann::json& v) { return optional<std::string>(v, path); }
Read<std::optional<float>> opt_f32(const nlohmann::json& v) { return optional<float>(v, f32); }
Read<std::optional<std::uint32_t>> opt_u32(const nlohmann::json& v) { return optional<std::uint32_t>(v, u32); }
Read<std::optional<bool>> opt_boolean(const nlohmann::json& v) { return optional<bool>(v, boolean); }

}  // namespace tessmaril_lib::args
