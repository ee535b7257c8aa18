/*
 * Exercises Db, which maps typed settings and named records to keys of one store, here opened in a
 * temporary directory. Tests save through a typed method and check the raw key with get, or plant
 * raw bytes with set and read them through the typed side, so key spellings are fixed here as well
 * as values. Listings, older spellings and deletes are checked together, because keys that share a
 * prefix can be mistaken for one another. The last two tests are tables: one tells unreadable
 * settings from absent ones, the other checks the key named by a failed change.
 */
#include <gtest/gtest.h>

#include <orvik/auto.pb.h>
#include <orvik/dynamic.pb.h>
#include <orvik/io.pb.h>
#include <orvik/kinematic.pb.h>
#include <orvik/led.pb.h>
#include <orvik/modbus.pb.h>
#include <orvik/motor.pb.h>
#include <orvik/posture.pb.h>
#include <orvik/safety.pb.h>
#include <orvik/shortcut.pb.h>
#include <orvik/system.pb.h>
#include <orvik/task.pb.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

#include "kvdb/db.hpp"
#include "kvdb/json.hpp"
#include "kvdb/writers.hpp"
#include "test_support/temp_root.hpp"
#include "util/fs.hpp"

namespace orvik_kvdb::db {
namespace file_records_test {
namespace {

// Works on its own copy, so a returned list can be passed straight in. Used where several names
// are expected, to keep the tests independent of listing order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The test framework builds a new fixture for each test, so each starts with an empty store.
class RecordsTest : public ::testing::Test {
 protected:
  // Declared before db_ because members are destroyed in reverse: the store must go before the
  // directory it lives in.
  test_support::TempRoot root_;
  // value() throws when the open fails, so no test body runs without a store.
  std::shared_ptr<Db> db_ = Db::open(root_.path() / "db" / "0").value();
};

TEST_F(RecordsTest, ModbusDeviceListLeavesOutRegisters) {
  ASSERT_TRUE(db_->save_modbus("dev", orvik::modbus::Modbus{}));
  // Stored as modbus_register_dev_r1, which also begins with the device prefix modbus_. A listing
  // by prefix alone would report a device called register_dev_r1.
  ASSERT_TRUE(db_->save_modbus_register("dev_r1", orvik::modbus::ModbusRegister{}));
  EXPECT_EQ(db_->load_modbus_list(), std::vector<std::string>{"dev"});
  EXPECT_EQ(db_->load_modbus_register_list(), std::vector<std::string>{"dev_r1"});
  EXPECT_TRUE(db_->load_modbus_register("dev_r1"));
}

// A device named like a register key is kept apart from the registers: listed, and neither overwrites the other;
// one stored under the shared key before is still read and deleted.
TEST_F(RecordsTest, ModbusDevicesNamedLikeRegisterKeysKeepTheirOwnRecord) {
  orvik::modbus::Modbus plc, named;
  plc.set_address("10.0.0.2");
  named.set_address("10.0.0.9");
  orvik::modbus::ModbusRegister reg;
  reg.set_address(7);
  ASSERT_TRUE(db_->save_modbus("plc", plc));
  ASSERT_TRUE(db_->save_modbus_register("plc_a", reg));
  // Prefix plus name would give modbus_register_plc_a, the key the register above already holds,
  // so this device goes under modbus/register_plc_a instead.
  ASSERT_TRUE(db_->save_modbus("register_plc_a", named));
  EXPECT_EQ(sorted(db_->load_modbus_list()), (std::vector<std::string>{"plc", "register_plc_a"}));
  EXPECT_EQ(db_->load_modbus_register_list(), std::vector<std::string>{"plc_a"});
  EXPECT_EQ(db_->load_modbus_register("plc_a").value().address(), 7u);
  EXPECT_EQ(db_->load_modbus("register_plc_a").value().address(), "10.0.0.9");
  EXPECT_EQ(db_->load_modbus("plc").value().address(), "10.0.0.2");
  EXPECT_TRUE(db_->get("modbus_plc"));  // other devices keep their key
  // The shared key holds a register here, so the delete must leave it. Further down the same call
  // has to remove a device stored under such a key.
  db_->delete_modbus("register_plc_a");
  EXPECT_FALSE(db_->load_modbus("register_plc_a"));
  EXPECT_TRUE(db_->load_modbus_register("plc_a"));
  EXPECT_EQ(db_->load_modbus_list(), std::vector<std::string>{"plc"});

  // Written by the earlier layout under the shared key.
  ASSERT_TRUE(set_proto(*db_, "modbus_register_old", named));
  // Found under modbus_register_old, although a save now would write modbus/register_old.
  EXPECT_EQ(db_->load_modbus("register_old").value().address(), "10.0.0.9");
  db_->delete_modbus("register_old");
  EXPECT_FALSE(db_->get("modbus_register_old"));
  EXPECT_FALSE(db_->load_modbus("register_old"));
}

TEST_F(RecordsTest, NamedRecordsKeepAnyName) {
  orvik::posture::Pose p;
  p.set_kind(orvik::posture::Pose_Kind_JOINT);
  ASSERT_TRUE(db_->save_pose("", p));
  ASSERT_TRUE(db_->save_pose("a/b", p));
  ASSERT_TRUE(db_->save_frame("f", orvik::posture::CartesianFrame{}));
  EXPECT_EQ(sorted(db_->load_pose_list()), (std::vector<std::string>{"", "a/b"}));
  EXPECT_EQ(db_->load_frame_list(), std::vector<std::string>{"f"});
  // An empty name leaves just the prefix as the key, and the listing above still returns it as an
  // empty name.
  EXPECT_TRUE(db_->get("pose_"));
  // Changes may still be waiting in memory, so the file is looked for only after a flush.
  EXPECT_TRUE(db_->flush());
  // The slash is written as %2F, which keeps the record a single file in the store's directory and
  // not a path into a subdirectory.
  EXPECT_TRUE(std::filesystem::exists(db_->dir() / "pose_a%2Fb"));
  db_->delete_pose("a/b");
  EXPECT_FALSE(db_->load_pose("a/b"));
  EXPECT_TRUE(db_->load_tcp_list().empty());
}

TEST_F(RecordsTest, TaskKeysAreEightUpperCaseHexDigits) {
  orvik::task::Task t;
  t.set_name("main");
  ASSERT_TRUE(db_->save_task(42, t));
  // 42 is 2A in hexadecimal, padded with zeros to eight digits.
  EXPECT_TRUE(db_->get("task_0000002A"));
  EXPECT_FALSE(db_->get("task_0000002a"));
  db_->set("task_2b", encode_proto(t));  // other spellings of a hexadecimal id are read
  // Neither xyz nor an empty suffix is a hexadecimal number, so these two records are passed over
  // without failing the load. The 2b above is read as 43, which gives the ids 42 and 43.
  db_->set("task_xyz", encode_proto(t));
  db_->set("task_", encode_proto(t));
  auto all = db_->load_all_tasks();
  std::vector<std::uint32_t> ids;
  for (const auto& [id, task] : all) {
    ids.push_back(id);
    EXPECT_EQ(task.name(), "main");
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{42, 43}));
  db_->delete_task(42);
  EXPECT_FALSE(db_->get("task_0000002A"));
}

// The tag of a task's output chunks rides in its record as a field the message does not declare: every reader
// of the record skips it, and a record saved without one has none.
TEST_F(RecordsTest, ATaskRecordKeepsItsOutputTag) {
  orvik::task::Task t;
  t.set_name("main");
  t.set_state(orvik::task::SUCCESS);
  // The tag fills more than 32 bits, so a narrowed value would show in the next check.
  ASSERT_TRUE(db_->save_task(7, t, 0x0123456789ABCDEFu));
  EXPECT_EQ(db_->task_output_tag(7), 0x0123456789ABCDEFu);
  const auto all = db_->load_all_tasks();
  ASSERT_EQ(all.size(), 1u);
  // Compares serialized bytes, since a tag left in the message as an unknown field would be
  // written out again and show here, though no accessor reveals it.
  EXPECT_EQ(all[0].second.SerializeAsString(), t.SerializeAsString()) << "the tag is read as the task's";
  orvik::task::Task plain;
  ASSERT_TRUE(decode_proto_into(db_->get("task_00000007")->view(), plain));
  EXPECT_EQ(plain.name(), "main");
  // Saving without a tag rewrites the whole record, so the earlier tag is not carried over.
  ASSERT_TRUE(db_->save_task(7, t));
  EXPECT_EQ(db_->task_output_tag(7), 0u);
  // Task 8 was never saved. Zero therefore stands for a missing record as well as for a record
  // without a tag.
  EXPECT_EQ(db_->task_output_tag(8), 0u);
}

TEST_F(RecordsTest, LowerCaseTaskKeysAreReadAndReplaced) {
  orvik::task::Task old_record;
  old_record.set_name("old");
  orvik::task::Task new_record;
  new_record.set_name("new");
  db_->set("task_0000001a", encode_proto(old_record));  // as earlier versions wrote it
  auto all = db_->load_all_tasks();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, 26u);
  EXPECT_EQ(all[0].second.name(), "old");

  // Both spellings present: the upper-case key wins.
  db_->set("task_0000001A", encode_proto(new_record));
  // Both keys parse to id 26, so the load has to merge them into one entry and not list the task
  // twice.
  all = db_->load_all_tasks();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].second.name(), "new");

  // Saving the task removes the old spelling; deleting it removes both.
  ASSERT_TRUE(db_->save_task(26, new_record));
  // A leftover lower-case record would bring the old task back as soon as the upper-case one was
  // deleted.
  EXPECT_FALSE(db_->get("task_0000001a"));
  // Planted again because the save removed it; the delete now faces both spellings.
  db_->set("task_0000001a", encode_proto(old_record));
  db_->delete_task(26);
  EXPECT_TRUE(db_->load_all_tasks().empty());
}

TEST_F(RecordsTest, AutomaticStartupFlags) {
  // On an optional this asks whether a value is there, not whether the flag is off.
  EXPECT_FALSE(db_->get_auto(orvik::auto_::INIT_CLAW));
  ASSERT_TRUE(db_->set_auto(orvik::auto_::INIT_CLAW, false));
  EXPECT_EQ(db_->get("auto/InitClaw"), Bytes::copy_of("false"));
  // A stored false differs from no record: an empty optional does not compare equal to false.
  EXPECT_EQ(db_->get_auto(orvik::auto_::INIT_CLAW), false);
  ASSERT_TRUE(db_->set_auto(orvik::auto_::ARM_POWER, true));
  ASSERT_TRUE(db_->set_auto(orvik::auto_::ENABLE_JOINT, true));
  EXPECT_TRUE(db_->get("auto/ArmPower") && db_->get("auto/EnableJoint"));
  // 7 matches no flag, so the change fails and is not stored under an invented name.
  EXPECT_FALSE(db_->set_auto(static_cast<orvik::auto_::AutoCfg>(7), true));
}

TEST_F(RecordsTest, LedStyleReplacesOneMode) {
  orvik::led::LedStyle a, b;
  a.set_voice(orvik::led::BOOTING);
  ASSERT_TRUE(db_->set_led_style(3, a));
  ASSERT_TRUE(db_->set_led_style(5, a));
  ASSERT_TRUE(db_->set_led_style(3, b));
  auto table = db_->get_led_styles();
  ASSERT_TRUE(table);
  // Three calls leave two entries: the second call for mode 3 replaced its style and left mode 5
  // alone.
  ASSERT_EQ(table->styles_size(), 2);
  EXPECT_EQ(table->styles().at(3).voice(), b.voice());
  EXPECT_EQ(table->styles().at(5).voice(), a.voice());
}

TEST_F(RecordsTest, ItemsByPrefix) {
  for (const char* k : {"a", "ab", "a1", "b"}) ASSERT_TRUE(db_->save_item(k, std::string("v") + k));
  // The prefix is matched against the item's name, and the result is keyed by that name without
  // the stored data_ part. The name a matches itself, so a, ab and a1 make three.
  KeyMap<std::string> items = db_->load_items("a");
  EXPECT_EQ(items.size(), 3u);
  EXPECT_EQ(items.at("ab"), "vab");
  EXPECT_FALSE(items.contains("b"));
  // An empty prefix selects every item.
  EXPECT_EQ(db_->load_items("").size(), 4u);
  EXPECT_EQ(db_->load_item("b"), "vb");
  // Items are stored as JSON strings, so the raw record includes the quotes.
  EXPECT_EQ(db_->get("data_b"), Bytes::copy_of("\"vb\""));
}

TEST_F(RecordsTest, ConfigurationKeys) {
  ASSERT_TRUE(db_->set_velocity_factor(50));
  EXPECT_EQ(db_->get("kinematic/velocity_factor"), Bytes::copy_of("50"));
  EXPECT_EQ(db_->get_velocity_factor(), 50);
  std::vector<orvik::io::DigitalMode> modes = {orvik::io::OUTPUT};
  ASSERT_TRUE(db_->set_io_modes(2, modes));
  EXPECT_TRUE(db_->get("io/mode_2"));
  EXPECT_EQ(db_->get_io_mode(2), modes);
  orvik::system::SetVirtualIpRequest ip;
  ASSERT_TRUE(db_->set_ip("eth0", ip));
  ASSERT_TRUE(db_->set_ip("eth1", ip));
  EXPECT_TRUE(db_->get("system/virtual_ip_eth0"));
  EXPECT_EQ(db_->get_all_ips().size(), 2u);
  db_->delete_ip("eth0");
  EXPECT_EQ(db_->get_all_ips().size(), 1u);
  orvik::shortcut::Shortcut s;
  s.set_id(7);
  ASSERT_TRUE(db_->save_short_pose(7, s));
  ASSERT_TRUE(db_->save_short_task(8, s));
  // Short tasks live under short_scene_, not under a key spelled like the method. The separate
  // prefixes keep each of the two loads below to its own single record.
  EXPECT_TRUE(db_->get("short_pose_7") && db_->get("short_scene_8"));
  EXPECT_EQ(db_->load_all_short_poses().size(), 1u);
  EXPECT_EQ(db_->load_all_short_tasks().size(), 1u);
}

// A Record has two layers: an error when the stored bytes cannot be read, otherwise an optional
// that is empty when there is no record. The error has to be tested first, because *r is
// meaningful only without one. Errors other than Unreadable::Empty are reported as undecodable.
template <class T>
std::string state_of(const Record<T>& r) {
  if (!r) return r.error() == Unreadable::Empty ? "empty" : "undecodable";
  return *r ? "value" : "absent";
}

// The settings start-up applies read as absent, as a value, or as a record there that cannot be read (empty, or
// "\0garbage{"), each told apart; the forgiving getter reads the last two as absent, as before.
TEST_F(RecordsTest, SettingsReadTellAnAbsentRecordFromOneThatCannotBeRead) {
  struct Case {
    const char* key;
    const char* value;  ///< a stored text that reads back
    // Flattens the outcome to a word through state_of, so settings of different types fit into one
    // table.
    std::function<std::string(const Db&)> read;
    std::function<bool(const Db&)> got;  ///< the forgiving getter found a value
  };
  const Case cases[] = {
      {"kinematic/dh", "[{\"a\": 0.1}]", [](const Db& d) { return state_of(d.read_dh()); },
       [](const Db& d) { return d.get_dh().has_value(); }},
      {"motor/servo", "[{\"position_kp\": 2}]", [](const Db& d) { return state_of(d.read_servo()); },
       [](const Db& d) { return d.get_servo().has_value(); }},
      {"kinematic/tcp", "{\"position\": {\"z\": 0.1}}", [](const Db& d) { return state_of(d.read_tcp()); },
       [](const Db& d) { return d.get_tcp().has_value(); }},
      {"kinematic/velocity_factor", "10", [](const Db& d) { return state_of(d.read_velocity_factor()); },
       [](const Db& d) { return d.get_velocity_factor().has_value(); }},
      {"dynamic/payload", "{\"mass\": 2}", [](const Db& d) { return state_of(d.read_payload()); },
       [](const Db& d) { return d.get_payload().has_value(); }},
      {"dynamic/gravity", "{\"z\": -9.8}", [](const Db& d) { return state_of(d.read_gravity()); },
       [](const Db& d) { return d.get_gravity().has_value(); }},
      {"safe/collision_detector", "{\"sensitivity\": 80}",
       [](const Db& d) { return state_of(d.read_collision_detector()); },
       [](const Db& d) { return d.get_collision_detector().has_value(); }},
      {"safe/collision_torque_diff", "[1, 2]", [](const Db& d) { return state_of(d.read_collision_torque_diff()); },
       [](const Db& d) { return d.get_collision_torque_diff().has_value(); }},
      {"safe/joint_limit", "[{\"max_v\": 1}]", [](const Db& d) { return state_of(d.read_joint_limit()); },
       [](const Db& d) { return d.get_joint_limit().has_value(); }},
      {"safe/cart_limit", "{\"max_v\": 1}", [](const Db& d) { return state_of(d.read_cart_limit()); },
       [](const Db& d) { return d.get_cart_limit().has_value(); }},
  };
  // The length is given because the text starts with a zero byte; without it the string would end
  // there and repeat the empty case.
  const std::string garbage("\0garbage{", 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Absent has to be checked first: the later steps overwrite the same key and none of them
    // removes it.
    EXPECT_EQ(c.read(*db_), "absent");
    ASSERT_TRUE(db_->set(c.key, Bytes::copy_of(c.value)));
    EXPECT_EQ(c.read(*db_), "value");
    EXPECT_TRUE(c.got(*db_));
    ASSERT_TRUE(db_->set(c.key, Bytes::copy_of("")));
    EXPECT_EQ(c.read(*db_), "empty");
    EXPECT_FALSE(c.got(*db_));
    ASSERT_TRUE(db_->set(c.key, Bytes::copy_of(garbage)));
    EXPECT_EQ(c.read(*db_), "undecodable");
    EXPECT_FALSE(c.got(*db_));
  }
}

// A change that is not stored names in its error the key it was made under, as the store keeps it, not a prefix
// and a name put together by the caller: a device named like a register lives under "modbus/", a task under its
// upper-case key. So for a value that would not read back, and for the store's refusal.
TEST_F(RecordsTest, ErrorsNameTheKeyOfTheChange) {
  // Serves both tables below: change makes the call and returns its outcome, and key is what the
  // error must name.
  struct Case {
    const char* what;
    std::function<Written()> change;
    std::string_view key;
  };
  orvik::modbus::Modbus unreadable_device;
  unreadable_device.set_address("\xff");  // not UTF-8
  orvik::task::Task unreadable_task;
  unreadable_task.set_name("\xfe");
  const Case unreadable[] = {
      {"save_modbus", [&] { return db_->save_modbus("plc", unreadable_device); }, "modbus_plc"},
      {"save_modbus of a register-like name", [&] { return db_->save_modbus("register_plc_a", unreadable_device); },
       "modbus/register_plc_a"},
      {"save_task", [&] { return db_->save_task(42, unreadable_task); }, "task_0000002A"},
      {"set_collision_torque_diff",
       [&] { return db_->set_collision_torque_diff(std::vector<double>{1, std::nan("")}); },
       "safe/collision_torque_diff"},
      {"set_auto of no flag", [&] { return db_->set_auto(static_cast<orvik::auto_::AutoCfg>(7), true); }, "auto/7"},
  };
  for (const auto& c : unreadable) {
    const Written w = c.change();
    ASSERT_FALSE(w) << c.what;
    // An unset refused means the value itself was at fault; the second table expects it to be set,
    // because there the store turns the change away.
    EXPECT_FALSE(w.error().refused) << c.what;
    EXPECT_EQ(w.error().key, c.key) << c.what;
  }

  orvik::modbus::Modbus device;
  // Saved while writers still run, so the delete in the table has a record to act on. The deletes
  // of task 42 and of dh have none and must be refused all the same.
  ASSERT_TRUE(db_->save_modbus("register_plc_b", device));
  const std::vector<orvik::io::DigitalMode> modes = {orvik::io::OUTPUT};
  const Case refused[] = {
      {"save_modbus of a register-like name", [&] { return db_->save_modbus("register_plc_a", device); },
       "modbus/register_plc_a"},
      {"delete_modbus of a register-like name", [&] { return db_->delete_modbus("register_plc_b"); },
       "modbus/register_plc_b"},
      {"save_modbus_register", [&] { return db_->save_modbus_register("plc_a", orvik::modbus::ModbusRegister{}); },
       "modbus_register_plc_a"},
      {"delete_task", [&] { return db_->delete_task(42); }, "task_0000002A"},
      {"set_auto", [&] { return db_->set_auto(orvik::auto_::INIT_CLAW, true); }, "auto/InitClaw"},
      {"set_io_modes", [&] { return db_->set_io_modes(0, modes); }, "io/mode_0"},
      {"delete_dh", [&] { return db_->delete_dh(); }, "kinematic/dh"},
      {"save_item", [&] { return db_->save_item("k", "v"); }, "data_k"},
  };
  ASSERT_TRUE(stop_all_writers());
  std::vector<Written> outcomes;
  // Outcomes are gathered first because a failing ASSERT returns from the test at once and would
  // skip the resume, leaving writers stopped for the tests that follow.
  for (const auto& c : refused) outcomes.push_back(c.change());
  resume_all_writers();  // before any assertion: the hold is process-wide
  // The index ties each outcome to its row, since both lists were filled in the same order.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Written& w = outcomes[i];
    ASSERT_FALSE(w) << refused[i].what;
    EXPECT_EQ(w.error().refused, Refusal::Restoring) << refused[i].what;
    EXPECT_EQ(w.error().display(), display(Refusal::Restoring)) << refused[i].what;  // the client's text, no key
    EXPECT_EQ(w.error().key, refused[i].key) << refused[i].what;
  }
}

}  // namespace
}  // namespace file_records_test
}  // namespace orvik_kvdb::db
