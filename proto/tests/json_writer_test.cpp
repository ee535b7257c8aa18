// Number and string forms of the writer; layout of the indented style.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "proto/json.hpp"

namespace file_json_writer_test {
namespace {

using orvik_proto::json::parse;
using orvik_proto::json::Style;
using orvik_proto::json::Writer;

// append_double adds to the string it is given, so starting from an empty one leaves just the text
// of this number to compare.
std::string dbl(double v) {
  std::string s;
  Writer::append_double(s, v);
  return s;
}

std::string flt(float v) {
  std::string s;
  Writer::append_float(s, v);
  return s;
}

TEST(JsonWriter, DoubleForms) {
  // Nonzero magnitudes from 1e-5 up to, but not including, 1e16 are written as plain decimals,
  // others with an exponent: 1.5e-5 gives 0.000015, while 9.99e-6 keeps its exponent.
  // 9999999999999998.0 is the last double before 1e16.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {-1.0, "-1.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e20, "1.5e20"},
      {123456.789, "123456.789"},
      {-2.5e-300, "-2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(dbl(v), text) << text;
}

TEST(JsonWriter, FloatForms) {
  // Floats switch at 1e-6 and 1e13 instead, and use the shortest digits for a float: 0.1f widened
  // to double would print as 0.10000000149011612.
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},       {1.0f, "1.0"},         {1e-6f, "0.000001"}, {9e-7f, "9e-7"},
      {1e12f, "1000000000000.0"}, {1e13f, "1e13"}, {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(flt(v), text) << text;
}

TEST(JsonWriter, DoublesReadBackExactly) {
  std::mt19937_64 rng{42};
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaN are written as null, which cannot read back as a number.
    if (!std::isfinite(v)) continue;
    const std::string text = dbl(v);
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->as_number().as_double(), v) << text;
  }
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  // Sixteen is the byte count of the whole literal, counting the accented letter as its two UTF-8
  // bytes.
  Writer::append_string(out, std::string("a\"b\\c\b\f\n\r\t\x01\x1f\x7f\xc3\xa9/", 16));
  // Control characters without a short escape become four-digit escapes in lower-case hex; 0x7f,
  // the UTF-8 bytes and the slash pass through unchanged.
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9/\"");
}

TEST(JsonWriter, IndentedLayout) {
  std::string out;
  Writer w(out, Style::Indented);
  w.begin_array();
  w.begin_object();
  w.key("a");
  w.number(std::uint64_t{1});
  w.key("b");
  w.begin_array();
  w.end_array();
  w.key("c");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.begin_object();
  w.end_object();
  w.end_array();
  // Each open level indents by two spaces, so the keys at depth two get four; empty containers
  // close on the same line.
  EXPECT_EQ(out, "[\n  {\n    \"a\": 1,\n    \"b\": [],\n    \"c\": {}\n  },\n  {}\n]");
}

}  // namespace
}  // namespace file_json_writer_test
