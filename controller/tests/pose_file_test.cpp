// The persisted joint pose: file format, recovery from damaged files, the save throttle and the writer thread.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <numbers>
#include <thread>

#include "controller/common/my_status.hpp"
#include "test_support/log_capture.hpp"
#include "guards.hpp"
#include "test_support/temp_root.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace file_pose_file_test {
namespace {

using namespace ::controller::common::status;
using namespace std::chrono_literals;
constexpr double kPi = std::numbers::pi;

// Joint count is the only thing the tests vary; the three robot inputs and two flange outputs are
// fixed so that the list sizes can be checked against known numbers.
orvik_rc_config::Config config_with(std::uint64_t joints) {
  orvik_rc_config::Config c;
  c.cfg.joint_num = joints;
  c.cfg.robot_di_num = 3;
  c.cfg.flange_do_num = 2;
  return c;
}

// Creates the directory first because a fresh root may not have it yet. ASSERT_TRUE in a helper
// leaves only the helper, so a failed write is reported but the calling test goes on.
void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(util::fs::write_file_atomic(p, text));
}

// Polls for up to 150 x 20 ms = 3 s, as saves reach the disk from the writer thread. The whole
// content must match, so an older pose is simply waited out. An unreadable file counts as empty,
// hence the expected text must not be empty.
bool wait_file(const std::filesystem::path& p, std::string_view text) {
  for (int i = 0; i < 150; ++i) {
    if (util::fs::read_file(p).value_or("") == text) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A field is the angle times 32768 / pi as a whole number: pi/2 gives 16384, and 1.0 gives 10430
// from 10430.38. A space follows every field, the last one too.
TEST(PoseText, UnitsOfPiOver32768) {
  const double joints[] = {0.0, kPi / 2, -kPi / 4, 1.0};
  EXPECT_EQ(pose_text(joints), "0 16384 -8192 10430 ");
  // Values with no integer equivalent still give a well-formed line: NaN becomes 0, and huge
  // angles stop at the limits of a signed 64-bit integer.
  const double odd[] = {std::nan(""), 1e300, -1e300};
  EXPECT_EQ(pose_text(odd), "0 9223372036854775807 -9223372036854775808 ");
  EXPECT_EQ(pose_text({}), "");
}

TEST(PoseText, ParsesWholeFilesOnly) {
  auto p = parse_pose("0 16384 -8192 10430 ", 4);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0], 0.0);
  EXPECT_DOUBLE_EQ((*p)[1], kPi / 2);
  EXPECT_DOUBLE_EQ((*p)[2], -kPi / 4);
  EXPECT_DOUBLE_EQ((*p)[3], 10430 * kPi / 32768);
  // `n` is the number of fields wanted. The last space may be missing and a plus sign is accepted,
  // but each wanted field must be a complete integer that fits 64 bits. Text after the n-th field
  // is not looked at, so "1 2 3 garbage" passes for 3.
  const struct {
    std::string_view text;
    std::size_t n;
    bool ok;
  } cases[] = {
      {"1 2 3 ", 3, true},     {"1 2 3", 3, true},    {"+1 -2 3 ", 3, true},  {"1 2 ", 3, false},
      {"1 x 3 ", 3, false},    {"1  2 3 ", 3, false},  // an empty field between two spaces
      {"1 2 3.5 ", 3, false},  {"1 2 + ", 3, false},   {"", 1, false},         {"", 0, true},
      {"1 99999999999999999999 3", 3, false},          {"1 2 3 garbage", 3, true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pose(c.text, c.n).has_value(), c.ok) << c.text;
}

class MyStatusTest : public ::testing::Test {
 protected:
  // Gives each test its own data root. As a fixture member it outlives the MyStatus objects local
  // to a test body, whose destructors wait for queued writes.
  test_support::TempRoot root_;
};

TEST_F(MyStatusTest, SizesListsFromTheConfiguration) {
  MyStatus s(config_with(6));
  EXPECT_EQ(s.status.joint_enabled.size(), 6u);
  EXPECT_FALSE(s.status.joint_enabled[5]);
  EXPECT_TRUE(s.status.joint_brake[0]);
  EXPECT_TRUE(s.status.joint_inited[3]);
  EXPECT_EQ(s.status.joint_actual_pos.size(), 6u);
  EXPECT_EQ(s.status.robot_di.size(), 3u);
  EXPECT_EQ(s.status.flange_do.size(), 2u);
  EXPECT_EQ(s.last_saved_pose.size(), 6u);
}

TEST_F(MyStatusTest, RecoversFromTheMainFileThenTheBackup) {
  test_support::LogCapture log(root_.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  write(pose_file(false), "16384 -8192 ");
  {
    // Recovery happens in the constructor, and it fills the commanded positions as well as the
    // measured ones.
    MyStatus s(config_with(2));
    EXPECT_DOUBLE_EQ(s.status.joint_actual_pos[0], kPi / 2);
    EXPECT_DOUBLE_EQ(s.status.joint_cmd_pos[1], -kPi / 4);
  }
  std::filesystem::remove(pose_file(false));
  write(pose_file(true), "8192 0 ");
  // Lines of earlier tests may still be on their way to the log: look only after a marker.
  util::log::warn("test", "backup next");
  ASSERT_TRUE(log.wait_for("backup next"));
  MyStatus s(config_with(2));
  EXPECT_DOUBLE_EQ(s.status.joint_actual_pos[0], kPi / 4);
  EXPECT_TRUE(log.wait_for("joint_pose: JointPose { joint: [0.7853981633974483, 0.0] }"));
  // The search for the warning starts at the marker, so one logged before it does not count.
  const std::string text = log.text();
  EXPECT_EQ(text.find("can't recovery joint_pose", text.find("backup next")), std::string::npos);
}

TEST_F(MyStatusTest, ADamagedFileIsNeverMixedWithTheBackup) {
  // The main file's third field is damaged: nothing of it is taken, the backup is used whole.
  write(pose_file(false), "100 200 x ");
  write(pose_file(true), "1 2 3 ");
  // Taking the good leading fields of the main file would give joint 0 100 units; the single unit
  // expected here shows it came from the backup.
  MyStatus s(config_with(3));
  EXPECT_DOUBLE_EQ(s.status.joint_actual_pos[0], kPi / 32768);
  EXPECT_DOUBLE_EQ(s.status.joint_actual_pos[2], 3 * kPi / 32768);
}

TEST_F(MyStatusTest, BothFilesDamagedKeepZerosAndWarn) {
  test_support::LogCapture log(root_.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  write(pose_file(false), "100 200 x ");
  write(pose_file(true), "100 ");  // too few fields
  MyStatus s(config_with(3));
  EXPECT_EQ(s.status.joint_actual_pos[0], 0.0);
  EXPECT_EQ(s.status.joint_actual_pos[1], 0.0);
  EXPECT_TRUE(log.wait_for("WARN controller::common::status - can't recovery joint_pose"));
}

TEST_F(MyStatusTest, InvalidUtf8IsRejected) {
  // The byte 0xFF cannot occur in UTF-8. Joint 0 must then read 4 units from the backup, not the 1
  // that precedes the bad byte.
  write(pose_file(false), "1 \xff 3 ");
  write(pose_file(true), "4 5 6 ");
  MyStatus s(config_with(3));
  EXPECT_DOUBLE_EQ(s.status.joint_actual_pos[0], 4 * kPi / 32768);
}

TEST_F(MyStatusTest, SavesOnlyAfterAMoveOfPiOverEight) {
  MyStatus s(config_with(2));
  auto& pos = s.status.joint_actual_pos;
  // pi/8 is about 0.393. Both moves are below it although they add up to 0.5, so the joints' moves
  // are not summed.
  pos[0] = 0.3;
  pos[1] = 0.2;
  s.save_db("joint_pose");
  EXPECT_EQ(s.last_saved_pose[0], 0.0);  // below the threshold
  pos[0] = 0.4;
  {
    // save_db must not touch the heap on the calling thread, whether it queues a pose or gets a
    // name it does not know.
    test_support::NoAllocScope guard;
    s.save_db("joint_pose");
    s.save_db("something_else");
    EXPECT_TRUE(guard.clean());
  }
  EXPECT_EQ(s.last_saved_pose[0], 0.4);
  // The whole pose is written, including joint 1 which moved only 0.2: "4172 2086 ".
  const std::string expected = pose_text(pos.span());
  EXPECT_TRUE(wait_file(pose_file(false), expected));
  EXPECT_TRUE(wait_file(pose_file(true), expected));
}

TEST_F(MyStatusTest, LatestPoseWinsAndCanLogAppends) {
  MyStatus s(config_with(1));
  // Each step of 1.0 passes the pi/8 threshold. Poses in between may or may not reach the disk;
  // only the last is checked.
  for (double v : {1.0, 2.0, 3.0}) {
    s.status.joint_actual_pos[0] = v;
    s.save_db("joint_pose");
  }
  EXPECT_TRUE(wait_file(pose_file(false), pose_text(std::array{3.0})));
  s.status.clock_ms = 1234;
  s.status.can_unstable_count = 7;
  s.save_db("can_unstable");
  EXPECT_TRUE(wait_file(can_log_file(), "1234: 7\r\n"));
  s.status.clock_ms = 1300;
  s.status.can_unstable_count = 8;
  s.save_db("can_unstable");
  EXPECT_TRUE(wait_file(can_log_file(), "1234: 7\r\n1300: 8\r\n"));
}

TEST_F(MyStatusTest, WritesUnderTheRootOfItsConstructionAndItsEndWaitsForThem) {
  auto s = std::make_unique<MyStatus>(config_with(1));
  // The paths are taken now because pose_file and can_log_file follow the root in effect when
  // called.
  const auto pose = pose_file(false);
  const auto backup = pose_file(true);
  const auto can = can_log_file();
  // Another data root is in effect from now on (as when the record outlives the test that built it).
  test_support::TempRoot later;
  s->status.joint_actual_pos[0] = 1.0;
  s->save_db("joint_pose");
  s->status.clock_ms = 5;
  s->status.can_unstable_count = 1;
  s->save_db("can_unstable");
  s.reset();  // returns once the writer has written what was queued
  // Read once without polling: a destructor that returned before the writer was done would fail
  // here.
  EXPECT_EQ(util::fs::read_file(pose).value_or(""), pose_text(std::array{1.0}));
  EXPECT_EQ(util::fs::read_file(backup).value_or(""), pose_text(std::array{1.0}));
  EXPECT_EQ(util::fs::read_file(can).value_or(""), "5: 1\r\n");
  EXPECT_FALSE(std::filesystem::exists(later.path() / "data"));
}

TEST_F(MyStatusTest, FailedSaveIsLoggedOncePerFault) {
  test_support::LogCapture log(root_.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  // A plain file where the directory of the pose files belongs: every write fails.
  write(pose_file(false).parent_path(), "in the way");
  MyStatus s(config_with(1));
  for (double v : {1.0, 2.0, 3.0}) {
    s.status.joint_actual_pos[0] = v;
    s.save_db("joint_pose");
    // Without the pause a newer pose could replace one still waiting, and fewer than three
    // failures would occur, proving little about repeated warnings.
    std::this_thread::sleep_for(60ms);  // one writer pass each
  }
  util::log::warn("test", "faulty saves done");
  ASSERT_TRUE(log.wait_for("faulty saves done"));
  std::string text = log.text();
  const std::string warning = "WARN controller::common::status - failed to save joint_pose to ";
  const auto first = text.find(warning);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;  // not once per save
  // Once the fault is gone the pose is saved again, and that is said once.
  std::filesystem::remove(pose_file(false).parent_path());
  // Back to 0.0 is a move of 3.0 from the last pose handed over, enough to pass the save
  // threshold.
  s.status.joint_actual_pos[0] = 0.0;
  s.save_db("joint_pose");
  EXPECT_TRUE(wait_file(pose_file(false), pose_text(std::array{0.0})));
  EXPECT_TRUE(log.wait_for("INFO controller::common::status - joint_pose saved again"));
}

TEST_F(MyStatusTest, RoundTripThroughTheFiles) {
  {
    MyStatus s(config_with(4));
    const double joints[] = {0.0, kPi / 2, -kPi / 4, 1.0};
    s.status.joint_actual_pos.assign(joints);
    s.save_db("joint_pose");
    ASSERT_TRUE(wait_file(pose_file(true), "0 16384 -8192 10430 "));
  }
  // The first record has been destroyed by now, so its queued writes are finished before the files
  // are read.
  MyStatus again(config_with(4));
  EXPECT_DOUBLE_EQ(again.status.joint_actual_pos[1], kPi / 2);
  // 1.0 comes back as 10430 units, about 0.99996: a round trip keeps an angle only to the
  // resolution of one unit.
  EXPECT_NEAR(again.status.joint_actual_pos[3], 10430 * kPi / 32768, 1e-12);
}

}  // namespace
}  // namespace file_pose_file_test
