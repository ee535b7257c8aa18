/*
 * Pins how YAML files become a Cfg record: the defaults, the text form, the merge rules and the
 * path chosen for a model code. The merge tests write short YAML texts into a temporary directory,
 * merge them into a Config and inspect its cfg. Several merge more than once into the same Config,
 * so there the order of calls is part of what is tested. Rejected input is observed through fields
 * that keep their values, through captured log lines, and through the error text that merge or
 * unreadable returns.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.hpp"
#include "test_support/log_capture.hpp"
#include "vqz/adapter.hpp"
#include "vqz/traj/types.hpp"
#include "test_support/temp_root.hpp"

namespace orvik_rc_config {
namespace file_config_test {
namespace {

// gtest builds a new fixture for each test, so the directory and the file counter start afresh
// every time.
class MergeTest : public ::testing::Test {
 protected:
  test_support::TempRoot root_;
  int n_ = 0;

  // Each call writes a new file, cfg0.yml, then cfg1.yml and so on, so one test can hold several
  // paths at once.
  std::filesystem::path file(std::string_view yaml) {
    auto p = root_.path() / ("cfg" + std::to_string(n_++) + ".yml");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a merge opens it.
    std::ofstream(p) << yaml;
    return p;
  }
};

TEST(Cfg, Defaults) {
  const Cfg c = Config().cfg;
  EXPECT_TRUE(c.auto_arm_power);
  EXPECT_TRUE(c.auto_init_claw);
  EXPECT_FALSE(c.auto_enable_joint || c.disable || c.simu || c.collision_detector);
  EXPECT_EQ(c.joint_num, 0u);
  EXPECT_TRUE(c.jnt_id.empty() && c.jnt_line.empty() && c.jnt_limit.empty() && c.jnt_torque_diff.empty() &&
              c.jnt_dh.empty() && c.jnt_dyn.empty() && c.jnt_servo.empty());
  EXPECT_EQ(c.vqz_cycle_time, 0.0);
  EXPECT_EQ(c.esi_file, "./assets/common/ethercat/info.xml");
  EXPECT_EQ(c.can_file, "/dev/canfd0");
  EXPECT_EQ(c.spi_file, "/dev/spidev3.0");
}

// The text is compared in full because other tests use debug() as equality for the whole record; a
// field left out of it would go unchecked there.
TEST(Cfg, DebugText) {
  Cfg c;
  c.joint_num = 1;
  c.jnt_id = {1};
  c.jnt_line = {true};
  // The initialiser order is min_position, max_position, max_a, max_v: acceleration comes before
  // velocity, so 6.28 is max_a and 3.14 is max_v.
  c.jnt_limit = {{-12.57, 12.57, 6.28, 3.14}};
  c.jnt_torque_diff = {1e-5};
  c.jnt_dh = {{0, 1.5707963267948966, 0.1215, 0}};
  // The values cover the number formats: whole numbers gain ".0", 2.5 stays as it is, and 1e20
  // keeps its exponent.
  c.jnt_dyn = {{1, 2, 3, 0, 0, 0, 2.5, {0, 0, 1e20}}};
  c.jnt_servo = {{1, 2, 3, 4}};
  c.gravity = {0, 0, -9.81};
  const std::string d = c.debug();
  EXPECT_EQ(d,
            "Cfg { disable: false, simu: false, auto_arm_power: true, auto_enable_joint: false, auto_init_claw: true, "
            "esi_file: \"./assets/common/ethercat/info.xml\", can_file: \"/dev/canfd0\", spi_file: \"/dev/spidev3.0\", "
            "robot_di_num: 0, robot_do_num: 0, robot_dio_num: 0, robot_ai_num: 0, robot_ao_num: 0, robot_btn_num: 0, "
            "robot_extra_di_num: 0, robot_extra_do_num: 0, robot_extra_dio_num: 0, robot_extra_ai_num: 0, "
            "robot_extra_ao_num: 0, shoulder_btn_num: 0, flange_di_num: 0, flange_do_num: 0, flange_dio_num: 0, "
            "flange_btn_num: 0, joint_num: 1, gravity: vqz_translation { x: 0.0, y: 0.0, z: -9.81 }, "
            "collision_detector: false, jnt_id: [1], jnt_line: [true], "
            "jnt_limit: [JointLimit { min_position: -12.57, max_position: 12.57, max_a: 6.28, max_v: 3.14 }], "
            "jnt_torque_diff: [1e-5], "
            "jnt_dh: [vqz_link_dh_config { a: 0.0, alpha: 1.5707963267948966, d: 0.1215, theta: 0.0 }], "
            "jnt_dyn: [vqz_link_dyn_config { ixx: 1.0, iyy: 2.0, izz: 3.0, ixy: 0.0, ixz: 0.0, iyz: 0.0, mass: 2.5, "
            "com: vqz_translation { x: 0.0, y: 0.0, z: 1e20 } }], "
            "jnt_servo: [ServoParam { position_kp: 1.0, speed_kp: 2.0, speed_it: 3.0, torque_cmd_filter: 4.0 }], "
            "vqz_limit: CartesianLimit { max_a: 0.0, max_v: 0.0, eq_radius: 0.0 }, vqz_cycle_time: 0.0 }");
}

TEST(Cfg, CopiesAreIndependent) {
  Config a;
  a.cfg.jnt_id = {1, 2};
  Config b = a;
  b.cfg.jnt_id.push_back(3);
  EXPECT_EQ(a.cfg.jnt_id.size(), 2u);
}

// Comparing the text of the whole record also catches a merge that touches a field the file does
// not name.
TEST_F(MergeTest, OnlyTheKeysTheFileHolds) {
  Config c;
  c.merge(file("version: 2\nrobot:\n  simu: true\n"), MERGE_ALL);
  Cfg expected;
  expected.simu = true;
  EXPECT_EQ(c.cfg.debug(), expected.debug());
}

TEST_F(MergeTest, FlagsSelectSections) {
  const auto f = file(R"(version: 2
robot:
  can_file: /dev/can9
  di: 8
  joint_num: 6
  gravity: {x: 0, y: 0, z: -9.81}
joints:
  - joint: 3
motion: {max_a: 2, max_v: 1, eq_radius: 0.05, cycle_time: 0.01}
)");
  Config c;
  // Without MERGE_JOINTS the file's joint_num of 6 and its joint 3 must not reach the record, yet
  // gravity and the motion limits still do.
  c.merge(f, MERGE_DEVICES | MERGE_IO);
  EXPECT_EQ(c.cfg.can_file, "/dev/can9");
  EXPECT_EQ(c.cfg.robot_di_num, 8u);
  EXPECT_EQ(c.cfg.joint_num, 0u);
  EXPECT_TRUE(c.cfg.jnt_id.empty());
  EXPECT_EQ(c.cfg.gravity.z, -9.81);
  EXPECT_EQ(c.cfg.vqz_limit, (CartesianLimit{2, 1, 0.05}));
  EXPECT_EQ(c.cfg.vqz_cycle_time, 0.01);

  Config d;
  // The reverse selection: the joints arrive, while the device path and the input count keep their
  // defaults.
  d.merge(f, MERGE_JOINTS);
  EXPECT_EQ(d.cfg.can_file, "/dev/canfd0");
  EXPECT_EQ(d.cfg.robot_di_num, 0u);
  EXPECT_EQ(d.cfg.joint_num, 6u);
  EXPECT_EQ(d.cfg.jnt_id, (std::vector<std::uint8_t>{3}));
  // One entry is listed but joint_num is 6, so jnt_line is filled up with false while jnt_id holds
  // a single element.
  EXPECT_EQ(d.cfg.jnt_line, std::vector<bool>(6, false));
}

// Three entries against a joint_num of 2: one complete, one with incomplete groups and one that is
// not a map. Limits merge key by key, whereas servo, dh and dyn apply as whole groups or not at
// all.
TEST_F(MergeTest, JointEntriesAndTheirGroups) {
  Config c;
  c.merge(file(R"(version: 2
robot: {joint_num: 2}
joints:
  - joint: 7
    is_linear: true
    max_a: 1.5
    limits: {min: -1, max: 1}
    emg_torque_diff: 20
    servo: {position_kp: 1, speed_kp: 2, speed_it: 3, torque_cmd_filter: 4}
    dh: {a: 0.1, alpha: 0.2, d: 0.3, theta: 0.4}
    dyn: {com_x: 1, com_y: 2, com_z: 3, Ixx: 4, Iyy: 5, Izz: 6, Ixy: 7, Ixz: 8, Iyz: 9, mass: 10}
  - servo: {position_kp: 1}
    dh: {a: 1, alpha: 2, d: 3, theta: nope}
    dyn: {com_x: 1, com_y: 2, com_z: 3, Ixx: 4, Iyy: 5, Izz: 6, Ixy: 7, Ixz: 8, Iyz: 9}
  - not a map
)"),
          MERGE_ALL);
  const Cfg& g = c.cfg;
  ASSERT_EQ(g.jnt_id.size(), 3u);
  // An entry without a usable joint key gets id 1, and the entry that is not a map still takes a
  // slot.
  EXPECT_EQ(g.jnt_id, (std::vector<std::uint8_t>{7, 1, 1}));
  EXPECT_EQ(g.jnt_line, (std::vector<bool>{true, false}));  // resized to joint_num
  // The file gives min, max and max_a; max_v is absent and keeps its default of 3.14.
  EXPECT_EQ(g.jnt_limit[0], (JointLimit{-1, 1, 1.5, 3.14}));
  EXPECT_EQ(g.jnt_limit[1], (JointLimit{-12.57, 12.57, 6.28, 3.14}));
  EXPECT_EQ(g.jnt_torque_diff, (std::vector<double>{20, 0, 0}));
  EXPECT_EQ(g.jnt_servo[0], (ServoParam{1, 2, 3, 4}));
  EXPECT_EQ(g.jnt_servo[1], ServoParam{});  // one of four: the group is skipped
  EXPECT_EQ(g.jnt_dh[0].d, 0.3);
  EXPECT_EQ(g.jnt_dh[1].a, 0.0);  // theta unreadable: the group is skipped
  EXPECT_EQ(g.jnt_dyn[0].mass, 10.0);
  EXPECT_EQ(g.jnt_dyn[0].com.z, 3.0);
  EXPECT_EQ(g.jnt_dyn[1].mass, 0.0);  // six of seven inertia keys: unchanged, centre of mass included
  EXPECT_EQ(g.jnt_dyn[1].com.x, 0.0);
  EXPECT_EQ(g.jnt_servo.size(), 3u);
  EXPECT_EQ(g.jnt_dyn.size(), 3u);
}

// Entries are matched by position in the list, not by joint id, so a second file can change one
// key of one joint.
TEST_F(MergeTest, LaterFilesWinPerKeyAndPerIndex) {
  Config c;
  c.merge(file(R"(version: 2
robot: {joint_num: 6}
joints: [{joint: 1}, {joint: 2}, {joint: 3}, {joint: 4}, {joint: 5}, {joint: 6}]
)"),
          MERGE_ALL);
  // Index 0 gets id 11, the empty map leaves index 1 alone, and index 2 changes max_v only.
  // Indexes 3 to 5 are not listed and keep their values.
  c.merge(file("version: 2\njoints: [{joint: 11}, {}, {max_v: 9}]\n"), MERGE_ALL);
  EXPECT_EQ(c.cfg.jnt_id, (std::vector<std::uint8_t>{11, 2, 3, 4, 5, 6}));
  EXPECT_EQ(c.cfg.jnt_limit[2].max_v, 9.0);
  EXPECT_EQ(c.cfg.jnt_limit[2].max_a, 6.28);
}

TEST_F(MergeTest, JointLineFollowsTheJointCount) {
  Config c;
  c.cfg.joint_num = 6;
  c.cfg.jnt_line = std::vector<bool>(7, true);
  // The file says nothing about joints, yet the 7 flags are cut to the joint count of 6.
  c.merge(file("version: 2\n"), MERGE_ALL);
  EXPECT_EQ(c.cfg.jnt_line, std::vector<bool>(6, true));
  c.cfg.jnt_line = {true, true, true, true};
  c.merge(file("version: 3\nrobot: {simu: true}\n"), MERGE_ALL);  // unknown version: nothing applied
  // The resize happens even though version 3 is rejected: the four flags stay and two false ones
  // are added.
  EXPECT_EQ(c.cfg.jnt_line, (std::vector<bool>{true, true, true, true, false, false}));
  EXPECT_FALSE(c.cfg.simu);
}

TEST_F(MergeTest, UnusableFilesChangeNothing) {
  Config c;
  c.cfg.jnt_line = {true};  // longer than joint_num 0: only a loaded file resizes it
  c.merge(root_.path() / "missing.yml", MERGE_ALL);
  c.merge(file("robot: [unclosed\n"), MERGE_ALL);
  // Neither the absent file nor the malformed one got as far as the resize, so the flag is still
  // there.
  EXPECT_EQ(c.cfg.jnt_line.size(), 1u);
  c.merge(file("robot: {simu: true}\n"), MERGE_ALL);  // no version
  c.merge(file("version: x\nrobot: {simu: true}\n"), MERGE_ALL);
  c.merge(file("version: 300\nrobot: {simu: true}\n"), MERGE_ALL);
  EXPECT_FALSE(c.cfg.simu);
  // The last three files did parse, so jnt_line was resized to joint_num 0 although their contents
  // were refused.
  EXPECT_TRUE(c.cfg.jnt_line.empty());
}

TEST_F(MergeTest, AnUnreadableFileSaysWhy) {
  const struct {
    std::filesystem::path path;
    std::string why;  // the start of the reason; empty: the file reads
  } cases[] = {
      {root_.path() / "missing.yml", "No such file or directory"},
      {root_.path(), "Is a directory"},
      {file("robot: [unclosed\n"), "not valid YAML: "},
      {file("version: 2\nrobot: {simu: true}\n"), ""},
      {file("version: 3\n"), ""},  // its version is merge's to judge, and log
      {file(""), ""},
  };
  for (const auto& c : cases) {
    // An empty result means the file can be read; otherwise it holds the reason.
    const auto why = unreadable(c.path);
    if (c.why.empty()) {
      // gtest evaluates the streamed message only on failure, so why is dereferenced only when it
      // holds a text.
      EXPECT_FALSE(why) << c.path << ": " << *why;
    } else {
      // An ASSERT is needed because the next line dereferences why.
      ASSERT_TRUE(why) << c.path;
      EXPECT_TRUE(why->starts_with(c.why)) << c.path << ": " << *why;
    }
  }
}

TEST_F(MergeTest, VersionProblemsAreLogged) {
  // The capture is set up before the merges so that their log lines fall within it.
  test_support::LogCapture log(root_.path() / "log.txt");
  Config c;
  const auto bad = file("version: x\n");
  const auto v3 = file("version: 3\n");
  c.merge(bad, MERGE_ALL);
  c.merge(v3, MERGE_ALL);
  EXPECT_TRUE(log.wait_for("INFO orvik_rc_config - config(\"" + bad.string() + "\") merge err: "));
  EXPECT_TRUE(log.wait_for("INFO orvik_rc_config - config(\"" + v3.string() + "\") merge unknown version: 3\n"));
}

// A bad value is skipped by itself and the keys around it still apply: do: 4 lands although di and
// btn beside it are refused. A map under joints yields no entries.
TEST_F(MergeTest, ValuesOfTheWrongTypeAreIgnored) {
  Config c;
  c.merge(file(R"(version: 2
robot:
  simu: maybe
  di: -3
  btn: 2.5
  do: 4
  gravity: {x: .nan, y: abc, z: 1e3}
  joint_num: -6
joints: {a: 1}
)"),
          MERGE_ALL);
  EXPECT_FALSE(c.cfg.simu);
  EXPECT_EQ(c.cfg.robot_di_num, 0u);
  EXPECT_EQ(c.cfg.robot_btn_num, 0u);
  EXPECT_EQ(c.cfg.robot_do_num, 4u);
  EXPECT_EQ(c.cfg.gravity.x, 0.0);
  EXPECT_EQ(c.cfg.gravity.y, 0.0);
  // Exponent notation is a valid number, so 1e3 is read as 1000.
  EXPECT_EQ(c.cfg.gravity.z, 1000.0);
  EXPECT_EQ(c.cfg.joint_num, 0u);  // a negative joint count is not applied
  EXPECT_TRUE(c.cfg.jnt_id.empty());
}

// The limit is the smallest along the path from the record to the motion library.
static_assert(kMaxJointNum <= vqz::control::kMaxResultJoints);
// Checked at compile time, so raising kMaxJointNum past either capacity stops the build.
static_assert(kMaxJointNum <= orvik::kMaxJoints);

// A file stating more joints than the motion path supports is refused whole, with an error naming the cause;
// without the joint section selected it merges as usual.
TEST_F(MergeTest, MoreJointsThanTheMotionPathSupportsAreRefused) {
  test_support::LogCapture log(root_.path() / "log.txt");
  // Here joint_num would be an acceptable 6; the length of the list alone causes the refusal,
  // although eight of its nine entries are empty.
  const std::string nine_entries = "joints: [{}, {}, {}, {}, {}, {}, {}, {}, {joint: 9}]\n";
  const struct {
    std::string yaml;
    std::string cause;
  } cases[] = {
      {"robot: {joint_num: 9, simu: true}\n", "robot.joint_num 9 is beyond 8"},
      {"robot: {joint_num: 100000000000, simu: true}\n", "robot.joint_num 100000000000 is beyond 8"},
      {"robot: {joint_num: 6, simu: true}\n" + nine_entries, "joints lists 9 entries, beyond 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config config;
    // Starts from a record that already holds joints, so the later comparison would also show a
    // refused merge that cleared or reset them.
    ASSERT_TRUE(config.merge(file("version: 2\nrobot: {joint_num: 6}\njoints: [{joint: 1}]\n"), MERGE_ALL));
    const std::string before = config.cfg.debug();
    const auto path = file("version: 2\n" + c.yaml);
    const auto merged = config.merge(path, MERGE_ALL);
    ASSERT_FALSE(merged);
    // The message must name both the cause and the file, and the same message must appear in the
    // log.
    EXPECT_NE(merged.error().find(c.cause), std::string::npos) << merged.error();
    EXPECT_NE(merged.error().find(path.string()), std::string::npos) << merged.error();
    EXPECT_EQ(config.cfg.debug(), before);  // nothing of the file, simu included
    EXPECT_TRUE(log.wait_for("ERROR orvik_rc_config - " + merged.error()));
    // The devices and IO sections alone do not build joints: the same file merges.
    Config io;
    EXPECT_TRUE(io.merge(path, MERGE_DEVICES | MERGE_IO));
    EXPECT_TRUE(io.cfg.simu);
  }
  // The boundary itself is allowed: 8 joints with 8 entries merge, while 9 of either is refused
  // above.
  Config at_limit;
  ASSERT_TRUE(at_limit.merge(file("version: 2\nrobot: {joint_num: 8}\njoints: [{}, {}, {}, {}, {}, {}, {}, {}]\n"),
                             MERGE_ALL));
  EXPECT_EQ(at_limit.cfg.joint_num, 8u);
  EXPECT_EQ(at_limit.cfg.jnt_id.size(), 8u);
}

// Pins the directory for each code, for example 11 to x5q1 and 51 to x5r1; renaming an asset
// directory means changing its expected path here as well.
TEST(ConfigFiles, ModelCodes) {
  EXPECT_EQ(arm_config_file("./assets", 1), "./assets/arm/x6q1/config.yml");
  EXPECT_EQ(arm_config_file("./assets", 11), "./assets/arm/x5q1/config.yml");
  EXPECT_EQ(arm_config_file("./assets", 51), "./assets/arm/x5r1/config.yml");
  EXPECT_EQ(arm_config_file("./assets", 0), "./assets/arm/x6p1/config.yml");
  EXPECT_EQ(box_config_file("./assets", 10), "./assets/box/qz7/config.yml");
  EXPECT_EQ(box_config_file("./assets", 3), "./assets/box/qv7/config.yml");
}

}  // namespace
}  // namespace file_config_test
}  // namespace orvik_rc_config
