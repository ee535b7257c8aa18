// Stored items: the user data store's free text items by key, the key length limit and the call's log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kvdb/db.hpp"
#include "kvdb/dbs.hpp"
#include "kvdb/writers.hpp"
#include "orvik/posture.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/testing/fake_robot.hpp"
#include "rc/tool.hpp"
#include "test_support/log_capture.hpp"

namespace file_storage_test {
namespace {

using rc_test::FakeRobot;
using rc_test::run;
using velmar::cmd::Robot;
using Items = std::vector<std::pair<std::string, std::string>>;

TEST(Storage, ItemsAreStoredReadAndListedByPrefix) {
  FakeRobot f;
  const Robot robot{*f.rc};
  ASSERT_TRUE(run(robot.set_item("st_speed", "0.5")));
  ASSERT_TRUE(run(robot.set_item("st_speed", "say \"hi\"\n")));  // replaced
  ASSERT_TRUE(run(robot.set_item("st_span", "")));
  ASSERT_TRUE(run(robot.set_item("su_other", "x")));
  EXPECT_EQ(robot.get_item("st_speed").value(), "say \"hi\"\n");
  EXPECT_EQ(robot.get_item("st_span").value(), "");
  EXPECT_EQ(robot.get_item("st_nothing").value(), "");
  Items listed = robot.get_items("st_").value();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (Items{{"st_span", ""}, {"st_speed", "say \"hi\"\n"}}));
  EXPECT_TRUE(robot.get_items("st_zz").value().empty());
  // Kept under "data_" and the key, as a JSON string, in the default database.
  EXPECT_EQ(rc_test::tool().kvdb->db("")->load_item("su_other"), std::optional<std::string>("x"));
  EXPECT_TRUE(f.controller.texts().empty());  // no controller command
}

TEST(Storage, KeysAboveTheLimitAreRefusedAndNothingIsStored) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const std::string longest(velmar::cmd::kMaxItemKey, 'k');
  ASSERT_TRUE(run(robot.set_item(longest, "kept")));
  EXPECT_EQ(robot.get_item(longest).value(), "kept");
  const std::string over = longest + "k";
  const auto r = run(robot.set_item(over, "lost"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "error: set_item: key is longer than 250 bytes");
  EXPECT_FALSE(Robot::check_item_key(over));
  EXPECT_TRUE(Robot::check_item_key(longest));
  EXPECT_EQ(robot.get_item(over).value(), "");
}

// Every key the limit admits is kept on disk, however long its file name would be ("data_" and the key with
// every byte outside [A-Za-z0-9*-._] escaped): it is read back from the directory afresh.
TEST(Storage, KeysUpToTheLimitAreKeptWhateverTheirBytes) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<std::string> keys = {
      repeat("\xE4\xB8\xAD", 28),  // 28 CJK characters, 84 bytes
      std::string(84, '/'),
      repeat("\xC3\xA9", 125),  // 125 "é", 250 bytes
      std::string(velmar::cmd::kMaxItemKey, '%'),
      "st_short",
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(run(robot.set_item(keys[i], "v" + std::to_string(i)))) << i;
  }
  const auto db = rc_test::tool().kvdb->db("");
  ASSERT_TRUE(db->flush());
  const auto again = orvik_kvdb::db::Db::open(db->dir()).value();
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(again->load_item(keys[i]), "v" + std::to_string(i)) << i;
}

// While the stores are held for a restore or wipe, a change is refused with the store's text (nothing is
// acknowledged that only memory would keep), and taken again once they are resumed.
TEST(Storage, ChangesAreRefusedWhileTheStoresAreHeld) {
  FakeRobot f;
  const Robot robot{*f.rc};
  ASSERT_TRUE(run(robot.set_item("st_held", "before")));
  orvik::posture::Pose pose;
  ASSERT_TRUE(run(robot.save_pose("held", pose, "")));
  ASSERT_TRUE(orvik_kvdb::stop_all_writers());
  const auto item = run(robot.set_item("st_held", "during"));
  const auto removal = run(robot.save_pose("held", std::nullopt, ""));
  orvik_kvdb::resume_all_writers();  // before any assertion: the hold is process-wide
  const std::string refused = "error: the stores are being restored: try again after the restart";
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().display(), refused);
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().display(), refused);
  EXPECT_EQ(robot.get_item("st_held").value(), "before");
  EXPECT_TRUE(robot.load_pose("held", "").value().has_value());
  ASSERT_TRUE(run(robot.set_item("st_held", "after")));
  EXPECT_EQ(robot.get_item("st_held").value(), "after");
}

TEST(Storage, SetItemLogsItsCall) {
  FakeRobot f;
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "rc_storage_log.txt";
  test_support::LogCapture log(file);
  const Robot robot{*f.rc};
  ASSERT_TRUE(run(robot.set_item("st_log", "a\"b")));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::storage - set_item((\"st_log\", \"a\\\"b\"))\n"));
}

}  // namespace
}  // namespace file_storage_test
