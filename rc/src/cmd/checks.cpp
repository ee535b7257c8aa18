// The checks every operation makes of what it was given before anything is sent: one value per joint, every
// number finite, durations above 0, joint targets within the joint position limits in force.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "orvik/dynamic.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/posture.pb.h"
#include "proto/posture.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "shared.hpp"

namespace velmar::cmd {

namespace {

/// A number as the refusals name it: NaN without a sign (a sign says nothing about it), the others as fmt
/// writes them (3, 2.79, inf, -inf).
std::string number_text(double v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{}", v); }

Result<void> refuse(std::string text) { return std::unexpected(Error::custom(std::move(text))); }

/// Custom "<field> of <what> is <v>, not a finite number" unless `v` is finite.
Result<void> finite(std::string_view field, std::string_view what, double v) {
  if (std::isfinite(v)) return {};
  return refuse(fmt::format("{} of {} is {}, not a finite number", field, what, number_text(v)));
}

/// `prefix` names the part ("" or "frame "), so a field reads "frame position x".
Result<void> finite_position(std::string_view prefix, std::string_view what, const orvik::posture::Position& p) {
  const std::pair<const char*, double> fields[] = {{"x", p.x()}, {"y", p.y()}, {"z", p.z()}};
  for (const auto& [name, v] : fields) {
    if (auto r = finite(fmt::format("{}position {}", prefix, name), what, v); !r) return r;
  }
  return {};
}

/// Every rotation form, present or not (an absent one reads 0).
Result<void> finite_rotation(std::string_view prefix, std::string_view what, const orvik::posture::Rotation& r) {
  const auto& e = r.euler_zyx();
  const auto& q = r.quaternion();
  const auto& m = r.matrix();
  const std::pair<const char*, double> fields[] = {
      {"euler_zyx x", e.x()}, {"euler_zyx y", e.y()}, {"euler_zyx z", e.z()}, {"quaternion w", q.w()},
      {"quaternion i", q.i()}, {"quaternion j", q.j()}, {"quaternion k", q.k()},  {"matrix m11", m.m11()},
      {"matrix m12", m.m12()}, {"matrix m13", m.m13()}, {"matrix m21", m.m21()}, {"matrix m22", m.m22()},
      {"matrix m23", m.m23()}, {"matrix m31", m.m31()}, {"matrix m32", m.m32()}, {"matrix m33", m.m33()},
  };
  for (const auto& [name, v] : fields) {
    if (auto c = finite(fmt::format("{}rotation {}", prefix, name), what, v); !c) return c;
  }
  return {};
}

Result<void> finite_cart(std::string_view prefix, std::string_view what, const CartesianPose& pose) {
  if (auto r = finite_position(prefix, what, pose.position()); !r) return r;
  return finite_rotation(prefix, what, pose.rotation());
}

Result<void> finite_frame(std::string_view prefix, std::string_view what, const CartesianFrame& frame) {
  if (auto r = finite_position(prefix, what, frame.position()); !r) return r;
  return finite_rotation(prefix, what, frame.rotation());
}

Result<void> finite_joints(std::string_view what, const orvik::posture::JointPose& joints) {
  for (int k = 0; k < joints.joint_size(); ++k) {
    if (auto r = finite(fmt::format("joint {}", k + 1), what, joints.joint(k)); !r) return r;
  }
  return {};
}

}  // namespace

std::size_t Robot::joint_count() const noexcept { return static_cast<std::size_t>(rc.config.cfg.joint_num); }

Result<void> Robot::check_joint_count(std::string_view what, std::size_t given) const {
  const std::size_t expected = joint_count();
  if (given == expected) return {};
  return refuse(fmt::format("{} has {} joint value{}, the robot has {} joints", what, given, given == 1 ? "" : "s",
                            expected));
}

Result<void> Robot::check_joint_target(std::string_view what, const Pose& pose) const {
  if (pose.kind() != orvik::posture::pose::JOINT) return {};
  return check_joint_count(what, static_cast<std::size_t>(pose.joint().joint_size()));
}

Result<void> Robot::check_finite(std::string_view field, std::string_view what, double value) {
  return finite(field, what, value);
}

Result<void> Robot::check_finite(std::string_view what, const Pose& pose) {
  // Only the part the kind reads is a target, but a number that is not finite has no business anywhere in it.
  if (auto r = finite_joints(what, pose.joint()); !r) return r;
  if (auto r = finite_cart("", what, pose.cart()); !r) return r;
  return finite_frame("frame ", what, pose.cart_frame());
}

Result<void> Robot::check_finite(std::string_view what, const CartesianPose& pose) {
  return finite_cart("", what, pose);
}

Result<void> Robot::check_finite(std::string_view what, const CartesianFrame& frame) {
  return finite_frame("", what, frame);
}

Result<void> Robot::check_finite(std::string_view what, const orvik::posture::JointPose& joints) {
  return finite_joints(what, joints);
}

Result<void> Robot::check_finite(const orvik::motion::MoveParam& param) {
  const std::pair<const char*, double> fields[] = {
      {"velocity", param.velocity()}, {"acc", param.acc()}, {"time", param.time()}, {"radius", param.radius()}};
  for (const auto& [name, v] : fields) {
    if (auto r = finite(name, "the move", v); !r) return r;
  }
  return {};
}

Result<void> Robot::check_finite(const orvik::motion::SpeedParam& param) {
  if (auto r = finite("acc", "the speed move", param.acc()); !r) return r;
  return finite("time", "the speed move", param.time());
}

Result<void> Robot::check_joint_limits(std::string_view what, std::span<const double> joints) const {
  const auto s = detail::snapshot(rc);
  const std::size_t n = std::min(joints.size(), s->joint_limits.size());
  for (std::size_t k = 0; k < n; ++k) {
    const double q = joints[k];
    const auto& l = s->joint_limits[k];
    if (!(l.max_position > l.min_position)) continue;  // no limits set for this joint (as the controller reads it)
    // Written so that NaN is beyond as well (it is refused as not finite first wherever a target is checked).
    if (q >= l.min_position && q <= l.max_position) continue;
    const double limit = q < l.min_position ? l.min_position : l.max_position;
    return refuse(
        fmt::format("joint {} of {} is {}, beyond its limit {}", k + 1, what, number_text(q), number_text(limit)));
  }
  return {};
}

Result<void> Robot::check_move_target(std::string_view what, const Pose& pose) const {
  if (auto r = check_joint_target(what, pose); !r) return r;
  if (auto r = check_finite(what, pose); !r) return r;
  if (pose.kind() != orvik::posture::pose::JOINT) return {};
  const auto& q = pose.joint().joint();
  return check_joint_limits(what, {q.data(), static_cast<std::size_t>(q.size())});
}

namespace {

/// check_point of any list of JointMove: a vector, or the repeated field of a stored sample.
template <class Joints>
Result<void> point_fault(const Robot& robot, std::string_view what, const Joints& joints, double duration) {
  if (auto r = robot.check_joint_count(what, static_cast<std::size_t>(std::size(joints))); !r) return r;
  std::size_t k = 0;
  for (const orvik::motion::JointMove& j : joints) {
    const std::string joint = fmt::format("joint {}", ++k);
    if (auto r = finite(joint, what, j.pose()); !r) return r;
    if (auto r = finite("velocity of " + joint, what, j.velocity()); !r) return r;
    if (auto r = finite("acc of " + joint, what, j.acc()); !r) return r;
  }
  if (auto r = finite("duration", what, duration); !r) return r;
  if (duration <= 0) return refuse(fmt::format("duration of {} is {}, not above 0", what, number_text(duration)));
  std::vector<double> positions;
  positions.reserve(k);
  for (const orvik::motion::JointMove& j : joints) positions.push_back(j.pose());
  return robot.check_joint_limits(what, positions);
}

}  // namespace

Result<void> Robot::check_point(std::string_view what, std::span<const orvik::motion::JointMove> joints,
                                double duration) const {
  return point_fault(*this, what, joints, duration);
}

Result<void> Robot::check_point(std::string_view what, const orvik::motion::MovePvatRequest& sample) const {
  return point_fault(*this, what, sample.joints(), sample.duration());
}

}  // namespace velmar::cmd
