// The checks every operation makes of what it was given before anything is sent: one value per joint, every
// number finite, Cartesian targets with a rotation, point durations of at least one control cycle, joint
// targets within the joint position limits in force, replayed segments the generator takes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "controller/common/motion_checks.hpp"
#include "orvik/dynamic.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/posture.pb.h"
#include "proto/posture.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "shared.hpp"
#include "to_controller.hpp"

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

/// Custom "<prefix>rotation quaternion of <what> is zero, not a rotation" (or "rotation matrix") for the form
/// the controller reads (the matrix, else the angles, else the quaternion) when it holds no rotation: a
/// quaternion of length 0 or a matrix of zeros. An absent rotation is the identity.
Result<void> some_rotation(std::string_view prefix, std::string_view what, const orvik::posture::Rotation& r) {
  if (r.has_matrix()) {
    const auto& m = r.matrix();
    const double values[] = {m.m11(), m.m12(), m.m13(), m.m21(), m.m22(), m.m23(), m.m31(), m.m32(), m.m33()};
    if (std::ranges::any_of(values, [](double v) { return v != 0; })) return {};
    return refuse(fmt::format("{}rotation matrix of {} is zero, not a rotation", prefix, what));
  }
  if (r.has_euler_zyx() || !r.has_quaternion()) return {};
  const auto& q = r.quaternion();
  // The length as the rotation's matrix is made from it: a square that underflows is no length either.
  if (q.w() * q.w() + q.i() * q.i() + q.j() * q.j() + q.k() * q.k() != 0) return {};
  return refuse(fmt::format("{}rotation quaternion of {} is zero, not a rotation", prefix, what));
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

/// An acceleration asked of a move: finite and not below 0. 0 stands for the full limit; one above 0, however
/// small, is the generator's to raise to the least it plans. Judged here on the number asked, never on a share of
/// the limits computed from it, which a tiny request makes 0.
Result<void> acceleration(std::string_view what, double acc) {
  if (auto r = finite("acc", what, acc); !r) return r;
  if (acc < 0) return refuse(fmt::format("acc of {} is {}, below 0", what, number_text(acc)));
  return {};
}

Result<void> Robot::check_param(const orvik::motion::MoveParam& param) {
  if (auto r = finite("velocity", "the move", param.velocity()); !r) return r;
  if (auto r = acceleration("the move", param.acc()); !r) return r;
  const std::pair<const char*, double> fields[] = {{"time", param.time()}, {"radius", param.radius()}};
  for (const auto& [name, v] : fields) {
    if (auto r = finite(name, "the move", v); !r) return r;
  }
  return {};
}

Result<void> Robot::check_param(const orvik::motion::SpeedParam& param) {
  if (auto r = acceleration("the speed move", param.acc()); !r) return r;
  return finite("time", "the speed move", param.time());
}

Result<void> Robot::check_finite(std::string_view what, std::span<const double> joints) {
  for (std::size_t k = 0; k < joints.size(); ++k) {
    if (auto r = finite(fmt::format("joint {}", k + 1), what, joints[k]); !r) return r;
  }
  return {};
}

Result<void> Robot::check_finite(std::string_view what, const vqz_wrench& w) {
  const std::pair<const char*, double> fields[] = {{"force x", w.force.x},   {"force y", w.force.y},
                                                   {"force z", w.force.z},   {"torque x", w.torque.x},
                                                   {"torque y", w.torque.y}, {"torque z", w.torque.z}};
  for (const auto& [name, v] : fields) {
    if (auto r = finite(name, what, v); !r) return r;
  }
  return {};
}

Result<void> Robot::check_finite(std::string_view what, const vqz_twist& t) {
  const std::pair<const char*, double> fields[] = {{"x", t.trans.x}, {"y", t.trans.y}, {"z", t.trans.z},
                                                   {"rx", t.rot.x},  {"ry", t.rot.y},  {"rz", t.rot.z}};
  for (const auto& [name, v] : fields) {
    if (auto r = finite(name, what, v); !r) return r;
  }
  return {};
}

Result<void> Robot::check_joint_limits(std::string_view what, std::span<const double> joints) const {
  // The controller's comparison and text, which it applies to the joint solutions of Cartesian targets.
  const auto s = detail::snapshot(rc);
  const auto beyond = controller::common::motion_checks::beyond_position_limits(joints, s->joint_limits.span());
  if (!beyond) return {};
  return refuse(std::string(controller::cmd::state::text(what, *beyond).view()));
}

Result<void> Robot::check_move_target(std::string_view what, const Pose& pose) const {
  if (auto r = check_joint_target(what, pose); !r) return r;
  if (auto r = check_finite(what, pose); !r) return r;
  if (pose.kind() != orvik::posture::pose::JOINT) {
    if (auto r = some_rotation("", what, pose.cart().rotation()); !r) return r;
    // The frame's own rotation is read only when it is the frame's (CUSTOM); the others follow the arm.
    if (pose.cart_frame().rotation_kind() != orvik::posture::CartesianFrame::CUSTOM) return {};
    return some_rotation("frame ", what, pose.cart_frame().rotation());
  }
  const auto& q = pose.joint().joint();
  return check_joint_limits(what, {q.data(), static_cast<std::size_t>(q.size())});
}

namespace {

/// check_point of any list of JointMove: a vector, or the repeated field of a stored sample.
template <class Joints>
Result<void> point_fault(const Robot& robot, std::string_view what, const Joints& joints, double duration) {
  // The generator takes no segment shorter than one cycle: its threshold, decided here.
  const double cycle = controller::common::motion_checks::cycle_time_of(robot.rc.config.cfg);
  if (auto r = robot.check_joint_count(what, static_cast<std::size_t>(std::size(joints))); !r) return r;
  std::size_t k = 0;
  for (const orvik::motion::JointMove& j : joints) {
    const std::string joint = fmt::format("joint {}", ++k);
    if (auto r = finite(joint, what, j.pose()); !r) return r;
    if (auto r = finite("velocity of " + joint, what, j.velocity()); !r) return r;
    if (auto r = finite("acc of " + joint, what, j.acc()); !r) return r;
  }
  if (auto r = finite("duration", what, duration); !r) return r;
  if (!(duration >= cycle)) {
    return refuse(fmt::format("duration of {} is {}, below one control cycle of {}", what, number_text(duration),
                              number_text(cycle)));
  }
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

Result<void> Robot::check_zero(const std::vector<double>& pose, const std::vector<bool>& flags) const {
  const auto s = detail::snapshot(rc);
  for (std::size_t k = 0; k < flags.size(); ++k) {
    if (!flags[k]) continue;
    // The controller zeroes a selected joint without a value at 0.
    const double v = k < pose.size() ? pose[k] : 0.0;
    if (auto r = finite(fmt::format("joint {}", k + 1), "the zero", v); !r) return r;
    if (k >= s->joint_limits.size()) continue;
    // A joint zeroed beyond its limits would stand in the limit watch at once.
    if (const auto b = controller::common::motion_checks::beyond_position_limit(k, v, s->joint_limits[k])) {
      return refuse(std::string(controller::cmd::state::text("the zero", *b).view()));
    }
  }
  return {};
}

Result<void> Robot::check_replay(const orvik::motion::Trajectory& t) const {
  return check_replay(t, detail::to_controller(t), nullptr);
}

Result<void> Robot::check_replay(const orvik::motion::Trajectory& t, const controller::cmd::motion::Trajectory& replay,
                                 controller::cmd::motion::ReplaySummary* summary) const {
  for (int k = 0; k < t.data_size(); ++k) {
    if (auto r = check_point(fmt::format("sample {}", k + 1), t.data(k)); !r) return r;
  }
  const auto s = detail::snapshot(rc);
  const auto fault = controller::common::motion_checks::check_replay(
      replay.data, s->joint_limits.span(), controller::common::motion_checks::cycle_time_of(rc.config.cfg), summary);
  if (!fault) return {};
  const std::size_t k = fault->index + 1;
  const std::string from = k == 1 ? std::string("the approach move's end") : fmt::format("sample {}", k - 1);
  const auto& w = fault->where;
  switch (fault->code) {
    case BUFFER_RET_VEL_EXCEED:
      return refuse(fmt::format("joint {} of sample {} moves at {} on its way from {}, beyond its speed limit {}",
                                w.joint + 1, k, number_text(w.value), from, number_text(w.limit)));
    case BUFFER_RET_POS_EXCEED:
      return refuse(fmt::format("joint {} of sample {} reaches {} on its way from {}, beyond its limit {}", w.joint + 1,
                                k, number_text(w.value), from, number_text(w.limit)));
    default:
      return refuse(fmt::format("sample {} is refused by the trajectory generator (code {})", k, fault->code));
  }
}

}  // namespace velmar::cmd
