// A small JSON writer for the records the engine and shell answer with.
//
// Keys come out in the order they are written (records have a fixed key
// order), absent optionals are written as null, and 32-bit floats are written
// in the shortest decimal form that reads back as the same float; NaN and the
// infinities become null. Not thread-safe: one writer per answer.
//
//   JsonWriter w;
//   w.begin_object();
//   w.key("progress"); w.number(96.0f);
//   w.key("stage");    w.string("exporting");
//   w.key("etaSecs");  w.null();
//   w.end_object();
//   w.str();  // {"progress":96,"stage":"exporting","etaSecs":null}
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessmaril_lib {

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& boolean(bool b);
  JsonWriter& number(float f);  // non-finite -> null
  JsonWriter& number(std::optional<float> f);
  JsonWriter& number(std::uint64_t u);
  JsonWriter& string(std::string_view s);
  JsonWriter& optional_string(const std::optional<std::string>& s);
  JsonWriter& floats(std::span<const float> values);  // array of numbers
  // Inserts already-serialised JSON as one value (a nested record).
  JsonWriter& raw(std::string_view json);

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  bool need_comma_ = false;
};

// The shortest decimal spelling of a finite float that reads back as the same
// float ("0.1", "50", "1e-07"); "null" for NaN and the infinities.
std::string json_float(float f);

// A JSON string literal with quotes and the escapes JSON requires.
std::string json_quote(std::string_view s);

}  // namespace tessmaril_lib
