/*
 * Pins down how typed values become stored JSON text and how that text is read back. Most tests
 * fill a MenoryDb of their own, either with raw bytes through set or with typed values through
 * set_json, and then look from the other side, so reader and writer are each held to fixed text.
 * The scalar test skips the store and calls decode_json directly. A failed read gives no value,
 * and a failed write leaves the key as it was.
 */
#include <gtest/gtest.h>

#include <orvik/dynamic.pb.h>
#include <orvik/io.pb.h>
#include <orvik/kinematic.pb.h>
#include <orvik/safety.pb.h>

#include <cmath>

#include "kvdb/json.hpp"

namespace orvik_kvdb {
namespace file_json_test {
namespace {

using orvik::io::DigitalMode;

// Gives a missing record a readable text, so a failed comparison shows it and no empty optional is
// dereferenced.
std::string text_of(const std::optional<Bytes>& b) { return b ? b->str() : "<absent>"; }

TEST(JsonRecords, ReadingIsForgiving) {
  MenoryDb db;
  db.set("empty", Bytes{});
  // The mass is complete but the object is never closed; no half-filled Payload comes back.
  db.set("truncated", Bytes::copy_of("{\n  \"mass\": 1.5"));
  db.set("two values", Bytes::copy_of("true false"));
  db.set("line end", Bytes::copy_of("true\n"));
  EXPECT_FALSE(get_json<bool>(db, "absent"));
  EXPECT_FALSE(get_json<bool>(db, "empty"));
  EXPECT_FALSE(get_json<orvik::dynamic::Payload>(db, "truncated"));
  EXPECT_FALSE(get_json<bool>(db, "two values"));
  EXPECT_EQ(get_json<bool>(db, "line end"), true);
}

TEST(JsonRecords, ScalarsDecodeStrictly) {
  // Each text is decoded twice: bare as an int32, and wrapped in brackets as a list of doubles.
  // 2147483648 is one above INT32_MAX, so only the double takes it; 7.0 and 1e2 are whole numbers,
  // but their notation rules out an integer.
  struct Case {
    const char* text;
    std::optional<std::int32_t> i32;
    std::optional<double> first_f64;
  } cases[] = {
      {"7", 7, 7.0},
      {"-2147483648", INT32_MIN, -2147483648.0},
      {"2147483648", std::nullopt, 2147483648.0},
      {"7.0", std::nullopt, 7.0},
      {"1e2", std::nullopt, 100.0},
      {"null", std::nullopt, std::nullopt},
      {"\"7\"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_json<std::int32_t>(c.text), c.i32) << c.text;
    auto list = decode_json<std::vector<double>>(std::string("[") + c.text + "]");
    EXPECT_EQ(list ? std::optional<double>(list->at(0)) : std::nullopt, c.first_f64) << c.text;
  }
  EXPECT_EQ(decode_json<std::string>("\"a\\u00e9\\ud83d\\ude00\""), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_FALSE(decode_json<std::string>("\"\xFF\""));
  EXPECT_FALSE(decode_json<bool>("1"));
}

TEST(JsonRecords, StoredLayout) {
  MenoryDb db;
  ASSERT_TRUE(set_json(db, "t", true));
  ASSERT_TRUE(set_json(db, "f", false));
  ASSERT_TRUE(set_json(db, "i", std::int32_t{-5}));
  ASSERT_TRUE(set_json(db, "s", std::string()));
  ASSERT_TRUE(set_json(db, "esc", std::string("q\"b\\\n\x01\xC3\xA9")));
  ASSERT_TRUE(set_json(db, "empty list", std::vector<double>{}));
  ASSERT_TRUE(set_json(db, "list", std::vector<double>{0.5, 2}));
  ASSERT_TRUE(set_json(db, "modes", std::vector<DigitalMode>{orvik::io::INPUT, orvik::io::OUTPUT}));
  orvik::dynamic::Payload p;
  p.set_mass(1.5);
  p.mutable_cog()->set_z(0.05);
  ASSERT_TRUE(set_json(db, "payload", p));
  EXPECT_EQ(text_of(db.get("t")), "true");
  EXPECT_EQ(text_of(db.get("f")), "false");
  EXPECT_EQ(text_of(db.get("i")), "-5");
  EXPECT_EQ(text_of(db.get("s")), "\"\"");
  EXPECT_EQ(text_of(db.get("esc")), "\"q\\\"b\\\\\\n\\u0001\xC3\xA9\"");
  EXPECT_EQ(text_of(db.get("empty list")), "[]");
  EXPECT_EQ(text_of(db.get("list")), "[\n  0.5,\n  2.0\n]");
  EXPECT_EQ(text_of(db.get("modes")), "[\n  \"INPUT\",\n  \"OUTPUT\"\n]");
  EXPECT_EQ(text_of(db.get("payload")),
            "{\n  \"mass\": 1.5,\n  \"cog\": {\n    \"x\": 0.0,\n    \"y\": 0.0,\n    \"z\": 0.05\n  }\n}");
  EXPECT_EQ(get_json<orvik::dynamic::Payload>(db, "payload")->cog().z(), 0.05);
  EXPECT_EQ(get_json<std::vector<DigitalMode>>(db, "modes"),
            (std::vector<DigitalMode>{orvik::io::INPUT, orvik::io::OUTPUT}));
}

TEST(JsonRecords, RefusedValuesKeepTheOldRecord) {
  MenoryDb db;
  ASSERT_TRUE(set_json(db, "safe/collision_torque_diff", std::vector<double>{1, 2}));
  auto nan = set_json(db, "safe/collision_torque_diff", std::vector<double>{1, std::nan("")});
  EXPECT_FALSE(nan);
  EXPECT_EQ(get_json<std::vector<double>>(db, "safe/collision_torque_diff"), (std::vector<double>{1, 2}));
  // An empty result means refusal; it cannot be mistaken for a value, since even an empty string
  // encodes to two quotes.
  EXPECT_EQ(encode_json(std::vector<double>{INFINITY}).size(), 0u);

  orvik::safety::CollisionDetector cd;
  cd.set_action(orvik::safety::CollisionDetectorAction::PAUSE);
  cd.set_sensitivity(80);
  ASSERT_TRUE(set_json(db, "safe/collision_detector", cd));
  cd.set_action(static_cast<orvik::safety::CollisionDetectorAction>(5));
  auto bad = set_json(db, "safe/collision_detector", cd);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("Invalid variant 5"), std::string::npos);
  EXPECT_EQ(get_json<orvik::safety::CollisionDetector>(db, "safe/collision_detector")->sensitivity(), 80);

  std::vector<orvik::safety::JointLimit> limits(2);
  limits[1].set_max_v(std::nan(""));
  // One NaN in the second limit refuses the whole list; no record with just the first element is
  // left behind.
  EXPECT_FALSE(set_json(db, "safe/joint_limit", limits));
  EXPECT_FALSE(db.get("safe/joint_limit"));
}

TEST(JsonRecords, GetManyKeepsWhatDecodes) {
  MenoryDb db;
  db.set("a", Bytes::copy_of("\"x\""));
  db.set("c", Bytes::copy_of("[1"));
  const std::vector<std::string> keys = {"a", "b", "c"};
  KeyMap<std::string> got = get_many_json<std::string>(db, keys);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at("a"), "x");
  EXPECT_TRUE(get_many_json<std::string>(db, {}).empty());
}

TEST(JsonRecords, MessageListsRoundTrip) {
  MenoryDb db;
  std::vector<orvik::kinematic::DhParam> dh(2);
  dh[0].set_d(0.1215);
  dh[1].set_alpha(1.5707963267948966);
  ASSERT_TRUE(set_json(db, "kinematic/dh", dh));
  auto back = get_json<std::vector<orvik::kinematic::DhParam>>(db, "kinematic/dh");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].d(), 0.1215);
  EXPECT_EQ((*back)[1].alpha(), 1.5707963267948966);
  // Eleven characters reach the opening quote of the first field name, which fixes the indentation
  // without depending on which field comes first.
  EXPECT_EQ(text_of(db.get("kinematic/dh")).substr(0, 11), "[\n  {\n    \"");
}

}  // namespace
}  // namespace file_json_test
}  // namespace orvik_kvdb
