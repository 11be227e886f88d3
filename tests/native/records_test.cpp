/*
 * Checks how read_enhance_req turns JSON, given either as an object or as an eight-element array,
 * into an EnhanceReq, and how the JSON writers format floats, records and progress messages. The
 * helpers build a valid request with one key replaced and then look at the variant that comes
 * back: alternative 0 holds the request and alternative 1 the error text. The last test has send
 * post one progress message through a ChannelSink callback, and stay quiet when the callback
 * throws or the sink is null.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/channel.hpp"
#include "engine/json_write.hpp"
#include "engine/records.hpp"

using namespace tessmaril_lib;

namespace {

// All three required fields are present, so a test changes only the key it names; an existing key
// is overwritten, so req_with("strength", -3) gives strength -3, not 50.
nlohmann::json req_with(const char* key, nlohmann::json value) {
  nlohmann::json r = {{"inputPath", "/m/Talk.wav"}, {"strength", 50}, {"format", "wav"}};
  r[key] = std::move(value);
  return r;
}

// On refusal, the failure message shows the input and the error, and a default EnhanceReq is
// returned so the caller's own checks still run instead of std::get throwing.
EnhanceReq accept(const nlohmann::json& v) {
  auto r = read_enhance_req(v);
  EXPECT_EQ(r.index(), 0u) << v.dump() << " -> " << (r.index() ? std::get<1>(r) : "");
  return r.index() == 0 ? std::get<0>(r) : EnhanceReq{};
}

// An accepted input fails the test and yields an empty string, so any find() on the result fails
// as well.
std::string refuse(const nlohmann::json& v) {
  auto r = read_enhance_req(v);
  EXPECT_EQ(r.index(), 1u) << v.dump() << " was accepted";
  return r.index() == 1 ? std::get<1>(r) : std::string();
}

TEST(EnhanceReq, NumbersForStrengthAndTrim) {
  for (const char* text : {"50", "50.0", "5e1"}) {
    auto v = req_with("strength", nlohmann::json::parse(text));
    EXPECT_EQ(accept(v).strength, 50.0f) << text;
  }
  EXPECT_EQ(accept(req_with("strength", -3)).strength, -3.0f);
  EXPECT_EQ(accept(req_with("strength", 0.1)).strength, 0.1f);  // nearest f32
  EXPECT_EQ(*accept(req_with("trimStart", 1.5)).trimStart, 1.5f);
  EXPECT_FALSE(accept(req_with("trimEnd", nullptr)).trimEnd.has_value());
  // A number written as a JSON string is a type error; it is not converted.
  EXPECT_NE(refuse(req_with("strength", "50")).find("expected f32"), std::string::npos);
  // Beyond the float range: an infinity of the number's sign, never undefined.
  EXPECT_EQ(accept(req_with("strength", 1e39)).strength, std::numeric_limits<float>::infinity());
  EXPECT_EQ(*accept(req_with("trimStart", -1e300)).trimStart, -std::numeric_limits<float>::infinity());
  // The largest finite float is read as itself and is not rounded up to infinity.
  EXPECT_EQ(accept(req_with("strength", 3.4028235e38)).strength, std::numeric_limits<float>::max());
}

TEST(EnhanceReq, BitrateOnlyPlainUnsignedIntegers) {
  EXPECT_EQ(*accept(req_with("bitrate", 128)).bitrate, 128u);
  EXPECT_EQ(*accept(req_with("bitrate", 4294967295u)).bitrate, 4294967295u);
  EXPECT_FALSE(accept(req_with("bitrate", nullptr)).bitrate.has_value());
  // An absent key leaves bitrate empty, just as an explicit null does.
  EXPECT_FALSE(accept(req_with("x", 1)).bitrate.has_value());
  // Only unsigned JSON integers fit: 128.0 is refused even though its value is whole, -1 and
  // 4294967296 fall outside u32, and a quoted number is a string.
  for (const char* text : {"128.0", "128.5", "1e2", "-1", "4294967296", "\"128\""}) {
    std::string why = refuse(req_with("bitrate", nlohmann::json::parse(text)));
    EXPECT_NE(why.find("u32"), std::string::npos) << text << " -> " << why;
  }
}

TEST(EnhanceReq, ObjectForm) {
  nlohmann::json full = {{"inputPath", "/m/a.wav"}, {"strength", 100},    {"format", "flac"},
                         {"outputPath", nullptr},   {"outputDir", "/out"}, {"trimStart", 1},
                         {"trimEnd", 3},            {"bitrate", nullptr},  {"somethingElse", {1, 2}}};
  // The unknown key somethingElse is ignored, and null optionals stay empty.
  EnhanceReq r = accept(full);
  EXPECT_EQ(r.inputPath, "/m/a.wav");
  EXPECT_EQ(r.format, "flac");
  EXPECT_FALSE(r.outputPath.has_value());
  EXPECT_EQ(*r.outputDir, "/out");
  EXPECT_EQ(*r.trimEnd, 3.0f);

  // The first missing required field is the one named.
  struct Missing {
    nlohmann::json req;
    const char* named;
  };
  const Missing missing[] = {
      {{{"strength", 1}, {"format", "wav"}}, "`inputPath`"},
      {{{"format", "wav"}}, "`inputPath`"},
      {{{"inputPath", "/a"}, {"format", "wav"}}, "`strength`"},
      {{{"inputPath", "/a"}, {"strength", 1}}, "`format`"},
  };
  for (const auto& m : missing) EXPECT_EQ(refuse(m.req), std::string("missing field ") + m.named);
  EXPECT_EQ(refuse(nlohmann::json("x")), "invalid type: string \"x\", expected struct EnhanceReq");
  EXPECT_NE(refuse(req_with("outputDir", 3)).find("expected a string"), std::string::npos);
}

TEST(EnhanceReq, ArrayForm) {
  // Positions 0 to 2 are inputPath, strength and format, and five nullable slots follow; the last
  // slot is read as bitrate, as the u32 error for bad[7] shows.
  nlohmann::json eight = {"/m/a.wav", 100, "wav", nullptr, nullptr, nullptr, nullptr, nullptr};
  EnhanceReq r = accept(eight);
  EXPECT_EQ(r.strength, 100.0f);
  EXPECT_EQ(r.format, "wav");

  nlohmann::json seven = eight;
  seven.erase(seven.size() - 1);
  // A seven-element array is refused with the count of eight that the struct needs; a nine-element
  // array is refused at its first extra element.
  EXPECT_EQ(refuse(seven), "invalid length 7, expected struct EnhanceReq with 8 elements");
  nlohmann::json nine = eight;
  nine.push_back(nullptr);
  EXPECT_EQ(refuse(nine), "invalid length 9, expected fewer elements in array");
  nlohmann::json bad = eight;
  bad[7] = 12.5;
  EXPECT_NE(refuse(bad).find("expected u32"), std::string::npos);
}

TEST(JsonWrite, FloatsShortestAndNonFiniteAsNull) {
  struct Case {
    float value;
    const char* text;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Each text is the shortest one that reads back as the same float, and exponents have a sign and
  // at least two digits, as in 1e-07 and 3.4028235e+38.
  const Case cases[] = {
      {0.1f, "0.1"},       {50.0f, "50"},        {46.666668f, "46.666668"}, {-0.5f, "-0.5"},
      {1e-7f, "1e-07"},    {3.4028235e38f, "3.4028235e+38"},
      {std::nanf(""), "null"}, {inf, "null"}, {-inf, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_float(c.value), c.text);
    if (std::isfinite(c.value)) {  // the text reads back as the same f32
      EXPECT_EQ(std::strtof(c.text, nullptr), c.value) << c.text;
      EXPECT_TRUE(nlohmann::json::accept(c.text)) << c.text;
    }
  }
}

TEST(JsonWrite, RecordsKeepKeyOrderAndNulls) {
  // NaN and negative infinity among the peaks both become null, and the keys keep the order
  // duration, then peaks.
  WaveformData w{2.5f, {1.0f, std::nanf(""), 0.25f, -std::numeric_limits<float>::infinity()}};
  EXPECT_EQ(to_json(w), R"({"duration":2.5,"peaks":[1,null,0.25,null]})");
  EXPECT_EQ(to_json(EnhanceResult{"/m/a \"b\".wav"}), R"({"outputPath":"/m/a \"b\".wav"})");
  EXPECT_EQ(progress_json("restoring", 46.666668f),
            R"({"progress":46.666668,"stage":"restoring","etaSecs":null})");
  EXPECT_EQ(json_quote("a\nb\x01"), "\"a\\nb\\u0001\"");
}

TEST(Send, IgnoresAClosedOrFailingChannel) {
  std::vector<std::string> got;
  auto ch = std::make_shared<ChannelSink>();
  ch->post = [&](std::string m) {
    got.push_back(m);
    return true;
  };
  send(ch, "done", 100.0f);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"progress":100,"stage":"done","etaSecs":null})");

  auto closed = std::make_shared<ChannelSink>();
  // A throwing post stands for a receiver that has gone; send must swallow the exception, just as
  // it must accept a null sink.
  closed->post = [](std::string) -> bool { throw std::runtime_error("receiver gone"); };
  EXPECT_NO_THROW(send(closed, "done", 100.0f));
  EXPECT_NO_THROW(send(nullptr, "done", 100.0f));
}

}  // namespace
