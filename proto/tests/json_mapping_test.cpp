// The JSON mapping of messages: every field kind, options, the posture package, the reply envelope.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <google/protobuf/dynamic_message.h>

#include "orvik_test/kinds.pb.h"
#include "proto/json_mapping.hpp"
#include "proto/json_registry.hpp"
#include "proto/json_rpc.hpp"
#include "proto/posture.hpp"

namespace file_json_mapping_test {
namespace {

namespace json = orvik_proto::json;
namespace posture = orvik_proto::orvik::posture;
namespace pb = google::protobuf;

// Reads `in` as T and writes it back compact; "ERR <text>" when reading or writing fails.
template <class T>
std::string through(std::string_view in) {
  T m;
  // The error's text leaves out the position, while display() adds " at line L column C". Tests
  // that go through this helper therefore compare the wording alone.
  if (auto r = json::read(in, m); !r) return "ERR " + r.error().text;
  auto out = json::to_json(m);
  if (!out) return "WERR " + out.error().text;
  return *out;
}

struct Case {
  std::string in;
  std::string out;  // written form, or "ERR <reader text>"
};

// fn is a plain function pointer, so an instance of through for one message type can be passed
// directly. Each mismatch reports its input, and the remaining cases still run.
void run(const std::vector<Case>& cases, std::string (*fn)(std::string_view)) {
  for (const auto& c : cases) EXPECT_EQ(fn(c.in), c.out) << "input: " << c.in;
}

// The members of a default message without the outer braces, which the tests add themselves.
// Fields with presence, such as od, item, time and empty, are missing because they are unset,
// while u64 is written as a string. A new field in Kinds has to be added here in its place.
const std::string kKindsDefault =
    R"("d":0.0,"f":0.0,"i32":0,"u32":0,"u64":"0","b":false,"s":"","kind":"PT","ds":[],"kinds":[],"items":[],)"
    R"("styles":{},"autoRestart":false,"sensor":"DISABLE","parity":"None","single":"ONLY","pair":"FIRST","names":[])";

TEST(JsonMapping, DefaultsAreWrittenAndEmptyObjectReads) {
  EXPECT_EQ(through<orvik_test::Kinds>("{}"), "{" + kKindsDefault + "}");
  EXPECT_EQ(through<orvik_test::Kinds>(" {\n} "), "{" + kKindsDefault + "}");
  EXPECT_EQ(through<pb::Empty>("{}"), "{}");
}

TEST(JsonMapping, NumberFields) {
  // The value is pasted in as raw text, so a case may be malformed on purpose: "[1" becomes
  // {"u32":[1}, and the reader complains about the missing comma or bracket.
  auto field = [](std::string_view key, std::string_view value) {
    return through<orvik_test::Kinds>("{\"" + std::string(key) + "\":" + std::string(value) + "}");
  };
  // Builds the expected text by swapping one value in the default text: for u32 and 7 it finds
  // "u32":, takes everything up to the next comma or brace, and puts 7 there. The key must already
  // be in the default text, which is why the case for od spells out the whole object.
  auto ok = [](std::string_view key, std::string_view written) {
    std::string all = "{" + kKindsDefault + "}";
    const std::string needle = "\"" + std::string(key) + "\":";
    const auto at = all.find(needle) + needle.size();
    const auto end = all.find_first_of(",}", at);
    return all.replace(at, end - at, written);
  };
  // This is the error for a JSON value that does not fit the field, such as a negative or
  // fractional number for u32. A string is accepted and parsed on its own terms, and then fails
  // with the parser's own message.
  const std::string content = "ERR data did not match any variant of untagged enum Content";
  struct NumberCase {
    const char* key;
    const char* value;
    std::string expect;
  };
  // Quoted and bare numbers follow different rules. In quotes, a plus sign and leading zeros are
  // fine but spaces are not. 4294967296 is too large for u32 either way, yet the messages differ.
  // Quoted "1e400" becomes infinity and is written as null, while bare 1e400 is a range error. For
  // f, 1e39 is beyond a float and also ends as null. Negative zero keeps its sign in doubles and
  // becomes 0 in i32.
  const NumberCase cases[] = {
      {"u32", "7", ok("u32", "7")},
      {"u32", R"("7")", ok("u32", "7")},
      {"u32", R"("+7")", ok("u32", "7")},
      {"u32", R"("007")", ok("u32", "7")},
      {"u32", "4294967295", ok("u32", "4294967295")},
      {"u32", "-1", content},
      {"u32", "7.0", content},
      {"u32", "4294967296", content},
      {"u32", "null", content},
      {"u32", "[1", "ERR expected `,` or `]`"},
      {"u32", R"("-1")", "ERR invalid digit found in string"},
      {"u32", R"(" 7")", "ERR invalid digit found in string"},
      {"u32", R"("+")", "ERR invalid digit found in string"},
      {"u32", R"("")", "ERR cannot parse integer from empty string"},
      {"u32", R"("4294967296")", "ERR number too large to fit in target type"},
      {"i32", "-2147483648", ok("i32", "-2147483648")},
      {"i32", R"("-7")", ok("i32", "-7")},
      {"i32", "2147483648", content},
      {"i32", R"("-2147483649")", "ERR number too small to fit in target type"},
      {"i32", R"("-")", "ERR invalid digit found in string"},
      {"i32", "1e2", content},
      {"u64", "5", ok("u64", "\"5\"")},
      {"u64", R"("18446744073709551615")", ok("u64", "\"18446744073709551615\"")},
      {"u64", R"("18446744073709551616")", "ERR number too large to fit in target type"},
      {"u64", "-5", content},
      {"d", "1", ok("d", "1.0")},
      {"d", "-0", ok("d", "-0.0")},
      {"d", "-0.0", ok("d", "-0.0")},
      {"d", "-0e5", ok("d", "-0.0")},
      {"d", R"("-0")", ok("d", "-0.0")},
      {"d", "0", ok("d", "0.0")},
      {"ds", "[-0,0,-0.0]", ok("ds", "[-0.0,0.0,-0.0]")},
      {"i32", "-0", ok("i32", "0")},
      {"d", "1.5", ok("d", "1.5")},
      {"d", R"("1.5")", ok("d", "1.5")},
      {"d", R"("1e3")", ok("d", "1000.0")},
      {"d", R"("+.5")", ok("d", "0.5")},
      {"d", R"("1.")", ok("d", "1.0")},
      {"d", R"("NaN")", ok("d", "null")},
      {"d", R"("-inf")", ok("d", "null")},
      {"d", R"("Infinity")", ok("d", "null")},
      {"d", R"("1e400")", ok("d", "null")},
      {"d", "18446744073709551616", ok("d", "1.8446744073709552e19")},
      {"d", "null", content},
      {"d", "true", content},
      {"d", "{\"a\":1}", content},
      {"d", R"("")", "ERR cannot parse float from empty string"},
      {"d", R"("1.5x")", "ERR invalid float literal"},
      {"d", R"(" 1")", "ERR invalid float literal"},
      {"d", R"(".")", "ERR invalid float literal"},
      {"d", R"("1e")", "ERR invalid float literal"},
      {"d", "1e400", "ERR number out of range"},
      {"f", "0.1", ok("f", "0.1")},
      {"f", "1e39", ok("f", "null")},
      {"od", "null", "{" + kKindsDefault + "}"},
      {"od", "0", R"({"d":0.0,"f":0.0,"i32":0,"u32":0,"u64":"0","b":false,"s":"","kind":"PT","od":0.0,"ds":[],)"
                  R"("kinds":[],"items":[],"styles":{},"autoRestart":false,"sensor":"DISABLE","parity":"None",)"
                  R"("single":"ONLY","pair":"FIRST","names":[]})"},
      {"ds", R"([1, "2.5", 3e0])", ok("ds", "[1.0,2.5,3.0]")},
      {"ds", "[null]", content},
      {"ds", "null", "ERR invalid type: null, expected a sequence"},
      {"ds", "1", "ERR invalid type: integer `1`, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(field(c.key, c.value), c.expect) << c.key << " = " << c.value;
}

TEST(JsonMapping, OtherScalarFields) {
  auto field = [](std::string_view key, std::string_view value) {
    return through<orvik_test::Kinds>("{\"" + std::string(key) + "\":" + std::string(value) + "}");
  };
  EXPECT_NE(field("b", "true").find("\"b\":true"), std::string::npos);
  // Unlike number fields, booleans and strings accept no other kind of value: "true" in quotes is
  // no boolean, and 1 is neither. The message quotes the value that was found.
  const std::pair<std::pair<const char*, const char*>, const char*> errors[] = {
      {{"b", "1"}, "ERR invalid type: integer `1`, expected a boolean"},
      {{"b", "\"true\""}, "ERR invalid type: string \"true\", expected a boolean"},
      {{"b", "null"}, "ERR invalid type: null, expected a boolean"},
      {{"s", "1"}, "ERR invalid type: integer `1`, expected a string"},
      {{"s", "null"}, "ERR invalid type: null, expected a string"},
      {{"s", "{}"}, "ERR invalid type: map, expected a string"},
      {{"names", "[\"a\", 1]"}, "ERR invalid type: integer `1`, expected a string"},
  };
  for (const auto& [kv, err] : errors) EXPECT_EQ(field(kv.first, kv.second), err) << kv.first << " = " << kv.second;
  // The raw literal passes the backslashes on to the reader. The control character is decoded on
  // reading and must be escaped again on writing.
  EXPECT_NE(field("s", R"("a\"b\u0001")").find(R"("s":"a\"b\u0001")"), std::string::npos);
  EXPECT_NE(field("names", R"(["x",""])").find(R"("names":["x",""])"), std::string::npos);
}

TEST(JsonMapping, Enumerations) {
  auto field = [](std::string_view key, std::string_view value) {
    return through<orvik_test::Kinds>("{\"" + std::string(key) + "\":" + std::string(value) + "}");
  };
  // This text already starts with "expected one of", and the reader puts "expected" in front of
  // it, so the word appears twice in the errors below.
  const std::string pvat = R"(expected one of: ["PT", "PVT", "PVAT"])";
  // Names must match in case, and a defined number is accepted but written back as its name. A
  // quoted "1" is looked up as a name, not as a number. For an unknown name the wording depends on
  // how many variants there are: one, two joined by "or", or a list.
  const std::pair<std::pair<const char*, const char*>, std::string> cases[] = {
      {{"kind", "\"PVT\""}, "\"kind\":\"PVT\""},
      {{"kind", "1"}, "\"kind\":\"PVT\""},
      {{"sensor", "21"}, "\"sensor\":\"TORQUE6\""},
      {{"parity", "\"Odd\""}, "\"parity\":\"Odd\""},
      {{"kinds", "[\"PVAT\", 0]"}, "\"kinds\":[\"PVAT\",\"PT\"]"},
      {{"kind", "\"pvt\""}, "ERR unknown variant `pvt`, expected one of `PT`, `PVT`, `PVAT`"},
      {{"kind", "\"1\""}, "ERR unknown variant `1`, expected one of `PT`, `PVT`, `PVAT`"},
      {{"parity", "\"ODD\""}, "ERR unknown variant `ODD`, expected one of `None`, `Odd`, `Even`"},
      {{"single", "\"X\""}, "ERR unknown variant `X`, expected `ONLY`"},
      {{"pair", "\"X\""}, "ERR unknown variant `X`, expected `FIRST` or `SECOND`"},
      {{"kind", "3"}, "ERR invalid value: integer `3`, expected " + pvat},
      {{"kind", "-1"}, "ERR invalid value: integer `-1`, expected " + pvat},
      {{"sensor", "3"}, "ERR invalid value: integer `3`, expected expected one of: [\"DISABLE\", \"INSTANTANEOUS\", "
                        "\"CONTINUOUS\", \"WEIGHT1\", \"TORQUE6\"]"},
      {{"kind", "1.0"}, "ERR invalid type: floating point `1.0`, expected " + pvat},
      {{"kind", "null"}, "ERR invalid type: null, expected " + pvat},
      {{"kind", "true"}, "ERR invalid type: boolean `true`, expected " + pvat},
      {{"kind", "[]"}, "ERR invalid type: sequence, expected " + pvat},
      {{"kinds", "[\"PT\", \"X\"]"}, "ERR unknown variant `X`, expected one of `PT`, `PVT`, `PVAT`"},
  };
  for (const auto& [kv, expect] : cases) {
    const std::string got = field(kv.first, kv.second);
    // Entries starting with ERR are the whole result; the others are a fragment to be found
    // somewhere in the written object.
    if (expect.starts_with("ERR"))
      EXPECT_EQ(got, expect) << kv.first << " = " << kv.second;
    else
      EXPECT_NE(got.find(expect), std::string::npos) << kv.first << " = " << kv.second << " -> " << got;
  }
}

TEST(JsonMapping, WritingAnUndefinedEnumerationNumberFails) {
  orvik_test::Kinds k;
  k.set_sensor(static_cast<orvik_test::ForceSensor>(3));
  auto out = json::to_json(k);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text, "Invalid variant 3");
  // The sensor is made valid again so that the next failure can come only from the repeated field.
  k.set_sensor(orvik_test::DISABLE);
  k.add_kinds(static_cast<orvik_test::PvatKind>(-4));
  EXPECT_EQ(json::to_json(k).error().text, "Invalid variant -4");

  std::string buffer = "prefix";
  // Fields such as d come before kinds in the output, so they have been handled by the time -4 is
  // met. The buffer must still end as it began, so a caller may keep using it after a failed
  // write.
  EXPECT_FALSE(json::write(k, buffer).has_value());
  EXPECT_EQ(buffer, "prefix");  // nothing appended
}

TEST(JsonMapping, NumbersCutOffByTheEnd) {
  // A value that is read: the end of the text inside a number is the end of the text. A value that is skipped
  // (an unknown key's) is checked for its form only: a missing digit is an invalid number, at the same place.
  const std::vector<Case> cases = {
      {R"({"d":1.)", "ERR EOF while parsing a value at line 1 column 7"},
      {R"({"d":-)", "ERR EOF while parsing a value at line 1 column 6"},
      {R"({"d":2e+)", "ERR EOF while parsing a value at line 1 column 8"},
      {R"({"unknown":1.)", "ERR invalid number at line 1 column 13"},
      {R"({"unknown":-)", "ERR invalid number at line 1 column 12"},
      {R"({"unknown":[0,2e)", "ERR invalid number at line 1 column 16"},
      {"{\"unknown\":\n  2E-", "ERR invalid number at line 2 column 5"},
      {R"({"unknown":{"x":7.5e)", "ERR invalid number at line 1 column 20"},
      // Bad forms are found where a read value's are.
      {R"({"unknown":1.x})", "ERR invalid number at line 1 column 14"},
      {R"({"unknown":01})", "ERR invalid number at line 1 column 13"},
      {R"({"unknown":-a})", "ERR invalid number at line 1 column 13"},
      {R"({"unknown":1ex})", "ERR invalid number at line 1 column 14"},
      {R"({"unknown":1.5)", "ERR EOF while parsing an object at line 1 column 14"},
      // A skipped number is not converted, so it has no range.
      {R"({"unknown":1e400,"i32":-0})", R"({"d":0.0)"},
  };
  for (const auto& c : cases) {
    orvik_test::Kinds m;
    const auto r = json::read(c.in, m);
    // On success the first 8 characters are compared, which is exactly {"d":0.0 and enough to show
    // that the text was read. Failures use display(), because here the position matters.
    const std::string got = r ? json::to_json(m).value().substr(0, 8) : "ERR " + r.error().display();
    EXPECT_EQ(got, c.out) << "input: " << c.in;
  }
}

TEST(JsonMapping, KeysDuplicatesAndNulls) {
  // Posture keys are matched exactly as declared, so Kind and cartFrameIndex are unknown and their
  // values ignored, even ones of the wrong type. A null leaves a message field unset and does not
  // count as an occurrence, so a value may follow it; a null after a value is a duplicate.
  const std::vector<Case> cases = {
      {R"({"Kind":"X","cartFrameIndex":{"name":"a"},"kind":"JOINT"})", R"({"kind":"JOINT"})"},
      {R"({"kind":"JOINT","kind":"JOINT"})", "ERR duplicate field `kind`"},
      {R"({"cart":null,"cart":{}})", R"({"kind":"UNKNOWN","cart":{}})"},
      {R"({"cart":{},"cart":null})", "ERR duplicate field `cart`"},
      {R"({"cart":nul})", "ERR expected ident"},
      {R"({"cart":n)", "ERR EOF while parsing a value"},
      {R"({"unknown":{"deep":[1,2,{"x":null}]},"kind":2})", R"({"kind":"CARTESIAN"})"},
      {R"({"unknown":"unclosed})", "ERR EOF while parsing a string"},
      {R"({"unknown":[1,]})", "ERR trailing comma"},
      {"[]", "ERR invalid type: sequence, expected struct orvik.posture.Pose"},
      {R"("pose")", "ERR invalid type: string \"pose\", expected struct orvik.posture.Pose"},
      {"null", "ERR invalid type: null, expected struct orvik.posture.Pose"},
      {"{} {}", "ERR trailing characters"},
  };
  run(cases, &through<posture::Pose>);
}

// A key is judged when it is read: a repeated field, a member of the empty message and a map key
// that is no number fail at the key, whatever follows it, at the position of the key's closing
// quote (the last character read).
TEST(JsonMapping, KeyErrorsAreDecidedAtTheKey) {
  auto pose = [](std::string_view in) {
    posture::Pose m;
    auto r = json::read(in, m);
    return r ? std::string("OK") : r.error().display();
  };
  auto kinds = [](std::string_view in) {
    orvik_test::Kinds m;
    auto r = json::read(in, m);
    return r ? std::string("OK") : r.error().display();
  };
  // The second key's closing quote is character 22 of {"kind":"JOINT","kind". The five inputs that
  // share this text differ only in what follows that quote, and none of it may change the error.
  const std::string dup = "duplicate field `kind` at line 1 column 22";
  EXPECT_EQ(pose(R"({"kind":"JOINT","kind":2})"), dup);
  EXPECT_EQ(pose(R"({"kind":"JOINT","kind")"), dup);    // the text ends after the key
  EXPECT_EQ(pose(R"({"kind":"JOINT","kind" 2})"), dup);  // no colon
  EXPECT_EQ(pose(R"({"kind":"JOINT","kind"})"), dup);
  EXPECT_EQ(pose(R"({"kind":"JOINT","kind":)"), dup);
  EXPECT_EQ(pose(R"({"kind":1,"\u006bind":2})"), "duplicate field `kind` at line 1 column 21");  // escaped key
  EXPECT_EQ(pose("{\"kind\":\"JOINT\",\n \"kind\" :\n 2}"), "duplicate field `kind` at line 2 column 7");
  // The error names the field as autoRestart, even though the repeat was spelled auto_restart.
  EXPECT_EQ(kinds(R"({"autoRestart":true,"auto_restart")"), "duplicate field `autoRestart` at line 1 column 34");
  // A field whose earlier value was null is free; the next key's text still counts.
  EXPECT_EQ(pose(R"({"cart":null,"cart")"), "EOF while parsing an object at line 1 column 19");
  // The key itself is allowed here, so reading goes on and stops at the brace found where the
  // colon should be, at column 21.
  EXPECT_EQ(pose(R"({"cart":null,"cart" {}})"), "expected `:` at line 1 column 21");
  EXPECT_EQ(kinds(R"({"empty":{"a")"), "unknown field `a`, there are no fields at line 1 column 13");
  EXPECT_EQ(kinds(R"({"empty":{"a" 1}})"), "unknown field `a`, there are no fields at line 1 column 13");
  EXPECT_EQ(kinds(R"({"styles":{"x")"), "invalid digit found in string at line 1 column 14");
  EXPECT_EQ(kinds(R"({"styles":{"1":{},"x" {}}})"), "invalid digit found in string at line 1 column 21");
  // Unknown keys of other messages are skipped, so their colon and value must be well-formed.
  EXPECT_EQ(pose(R"({"other" 1})"), "expected `:` at line 1 column 10");
  EXPECT_EQ(pose(R"({"other")"), "EOF while parsing an object at line 1 column 8");
}

TEST(JsonMapping, CamelCaseFieldAlias) {
  auto get = [](std::string_view in) { return through<orvik_test::Kinds>(in); };
  EXPECT_NE(get(R"({"auto_restart":true})").find("\"autoRestart\":true"), std::string::npos);
  EXPECT_NE(get(R"({"autoRestart":true})").find("\"autoRestart\":true"), std::string::npos);
  EXPECT_EQ(get(R"({"auto_restart":true,"autoRestart":true})"), "ERR duplicate field `autoRestart`");
  // The first value equals the field's default, yet it still counts as seen. Duplicates are
  // tracked by occurrence and not by comparing values.
  EXPECT_EQ(get(R"({"autoRestart":false,"auto_restart":true})"), "ERR duplicate field `autoRestart`");
  // Apart from the two accepted spellings the match is exact, so this is an unknown key and the
  // field keeps its default.
  EXPECT_EQ(get(R"({"autorestart":true})"), "{" + kKindsDefault + "}");
}

TEST(JsonMapping, MapTimestampAndEmpty) {
  auto get = [](std::string_view in) { return through<orvik_test::Kinds>(in); };
  orvik_test::Kinds k;
  // JSON object keys are strings, so the integer map keys arrive in quotes and are parsed, sign
  // included. Unlike a repeated field name, a repeated map key is no error: the entry for 3 ends
  // with id 9.
  ASSERT_TRUE(json::read(R"({"styles":{"3":{"id":1},"-2":{},"3":{"id":9}}})", k).has_value());
  ASSERT_EQ(k.styles().size(), 2u);
  EXPECT_EQ(k.styles().at(3).id(), 9);  // the later value of a repeated key
  EXPECT_EQ(k.styles().at(-2).id(), 0);
  EXPECT_EQ(get(R"({"styles":{"x":{}}})"), "ERR invalid digit found in string");
  EXPECT_EQ(get(R"({"styles":{"3":null}})"), "ERR invalid type: null, expected struct orvik_test.Item");
  EXPECT_EQ(get(R"({"styles":[]})"), "ERR invalid type: sequence, expected a map");
  EXPECT_EQ(get(R"({"items":[{"id":1},null]})"), "ERR invalid type: null, expected struct orvik_test.Item");

  orvik_test::Kinds one;
  (*one.mutable_styles())[7].set_id(2);
  EXPECT_NE(json::to_json(one)->find(R"("styles":{"7":{"id":2}})"), std::string::npos);

  struct TimeCase {
    std::int64_t seconds;
    std::int32_t nanos;
    std::string text;
  };
  // The fraction takes three, six or nine digits, whichever is the fewest that loses nothing.
  // 253402300800 is the first second of year 10000, which needs a sign. -62135596800 is the start
  // of year 1; year 0 lies 366 days before that, being a leap year, and year -1 another 365 days
  // earlier.
  const TimeCase times[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1700000000, 500000000, "2023-11-14T22:13:20.500+00:00"},
      {1700000000, 1000, "2023-11-14T22:13:20.000001+00:00"},
      {1700000000, 1, "2023-11-14T22:13:20.000000001+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
      {-62135596800 - 86400 * 366, 0, "0000-01-01T00:00:00+00:00"},
      {-62135596800 - 86400 * (366 + 365), 0, "-0001-01-01T00:00:00+00:00"},
  };
  for (const auto& t : times) {
    orvik_test::Kinds m;
    m.mutable_time()->set_seconds(t.seconds);
    m.mutable_time()->set_nanos(t.nanos);
    const std::string text = *json::to_json(m);
    EXPECT_NE(text.find("\"time\":\"" + t.text + "\""), std::string::npos) << text;
    // Reading back is checked for times from 1970 through the end of year 9999. The earlier and
    // later ones are tested for writing alone.
    if (t.seconds >= 0 && t.seconds < 253402300800) {
      orvik_test::Kinds back;
      ASSERT_TRUE(json::read(text, back).has_value()) << text;
      EXPECT_EQ(back.time().seconds(), t.seconds);
      EXPECT_EQ(back.time().nanos(), t.nanos);
    }
  }
  orvik_test::Kinds bad;
  bad.mutable_time()->set_nanos(-1);
  EXPECT_EQ(json::to_json(bad).error().text, "out of range integral type conversion attempted");
  // The nanoseconds are made valid again first, so that the seconds cause the next error.
  bad.mutable_time()->set_nanos(0);
  bad.mutable_time()->set_seconds(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(json::to_json(bad).error().text, "invalid or out-of-range datetime");

  orvik_test::Kinds offset;
  // 00:13:20 at +02:00 is 22:13:20 UTC on the day before, which is second 1700000000. The offset
  // is applied and then lost, since the message holds nothing but seconds and nanoseconds.
  ASSERT_TRUE(json::read(R"({"time":"2023-11-15T00:13:20.5+02:00"})", offset).has_value());
  EXPECT_EQ(offset.time().seconds(), 1700000000);
  EXPECT_EQ(offset.time().nanos(), 500000000);
  ASSERT_TRUE(json::read(R"({"time":"1970-01-01T00:00:00Z"})", offset).has_value());
  EXPECT_EQ(get(R"({"time":5})"), "ERR invalid type: integer `5`, expected a date string");
  EXPECT_EQ(get(R"({"time":"2023-13-01T00:00:00Z"})"), "ERR input is out of range");
  // A date without a time is refused instead of being taken as midnight.
  EXPECT_EQ(get(R"({"time":"2023-01-01"})"), "ERR premature end of input");
  EXPECT_EQ(get(R"({"time":null})"), "{" + kKindsDefault + "}");

  EXPECT_NE(get(R"({"empty":{}})").find("\"empty\":{}"), std::string::npos);
  // An empty message rejects unknown keys, whereas the other messages skip them.
  EXPECT_EQ(get(R"({"empty":{"a":1}})"), "ERR unknown field `a`, there are no fields");
  EXPECT_EQ(get(R"({"empty":[]})"), "ERR invalid type: sequence, expected struct google.protobuf.Empty");
}

TEST(JsonMapping, ErrorsCarryPositionsAndClearTheMessage) {
  posture::Pose p;
  // The kind is set beforehand, and the text sets it again before failing at joint. Finding
  // UNKNOWN afterwards shows that a failed read clears the message and leaves no half-read fields
  // behind.
  p.set_kind(posture::pose::JOINT);
  auto r = json::read("{\n  \"kind\": \"JOINT\",\n  \"joint\": [1]\n}", p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid type: sequence, expected struct orvik.posture.JointPose at line 3 column 12");
  EXPECT_EQ(p.kind(), posture::pose::UNKNOWN);
}

TEST(JsonMapping, NestingLimitAppliesToMessages) {
  // The text holds one object more than the number of levels, because of the innermost {}. So 127
  // nested objects are accepted and 128 are refused.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "{\"child\":";
    s += "{}";
    s += std::string(static_cast<std::size_t>(levels), '}');
    return s;
  };
  orvik_test::Nested n;
  EXPECT_TRUE(json::read(nested(126), n).has_value());
  auto r = json::read(nested(127), n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "recursion limit exceeded");
}

// ---- custom codecs ----

json::ReadOutcome read_hex(json::Reader& r, pb::Message& m, const pb::FieldDescriptor& fd) {
  std::string_view s;
  // No call to fail here: read_string has already recorded its error, as the case with a bare 1 in
  // RegisteredFieldCodec shows. The check below has to report its own, because the string itself
  // was read without trouble.
  if (!r.read_string(s)) return json::ReadOutcome::Failed;
  std::uint32_t v = 0;
  for (char c : s) {
    // Maps 0-9 and a-f to their values and anything else to -1, so capital letters are refused.
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) {
      r.fail("not hexadecimal");
      return json::ReadOutcome::Failed;
    }
    // For "ff" the value goes from 0 to 15 and then to 15 * 16 + 15 = 255.
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  // Reflection sets the field through its descriptor, so the codec is not tied to one message
  // class. The field must be a single uint32, or the reflection call aborts the program.
  m.GetReflection()->SetUInt32(&m, &fd, v);
  return json::ReadOutcome::Value;
}

bool write_hex(json::Writer& w, const pb::Message& m, const pb::FieldDescriptor& fd, std::string&) {
  // The codec writes the key as well as the value, so leaving this out would put a value into the
  // object without its name.
  w.key(fd.name());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint32_t v = m.GetReflection()->GetUInt32(m, &fd);
  std::string s;
  // The body runs at least once, so 0 is written as "0" and not as an empty string. Digits come
  // out lowest first and are therefore inserted at the front.
  do {
    s.insert(s.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v);
  w.string(s);
  return true;
}

// Messages of a type built at run time (one C++ class for every type) read like the generated
// ones, also when reads of both kinds alternate on one thread.
TEST(JsonMapping, DynamicMessagesReadLikeGenerated) {
  const std::string text =
      R"({"d":1.5,"ds":[1,2.5],"kind":"PVT","items":[{"id":1},{"id":2}],"styles":{"3":{"id":3}},"names":["a"]})";
  // The factory owns the run-time type and its prototype, so it has to outlive the messages made
  // from them. They are released at the end of each round.
  pb::DynamicMessageFactory factory;
  const pb::Message* prototype = factory.GetPrototype(orvik_test::Kinds::descriptor());
  // The second round reads a dynamic message after a generated one, so anything the reader kept
  // from one class must not be applied to the other.
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<pb::Message> dynamic(prototype->New());
    ASSERT_TRUE(json::read(text, *dynamic).has_value());
    orvik_test::Kinds generated;
    ASSERT_TRUE(json::read(text, generated).has_value());
    // Comparing bytes works here because the map has a single entry; with several, the order of
    // map entries in the serialized form is not fixed.
    EXPECT_EQ(dynamic->SerializeAsString(), generated.SerializeAsString());
    EXPECT_EQ(*json::to_json(*dynamic), *json::to_json(generated));
    EXPECT_EQ(generated.items_size(), 2);
  }
}

TEST(JsonMapping, RegisteredFieldCodec) {
  // From here on the hex field goes through the two functions above, while item keeps the usual
  // handling. The codec does not look for repeats itself, yet a second hex key is still refused,
  // so that check lies in the mapping around it.
  json::register_field_codec("test.hex", {&read_hex, &write_hex});
  const std::vector<Case> cases = {
      {R"({"hex":"ff"})", R"({"hex":"ff"})"},
      {R"({"hex":"ff","item":{"id":1}})", R"({"hex":"ff","item":{"id":1}})"},
      {R"({"hex":"zz"})", "ERR not hexadecimal"},
      {R"({"hex":"1","hex":"2"})", "ERR duplicate field `hex`"},
      {R"({"hex":1})", "ERR invalid type: integer `1`, expected a string"},
  };
  run(cases, &through<orvik_test::Custom>);
}

// ---- the posture package ----

TEST(JsonMapping, PostureForms) {
  // An unset kind is still written, as UNKNOWN, while unset message fields are left out. That is
  // why an empty cart_frame comes back with its two kinds and an empty cart as {}. A list does not
  // accept null, although a message field does.
  const std::vector<Case> pose = {
      {"{}", R"({"kind":"UNKNOWN"})"},
      {R"({"kind":1,"joint":{"joint":[0,0.5,"1.5"]}})", R"({"kind":"JOINT","joint":{"joint":[0.0,0.5,1.5]}})"},
      {R"({"kind":1,"joint":[0,0.5]})", "ERR invalid type: sequence, expected struct orvik.posture.JointPose"},
      {R"({"kind":"joint"})", "ERR unknown variant `joint`, expected one of `UNKNOWN`, `JOINT`, `CARTESIAN`"},
      {R"({"kind":3})", R"(ERR invalid value: integer `3`, expected expected one of: ["UNKNOWN", "JOINT", "CARTESIAN"])"},
      {R"({"kind":-1})", R"(ERR invalid value: integer `-1`, expected expected one of: ["UNKNOWN", "JOINT", "CARTESIAN"])"},
      {R"({"kind":1.0})",
       R"(ERR invalid type: floating point `1.0`, expected expected one of: ["UNKNOWN", "JOINT", "CARTESIAN"])"},
      {R"({"kind":"CARTESIAN","cart":{},"cart_frame":{}})",
       R"({"kind":"CARTESIAN","cart":{},"cart_frame":{"position_kind":"BASE","rotation_kind":"BASE"}})"},
      {R"({"cart_frame_index":{"name":"f"}})", R"({"kind":"UNKNOWN","cart_frame_index":{"name":"f","dir":""}})"},
      {R"({"cart_frame_index":[]})", "ERR invalid type: sequence, expected struct orvik.db.LoadRequest"},
      {R"({"joint":{"joint":null}})", "ERR invalid type: null, expected a sequence"},
  };
  run(pose, &through<posture::Pose>);

  // The numbers of this enumeration have gaps: 99 is CUSTOM, but 10 is undefined and refused.
  // positionKind is no alias here, so it is skipped and the default is written.
  const std::vector<Case> frame = {
      {R"({"position_kind":99,"rotation_kind":"CUSTOM"})", R"({"position_kind":"CUSTOM","rotation_kind":"CUSTOM"})"},
      {R"({"position_kind":10})",
       R"(ERR invalid value: integer `10`, expected expected one of: ["BASE", "FLANGE", "TCP", "LAST_FLANGE", "LAST_TCP", "CUSTOM"])"},
      {R"({"positionKind":"TCP"})", R"({"position_kind":"BASE","rotation_kind":"BASE"})"},
  };
  run(frame, &through<posture::CartesianFrame>);

  // The quaternion's members are w, i, j and k, so x, y and z are unknown keys and are dropped
  // without an error.
  EXPECT_EQ(through<posture::Quaternion>(R"({"x":1,"y":2,"z":3})"), R"({"w":0.0,"i":0.0,"j":0.0,"k":0.0})");
  EXPECT_EQ(through<posture::Rotation>(R"({"quaternion":{"w":1}})"), R"({"quaternion":{"w":1.0,"i":0.0,"j":0.0,"k":0.0}})");
  EXPECT_EQ(through<posture::Rotation>("{}"), "{}");
  EXPECT_EQ(through<posture::RotationMatrix>("{}"),
            R"({"m11":0.0,"m12":0.0,"m13":0.0,"m21":0.0,"m22":0.0,"m23":0.0,"m31":0.0,"m32":0.0,"m33":0.0})");
  EXPECT_EQ(through<posture::SavePoseRequest>(R"({"dir":"d"})"), R"({"name":"","dir":"d"})");
  EXPECT_EQ(through<posture::JointPose>("{}"), R"({"joint":[]})");

  posture::CartesianFrame bad;
  bad.set_rotation_kind(static_cast<posture::cartesian_frame::Kind>(7));
  EXPECT_EQ(json::to_json(bad).error().text, "Invalid variant 7");

  posture::Position nan;
  nan.set_y(std::numeric_limits<double>::quiet_NaN());
  const std::string text = *json::to_json(nan);
  EXPECT_EQ(text, R"({"x":0.0,"y":null,"z":0.0})");
  // Writing turns NaN into null, and a number field does not read null, so such a message cannot
  // make the round trip.
  EXPECT_EQ(through<posture::Position>(text), "ERR data did not match any variant of untagged enum Content");
}

TEST(JsonMapping, IndentedFormAndLists) {
  posture::Pose p;
  p.set_kind(posture::pose::JOINT);
  p.mutable_joint()->add_joint(0.5);
  p.mutable_joint()->add_joint(-1.0);
  EXPECT_EQ(*json::to_json(p, json::Style::Indented),
            "{\n  \"kind\": \"JOINT\",\n  \"joint\": {\n    \"joint\": [\n      0.5,\n      -1.0\n    ]\n  }\n}");
  posture::JointPose empty;
  // An empty list stays on one line even in the indented form.
  EXPECT_EQ(*json::to_json(empty, json::Style::Indented), "{\n  \"joint\": []\n}");

  std::vector<posture::Position> list(2);
  list[1].set_x(1);
  // No style is passed, and the list comes out indented by two spaces per level.
  const std::string text = *json::to_json_list_of(list);
  EXPECT_EQ(text,
            "[\n  {\n    \"x\": 0.0,\n    \"y\": 0.0,\n    \"z\": 0.0\n  },\n  {\n    \"x\": 1.0,\n    \"y\": 0.0,\n"
            "    \"z\": 0.0\n  }\n]");
  auto back = json::from_json_list<posture::Position>(text);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].x(), 1.0);
}

TEST(JsonMapping, NamesAndExpectedTexts) {
  EXPECT_EQ(json::expected_text(*posture::Pose::descriptor()), "struct orvik.posture.Pose");
  EXPECT_EQ(json::expected_text(*pb::Empty::descriptor()), "struct google.protobuf.Empty");
  EXPECT_EQ(json::expected_text(*posture::CartesianFrame_Kind_descriptor()),
            R"(expected one of: ["BASE", "FLANGE", "TCP", "LAST_FLANGE", "LAST_TCP", "CUSTOM"])");
  EXPECT_EQ(json::enum_name(*posture::CartesianFrame_Kind_descriptor(), 12), "LAST_TCP");
  // A number without a name gives an empty string, so callers have to check for it before using
  // the result as a name.
  EXPECT_EQ(json::enum_name(*posture::CartesianFrame_Kind_descriptor(), 5), "");
  EXPECT_EQ(json::enum_number(*posture::Pose_Kind_descriptor(), "JOINT"), 1);
  // The lookup is exact in case, and an unknown name gives no value, which keeps it apart from a
  // real enumerator numbered 0.
  EXPECT_EQ(json::enum_number(*posture::Pose_Kind_descriptor(), "joint"), std::nullopt);
}

TEST(JsonRpc, ReplyEnvelope) {
  EXPECT_EQ(json::rpc_error(json::RpcId::null(), -32602, "bad"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"bad"}})");
  // The data member appears only when it is passed. Its text goes in as JSON and not as a quoted
  // string, as does the raw result below, so the caller must supply a well-formed value.
  EXPECT_EQ(json::rpc_error(json::RpcId::of(1), -32001, "x", R"({"k":1})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"x","data":{"k":1}}})");
  EXPECT_EQ(json::rpc_result_raw(json::RpcId::of(2), "[1]"), R"({"jsonrpc":"2.0","id":2,"result":[1]})");
}

}  // namespace
}  // namespace file_json_mapping_test
