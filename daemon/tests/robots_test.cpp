// Robot instances on the simulated arm: the re-application of stored settings and the initialisation sequence.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "daemon/robots.hpp"
#include "kvdb/db.hpp"
#include "kvdb/json.hpp"
#include "kvdb/reserve.hpp"
#include "kvdb/testing/disk.hpp"
#include "orvik/dynamic.pb.h"
#include "orvik/io.pb.h"
#include "orvik/kinematic.pb.h"
#include "orvik/led.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/motor.pb.h"
#include "orvik/posture.pb.h"
#include "orvik/safety.pb.h"
#include "orvik/task.pb.h"
#include "proto/posture.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/init.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"
#include "task/services.hpp"
#include "test_support/eventually.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/atomic_log.hpp"
#include "test_support/source_dir.hpp"

namespace file_robots_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// The process's runtime and global services over a temporary data root (the slot is set once per process).
struct Process {
  Process() {
    atomic_log::init(3);
    root = new test_support::TempRoot();
    auto tool = velmar::tool::Tool::open(io);
    velmar::tool::add_services(*tool);  // as create_tool, without its one-second discovery pause
    velmar::TOOL.set(std::move(tool));
    std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    }).detach();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  asio::io_context io;
  test_support::TempRoot* root = nullptr;
};
Process& process() {
  static auto* p = new Process();  // outlives the detached robot threads
  return *p;
}

orvik_rc_config::Config arm_config() {
  const std::filesystem::path assets = test_support::source_assets();
  orvik_rc_config::Config c;
  (void)c.merge(orvik_rc_config::arm_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
  (void)c.merge(orvik_rc_config::box_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
  c.cfg.auto_arm_power = false;
  c.cfg.auto_enable_joint = false;
  return c;
}

/// An exit flag for the threads of one robot; it stays reachable after the test, while they wind down.
std::atomic<bool>* new_exit_flag() {
  static auto* flags = new std::deque<std::atomic<bool>>();  // never destroyed
  return &flags->emplace_back(false);
}

/// Threads without realtime priorities that end with the object; the first tick comes soon.
velmar::ExecutorOptions test_options(std::atomic<bool>* exiting) {
  velmar::ExecutorOptions o;
  o.simu_priority = 0;
  o.simu_executor_priority = 0;
  o.first_tick_delay = 10ms;
  o.exiting = exiting;
  return o;
}

using test_support::eventually;

std::shared_ptr<orvik_kvdb::db::Db> user_cfg() { return velmar::get_tool()->user_cfg->db(""); }

class InitRc : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)process();
    db = user_cfg();
    ASSERT_TRUE(db);
    clear();
  }
  /// The records these tests write.
  void clear() {
    for (const auto* key : {"kinematic/velocity_factor", "kinematic/tcp", "dynamic/payload", "dynamic/gravity",
                            "safe/collision_detector", "safe/collision_torque_diff", "safe/joint_limit",
                            "safe/cart_limit", "io/mode_0", "led/led_styles"}) {
      db->remove(key);
    }
    const auto arm = velmar::get_tool()->arm_cfg->db("");
    for (const auto* key : {"kinematic/dh", "motor/servo"}) arm->remove(key);
  }
  /// A new simulated robot, its first snapshot published.
  std::unique_ptr<velmar::Velmar> robot() {
    auto rc = process().run(velmar::start_executor(arm_config(), true, test_options(exiting_)));
    EXPECT_TRUE(eventually([&] { return !rc->get_status()->dh_params.empty(); }));
    return rc;
  }
  void TearDown() override {
    exiting_->store(true);
    clear();
  }

  std::shared_ptr<orvik_kvdb::db::Db> db;

 private:
  std::atomic<bool>* exiting_ = new_exit_flag();
};

TEST_F(InitRc, AppliesStoredSettingsAndInterruptsUnfinishedTasks) {
  ASSERT_TRUE(db->set_velocity_factor(5));
  orvik::posture::CartesianPose tcp;
  tcp.mutable_position()->set_z(0.125);
  ASSERT_TRUE(db->set_tcp(tcp));
  orvik::posture::Position gravity;
  gravity.set_z(-9.5);
  ASSERT_TRUE(db->set_gravity(gravity));
  auto& tasks = velmar::get_tool()->task;
  orvik::task::Task running;
  running.set_state(orvik::task::RUNNING);
  const auto running_id = tasks.new_task(running, false);
  orvik::task::Task done;
  done.set_state(orvik::task::SUCCESS);
  const auto done_id = tasks.new_task(done, false);

  auto rc = robot();
  process().run(velmar::init_rc(*rc));

  // The velocity factor is raised to the lowest one and stored so; the controller got a tenth.
  EXPECT_TRUE(eventually([&] { return std::abs(rc->get_status()->vel_scale - 0.1) < 1e-9; }));
  EXPECT_EQ(db->get_velocity_factor(), 10);
  EXPECT_TRUE(eventually([&] { return std::abs(rc->get_status()->tcp_transform.pose.z - 0.125) < 1e-9; }));
  ASSERT_TRUE(db->get_tcp());
  EXPECT_DOUBLE_EQ(db->get_tcp()->position().z(), 0.125);
  EXPECT_TRUE(eventually([&] { return std::abs(rc->get_status()->gravity[2] + 9.5) < 1e-9; }));
  EXPECT_EQ(tasks.load_task(running_id)->state(), orvik::task::INTERRUPT);
  EXPECT_EQ(tasks.load_task(done_id)->state(), orvik::task::SUCCESS);
}

// With stores that take no change (no reserve of room can be made, as on a disk that filled), every stored setting
// is in force after start-up, the limits too, and the records stay as they were: the start writes nothing of
// what it applies (it used to ask the stores for room before the limits, which it then left at the configured
// ones, and to store the collision settings, pin directions and LED styles before applying them, which it then
// left out).
TEST_F(InitRc, AppliesWhatIsStoredWhenTheStoresTakeNoChange) {
  ASSERT_TRUE(db->set_velocity_factor(50));
  orvik::posture::CartesianPose tcp;
  tcp.mutable_position()->set_z(0.125);
  ASSERT_TRUE(db->set_tcp(tcp));
  orvik::safety::CollisionDetector detector;
  detector.set_action(orvik::safety::PAUSE);
  detector.set_pause_time(3);
  detector.set_sensitivity(70);
  ASSERT_TRUE(db->set_collision_detector(detector));
  const std::vector<double> diffs{1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(db->set_collision_torque_diff(diffs));
  const std::vector<orvik::io::DigitalMode> modes{orvik::io::OUTPUT, orvik::io::INPUT, orvik::io::OUTPUT,
                                                  orvik::io::INPUT};
  ASSERT_TRUE(db->set_io_modes(orvik::io::ROBOT, modes));
  orvik::led::LedStyles styles;
  (*styles.mutable_styles())[5].set_voice(orvik::led::COLLISION_DETECTED);
  ASSERT_TRUE(db->set_led_styles(styles));
  auto rc = robot();
  std::vector<orvik::safety::JointLimit> joints;
  for (const auto& l : rc->get_status()->joint_limits) {
    auto& j = joints.emplace_back();
    j.set_min_position(l.min_position);
    j.set_max_position(l.max_position);
    j.set_max_a(l.max_a);
    j.set_max_v(l.max_v);
  }
  ASSERT_EQ(joints.size(), 6u);
  joints[1].set_max_position(0.8);
  ASSERT_TRUE(db->set_joint_limit(joints));
  orvik::safety::CartesianLimit cart;
  cart.set_max_a(1.5);
  cart.set_max_v(0.8);
  cart.set_eq_radius(0.04);
  ASSERT_TRUE(db->set_cart_limit(cart));
  std::map<std::string, std::string> records;
  for (const auto& key : db->scan_keys([](std::string_view) { return true; })) records[key] = db->get(key)->str();

  test_support::TempRoot no_room;
  ASSERT_TRUE(static_cast<bool>(orvik_kvdb::keep_reserve(no_room.path() / "missing" / "reserve")));
  struct Drop {
    ~Drop() { orvik_kvdb::testing::drop_reserve(); }
  } drop;
  ASSERT_FALSE(db->set_velocity_factor(60));  // the stores take nothing
  process().run(velmar::init_rc(*rc));

  const auto s = rc->get_status();
  EXPECT_DOUBLE_EQ(s->vel_scale, 0.5);
  EXPECT_DOUBLE_EQ(s->tcp_transform.pose.z, 0.125);
  EXPECT_EQ(s->collision_sensitivity, 70u);
  EXPECT_EQ(std::vector(s->collision_torque_diff.begin(), s->collision_torque_diff.end()), diffs);
  EXPECT_EQ(s->joint_limits[1].max_position, 0.8);
  EXPECT_EQ(s->cart_limit.eq_radius, 0.04);
  EXPECT_EQ(s->cart_limit.max_v, 0.8);
  EXPECT_EQ(std::vector(s->robot_dio_dir.begin(), s->robot_dio_dir.begin() + 4),
            (std::vector<std::uint32_t>{1, 0, 1, 0}));
  const auto in_force = process().run(velmar::cmd::Robot{*rc}.get_led_styles());
  ASSERT_TRUE(in_force);
  const auto style = in_force->styles().find(5);
  ASSERT_NE(style, in_force->styles().end()) << "the stored LED styles are not in force";
  EXPECT_EQ(style->second.voice(), orvik::led::COLLISION_DETECTED);
  std::map<std::string, std::string> after;
  for (const auto& key : db->scan_keys([](std::string_view) { return true; })) after[key] = db->get(key)->str();
  EXPECT_EQ(after, records);
}

// Stored limits the start cannot put in force (here: limits of five joints on the six-joint arm) hold every motion
// of the robot, and the log says why; a change of the joint limits the controller takes ends it.
TEST_F(InitRc, StoredLimitsItCannotPutInForceHoldEveryMotion) {
  orvik::safety::JointLimit l;
  l.set_min_position(-1);
  l.set_max_position(1);
  l.set_max_a(1);
  l.set_max_v(1);
  ASSERT_TRUE(db->set_joint_limit(std::vector(5, l)));
  auto rc = robot();
  const std::string held =
      "the stored joint limits are not in force (set_joint_limit: 5 limits for 6 joints): the robot takes no "
      "motion until joint limits are set (set_joints_limit)";
  {
    test_support::LogCapture log(process().root->path() / "held.log");
    process().run(velmar::init_rc(*rc));
    EXPECT_TRUE(log.wait_for("ERROR velmar::cmd::safe - " + held + "\n"));
  }
  const velmar::cmd::Robot robot{*rc};
  velmar::cmd::Pose pose;
  pose.set_kind(orvik::posture::pose::JOINT);
  for (int j = 0; j < 6; ++j) pose.mutable_joint()->add_joint(0);
  const auto refused = process().run(robot.movej(pose, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "error: " + held);

  ASSERT_TRUE(process().run(robot.set_joint_limit(std::vector(6, l))));
  const auto after = process().run(robot.movej(pose, {}));  // the arm is off: the controller's refusal now
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().display(), "error: " + held);
}

// A stored setting that shapes what the arm does and whose record is there but cannot be used (empty, not decoding,
// or refused: DH parameters of five links, a negative torque difference) holds every motion of the robot, in words
// that name the setting and how to end the hold, logged at the start, and the record stays as it was; the value
// in force is the configured one meanwhile (the start used to apply the defaults silently and move at full speed
// with no tool or payload). Setting it again ends its hold; the refusal then names the next setting held, the
// limits first.
TEST_F(InitRc, StoredSettingsThatCannotBeUsedHoldEveryMotionUntilSetAgain) {
  using velmar::cmd::Robot;
  const auto arm = velmar::get_tool()->arm_cfg->db("");
  ASSERT_TRUE(arm);
  auto reference = robot();
  const auto configured = reference->get_status();
  const Robot as_configured{*reference};
  const std::vector<orvik::safety::JointLimit> joints = as_configured.get_joint_limit();
  const std::vector<orvik::kinematic::DhParam> dh = as_configured.get_dh();
  const std::vector<orvik::motor::ServoParam> servo = as_configured.get_servo_params();
  ASSERT_EQ(joints.size(), 6u);
  ASSERT_EQ(dh.size(), 6u);
  ASSERT_EQ(servo.size(), 6u);
  orvik::safety::CartesianLimit cart;
  cart.set_max_a(1.5);
  cart.set_max_v(0.8);
  cart.set_eq_radius(0.04);
  orvik::posture::CartesianPose tcp;
  tcp.mutable_position()->set_z(0.1);
  orvik::posture::Position gravity;
  gravity.set_z(-9.81);
  orvik::safety::CollisionDetector detector;
  detector.set_sensitivity(70);

  struct Setting {
    const char* key;
    bool in_arm;         ///< in the arm configuration store
    const char* target;  ///< the module the start logs it under
    std::string words;   ///< the hold's words before its reason
    std::string rest;    ///< and after it
    std::function<velmar::Result<void>(const Robot&)> set_again;
  };
  const std::vector<Setting> settings = {
      {"safe/joint_limit", false, "safe", "the stored joint limits are not in force (",
       "): the robot takes no motion until joint limits are set (set_joints_limit)",
       [&](const Robot& r) { return process().run(r.set_joint_limit(joints)); }},
      {"safe/cart_limit", false, "safe", "the stored Cartesian limit is not in force (",
       "): the robot takes no motion until a Cartesian limit is set (set_cart_limit)",
       [&](const Robot& r) { return process().run(r.set_cart_limit(cart)); }},
      {"kinematic/velocity_factor", false, "kinematic", "the stored velocity factor is not in force (",
       "): the robot takes no motion until the velocity factor is set (set_kin_factor)",
       [&](const Robot& r) { return process().run(r.set_velocity_factor(30)); }},
      {"kinematic/tcp", false, "kinematic", "the stored TCP is not in force (",
       "): the robot takes no motion until the TCP is set (set_tcp)",
       [&](const Robot& r) { return process().run(r.set_tcp(tcp)); }},
      {"dynamic/payload", false, "dynamic", "the stored payload is not in force (",
       "): the robot takes no motion until the payload is set (set_payload)",
       [&](const Robot& r) { return process().run(r.set_payload(2.0, std::nullopt)); }},
      {"dynamic/gravity", false, "dynamic", "the stored gravity is not in force (",
       "): the robot takes no motion until the gravity is set (set_gravity)",
       [&](const Robot& r) { return process().run(r.set_gravity(gravity)); }},
      {"safe/collision_detector", false, "safe", "the stored collision detector is not in force (",
       "): the robot takes no motion until the collision detector is set (set_collision_detector)",
       [&](const Robot& r) { return process().run(r.set_collision_detector(detector)); }},
      {"safe/collision_torque_diff", false, "safe", "the stored collision torque differences are not in force (",
       "): the robot takes no motion until the collision torque differences are set (set_collision_torque_diff)",
       [&](const Robot& r) { return process().run(r.set_collision_torque_diff(std::vector<double>(6, 5.0))); }},
      {"kinematic/dh", true, "kinematic", "the stored DH parameters are not in force (",
       "): the robot takes no motion until DH parameters are set (set_dh)",
       [&](const Robot& r) { return process().run(r.set_dh(dh)); }},
      {"motor/servo", true, "motor", "the stored servo parameters are not in force (",
       "): the robot takes no motion until servo parameters are set (set_servo_params)",
       [&](const Robot& r) { return process().run(r.set_servo(servo)); }},
  };
  const auto store_of = [&](const Setting& s) { return s.in_arm ? arm : db; };

  const std::string unreadable = "its record does not decode";
  const std::string invalid = "cmd error: Faild(InvalidData)";
  struct Case {
    const char* what;
    std::map<std::string, std::pair<std::string, std::string>> records;  ///< by key: the text, the hold's reason
  };
  std::vector<Case> cases = {
      {"empty records", {}},
      {"records that do not decode", {}},
      {"records refused",
       {{"kinematic/dh", {R"([{"a": 0}, {"a": 0}, {"a": 0}, {"a": 0}, {"a": 0}])", invalid}},
        {"safe/collision_torque_diff", {"[1, 2, -3, 4, 5, 6]", invalid}}}},
  };
  for (const Setting& s : settings) {
    cases[0].records[s.key] = {"", unreadable};
    cases[1].records[s.key] = {std::string("\0garbage{", 9), unreadable};
  }
  velmar::cmd::Pose pose;
  pose.set_kind(orvik::posture::pose::JOINT);
  for (int j = 0; j < 6; ++j) pose.mutable_joint()->add_joint(0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    for (const Setting& s : settings) {
      if (const auto it = c.records.find(s.key); it != c.records.end()) {
        ASSERT_TRUE(store_of(s)->set(s.key, orvik_kvdb::Bytes::copy_of(it->second.first)));
      }
    }
    auto started = robot();
    const Robot handle{*started};
    {
      test_support::LogCapture log(process().root->path() / "held.log");
      process().run(velmar::init_rc(*started));
      for (const Setting& s : settings) {
        if (const auto it = c.records.find(s.key); it != c.records.end()) {
          EXPECT_TRUE(log.wait_for(fmt::format("ERROR velmar::cmd::{} - {}{}{}\n", s.target, s.words,
                                               it->second.second, s.rest)))
              << log.text();
        }
      }
    }
    // The configured values are in force, and the records stay as they were.
    const auto in_force = started->get_status();
    EXPECT_EQ(in_force->vel_scale, configured->vel_scale);
    EXPECT_EQ(in_force->tcp_transform.pose.z, configured->tcp_transform.pose.z);
    EXPECT_EQ(in_force->payload.mass, configured->payload.mass);
    EXPECT_EQ(in_force->collision_sensitivity, configured->collision_sensitivity);
    for (const Setting& s : settings) {
      if (const auto it = c.records.find(s.key); it != c.records.end()) {
        EXPECT_EQ(store_of(s)->get(s.key)->str(), it->second.first) << s.key;
      }
    }

    // Each setting held holds every motion in its words, until it is set again.
    for (const Setting& s : settings) {
      const auto it = c.records.find(s.key);
      if (it == c.records.end()) continue;
      SCOPED_TRACE(s.key);
      const auto refused = process().run(handle.movej(pose, {}));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().display(), "error: " + s.words + it->second.second + s.rest);
      EXPECT_EQ(refused.error().refusal(), velmar::Error::Refusal::ForNow);
      ASSERT_TRUE(s.set_again(handle));
    }
    const auto after = process().run(handle.movej(pose, {}));  // the arm is off: the controller's refusal now
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display().find("not in force"), std::string::npos) << after.error().display();
  }
}

TEST_F(InitRc, AppliesStoredPinDirectionsOnceTheFirstSnapshotIsIn) {
  const std::vector<orvik::io::DigitalMode> stored{orvik::io::INPUT, orvik::io::OUTPUT, orvik::io::INPUT,
                                                   orvik::io::OUTPUT};
  ASSERT_TRUE(db->set_io_modes(orvik::io::ROBOT, stored));
  // Start-up re-applies the settings as soon as the robot exists, before its controller has published anything
  // (its first tick comes a second after its start).
  auto* exiting = new_exit_flag();
  auto options = test_options(exiting);
  options.first_tick_delay = 1s;  // as the daemon's simulated arm
  auto rc = process().run(velmar::start_executor(arm_config(), true, options));
  process().run(velmar::init_rc(*rc));

  const auto dirs = rc->get_status()->robot_dio_dir;
  ASSERT_GE(dirs.size(), stored.size());
  for (std::size_t pin = 0; pin < stored.size(); ++pin) {
    SCOPED_TRACE(pin);
    EXPECT_TRUE(eventually([&] { return rc->get_status()->robot_dio_dir[pin] == static_cast<std::uint32_t>(stored[pin]); }));
  }
  const auto kept = db->get_io_mode(orvik::io::ROBOT);
  ASSERT_TRUE(kept);
  ASSERT_GE(kept->size(), stored.size());
  EXPECT_EQ(std::vector(kept->begin(), kept->begin() + 4), stored);
  db->remove("io/mode_0");
  exiting->store(true);
}

TEST(Init, BuildsTheSimulatedRobotThenOpensTheGate) {
  // The slots are set once per process: another test of this process may have filled one already.
  if (velmar::RC_SIMU.get() != nullptr || velmar::RC_REAL.get() != nullptr) GTEST_SKIP() << "robot slot taken";
  auto& p = process();
  auto* exiting = new_exit_flag();
  ASSERT_EQ(velmar::INITED.available_permits(), 0u);
  std::string text;
  {
    test_support::LogCapture log(p.root->path() / "stdout.log");
    p.run(velmar::init(arm_config(), /*simulated=*/true, /*real=*/false, test_options(exiting)));
    ASSERT_TRUE(log.wait_for("INFO velmar - finish init velmar"));
    text = log.text();
  }
  ASSERT_NE(velmar::RC_SIMU.get(), nullptr);
  EXPECT_EQ(velmar::RC_REAL.get(), nullptr);
  EXPECT_TRUE(velmar::RC_SIMU.get()->simu_channel.has_value());
  EXPECT_EQ(velmar::INITED.available_permits(), velmar::kInitPermits);
  EXPECT_LT(text.find("INFO velmar - finish init simu velmar"), text.find("INFO velmar - finish init velmar"));
  exiting->store(true);
}

}  // namespace
}  // namespace file_robots_test
