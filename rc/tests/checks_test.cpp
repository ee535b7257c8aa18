// The numbers and limits every operation checks before anything is sent: targets, frames, parameters, points,
// stored trajectory samples and settings that are not finite, point durations of 0 or below and joint targets
// beyond the joint position limits in force are refused, and nothing reaches the controller.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "orvik/motion.pb.h"
#include "orvik/posture.pb.h"
#include "proto/posture.hpp"
#include "controller/cmd/messages.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/testing/fake_robot.hpp"

namespace file_checks_test {
namespace {

using rc_test::FakeRobot;
using rc_test::run;
using velmar::cmd::CartesianPose;
using velmar::cmd::Pose;
using velmar::cmd::Robot;
using Strings = std::vector<std::string>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLimit = 2.79;

/// The arm of the fake with the limits ±2.79 rad on every joint.
void publish_limits(FakeRobot& f) {
  controller::status::Status s;
  s.clock_ms = 1;
  for (int k = 0; k < 6; ++k) s.joint_limits.push_back({-kLimit, kLimit, 10, 3});
  f.publish(s);
}

Pose joints(std::initializer_list<double> q) {
  Pose p;
  p.set_kind(orvik::posture::pose::JOINT);
  for (double v : q) p.mutable_joint()->add_joint(v);
  return p;
}

/// Joint 3 at `q3`, the others at 0.
Pose third(double q3) { return joints({0, 0, q3, 0, 0, 0}); }

/// A Cartesian target at a valid place, `edit` applied to it.
Pose cart(const std::function<void(Pose&)>& edit = {}) {
  Pose p;
  p.set_kind(orvik::posture::pose::CARTESIAN);
  p.mutable_cart()->mutable_position()->set_x(0.3);
  p.mutable_cart()->mutable_position()->set_z(0.5);
  p.mutable_cart()->mutable_rotation()->mutable_quaternion()->set_w(1);
  if (edit) edit(p);
  return p;
}

orvik::motion::MoveParam param(double velocity, double acc, double time, double radius) {
  orvik::motion::MoveParam m;
  m.set_velocity(velocity);
  m.set_acc(acc);
  m.set_time(time);
  m.set_radius(radius);
  return m;
}

/// A point of six joints at 0.1 each with velocity and acceleration 0, `edit` applied.
std::vector<orvik::motion::JointMove> point(const std::function<void(std::vector<orvik::motion::JointMove>&)>& edit = {}) {
  std::vector<orvik::motion::JointMove> p(6);
  for (auto& j : p) {
    j.set_pose(0.1);
    j.set_velocity(0);
    j.set_acc(0);
  }
  if (edit) edit(p);
  return p;
}

/// Stores a PVAT trajectory of three samples of `duration` s, joint 3 of the second at `q3`.
void store_trajectory(const std::string& name, double q3, double duration) {
  orvik::motion::Trajectory t;
  t.set_kind(orvik::motion::PVAT);
  for (int k = 0; k < 3; ++k) {
    auto* sample = t.add_data();
    sample->set_duration(duration);
    for (const auto& j : point()) *sample->add_joints() = j;
    if (k == 1) sample->mutable_joints(2)->set_pose(q3);
  }
  ASSERT_TRUE(rc_test::tool().kvdb->db("")->save_trajectory(name, t));
}

template <class T>
velmar::Result<void> drop(velmar::Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

TEST(Checks, BadNumbersAndTargetsBeyondTheLimitsAreRefusedBeforeAnythingIsSent) {
  store_trajectory("checks_beyond", 3.0, 0.1);
  store_trajectory("checks_zero_duration", 0.2, 0);
  orvik::posture::JointPose speed = joints({0, 0, 0, 0, 0, 0}).joint();
  speed.set_joint(1, kNaN);
  CartesianPose cart_speed;
  cart_speed.mutable_rotation()->mutable_euler_zyx()->set_x(-kInf);
  orvik::posture::CartesianFrame frame;
  frame.mutable_position()->set_y(kNaN);
  orvik::motion::SpeedParam speed_param;
  speed_param.set_acc(kInf);
  CartesianPose tcp;
  tcp.mutable_position()->set_z(0.1);
  tcp.mutable_rotation()->mutable_euler_zyx()->set_z(kInf);
  orvik::posture::Position cog;
  cog.set_z(-kInf);

  const auto rotation = [](Pose& p) { return p.mutable_cart()->mutable_rotation(); };
  const Pose nan_quaternion = cart([&](Pose& p) { rotation(p)->mutable_quaternion()->set_w(kNaN); });
  const Pose inf_euler = cart([&](Pose& p) { rotation(p)->mutable_euler_zyx()->set_y(kInf); });
  const Pose inf_matrix = cart([&](Pose& p) { rotation(p)->mutable_matrix()->set_m21(-kInf); });
  const Pose nan_position = cart([](Pose& p) { p.mutable_cart()->mutable_position()->set_y(kNaN); });
  const Pose nan_via = cart([](Pose& p) { p.mutable_cart()->mutable_position()->set_x(kNaN); });
  const Pose inf_frame =
      cart([](Pose& p) { p.mutable_cart_frame()->mutable_rotation()->mutable_quaternion()->set_k(kInf); });
  const Pose nan_euler = cart([&](Pose& p) { rotation(p)->mutable_euler_zyx()->set_x(kNaN); });

  struct Case {
    const char* name;
    std::function<velmar::Result<void>(const Robot&)> call;
    std::string display;
  };
  const Case cases[] = {
      // Every rotation form and the position of a Cartesian target, in every move that takes one.
      {"movel quaternion", [&](const Robot& r) { return drop(run(r.movel(nan_quaternion, {}))); },
       "error: rotation quaternion w of the target is NaN, not a finite number"},
      {"movej euler", [&](const Robot& r) { return drop(run(r.movej(inf_euler, {}))); },
       "error: rotation euler_zyx y of the target is inf, not a finite number"},
      {"towardj matrix", [&](const Robot& r) { return drop(run(r.towardj(inf_matrix, {}))); },
       "error: rotation matrix m21 of the target is -inf, not a finite number"},
      {"move_hybrid position", [&](const Robot& r) { return drop(run(r.move_hybrid(nan_position, {}))); },
       "error: position y of the target is NaN, not a finite number"},
      {"movel frame", [&](const Robot& r) { return drop(run(r.movel(inf_frame, {}))); },
       "error: frame rotation quaternion k of the target is inf, not a finite number"},
      {"movec via", [&](const Robot& r) { return drop(run(r.movec(nan_via, cart(), 0, {}))); },
       "error: position x of pose_via is NaN, not a finite number"},
      // Joint targets: not finite, then beyond the limits (either side, far beyond).
      {"movej joint NaN", [](const Robot& r) { return drop(run(r.movej(joints({0, kNaN, 0, 0, 0, 0}), {}))); },
       "error: joint 2 of the target is NaN, not a finite number"},
      {"movej joint 3", [](const Robot& r) { return drop(run(r.movej(third(3.0), {}))); },
       "error: joint 3 of the target is 3, beyond its limit 2.79"},
      {"movej joint 1 far below", [](const Robot& r) { return drop(run(r.movej(joints({-1e150, 0, 0, 0, 0, 0}), {}))); },
       "error: joint 1 of the target is -1e+150, beyond its limit -2.79"},
      {"towardj", [](const Robot& r) { return drop(run(r.towardj(third(1e300), {}))); },
       "error: joint 3 of the target is 1e+300, beyond its limit 2.79"},
      {"move_hybrid", [](const Robot& r) { return drop(run(r.move_hybrid(third(-3.0), {}))); },
       "error: joint 3 of the target is -3, beyond its limit -2.79"},
      {"movec via beyond", [](const Robot& r) { return drop(run(r.movec(third(3.0), third(0.5), 0, {}))); },
       "error: joint 3 of pose_via is 3, beyond its limit 2.79"},
      {"movec end beyond", [](const Robot& r) { return drop(run(r.movec(third(0.5), third(2.8), 0, {}))); },
       "error: joint 3 of the target is 2.8, beyond its limit 2.79"},
      // Move parameters.
      {"velocity", [](const Robot& r) { return drop(run(r.movej(third(1), param(kNaN, 1, 0, 0)))); },
       "error: velocity of the move is NaN, not a finite number"},
      {"acc", [](const Robot& r) { return drop(run(r.movel(cart(), param(1, kInf, 0, 0)))); },
       "error: acc of the move is inf, not a finite number"},
      {"time", [](const Robot& r) { return drop(run(r.towardj(third(1), param(1, 1, kInf, 0)))); },
       "error: time of the move is inf, not a finite number"},
      {"radius", [](const Robot& r) { return drop(run(r.move_hybrid(third(1), param(1, 1, 0, -kInf)))); },
       "error: radius of the move is -inf, not a finite number"},
      {"movec rad", [](const Robot& r) { return drop(run(r.movec(cart(), cart(), kNaN, {}))); },
       "error: rad of the move is NaN, not a finite number"},
      // Speeds.
      {"speedj speed", [&](const Robot& r) { return drop(run(r.speedj(speed, {}))); },
       "error: joint 2 of the speed is NaN, not a finite number"},
      {"speedj acc", [&](const Robot& r) { return drop(run(r.speedj(joints({0, 0, 0, 0, 0, 0}).joint(), speed_param))); },
       "error: acc of the speed move is inf, not a finite number"},
      {"speedl speed", [&](const Robot& r) { return drop(run(r.speedl(cart_speed, std::nullopt, {}))); },
       "error: rotation euler_zyx x of the speed is -inf, not a finite number"},
      {"speedl frame", [&](const Robot& r) { return drop(run(r.speedl({}, frame, {}))); },
       "error: position y of the frame is NaN, not a finite number"},
      // Points of a point stream.
      {"point pose", [](const Robot& r) { return drop(run(r.move_pvat(point([](auto& p) { p[0].set_pose(kNaN); }), 1))); },
       "error: joint 1 of the point is NaN, not a finite number"},
      {"point velocity", [](const Robot& r) { return drop(run(r.move_pvat(point([](auto& p) { p[1].set_velocity(kInf); }), 1))); },
       "error: velocity of joint 2 of the point is inf, not a finite number"},
      {"point acc", [](const Robot& r) { return drop(run(r.move_pvat(point([](auto& p) { p[5].set_acc(-kInf); }), 1))); },
       "error: acc of joint 6 of the point is -inf, not a finite number"},
      {"point duration 0", [](const Robot& r) { return drop(run(r.move_pvat(point(), 0))); },
       "error: duration of the point is 0, not above 0"},
      {"point duration below 0", [](const Robot& r) { return drop(run(r.move_pvat(point(), -0.5))); },
       "error: duration of the point is -0.5, not above 0"},
      {"point duration NaN", [](const Robot& r) { return drop(run(r.move_pvat(point(), kNaN))); },
       "error: duration of the point is NaN, not a finite number"},
      {"point beyond", [](const Robot& r) { return drop(run(r.move_pvat(point([](auto& p) { p[2].set_pose(3.0); }), 1))); },
       "error: joint 3 of the point is 3, beyond its limit 2.79"},
      // Stored trajectories: every sample before the approach move.
      {"trajectory sample beyond", [](const Robot& r) { return drop(run(r.move_trajectory("checks_beyond", ""))); },
       "error: joint 3 of sample 2 is 3, beyond its limit 2.79"},
      {"trajectory sample duration", [](const Robot& r) { return drop(run(r.move_trajectory("checks_zero_duration", ""))); },
       "error: duration of sample 1 is 0, not above 0"},
      // Settings and queries.
      {"set_tcp", [&](const Robot& r) { return run(r.set_tcp(tcp)); },
       "error: rotation euler_zyx z of the tool point is inf, not a finite number"},
      {"set_payload mass", [](const Robot& r) { return run(r.set_payload(kNaN, std::nullopt)); },
       "error: mass of the payload is NaN, not a finite number"},
      {"set_payload cog", [&](const Robot& r) { return run(r.set_payload(1.0, cog)); },
       "error: cog z of the payload is -inf, not a finite number"},
      {"set_gravity", [&](const Robot& r) { return run(r.set_gravity(cog)); },
       "error: z of the gravity is -inf, not a finite number"},
      {"kinematics_forward", [&](const Robot& r) { return drop(run(r.kinematics_forward(nan_euler))); },
       "error: rotation euler_zyx x of the pose is NaN, not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot f;
    publish_limits(f);
    const auto r = c.call(Robot{*f.rc});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), velmar::Error::Kind::Custom);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(f.controller.names(), Strings{});
  }
  auto db = rc_test::tool().kvdb->db("");
  db->delete_trajectory("checks_beyond");
  db->delete_trajectory("checks_zero_duration");
}

// What lies on the limits, Cartesian targets (their joint solution is the controller's to check) and speeds (the
// position limit of a speed move is its `constrained` flag's) pass.
TEST(Checks, TargetsOnTheLimitsCartesianTargetsAndSpeedsPass) {
  FakeRobot f;
  publish_limits(f);
  const Robot robot{*f.rc};
  EXPECT_TRUE(run(robot.movej(third(kLimit), {})));
  EXPECT_TRUE(run(robot.movej(joints({-kLimit, kLimit, 0, 0, 0, 0}), {})));
  EXPECT_TRUE(run(robot.movel(cart([](Pose& p) { p.mutable_cart()->mutable_position()->set_x(30); }), {})));
  EXPECT_TRUE(run(robot.move_pvat(point([](auto& p) { p[2].set_pose(kLimit); }), 0.01)));
  orvik::posture::JointPose speed = third(3.0).joint();
  EXPECT_TRUE(run(robot.speedj(speed, {})));
  // The fake's status stays in group 0: the speed move needs no switch back.
  EXPECT_EQ(f.controller.names(),
            (Strings{"Move", "Move", "Move", "WaitMoveBufLen", "SetTgGroup", "MoveP", "SpeedJoint"}));
}

// A tool point that is refused is not applied nor stored: the one in force stays, in the controller and in the
// store that the next start reads.
TEST(Checks, RefusedToolPointLeavesTheOneInForce) {
  FakeRobot f;
  const Robot robot{*f.rc};
  auto cfg = rc_test::tool().user_cfg->db("");
  CartesianPose good;
  good.mutable_position()->set_z(0.1);
  ASSERT_TRUE(run(robot.set_tcp(good)));
  ASSERT_TRUE(cfg->get_tcp());
  CartesianPose bad = good;
  bad.mutable_rotation()->mutable_quaternion()->set_w(kInf);
  EXPECT_FALSE(run(robot.set_tcp(bad)));
  EXPECT_EQ(f.controller.names(), Strings{"Tcp"});
  ASSERT_TRUE(cfg->get_tcp());
  EXPECT_EQ(cfg->get_tcp()->position().z(), 0.1);
  EXPECT_TRUE(std::isfinite(cfg->get_tcp()->rotation().quaternion().w()));
  cfg->remove("kinematic/tcp");
}

}  // namespace
}  // namespace file_checks_test
