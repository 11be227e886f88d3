/*
 * Builds JSON text in out_, with need_comma_ telling whether the next value in the current
 * container takes a leading comma. Every value writer calls before_value; begin_object,
 * begin_array and key set it to false so a first element or a key's value gets none, and
 * end_object and end_array set it to true so a following sibling does. Callers must balance begins
 * and ends and follow each key with exactly one value.
 */
#include "engine/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tessmaril_lib {

std::string json_float(float f) {
  if (!std::isfinite(f)) return "null";
  char buf[32];
  // Without a format argument to_chars gives the shortest form that reads back as the same float.
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, res.ptr);
}

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Read as unsigned so bytes of 0x80 and above, such as UTF-8, count as above 0x20 and pass
  // through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

void JsonWriter::before_value() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // No before_value here: a closing brace never takes a comma. Example: {"a":1,"b":2} puts its
  // only comma before the key "b".
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  before_value();
  out_ += json_quote(k);
  out_.push_back(':');
  need_comma_ = false;  // the value follows without a comma
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::number(float f) {
  before_value();
  out_ += json_float(f);
  return *this;
}

JsonWriter& JsonWriter::number(std::optional<float> f) {
  return f ? number(*f) : null();
}

JsonWriter& JsonWriter::number(std::uint64_t u) {
  before_value();
  out_ += std::to_string(u);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  out_ += json_quote(s);
  return *this;
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& s) {
  return s ? string(*s) : null();
}

JsonWriter& JsonWriter::floats(std::span<const float> values) {
  begin_array();
  // begin_array clears need_comma_, so the first number has no comma and each later one does.
  for (float v : values) number(v);
  return end_array();
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  // The text goes in as given, unchecked, counted as one value for comma placement.
  before_value();
  out_ += json;
  return *this;
}

}  // namespace tessmaril_lib
