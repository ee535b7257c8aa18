// The generic JSON reader: syntax error texts and positions, strings, numbers, nesting, values.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>

#include "proto/json.hpp"

namespace file_json_reader_test {
namespace {

using orvik_proto::json::Error;
using orvik_proto::json::Number;
using orvik_proto::json::parse;
using orvik_proto::json::Reader;
using orvik_proto::json::Style;
using orvik_proto::json::to_string;
using orvik_proto::json::Type;
using orvik_proto::json::Value;

// Drives the JSON reader with literal and seeded random texts and compares the decoded values,
// error texts and positions. A whole text goes through parse, which yields a value or an error,
// while the finer tests call Reader step by step. Reader calls return a bool, and the details of a
// failure are then fetched with error(). Inside an object the order matters: begin_object, then
// next_member, or next_key followed by colon, then exactly one call that consumes the value. Tests
// share no state, and the random ones use fixed seeds, so a failing text comes up again on the
// next run.
struct SyntaxCase {
  // A std::string rather than a character pointer, because one case holds a NUL byte in the middle
  // and is built with its explicit length of 5.
  std::string text;
  // Compared with the message alone; this table does not check line or column.
  std::string error;
};

TEST(JsonReader, SyntaxErrorTexts) {
  // An early end of text names what was awaited at that point. "[1, 2" could go on with a comma or
  // a bracket, so the list is named, while "[1," needs another element, so a value is named.
  // Literals follow the same split: "tru" is a value cut off, but "trux" has a wrong character and
  // gives "expected ident".
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"[1, 2", "EOF while parsing a list"},
      {"[", "EOF while parsing a list"},
      {"[1,", "EOF while parsing a value"},
      {"{\"a\": 1", "EOF while parsing an object"},
      {"{", "EOF while parsing an object"},
      {"{\"a\"", "EOF while parsing an object"},
      {"{\"a\":", "EOF while parsing a value"},
      {"{\"a\":1,", "EOF while parsing a value"},
      {"\"abc", "EOF while parsing a string"},
      {"\"ab\\", "EOF while parsing a string"},
      {"{\"a\" 1}", "expected `:`"},
      {"[1 2]", "expected `,` or `]`"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
      {"tru", "EOF while parsing a value"},
      {"trux", "expected ident"},
      {"nul", "EOF while parsing a value"},
      {"nulx", "expected ident"},
      {"fals3", "expected ident"},
      {"+1", "expected value"},
      {".5", "expected value"},
      {"]", "expected value"},
      {"[,1]", "expected value"},
      {"{1: 2}", "key must be a string"},
      {"{,}", "key must be a string"},
      {"{\"a\":1, 2}", "key must be a string"},
      {"[1,]", "trailing comma"},
      {"{\"a\":1,}", "trailing comma"},
      {"1 2", "trailing characters"},
      {"{} x", "trailing characters"},
      {"\"\\x\"", "invalid escape"},
      {"-", "EOF while parsing a value"},
      {"-a", "invalid number"},
      {"01", "invalid number"},
      {"1.", "EOF while parsing a value"},
      {"1.e5", "invalid number"},
      {"1e", "EOF while parsing a value"},
      {"1e+", "EOF while parsing a value"},
      {"1.]", "invalid number"},
      {"1ex", "invalid number"},
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      {"\"\\udc00\"", "invalid unicode code point"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape"},
      {"\"\\u12g4\"", "unexpected end of hex escape"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\xff\"", "invalid unicode code point"},
      {"\"\xc3\"", "invalid unicode code point"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point"},  // encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point"},      // overlong
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // ASSERT leaves the test on failure, so error() below is read only from a result that really
    // failed.
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().text, c.error) << c.text;
  }
}

TEST(JsonReader, ErrorPositions) {
  // Lines and columns count from 1. The third line is three spaces, "2", a space and "x", which
  // puts the offending "x" at column 6.
  auto e = parse("{\n  \"a\": [1,\n   2 x]\n}").error();
  EXPECT_EQ(e.text, "expected `,` or `]`");
  EXPECT_EQ(e.line, 3u);
  EXPECT_EQ(e.column, 6u);
  EXPECT_EQ(e.display(), "expected `,` or `]` at line 3 column 6");

  e = parse("[1, 2").error();
  EXPECT_EQ(e.line, 1u);
  EXPECT_EQ(e.column, 5u);  // at the end: the last character
}

// A number cut off by the end of the text is a value cut off like any other, reported at the
// end; a number broken by a character is malformed, reported at that character.
TEST(JsonReader, NumbersCutOffByTheEnd) {
  const struct {
    std::string text;
    std::string display;
  } cases[] = {
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"0.", "EOF while parsing a value at line 1 column 2"},
      {"[1e", "EOF while parsing a value at line 1 column 3"},
      {"[1e-", "EOF while parsing a value at line 1 column 4"},
      {"{\"a\":\n -2.5E+", "EOF while parsing a value at line 2 column 7"},
      {"[1.,2]", "invalid number at line 1 column 4"},
      {"[-x]", "invalid number at line 1 column 3"},
      {"[1e+]", "invalid number at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().display(), c.display) << c.text;
    // Skipped values and typed reads report the same.
    Reader r(c.text);
    EXPECT_FALSE(r.skip_value());
    EXPECT_EQ(r.error().display(), c.display) << c.text;
  }
  Reader r("1e-");
  Number n;
  EXPECT_FALSE(r.read_number(n));
  EXPECT_EQ(r.error().display(), "EOF while parsing a value at line 1 column 3");
}

// next_key() stops after the key, so that a reader can judge it before the colon.
TEST(JsonReader, KeyThenColon) {
  Reader r("{\"a\" : 1, \"b\"");
  bool more = false;
  std::string_view key;
  ASSERT_TRUE(r.begin_object());
  // The return value only says that reading succeeded; `more` says whether a member was found.
  // Both are needed before `key` can be used.
  ASSERT_TRUE(r.next_key(more, key) && more);
  EXPECT_EQ(key, "a");
  // Offsets count from 0, so the four bytes {"a" occupy 0 to 3 and offset 4 is the space before
  // the colon. next_key has not skipped that space.
  EXPECT_EQ(r.offset(), 4u);
  ASSERT_TRUE(r.colon());
  ASSERT_TRUE(r.skip_value());
  ASSERT_TRUE(r.next_key(more, key) && more);
  EXPECT_EQ(key, "b");
  // The text ends where the colon should be, so the object is reported as cut off, at its 13th and
  // last character. The next reader meets a "1" instead and gets "expected `:`".
  EXPECT_FALSE(r.colon());
  EXPECT_EQ(r.error().display(), "EOF while parsing an object at line 1 column 13");

  Reader bad("{\"a\" 1}");
  ASSERT_TRUE(bad.begin_object() && bad.next_key(more, key) && more);
  EXPECT_FALSE(bad.colon());
  EXPECT_EQ(bad.error().display(), "expected `:` at line 1 column 6");
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](int levels, char open, char close) {
    // Parentheses are needed here: with braces, std::string would take the count and the character
    // as a two-character list.
    return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
  };
  // 127 open containers are the most accepted; the 128th fails even though its brackets are
  // balanced.
  EXPECT_TRUE(parse(nested(127, '[', ']')).has_value());
  auto e = parse(nested(128, '[', ']'));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text, "recursion limit exceeded");

  std::string objects;
  // The innermost "1" adds no level, since scalars do not count towards the limit.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(127, '}');
  EXPECT_TRUE(parse(objects).has_value());
  // One array around 127 objects makes 128 levels, which shows that arrays and objects draw on the
  // same count.
  std::string deeper = "[" + objects + "]";
  EXPECT_EQ(parse(deeper).error().text, "recursion limit exceeded");

  // Skipping counts the same levels.
  const std::string too_deep = "[" + nested(127, '[', ']') + "]";
  Reader r(too_deep);
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.error().text, "recursion limit exceeded");

  // Deep input far beyond the limit fails without exhausting the stack.
  EXPECT_EQ(parse(std::string(100000, '[')).error().text, "recursion limit exceeded");
}

TEST(JsonReader, Strings) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // The streamed message is evaluated only when the assertion fails, so v.error() is not touched
    // on a successful result.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text;
    EXPECT_EQ(v->as_string(), c.value) << c.text;
  }
}

// Strings are scanned several bytes at a time: whatever ends or interrupts the plain run (the
// closing quote, an escape, a control character, UTF-8, a bad byte, the end of the text) is
// found at every offset, with the same value or error text and position.
TEST(JsonReader, StringsAtEveryOffset) {
  struct Case {
    std::string inner;     // after the plain run
    std::string value;     // expected value after the plain run (when no error)
    std::string error;     // expected error text, or empty
    std::size_t column_after;  // error column counted from the first byte of `inner`
  };
  const Case cases[] = {
      {"\"", "", "", 0},
      {"\\n\"", "\n", "", 0},
      {"\xc3\xa9\"", "\xc3\xa9", "", 0},
      {"\x7f\"", "\x7f", "", 0},
      {"\x01\"", "", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {"\xff\"", "", "invalid unicode code point", 1},
      {"\\q\"", "", "invalid escape", 2},
      {"", "", "EOF while parsing a string", 0},
  };
  // Lengths 0 to 20 put the byte after the run at every remainder of any block size up to 16, and
  // also past a first full block.
  for (std::size_t run = 0; run <= 20; ++run) {
    const std::string plain(run, 'k');
    for (const auto& c : cases) {
      const std::string text = "\"" + plain + c.inner;
      Reader r(text);
      std::string_view v;
      const bool ok = r.read_string(v);
      if (c.error.empty()) {
        ASSERT_TRUE(ok) << text << ": " << r.error().text;
        EXPECT_EQ(v, plain + c.value) << text;
      } else {
        ASSERT_FALSE(ok) << text;
        const Error e = r.error();
        EXPECT_EQ(e.text, c.error) << text;
        // A column_after of 0 stands for an error at the end of the text. Otherwise the opening
        // quote and the run come first: with run 3 and \q the quote is column 1, the run 2 to 4,
        // the backslash 5 and the "q" 6, which is 1 + 3 + 2.
        const std::size_t expected_column = c.column_after == 0 ? text.size() : 1 + run + c.column_after;
        EXPECT_EQ(e.column, expected_column) << text;
      }
      // The same bytes as a member key.
      const std::string object = "{" + text + (c.error.empty() ? ":1}" : "");
      // Failing cases get no colon or closing brace, so the cut-off string stays the very end of
      // the text and its error column is the object's size.
      Reader k(object);
      bool more = false;
      std::string_view key;
      ASSERT_TRUE(k.begin_object());
      const bool key_ok = k.next_member(more, key);
      if (c.error.empty()) {
        ASSERT_TRUE(key_ok) << object << ": " << k.error().text;
        EXPECT_TRUE(more);
        EXPECT_EQ(key, plain + c.value) << object;
        // The order carries the check: the value is consumed first, then next_member must succeed
        // with `more` false at the closing brace, and only then can finish() accept the end.
        EXPECT_TRUE(k.skip_value() && k.next_member(more, key) && !more && k.finish()) << object;
      } else {
        ASSERT_FALSE(key_ok) << object;
        const Error e = k.error();
        EXPECT_EQ(e.text, c.error) << object;
        // One more than for the bare string, because the opening brace precedes the quote.
        EXPECT_EQ(e.column, c.column_after == 0 ? object.size() : 2 + run + c.column_after) << object;
      }
    }
  }
}

TEST(JsonReader, Numbers) {
  struct Case {
    std::string text;
    Number::Kind kind;
    double value;
  };
  // Integers stay exact while they fit: Unsigned up to 2^64 - 1, Signed for negatives down to
  // -2^63. One step beyond either bound, or a fraction or exponent, gives Float. Too small a
  // magnitude, as in 1e-400, reads as zero, whereas 1e400 is an error.
  const Case cases[] = {
      {"0", Number::Kind::Unsigned, 0},
      {"18446744073709551615", Number::Kind::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", Number::Kind::Float, 18446744073709551616.0},
      {"-9223372036854775808", Number::Kind::Signed, -9223372036854775808.0},
      {"-9223372036854775809", Number::Kind::Float, -9223372036854775809.0},
      {"-5", Number::Kind::Signed, -5},
      {"1.5", Number::Kind::Float, 1.5},
      {"1E3", Number::Kind::Float, 1000},
      {"-2.5e-3", Number::Kind::Float, -0.0025},
      {"1e-400", Number::Kind::Float, 0.0},
      {"9999999999999999999", Number::Kind::Unsigned, 9999999999999999999.0},
      {"99999999999999999999", Number::Kind::Float, 99999999999999999999.0},
      {"123456789012345678901", Number::Kind::Float, 123456789012345678901.0},
      {"-18446744073709551615", Number::Kind::Float, -18446744073709551615.0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text;
    EXPECT_EQ(v->as_number().kind, c.kind) << c.text;
    EXPECT_EQ(v->as_number().as_double(), c.value) << c.text;
  }
  // As a double, 2^64 - 1 rounds to 2^64, so the table cannot tell the two apart by value. Reading
  // `u` checks the exact integer.
  EXPECT_EQ(parse("18446744073709551615")->as_number().u, 18446744073709551615u);
}

// Every number literal reads as the double nearest to its decimal value: the same bits as
// std::from_chars, over seeded random literals of every length and exponent, and over integers
// that lie exactly halfway between two doubles (ties go to the even one).
TEST(JsonReader, NumbersAreCorrectlyRounded) {
  std::mt19937_64 rng{20261213};
  // The ASSERT inside returns from this lambda only, so the loops go on with the next text after a
  // failure.
  auto check = [](const std::string& text) {
    Reader r(text);
    Number n;
    ASSERT_TRUE(r.read_number(n)) << text << ": " << r.error().text;
    double expected = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    // Comparing bits also tells -0.0 from 0.0, which == would treat as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(n.as_double()), std::bit_cast<std::uint64_t>(expected)) << text;
  };
  for (int i = 0; i < 200000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 20);
    std::string mantissa;
    for (int k = 0; k < digits; ++k) mantissa += static_cast<char>('0' + rng() % 10);
    // A leading zero followed by more digits is an invalid number, so the first digit is redrawn
    // from 1 to 9.
    if (mantissa[0] == '0') mantissa[0] = static_cast<char>('1' + rng() % 9);
    std::string text = rng() % 2 ? "-" : "";
    // The point may fall before, inside or after the digits: "123" becomes "0.123" for 0, "1.23"
    // for 1 and "123.0" for 3. Each text thus has a fraction and does not read as a plain integer.
    const int point = static_cast<int>(rng() % (digits + 1));
    text += point == 0 ? "0." + mantissa : point == digits ? mantissa + ".0" : mantissa.substr(0, point) + "." + mantissa.substr(point);
    // The cast to int comes before the subtraction because the generator's result is unsigned and
    // would wrap below zero. Exponents run from -40 to 40.
    if (rng() % 2) text += "e" + std::to_string(static_cast<int>(rng() % 81) - 40);
    check(text);
  }
  // Digit counts around what one 64-bit word holds, long runs of leading zeros and of digits.
  for (const char* text : {"0.1234567890123456789", "0.12345678901234567891", "1234567890.123456789",
                           "12345678901.23456789e-3", "0.0000000000000000000123456789", "-0.000001",
                           "9007199254740993.0", "9007199254740993.000000000000001", "1.00000000000000011102230246251565404236316680908203125",
                           "1.0000000000000001110223024625156540423631668090820312500000000000000001e5"})
    check(text);
  check("3." + std::string(400, '1'));
  // The 1 stands at the 401st decimal place, so the value is 10^-401 * 10^400 = 0.1. Judging the
  // exponent without the zeros would wrongly put it out of range.
  check("0." + std::string(400, '0') + "1e400");
  // The mask clears the sign bit and the lowest exponent bit. The exponent field can then never be
  // all ones, which rules out infinities and NaN, for which JSON has no number form.
  for (int i = 0; i < 20000; ++i) {
    // Printed shortest and with 17 digits.
    const double d = std::bit_cast<double>(rng() & 0x7FEFFFFFFFFFFFFF);
    char buf[64];
    check(std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr));
    // Precision 16 counts the digits after the point; with the one before it that makes 17.
    check(std::string(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, 16).ptr));
  }
  for (int i = 0; i < 20000; ++i) {
    // Odd integers above 2^53 are halfway between two doubles (scaled by powers of ten too).
    const std::uint64_t odd = ((std::uint64_t{1} << 53) + (rng() % (std::uint64_t{1} << 53))) | 1;
    // Between 2^53 and 2^54 doubles are 2 apart. 9007199254740993 lies midway between ...992 and
    // ...994 and goes to ...992, whose significand is even. The ".0" keeps the literal from being
    // read as an exact integer.
    check(std::to_string(odd) + ".0");
    check(std::to_string(odd) + "e" + std::to_string(rng() % 10));
  }
}

TEST(JsonReader, ValueTreeRoundTrip) {
  const std::string text = R"({"a":[1,-2,1.5,true,false,null,"x\n"],"b":{},"c":[],"d":{"e":{"f":"g"}}})";
  // Whitespace around the value is accepted and leaves no trace in the tree, so the compact output
  // must equal the inner text alone.
  auto v = parse(" \n" + text + "\t ");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_string(*v), text);
  // Each level indents by two spaces, while an empty object or array stays on one line.
  EXPECT_EQ(to_string(*v, Style::Indented),
            "{\n  \"a\": [\n    1,\n    -2,\n    1.5,\n    true,\n    false,\n    null,\n    \"x\\n\"\n  ],\n"
            "  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": {\n      \"f\": \"g\"\n    }\n  }\n}");
  ASSERT_NE(v->find("d"), nullptr);
  EXPECT_EQ(v->find("zz"), nullptr);
}

TEST(JsonReader, PullApiAndRawValues) {
  Reader r(R"({"jsonrpc":"2.0","method":"move","params":{"a":[1,{"b":2}]},"id":7})");
  ASSERT_TRUE(r.begin_object());
  bool more;
  std::string_view key, raw;
  std::string method;
  std::uint64_t id = 0;
  // The loop stops both at the closing brace and on an error, so ok() has to be checked afterwards
  // to tell them apart. Each branch consumes one value, which next_member relies on to find the
  // next key.
  while (r.next_member(more, key) && more) {
    if (key == "params") {
      // Yields the value's source text, nested containers included, without building a tree.
      ASSERT_TRUE(r.raw_value(raw));
    } else if (key == "method") {
      std::string_view s;
      ASSERT_TRUE(r.read_string(s));
      method = s;
    } else if (key == "id") {
      Number n;
      ASSERT_TRUE(r.read_number(n));
      id = n.u;
    } else {
      ASSERT_TRUE(r.skip_value());
    }
  }
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(raw, R"({"a":[1,{"b":2}]})");
  EXPECT_EQ(method, "move");
  EXPECT_EQ(id, 7u);
}

TEST(JsonReader, TypeErrorsDescribeTheValue) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Scalars are quoted with their value, containers are named only by kind. The "expected" part
  // comes from the method called: read_string asks for a string, read_bool below for a boolean.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected a string"},
      {"-5", "invalid type: integer `-5`, expected a string"},
      {"1.5", "invalid type: floating point `1.5`, expected a string"},
      {"1e20", "invalid type: floating point `1e20`, expected a string"},
      {"true", "invalid type: boolean `true`, expected a string"},
      {"null", "invalid type: null, expected a string"},
      {"[1]", "invalid type: sequence, expected a string"},
      {"{}", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::string_view s;
    EXPECT_FALSE(r.read_string(s));
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
  Reader r("\"a\\\"b\\n\\u0001\"");
  bool b;
  EXPECT_FALSE(r.read_bool(b));
  EXPECT_EQ(r.error().text, "invalid type: string \"a\\\"b\\n\\u{1}\", expected a boolean");
}

}  // namespace
}  // namespace file_json_reader_test
