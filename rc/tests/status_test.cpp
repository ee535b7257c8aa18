// Status read-outs of the handle and the calibrations: copies of the newest snapshot, the motion state rule, and
// the calibration library's result codes as errors.
#include <gtest/gtest.h>

#include <cmath>

#include "orvik/motion.pb.h"
#include "proto/pose_math.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/testing/fake_robot.hpp"

namespace file_status_test {
namespace {

using rc_test::FakeRobot;
using velmar::cmd::CartesianPose;
using velmar::cmd::Robot;

// Publishes hand-filled status snapshots through a fake robot and checks what a handle built on it
// reads back, then feeds poses with known answers to the frame and tool calibrations. A snapshot
// has to be published before the getters are called, since they report the newest one. The
// calibration tests publish nothing: their input is the poses passed in, built by a small helper
// or worked back from a chosen tip.
TEST(StatusReadOuts, MotionStateRule) {
  struct Case {
    std::uint32_t running, finished, asked;
    orvik::motion::MotionState expected;
  };
  // An id up to the finished one is FINISHED, otherwise the running id is RUNNING, and anything
  // else is WAIT. With 5 running and 3 finished, 4 waits although it lies below the running id.
  const Case cases[] = {
      {5, 3, 0, orvik::motion::FINISHED},  // every finished id is at least 0
      {5, 3, 3, orvik::motion::FINISHED},  {5, 3, 2, orvik::motion::FINISHED},
      {5, 3, 5, orvik::motion::RUNNING},   {5, 3, 4, orvik::motion::WAIT},
      {5, 3, 6, orvik::motion::WAIT},      {5, 5, 5, orvik::motion::FINISHED},  // finished wins
  };
  FakeRobot f;
  // One fake robot serves all the cases, so each snapshot gets a later clock than the one before:
  // 101, 102 and so on.
  std::uint64_t stamp = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.running << "/" << c.finished << " asked " << c.asked);
    controller::status::Status s;
    s.clock_ms = ++stamp;
    s.motion_running_id = c.running;
    s.motion_done_id = c.finished;
    f.publish(s);
    const Robot robot{*f.rc};
    EXPECT_EQ(robot.get_motion_state(c.asked), c.expected);
    EXPECT_EQ(robot.get_running_motion(), c.running);
  }
}

TEST(StatusReadOuts, CopiesOfTheNewestSnapshot) {
  FakeRobot f;
  controller::status::Status s;
  s.clock_ms = 7;
  s.robot_state = controller::status::RobotState::Moving;
  // Every list holds different numbers, so a getter that read a neighbouring field would fail its
  // comparison.
  s.joint_actual_pos = {0.1, 0.2, 0.3};
  s.joint_cmd_pos = {1.1, 1.2};
  s.joint_actual_vel = {2};
  s.joint_cmd_vel = {3};
  s.joint_actual_acc = {4};
  s.joint_cmd_acc = {5};
  s.joint_actual_torque = {6};
  s.joint_cmd_torque = {7};
  s.joint_temp = {40.5, 41};
  // Each flag says whether the triple after it is present: the first pose has both parts, the
  // commanded one lacks a rotation and the flange one lacks a position.
  s.tcp_pose = controller::status::CartesianPose{true, {1, 2, 3}, true, {0.1, 0, 0}};
  s.cmd_tcp_pose = controller::status::CartesianPose{true, {4, 5, 6}, false, {}};
  s.flange_pose = controller::status::CartesianPose{false, {}, true, {0, 0.2, 0}};
  f.publish(s);
  const Robot robot{*f.rc};
  EXPECT_EQ(robot.get_robot_mode(), 7u);
  EXPECT_EQ(robot.get_actual_joint_positions(), (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(robot.get_target_joint_positions(), (std::vector<double>{1.1, 1.2}));
  EXPECT_EQ(robot.get_actual_joint_speeds(), (std::vector<double>{2}));
  EXPECT_EQ(robot.get_target_joint_speeds(), (std::vector<double>{3}));
  EXPECT_EQ(robot.get_actual_joint_acc(), (std::vector<double>{4}));
  EXPECT_EQ(robot.get_target_joint_acc(), (std::vector<double>{5}));
  EXPECT_EQ(robot.get_actual_joint_torques(), (std::vector<double>{6}));
  EXPECT_EQ(robot.get_target_joint_torques(), (std::vector<double>{7}));
  EXPECT_EQ(robot.get_joint_temperatures(), (std::vector<double>{40.5, 41}));
  const CartesianPose tcp = robot.get_actual_tcp_pose();
  EXPECT_EQ(tcp.position().z(), 3);
  // The snapshot's rotation triple starts with z: the 0.1 in first place comes back as z(), not
  // x().
  EXPECT_EQ(tcp.rotation().euler_zyx().z(), 0.1);
  EXPECT_FALSE(robot.get_target_tcp_pose().has_rotation());
  EXPECT_FALSE(robot.get_actual_flange_pose().has_position());
  EXPECT_EQ(robot.get_status()->clock_ms, 7u);
  // A watcher made after the publish already holds that snapshot; it needs no further one to
  // arrive.
  auto watcher = robot.get_status_watcher();
  EXPECT_EQ(watcher.get_status()->clock_ms, 7u);
  EXPECT_TRUE(f.controller.texts().empty());  // nothing was sent
}

// Sets both parts even when the turn is 0. Another turn goes into x and, negated, into z, so the
// rotation changes about two axes at once.
CartesianPose point(double x, double y, double z, double turn = 0) {
  CartesianPose p;
  p.mutable_position()->set_x(x);
  p.mutable_position()->set_y(y);
  p.mutable_position()->set_z(z);
  orvik::posture::EulerZyx e;
  e.set_x(turn);
  e.set_z(-turn);
  *p.mutable_rotation() = proto::pose::to_rotation(e);
  return p;
}

TEST(Calibration, FrameFromThreePoints) {
  FakeRobot f;
  const Robot robot{*f.rc};
  // The x axis runs from (1, 1, 0) to (2, 1, 0) and the third point lies straight along +y, so the
  // frame is unrotated with its origin at (1, 1, 0).
  const auto frame = robot.calc_frame(point(1, 1, 0), point(2, 1, 0, 0.3), point(1, 2, 0, 1.0));
  ASSERT_TRUE(frame) << frame.error().display();
  EXPECT_NEAR(frame->position().x(), 1, 1e-12);
  EXPECT_NEAR(frame->position().y(), 1, 1e-12);
  EXPECT_NEAR(frame->rotation().euler_zyx().z(), 0, 1e-12);
  // Rotations of the three points do not matter.
  const auto same = robot.calc_frame(point(1, 1, 0, 0.5), point(2, 1, 0), point(1, 2, 0));
  ASSERT_TRUE(same);
  EXPECT_NEAR(same->rotation().euler_zyx().x(), frame->rotation().euler_zyx().x(), 1e-12);

  struct Case {
    const char* name;
    CartesianPose o, x, xy;
    const char* display;
  };
  // Coinciding points give the x axis no direction (-1); three points on a line leave the plane
  // undefined (-2).
  const Case cases[] = {
      {"x on the origin", point(1, 1, 0), point(1, 1, 0), point(1, 2, 0), "error: calc_frame failed: -1"},
      {"on one line", point(0, 0, 0), point(1, 0, 0), point(2, 0, 0), "error: calc_frame failed: -2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = robot.calc_frame(c.o, c.x, c.xy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(Calibration, ToolTipFromFlangePoses) {
  FakeRobot f;
  const Robot robot{*f.rc};
  // Flange poses that all put the tip (0, 0, 0.1) in the flange frame on the point (0.5, 0, 0).
  std::vector<CartesianPose> poses;
  // Tilting about y by a and about x by a/2 gives four different orientations around one tip.
  for (const double a : {0.0, 0.4, -0.4, 0.8}) {
    orvik::posture::EulerZyx e;
    e.set_y(a);
    e.set_x(a / 2);
    CartesianPose flange;
    *flange.mutable_rotation() = proto::pose::to_rotation(e);
    const auto m = proto::pose::into_matrix(flange);
    // The matrix is stored by rows, so entries 2, 6 and 10 are the flange's z axis. The flange
    // sits 0.1 back along it from the tip: untilted, that axis is (0, 0, 1) and the flange is at
    // (0.5, 0, -0.1).
    flange.mutable_position()->set_x(0.5 - m.m[2] * 0.1);
    flange.mutable_position()->set_y(0.0 - m.m[6] * 0.1);
    flange.mutable_position()->set_z(0.0 - m.m[10] * 0.1);
    poses.push_back(flange);
  }
  const auto tcp = robot.calc_tcp(poses);
  ASSERT_TRUE(tcp) << tcp.error().display();
  EXPECT_NEAR(tcp->position().z(), 0.1, 1e-9);
  EXPECT_NEAR(tcp->position().x(), 0, 1e-9);
  // Touching a point tells nothing about the tool's orientation, so the rotation is exactly 0
  // rather than close to it.
  EXPECT_EQ(tcp->rotation().euler_zyx().z(), 0);

  // Three poses are left, one too few.
  poses.pop_back();
  EXPECT_EQ(robot.calc_tcp(poses).error().display(), "error: calc_tcp failed: -1");
  // Four poses that do not share a tip point: the spread exceeds the tolerance.
  std::vector<CartesianPose> scattered = {point(0, 0, 0, 0.1), point(1, 0, 0, 0.5), point(0, 1, 0, 0.9),
                                          point(0, 0, 1, 1.3)};
  EXPECT_EQ(robot.calc_tcp(scattered).error().display(), "error: calc_tcp failed: -2");
}

}  // namespace
}  // namespace file_status_test
