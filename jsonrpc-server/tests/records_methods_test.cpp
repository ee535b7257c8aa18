// Named records of the four kinds (TCP, payload, structure, trajectory) per directory, the shortcut tables and
// the automatic start-up flags, through the side's method table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "area_helpers.hpp"
#include "orvik/auto.pb.h"
#include "orvik/db.pb.h"
#include "orvik/shortcut.pb.h"
#include "rc/tool.hpp"

namespace file_records_methods_test {
namespace {

using namespace areas_test;

// A second directory beside the base database, which is addressed by the empty name. SetUp creates
// it once and it then stays listed for the rest of the program.
constexpr const char* kDir = "records_dir";

// One row of the parameterised suite: the three method names of a record kind and a maker of its
// data. `data` is a plain function pointer, so the lambdas in the table must not capture.
struct Kind {
  const char* save;
  const char* load;
  const char* list;
  /// A record holding `v` (a number that shows in its JSON).
  std::string (*data)(const std::string& v);
};

// GoogleTest prints a parameter through this operator, so a failing case is reported by its save
// method rather than as raw bytes.
std::ostream& operator<<(std::ostream& o, const Kind& k) { return o << k.save; }

// `v` is pasted into the JSON unquoted, except for the structure, whose `dh` is a string. The
// payload maker, for instance, turns "0.125" into {"mass":0.125,"cog":{"x":1,"y":1,"z":1}}.
const Kind kKinds[] = {
    {"save_tcp", "load_tcp", "load_tcp_list",
     [](const std::string& v) { return R"({"position":{"x":)" + v + R"(,"y":1,"z":1}})"; }},
    {"save_payload", "load_payload", "load_payload_list",
     [](const std::string& v) { return R"({"mass":)" + v + R"(,"cog":{"x":1,"y":1,"z":1}})"; }},
    {"save_structure", "load_structure", "load_structure_list",
     [](const std::string& v) { return R"({"name":"s","dof":6,"dh":")" + v + R"("})"; }},
    {"save_trajectory", "load_trajectory", "load_trajectory_list",
     [](const std::string& v) { return R"({"kind":"PVT","data":[{"joints":[{"pose":)" + v + R"(}],"duration":1}]})"; }},
};

// With no `data` the key is left out altogether, which is how a delete is requested: "x", nullopt
// and "" give {"name":"x","dir":""}. The name and directory are pasted without escaping, so they
// must not contain quotes or backslashes.
std::string save_params(const std::string& name, const std::optional<std::string>& data, const std::string& dir) {
  return args(R"({"name":")" + name + R"(",)" + (data ? R"("data":)" + *data + "," : "") + R"("dir":")" + dir +
              R"("})");
}
std::string load_params(const std::string& name, const std::string& dir) {
  return args(R"({"name":")" + name + R"(","dir":")" + dir + R"("})");
}
// Sorted, so that comparisons don't depend on the order in which the store lists its records.
std::vector<std::string> names(const std::string& list_result) {
  const auto r = parse<orvik::db::LoadListResponse>(list_result);
  std::vector<std::string> out(r.names().begin(), r.names().end());
  std::sort(out.begin(), out.end());
  return out;
}
/// The names of `list_result` other than the names of `others` (records other tests keep there).
std::vector<std::string> names(const std::string& list_result, const std::vector<std::string>& others) {
  std::vector<std::string> out = names(list_result);
  // The two names the test itself writes are kept even if they were there before, so a leftover
  // cannot hide them. With others {"", "t"}, the listing {"", "a b/c", "t"} becomes {"", "a b/c"}.
  std::erase_if(out, [&](const std::string& n) { return n != "" && n != "a b/c" && std::ranges::count(others, n); });
  return out;
}

class NamedRecords : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    (void)robot();
    auto& dbs = *velmar::TOOL.get()->kvdb;
    // SetUp runs before each test of each kind in the same process, so the directory is created
    // only when it is missing. A failed creation ends the case before its body runs.
    if (dbs.db(kDir) == nullptr) {
      ASSERT_TRUE(dbs.create_dir(kDir));
    }
  }
};

TEST_P(NamedRecords, SaveLoadListPerDirectory) {
  const Kind& k = GetParam();
  // Both numbers are exact binary fractions, so they come back with the same digits and can be
  // searched for in the reply text.
  const std::string base = k.data("0.125"), user = k.data("0.375");
  // Taken before the first save, so that records already in the base database can be left out of
  // the later comparisons.
  const std::vector<std::string> others = names(ok(k.list));

  // The empty name is a name; the same name in two directories is two records.
  EXPECT_EQ(ok(k.save, save_params("", base, "")), "{}");
  EXPECT_EQ(ok(k.save, save_params("a b/c", base, "")), "{}");
  EXPECT_EQ(ok(k.save, save_params("a b/c", user, kDir)), "{}");
  const std::string in_base = ok(k.load, load_params("a b/c", ""));
  const std::string in_user = ok(k.load, load_params("a b/c", kDir));
  EXPECT_NE(in_base.find("0.125"), std::string::npos) << in_base;
  EXPECT_NE(in_user.find("0.375"), std::string::npos) << in_user;
  // Both names were saved with the same data, so the replies must match to the byte; the record's
  // name is no part of the answer.
  EXPECT_EQ(ok(k.load, load_params("", "")), in_base);
  EXPECT_EQ(names(ok(k.list, args(R"({"dir":""})")), others), (std::vector<std::string>{"", "a b/c"}));
  // Compared without a filter: the listing of this directory must hold just the one record written
  // above.
  EXPECT_EQ(names(ok(k.list, args(std::string(R"({"dir":")") + kDir + "\"}"))),
            (std::vector<std::string>{"a b/c"}));

  // A second save replaces; a save without data deletes; a missing record loads as the default message.
  EXPECT_EQ(ok(k.save, save_params("a b/c", user, "")), "{}");
  EXPECT_EQ(ok(k.load, load_params("a b/c", "")), in_user);
  EXPECT_EQ(ok(k.save, save_params("a b/c", std::nullopt, "")), "{}");
  // Comparing with a name that was never saved avoids spelling out the default message of each
  // kind.
  EXPECT_EQ(ok(k.load, load_params("a b/c", "")), ok(k.load, load_params("never saved", "")));
  EXPECT_EQ(names(ok(k.list), others), (std::vector<std::string>{""}));  // no params: the base database
  EXPECT_EQ(ok(k.load, load_params("a b/c", kDir)), in_user);    // the other directory is untouched

  // No params: the record with the empty name in the base database.
  EXPECT_EQ(ok(k.save), "{}");
  EXPECT_TRUE(names(ok(k.list), others).empty());
  // Leaves the second directory without this record, so a repeated run finds the listing it
  // expects.
  EXPECT_EQ(ok(k.save, save_params("a b/c", std::nullopt, kDir)), "{}");
}

TEST_P(NamedRecords, UnlistedDirectoryFailsEveryMethod) {
  const Kind& k = GetParam();
  // The directory name is well formed but was never created; the methods must answer an error
  // rather than create it or use the base database.
  for (const auto& [method, params] : {std::pair{k.save, save_params("x", k.data("1"), "no such dir")},
                                       std::pair{k.load, load_params("x", "no such dir")},
                                       std::pair{k.list, args(R"({"dir":"no such dir"})")}}) {
    SCOPED_TRACE(method);
    const auto e = error_of(method, params);
    EXPECT_EQ(e.code, -32001);
    EXPECT_EQ(e.message, "error: non dir");
  }
  const std::string listed = ok(k.list);
  // Looks in the base database, to show that the refused save did not land there instead.
  EXPECT_EQ(std::ranges::count(names(listed), "x"), 0) << listed;
}

INSTANTIATE_TEST_SUITE_P(FourKinds, NamedRecords, ::testing::ValuesIn(kKinds));

struct Table {
  const char* set;
  const char* get;
  const char* all;
};

class Shortcuts : public ::testing::TestWithParam<Table> {};

TEST_P(Shortcuts, SlotsAreSetReadClearedAndListed) {
  const Table& t = GetParam();
  // The lowest id, an ordinary one and the largest 32-bit value, 2^32 - 1, which would come back
  // changed if it passed through a signed 32-bit number.
  for (const std::uint32_t slot : {0u, 10u, 4294967295u}) {
    SCOPED_TRACE(slot);
    const std::string id = std::to_string(slot);
    // The record's own directory is data: a directory that does not exist is stored all the same.
    EXPECT_EQ(ok(t.set, args(R"({"id":)" + id + R"(,"name":"n)" + id + R"(","dir":"nowhere"})")), "{}");
    const auto s = parse<orvik::shortcut::Shortcut>(ok(t.get, args(R"({"id":)" + id + "}")));
    EXPECT_EQ(s.id(), slot);
    EXPECT_EQ(s.name(), "n" + id);
    EXPECT_EQ(s.dir(), "nowhere");
  }
  // An exact count, so the table must be empty when the case starts; the steps below clear every
  // slot again.
  EXPECT_EQ(parse<orvik::shortcut::ShortcutList>(ok(t.all)).list_size(), 3);

  // An empty name clears the slot; no params is slot 0.
  EXPECT_EQ(ok(t.set, args(R"({"id":10,"name":""})")), "{}");
  const auto e = error_of(t.get, args(R"({"id":10})"));
  EXPECT_EQ(e.code, -32001);
  EXPECT_EQ(e.message, "Not Found");
  EXPECT_EQ(parse<orvik::shortcut::Shortcut>(ok(t.get)).name(), "n0");
  // No params means id 0 with an empty name, so this clears slot 0 and leaves just slot 4294967295
  // in the list.
  EXPECT_EQ(ok(t.set), "{}");
  EXPECT_EQ(error_of(t.get).message, "Not Found");
  EXPECT_EQ(parse<orvik::shortcut::ShortcutList>(ok(t.all)).list_size(), 1);
  // Leaving the name out clears the slot just as an empty name does.
  EXPECT_EQ(ok(t.set, args(R"({"id":4294967295})")), "{}");
  EXPECT_EQ(parse<orvik::shortcut::ShortcutList>(ok(t.all)).list_size(), 0);
}

INSTANTIATE_TEST_SUITE_P(PosesAndTasks, Shortcuts,
                         ::testing::Values(Table{"set_short_pose", "get_short_pose", "get_short_poses"},
                                           Table{"set_short_task", "get_short_task", "get_short_tasks"}));

TEST(ShortcutTables, PosesAndTasksAreSeparate) {
  EXPECT_EQ(ok("set_short_pose", args(R"({"id":1,"name":"p"})")), "{}");
  EXPECT_EQ(error_of("get_short_task", args(R"({"id":1})")).message, "Not Found");
  EXPECT_EQ(parse<orvik::shortcut::ShortcutList>(ok("get_short_tasks")).list_size(), 0);
  // Reads the base database directly, past the method table, to show that the record is really
  // stored and later really removed.
  auto db = robot().kvdb("").value();
  EXPECT_TRUE(db->load_short_pose(1));
  EXPECT_EQ(ok("set_short_pose", args(R"({"id":1})")), "{}");
  EXPECT_FALSE(db->load_short_pose(1));
}

TEST(AutoArea, FlagsAreStoredAndReadBack) {
  EXPECT_EQ(ok("get_auto", args(R"({"name":1})")), "{}");  // never set: no value, not false
  EXPECT_EQ(ok("set_auto", args(R"({"name":"INIT_CLAW","value":true})")), "{}");
  // A flag can be named by its enum number or its enum name: 2 reads what INIT_CLAW has just set.
  EXPECT_EQ(ok("get_auto", args(R"({"name":2})")), R"({"value":true})");
  EXPECT_EQ(user_cfg()->get_auto(orvik::auto_::INIT_CLAW), true);
  EXPECT_EQ(ok("set_auto"), "{}");  // ArmPower false
  EXPECT_EQ(user_cfg()->get_auto(orvik::auto_::ARM_POWER), false);
  EXPECT_EQ(ok("get_auto"), R"({"value":false})");
  // An unknown enum name already fails while the params are decoded, hence the invalid-params code
  // and not the -32001 of a refused request.
  EXPECT_EQ(error_of("set_auto", args(R"({"name":"Nothing"})")).code, -32602);
}

}  // namespace
}  // namespace file_records_methods_test
