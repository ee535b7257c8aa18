// The storage area: text items by key in the default database of the user data store, stored as JSON strings,
// read one at a time or by key prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "area_helpers.hpp"
#include "orvik/storage.pb.h"

namespace file_storage_methods_test {
namespace {

using namespace areas_test;

std::map<std::string, std::string> items(const std::string& prefix) {
  const auto list = parse<orvik::storage::Items>(ok("get_items", args(R"({"prefix":")" + prefix + R"("})")));
  std::map<std::string, std::string> out;
  for (const auto& i : list.items()) out.emplace(i.key(), i.value());
  return out;
}

std::string item(const std::string& key) {
  return parse<orvik::storage::Item>(ok("get_item", args(R"({"key":")" + key + R"("})"))).value();
}

TEST(StorageArea, ItemsAreSetReadAndListedByPrefix) {
  EXPECT_EQ(ok("set_item", args(R"({"key":"speed","value":"0.5"})")), "{}");
  EXPECT_EQ(item("speed"), "0.5");
  EXPECT_EQ(ok("set_item", args(R"({"key":"speed","value":"say \"hi\"\n"})")), "{}");
  EXPECT_EQ(item("speed"), "say \"hi\"\n");
  // Stored as the value's JSON string, under "data_" and the key.
  const auto stored = robot().kvdb("").value()->get("data_speed");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->view()), R"("say \"hi\"\n")");

  // Never set, or set empty: the key with an empty value.
  EXPECT_EQ(ok("get_item", args(R"({"key":"nothing"})")), R"({"key":"nothing","value":""})");
  EXPECT_EQ(ok("set_item", args(R"({"key":"blank","value":""})")), "{}");
  EXPECT_EQ(ok("get_item", args(R"({"key":"blank"})")), R"({"key":"blank","value":""})");

  for (const char* k : {"a1", "a2", "b1"}) ok("set_item", args(std::string(R"({"key":")") + k + R"(","value":"v)" + k + R"("})"));
  EXPECT_EQ(items("a"), (std::map<std::string, std::string>{{"a1", "va1"}, {"a2", "va2"}}));
  const auto all = items("");
  for (const char* k : {"a1", "a2", "b1", "speed", "blank"}) EXPECT_TRUE(all.contains(k)) << k;
  EXPECT_TRUE(items("zz").empty());

  // A value under an item key that is no JSON string (written otherwise) reads as absent.
  robot().kvdb("").value()->set("data_a3", orvik_kvdb::Bytes::copy_of("42"));
  EXPECT_EQ(item("a3"), "");
  EXPECT_FALSE(items("a").contains("a3"));
}

TEST(StorageArea, WithoutParamsTheEmptyKeyIsUsed) {
  EXPECT_EQ(ok("set_item", args(R"({"key":"","value":"x"})")), "{}");
  EXPECT_EQ(item(""), "x");
  EXPECT_EQ(ok("set_item"), "{}");
  EXPECT_TRUE(robot().kvdb("").value()->get("data_"));
  EXPECT_EQ(ok("get_item"), R"({"key":"","value":""})");
}

TEST(StorageArea, KeysTheStoreCannotKeepAreRefused) {
  // "data_" + key must fit one file name: a longer key would be kept in memory only and lost at the next start.
  const std::string longest(250, 'k');
  EXPECT_EQ(ok("set_item", args(R"({"key":")" + longest + R"(","value":"kept"})")), "{}");
  EXPECT_EQ(item(longest), "kept");
  const auto e = error_of("set_item", args(R"({"key":")" + longest + R"(k","value":"lost"})"));
  EXPECT_EQ(e.code, -32001);
  EXPECT_EQ(e.message, "error: set_item: key is longer than 250 bytes");
  EXPECT_EQ(item(longest + "k"), "");
}

}  // namespace
}  // namespace file_storage_methods_test
