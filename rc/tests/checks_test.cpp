// The numbers and limits every operation checks before anything is sent: targets, frames, parameters, points,
// stored trajectory samples and settings that are not finite, point durations of 0 or below and joint targets
// beyond the joint position limits in force are refused, and nothing reaches the controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "orvik/claw.pb.h"
#include "orvik/kinematic.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/motor.pb.h"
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

/// Stores a PT trajectory (positions only) of joint 1 at `q1`, the others at 0, each sample `duration` s.
void store_joint1(const std::string& name, std::initializer_list<double> q1, double duration) {
  orvik::motion::Trajectory t;
  t.set_kind(orvik::motion::PT);
  for (double q : q1) {
    auto* sample = t.add_data();
    sample->set_duration(duration);
    for (int k = 0; k < 6; ++k) sample->add_joints()->set_pose(k == 0 ? q : 0.0);
  }
  ASSERT_TRUE(rc_test::tool().kvdb->db("")->save_trajectory(name, t));
}

/// Stores a PVAT recording of joint 1 (the others at 0), one sample a cycle, as the arm records a speed ramp that
/// ends at the limit at once (where a speed factor's ramp ends): from rest, 7.5 rad/s^2 up to 3 rad/s, then
/// 10 cycles at 3 rad/s. Each sample's velocity is the mean of the cycle before it, its acceleration the change
/// of that.
void store_ramp_to_the_limit(const std::string& name) {
  orvik::motion::Trajectory t;
  t.set_kind(orvik::motion::PVAT);
  double q = 0, v = 0;
  for (int k = 0; k <= 50; ++k) {
    const double next_v = std::min(0.075 * k, 3.0);
    const double a = (next_v - v) / 0.01;
    v = next_v;
    q += v * 0.01;
    auto* sample = t.add_data();
    sample->set_duration(0.01);
    for (int j = 0; j < 6; ++j) {
      auto* joint = sample->add_joints();
      joint->set_pose(j == 0 ? q : 0.0);
      joint->set_velocity(j == 0 ? v : 0.0);
      joint->set_acc(j == 0 ? a : 0.0);
    }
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
  store_trajectory("checks_short_duration", 0.2, 0.005);
  // 1.0 to 2.5 in 0.25 s: 6 rad/s on joints of 3 rad/s.
  store_joint1("checks_fast", {0.5, 1.0, 2.5, 1.2}, 0.25);
  // 3.0088 rad/s: beyond the tolerance of 0.00875 rad/s over the limit, by a hair.
  store_joint1("checks_past_tolerance", {0, 3.0088 * 0.25}, 0.25);
  orvik::posture::JointPose speed = joints({0, 0, 0, 0, 0, 0}).joint();
  speed.set_joint(1, kNaN);
  CartesianPose cart_speed;
  cart_speed.mutable_rotation()->mutable_euler_zyx()->set_x(-kInf);
  orvik::posture::CartesianFrame frame;
  frame.mutable_position()->set_y(kNaN);
  orvik::motion::SpeedParam speed_param;
  speed_param.set_acc(kInf);
  orvik::motion::SpeedParam negative_acc;
  negative_acc.set_acc(-2);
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
  const Pose zero_quaternion = cart([&](Pose& p) { rotation(p)->mutable_quaternion()->set_w(0); });
  const Pose tiny_quaternion = cart([&](Pose& p) { rotation(p)->mutable_quaternion()->set_w(1e-200); });
  const Pose zero_matrix = cart([&](Pose& p) { rotation(p)->mutable_matrix(); });
  const Pose zero_frame = cart([](Pose& p) {
    p.mutable_cart_frame()->set_rotation_kind(orvik::posture::CartesianFrame::CUSTOM);
    p.mutable_cart_frame()->mutable_rotation()->mutable_quaternion();
  });
  vqz_wrench nan_force{{kNaN, 0, 0}, {0, 0, 0}};
  vqz_wrench inf_torque{{0, 0, 0}, {0, 0, kInf}};
  vqz_twist inf_limit{{0, 0, 0}, {0, -kInf, 0}};
  orvik::motor::ServoParam servo;
  servo.set_speed_kp(kNaN);
  orvik::motor::ExtraServoParam extra;
  extra.set_dec_speed_it(kInf);
  orvik::kinematic::DhParam dh;
  dh.set_alpha(kNaN);
  CartesianPose nan_point;
  nan_point.mutable_position()->set_x(kNaN);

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
      // By an angle the pose's joints are not held to the limits (see below), but still counted and finite.
      {"movec by angle end NaN", [](const Robot& r) { return drop(run(r.movec(third(0.5), third(kNaN), 1.0, {}))); },
       "error: joint 3 of the target is NaN, not a finite number"},
      {"movec by angle end short", [](const Robot& r) { return drop(run(r.movec(third(0.5), joints({0, 0, 3}), -1.0, {}))); },
       "error: the target has 3 joint values, the robot has 6 joints"},
      // Cartesian targets without a rotation: a quaternion of length 0 (or one whose square underflows), a zero
      // matrix, a frame of its own with either.
      {"movel zero quaternion", [&](const Robot& r) { return drop(run(r.movel(zero_quaternion, {}))); },
       "error: rotation quaternion of the target is zero, not a rotation"},
      {"movej underflowing quaternion", [&](const Robot& r) { return drop(run(r.movej(tiny_quaternion, {}))); },
       "error: rotation quaternion of the target is zero, not a rotation"},
      {"towardj zero matrix", [&](const Robot& r) { return drop(run(r.towardj(zero_matrix, {}))); },
       "error: rotation matrix of the target is zero, not a rotation"},
      {"move_hybrid zero frame", [&](const Robot& r) { return drop(run(r.move_hybrid(zero_frame, {}))); },
       "error: frame rotation quaternion of the target is zero, not a rotation"},
      {"movec via zero quaternion", [&](const Robot& r) { return drop(run(r.movec(zero_quaternion, cart(), 0, {}))); },
       "error: rotation quaternion of pose_via is zero, not a rotation"},
      // Move parameters.
      {"velocity", [](const Robot& r) { return drop(run(r.movej(third(1), param(kNaN, 1, 0, 0)))); },
       "error: velocity of the move is NaN, not a finite number"},
      {"acc", [](const Robot& r) { return drop(run(r.movel(cart(), param(1, kInf, 0, 0)))); },
       "error: acc of the move is inf, not a finite number"},
      // An acceleration below 0, judged as asked (it used to run at the full limit, or fail in the generator).
      {"acc below 0", [](const Robot& r) { return drop(run(r.movej(third(1), param(1, -1, 0, 0)))); },
       "error: acc of the move is -1, below 0"},
      {"toward acc below 0", [](const Robot& r) { return drop(run(r.towardj(third(1), param(1, -0.5, 0, 0)))); },
       "error: acc of the move is -0.5, below 0"},
      {"acc just below 0", [](const Robot& r) { return drop(run(r.movel(cart(), param(1, -5e-324, 0, 0)))); },
       "error: acc of the move is -5e-324, below 0"},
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
      {"speedj acc below 0", [&](const Robot& r) { return drop(run(r.speedj(third(1).joint(), negative_acc))); },
       "error: acc of the speed move is -2, below 0"},
      {"speedl acc below 0", [&](const Robot& r) { return drop(run(r.speedl({}, std::nullopt, negative_acc))); },
       "error: acc of the speed move is -2, below 0"},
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
       "error: duration of the point is 0, below one control cycle of 0.01"},
      {"point duration below 0", [](const Robot& r) { return drop(run(r.move_pvat(point(), -0.5))); },
       "error: duration of the point is -0.5, below one control cycle of 0.01"},
      {"point duration below a cycle", [](const Robot& r) { return drop(run(r.move_pvat(point(), 0.005))); },
       "error: duration of the point is 0.005, below one control cycle of 0.01"},
      {"point duration NaN", [](const Robot& r) { return drop(run(r.move_pvat(point(), kNaN))); },
       "error: duration of the point is NaN, not a finite number"},
      {"point beyond", [](const Robot& r) { return drop(run(r.move_pvat(point([](auto& p) { p[2].set_pose(3.0); }), 1))); },
       "error: joint 3 of the point is 3, beyond its limit 2.79"},
      // Stored trajectories: every sample before the approach move.
      {"trajectory sample beyond", [](const Robot& r) { return drop(run(r.move_trajectory("checks_beyond", ""))); },
       "error: joint 3 of sample 2 is 3, beyond its limit 2.79"},
      {"trajectory sample duration", [](const Robot& r) { return drop(run(r.move_trajectory("checks_zero_duration", ""))); },
       "error: duration of sample 1 is 0, below one control cycle of 0.01"},
      {"trajectory sample short", [](const Robot& r) { return drop(run(r.move_trajectory("checks_short_duration", ""))); },
       "error: duration of sample 1 is 0.005, below one control cycle of 0.01"},
      // ... and every segment as the generator checks it, each from the sample before.
      {"trajectory segment speed", [](const Robot& r) { return drop(run(r.move_trajectory("checks_fast", ""))); },
       "error: joint 1 of sample 3 moves at 6 on its way from sample 2, beyond its speed limit 3"},
      {"trajectory segment past the speed tolerance",
       [](const Robot& r) { return drop(run(r.move_trajectory("checks_past_tolerance", ""))); },
       "error: joint 1 of sample 2 moves at 3.0088 on its way from sample 1, beyond its speed limit 3"},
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
      {"calc_frame", [&](const Robot& r) { return drop(r.calc_frame(cart().cart(), nan_point, cart().cart())); },
       "error: position x of the x point is NaN, not a finite number"},
      {"calc_tcp", [&](const Robot& r) { return drop(r.calc_tcp({cart().cart(), cart().cart(), nan_point})); },
       "error: position x of pose 3 is NaN, not a finite number"},
      // The zero: a selected joint's value finite and within its limits (an unselected one is not read).
      {"set_zero NaN", [](const Robot& r) { return run(r.set_zero({kNaN, 0, 0, 0, 0, 0}, std::vector<bool>{true, false, false, false, false, false})); },
       "error: joint 1 of the zero is NaN, not a finite number"},
      {"set_zero inf", [](const Robot& r) { return run(r.set_zero({0, 0, 0, 0, 0, -kInf}, std::nullopt)); },
       "error: joint 6 of the zero is -inf, not a finite number"},
      {"set_zero beyond", [](const Robot& r) { return run(r.set_zero({0.1, 1e300}, std::vector<bool>{false, true})); },
       "error: joint 2 of the zero is 1e+300, beyond its limit 2.79"},
      // Every other number a setting takes.
      {"set_tcp_force force", [&](const Robot& r) { return run(r.set_tcp_force(nan_force)); },
       "error: force x of the TCP force is NaN, not a finite number"},
      {"set_tcp_force torque", [&](const Robot& r) { return run(r.set_tcp_force(inf_torque)); },
       "error: torque z of the TCP force is inf, not a finite number"},
      {"force_mode limit", [&](const Robot& r) { return run(r.force_mode(nan_point, {})); },
       "error: position x of the force mode limit is NaN, not a finite number"},
      {"force_mode wrench", [&](const Robot& r) { return run(r.force_mode({}, inf_torque)); },
       "error: torque z of the force mode wrench is inf, not a finite number"},
      {"force_mode_set_damping", [](const Robot& r) { return run(r.force_mode_set_damping(kNaN)); },
       "error: damping of force mode is NaN, not a finite number"},
      {"force_mode_set_mass", [](const Robot& r) { return run(r.force_mode_set_mass(kInf)); },
       "error: mass of force mode is inf, not a finite number"},
      {"force_mode_set_force_threshold", [](const Robot& r) { return run(r.force_mode_set_force_threshold(-kInf)); },
       "error: force threshold of force mode is -inf, not a finite number"},
      {"force_mode_set_torque_threshold", [](const Robot& r) { return run(r.force_mode_set_torque_threshold(kNaN)); },
       "error: torque threshold of force mode is NaN, not a finite number"},
      {"force_mode_set_limit", [&](const Robot& r) { return run(r.force_mode_set_limit({}, inf_limit)); },
       "error: ry of the upper force mode limit is -inf, not a finite number"},
      {"set_claw force", [](const Robot& r) { return run(r.set_claw(kNaN, 10.0)); },
       "error: force of the claw is NaN, not a finite number"},
      {"set_claw amplitude", [](const Robot& r) { return run(r.set_claw(std::nullopt, kInf)); },
       "error: amplitude of the claw is inf, not a finite number"},
      {"set_claw_aio", [](const Robot& r) { return run(r.set_claw_aio(orvik::claw::AMPLITUDE, kNaN)); },
       "error: value of the claw register is NaN, not a finite number"},
      {"start_record_trajectory", [](const Robot& r) { return run(r.start_record_trajectory(0, kInf)); },
       "error: duration of the recording is inf, not a finite number"},
      {"set_collision_torque_diff", [](const Robot& r) { return run(r.set_collision_torque_diff({1, kNaN, 1, 1, 1, 1})); },
       "error: joint 2 of the torque differences is NaN, not a finite number"},
      {"set_servo", [&](const Robot& r) { return run(r.set_servo({{}, servo})); },
       "error: speed_kp of the servo parameters of joint 2 is NaN, not a finite number"},
      {"set_extra_servo_params", [&](const Robot& r) { return run(r.set_extra_servo_params({extra}, {true})); },
       "error: dec_speed_it of the extra servo parameters of joint 1 is inf, not a finite number"},
      {"set_dh", [&](const Robot& r) { return run(r.set_dh({{}, {}, dh})); },
       "error: alpha of the DH parameters of link 3 is NaN, not a finite number"},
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
  for (const char* name :
       {"checks_beyond", "checks_zero_duration", "checks_short_duration", "checks_fast", "checks_past_tolerance"}) {
    db->delete_trajectory(name);
  }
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

// A sample whose own position is within the limits but whose segment swings beyond one: joint 1 ends at 2.7 rad
// with -2.7 rad/s after 0.25 s from rest at 2.7, reaching 2.8 on the way (limits 2.79). Named from the sample
// before it, or from the approach move's end for the first.
TEST(Checks, ATrajectorySegmentSwingingBeyondALimitIsRefusedNamingItsSample) {
  FakeRobot f;
  publish_limits(f);
  const Robot robot{*f.rc};
  const auto store = [](const std::string& name, int samples) {
    orvik::motion::Trajectory t;
    for (int k = 1; k <= samples; ++k) {
      auto* sample = t.add_data();
      sample->set_duration(0.25);
      for (int j = 0; j < 6; ++j) sample->add_joints()->set_pose(j == 0 ? 2.7 : 0.0);
      if (k == samples) sample->mutable_joints(0)->set_velocity(-2.7);
    }
    ASSERT_TRUE(rc_test::tool().kvdb->db("")->save_trajectory(name, t));
  };
  store("checks_swing_first", 1);
  store("checks_swing_second", 2);
  const std::pair<const char*, const char*> cases[] = {
      {"checks_swing_first", "on its way from the approach move's end, beyond its limit 2.79"},
      {"checks_swing_second", "on its way from sample 1, beyond its limit 2.79"}};
  for (const auto& [name, tail] : cases) {
    SCOPED_TRACE(name);
    const auto r = run(robot.move_trajectory(name, ""));
    ASSERT_FALSE(r);
    const std::string text = r.error().display();
    const std::string head = std::string_view(name) == "checks_swing_first" ? "error: joint 1 of sample 1 reaches "
                                                                            : "error: joint 1 of sample 2 reaches ";
    ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
    EXPECT_NEAR(std::stod(text.substr(head.size())), 2.8, 1e-9) << text;
    rc_test::tool().kvdb->db("")->delete_trajectory(name);
  }
  EXPECT_EQ(f.controller.names(), Strings{});
}

// What the checks must leave alone: rotations that are not unit length or float32 rounded, a zero quaternion
// beside the angles the controller reads first, a frame rotation the frame does not use, a zero on a limit, a
// selected joint zeroed at 0 without a value, finite settings, and replays inside the limits at their pace or
// above the speed limit within the tolerance the generator takes (a recording made at the limit peaks there), or
// whose polynomials bulge beyond it only between two cycle instants (a recording where a ramp ends at the limit:
// every step at 3 rad/s at most, the polynomial peaking at 3.035 in the cycle the ramp ends).
TEST(Checks, WhatIsFiniteAndWithinTheLimitsStaysAccepted) {
  FakeRobot f;
  publish_limits(f);
  const Robot robot{*f.rc};
  const auto rotation = [](Pose& p) { return p.mutable_cart()->mutable_rotation(); };
  EXPECT_TRUE(run(robot.movel(cart([&](Pose& p) { rotation(p)->mutable_quaternion()->set_w(2.5); }), {})));
  EXPECT_TRUE(run(robot.movel(cart([&](Pose& p) {
    auto* m = rotation(p)->mutable_matrix();
    m->set_m11(static_cast<float>(0.8));
    m->set_m12(static_cast<float>(-0.6));
    m->set_m21(static_cast<float>(0.6));
    m->set_m22(static_cast<float>(0.8));
    m->set_m33(1);
  }), {})));
  EXPECT_TRUE(run(robot.movej(cart([&](Pose& p) {
    rotation(p)->mutable_quaternion()->set_w(0);
    rotation(p)->mutable_euler_zyx()->set_z(0.3);
  }), {})));
  EXPECT_TRUE(run(robot.movej(cart([](Pose& p) {
    p.mutable_cart_frame()->set_rotation_kind(orvik::posture::CartesianFrame::TCP);
    p.mutable_cart_frame()->mutable_rotation()->mutable_quaternion();
  }), {})));
  EXPECT_TRUE(run(robot.movec(third(1e-12 - kLimit), cart(), 0, {})));
  // By an angle the arc does not end at the pose: where it ends is the controller's to check.
  EXPECT_TRUE(run(robot.movec(third(0.5), third(3.0), 1.0, {})));
  EXPECT_TRUE(run(robot.movec(third(0.5), third(-1e300), -0.2, {})));
  EXPECT_TRUE(run(robot.set_zero({kLimit, -kLimit}, std::vector<bool>{true, true, true, false, false, false})));
  EXPECT_TRUE(run(robot.set_tcp_force(vqz_wrench{{1, 2, 3}, {0.1, 0.2, 0.3}})));
  // An acceleration of 0 (the full limit) or above it, however small, is the generator's to plan.
  for (const double acc : {0.0, -0.0, 5e-324, 1e-320}) {
    SCOPED_TRACE(acc);
    EXPECT_TRUE(run(robot.movej(third(1), param(1, acc, 0, 0))));
    orvik::motion::SpeedParam speed;
    speed.set_acc(acc);
    EXPECT_TRUE(run(robot.speedj(third(1).joint(), speed)));
  }
  // 0.01 rad per 0.01 s is 1 rad/s on joints of 3 rad/s; the last sample ends on the limit.
  store_joint1("checks_at_pace", {2.7, 2.71, 2.72, 2.73, 2.74, 2.75, 2.76, 2.77, 2.78, 2.79}, 0.01);
  // 3.0087 rad/s on joints of 3 rad/s: within the tolerance of 0.00875 rad/s, by a hair.
  store_joint1("checks_within_tolerance", {0, 3.0087 * 0.25}, 0.25);
  store_ramp_to_the_limit("checks_ramp_to_the_limit");
  for (const char* name : {"checks_at_pace", "checks_within_tolerance", "checks_ramp_to_the_limit"}) {
    SCOPED_TRACE(name);
    f.controller.clear();
    // Sent (the fake controller answers a replay with no motion id, so the call ends Ignored).
    (void)run(robot.move_trajectory(name, ""));
    const Strings names = f.controller.names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "MoveTrajectory");
    rc_test::tool().kvdb->db("")->delete_trajectory(name);
  }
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
