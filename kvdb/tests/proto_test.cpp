/*
 * Checks Protobuf records against hand-written wire bytes: what a message is stored as, which
 * bytes read back, and what a failed read or write leaves behind. Reads that fail return nothing,
 * log the key and leave the bytes in place, while a write whose bytes would not decode is refused
 * before it replaces the old record.
 */
#include <gtest/gtest.h>

#include <orvik/db.pb.h>
#include <orvik/posture.pb.h>

#include "kvdb/json.hpp"
#include "kvdb/proto.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace orvik_kvdb {
namespace file_proto_test {
namespace {

using orvik::db::Dir;

TEST(ProtoRecords, AbsentEmptyAndDefaults) {
  MenoryDb db;
  EXPECT_FALSE(get_proto<Dir>(db, "absent"));
  db.set("empty", Bytes{});
  auto d = get_proto<Dir>(db, "empty");
  ASSERT_TRUE(d);  // an empty value is the default message, not absent
  EXPECT_EQ(d->id(), 0u);
  // Fields at their default are not encoded, so a default Dir is stored as zero bytes; reading
  // empty as absent would lose it.
  ASSERT_TRUE(set_proto(db, "defaults", Dir{}));
  EXPECT_EQ(db.get("defaults")->size(), 0u);
  EXPECT_TRUE(get_proto<Dir>(db, "defaults"));
}

TEST(ProtoRecords, ExactEncodingAndImmediateReadBack) {
  MenoryDb db;
  Dir d;
  d.set_name("ab");
  d.set_id(3);
  ASSERT_TRUE(set_proto(db, "k", d));
  // 0a is field 1 with a length, 02 that length, 10 field 2 as a varint. The literal is split
  // because a and b are hex digits and would be taken into the \x02 escape.
  EXPECT_EQ(db.get("k")->view(), std::string_view("\x0a\x02" "ab" "\x10\x03", 6));
  auto back = get_proto<Dir>(db, "k");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name(), "ab");
  EXPECT_EQ(back->id(), 3u);
}

TEST(ProtoRecords, UndecodableValuesReadAsAbsentAndStay) {
  struct Case {
    const char* what;
    // Built with an explicit length because one case starts with a zero byte. 28 07 is field 5 as
    // a varint, and 0a 05 announces five bytes where two follow.
    std::string bytes;
    bool decodes;
  } cases[] = {
      {"unknown field is skipped", std::string("\x10\x03\x28\x07", 4), true},
      {"truncated string", std::string("\x0a\x05" "ab", 4), false},
      {"string not UTF-8", std::string("\x0a\x01\xff", 3), false},
      {"field number 0", std::string("\x00\x01", 2), false},
      {"truncated varint", std::string("\x10\x80", 2), false},
      {"wire type 7", std::string("\x17\x01", 2), false},
  };
  MenoryDb db;
  for (const auto& c : cases) {
    db.set(c.what, Bytes::copy_of(c.bytes));
    EXPECT_EQ(get_proto<Dir>(db, c.what).has_value(), c.decodes) << c.what;
    EXPECT_EQ(db.get(c.what)->view(), c.bytes) << c.what;
  }
  Dir resaved = *get_proto<Dir>(db, "unknown field is skipped");
  ASSERT_TRUE(set_proto(db, "again", resaved));
  EXPECT_EQ(db.get("again")->view(), std::string_view("\x10\x03", 2));  // the unknown field is dropped
}

TEST(ProtoRecords, UndecodableRecordsAreLoggedWithKeyAndError) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  MenoryDb db;
  db.set("list_dir", Bytes::copy_of(std::string("\x0a\x05", 2)));
  db.set("safe/cart_limit", Bytes::copy_of("{\"max_a\": "));
  EXPECT_FALSE(get_proto<orvik::db::Dirs>(db, "list_dir"));
  EXPECT_FALSE(get_json<std::int32_t>(db, "safe/cart_limit"));
  EXPECT_TRUE(log.wait_for("WARN orvik_kvdb::proto - record \"list_dir\" does not decode: failed to decode Protobuf message"));
  // Checked up to the colon only, which leaves the parser's wording open.
  EXPECT_TRUE(log.wait_for("WARN orvik_kvdb::json - record \"safe/cart_limit\" does not decode: "));
}

TEST(ProtoRecords, GetManyLeavesOutAbsentAndUndecodable) {
  MenoryDb db;
  ASSERT_TRUE(set_proto(db, "a", Dir{}));
  // Announces a nine-byte name with nothing after it. The single result is a, whose zero bytes
  // still count as a record.
  db.set("c", Bytes::copy_of(std::string("\x0a\x09", 2)));
  const std::vector<std::string> keys = {"a", "b", "c"};
  EXPECT_EQ(get_many_proto<Dir>(db, keys).size(), 1u);
  EXPECT_TRUE(get_many_proto<Dir>(db, {}).empty());
}

TEST(ProtoRecords, RecordThatWouldNotReadBackIsRefused) {
  MenoryDb db;
  Dir good;
  good.set_name("ok");
  ASSERT_TRUE(set_proto(db, "k", good));
  Dir bad;
  bad.set_name("\xff");
  EXPECT_FALSE(set_proto(db, "k", bad));
  EXPECT_EQ(get_proto<Dir>(db, "k")->name(), "ok");
}

TEST(ProtoRecords, NestedMessagesRoundTrip) {
  orvik::posture::Pose p;
  p.mutable_cart()->mutable_position()->set_x(1);
  MenoryDb db;
  ASSERT_TRUE(set_proto(db, "pose", p));
  EXPECT_EQ(get_proto<orvik::posture::Pose>(db, "pose")->cart().position().x(), 1.0);
}

}  // namespace
}  // namespace file_proto_test
}  // namespace orvik_kvdb
