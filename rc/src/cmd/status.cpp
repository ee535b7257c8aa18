// Status read-outs and the calibration computations: no controller command, no log line.
#include <fmt/format.h>

#include <cmath>

#include "shared.hpp"
#include "controller/status/pose.hpp"
#include "orvik/kinematic.pb.h"
#include "orvik/motion.pb.h"
#include "proto/motion_conv.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "vqz/vqz_kin.h"

namespace velmar::cmd {

namespace {

using controller::status::Status;

using detail::snapshot;

// Gives the caller values of its own. The temporary snapshot in the getters below lives until the
// end of their return expression, long enough for this copy.
std::vector<double> copy(const controller::status::JointList& list) { return {list.begin(), list.end()}; }

/// Tolerances of the calibrations: m for the frame's axis points, m of spread for the tool tip.
constexpr double kFrameTolerance = 0.03;
constexpr float kTcpTolerance = 0.1F;

// Takes the position alone and drops the orientation; a pose without a position counts as the
// point 0, 0, 0.
vqz_translation position_of(const CartesianPose& p) {
  if (!p.has_position()) return {0, 0, 0};
  return {p.position().x(), p.position().y(), p.position().z()};
}

}  // namespace

// Null until the first status has arrived, unlike the getters below, which read an empty status
// through snapshot() instead.
std::shared_ptr<const controller::status::Status> Robot::get_status() const { return rc.get_status(); }
controller::status::StatusWatcher Robot::get_status_watcher() const { return rc.get_status_watcher(); }

std::uint32_t Robot::get_robot_mode() const { return static_cast<std::uint32_t>(snapshot(rc)->robot_state); }

// Each of these getters takes a snapshot of its own, so two calls in a row may read different
// statuses. Values that must belong to the same moment are to be read from one get_status().
std::vector<double> Robot::get_actual_joint_positions() const { return copy(snapshot(rc)->joint_actual_pos); }
std::vector<double> Robot::get_actual_joint_speeds() const { return copy(snapshot(rc)->joint_actual_vel); }
std::vector<double> Robot::get_actual_joint_acc() const { return copy(snapshot(rc)->joint_actual_acc); }
std::vector<double> Robot::get_actual_joint_torques() const { return copy(snapshot(rc)->joint_actual_torque); }
std::vector<double> Robot::get_target_joint_positions() const { return copy(snapshot(rc)->joint_cmd_pos); }
std::vector<double> Robot::get_target_joint_speeds() const { return copy(snapshot(rc)->joint_cmd_vel); }
std::vector<double> Robot::get_target_joint_acc() const { return copy(snapshot(rc)->joint_cmd_acc); }
std::vector<double> Robot::get_target_joint_torques() const { return copy(snapshot(rc)->joint_cmd_torque); }
std::vector<double> Robot::get_joint_temperatures() const { return copy(snapshot(rc)->joint_temp); }

CartesianPose Robot::get_actual_tcp_pose() const { return controller::status::to_proto(snapshot(rc)->tcp_pose); }
CartesianPose Robot::get_target_tcp_pose() const { return controller::status::to_proto(snapshot(rc)->cmd_tcp_pose); }
CartesianPose Robot::get_actual_flange_pose() const {
  return controller::status::to_proto(snapshot(rc)->flange_pose);
}

std::uint32_t Robot::get_running_motion() const { return snapshot(rc)->motion_running_id; }

// Both ids come from one snapshot, so they fit each other. With motion 7 done and 8 running, 5 and
// 7 give FINISHED, 8 gives RUNNING and 9 gives WAIT; an id that was never issued but is higher
// also gives WAIT.
orvik::motion::MotionState Robot::get_motion_state(std::uint32_t id) const {
  const auto s = snapshot(rc);
  if (s->motion_done_id >= id) return orvik::motion::FINISHED;
  if (s->motion_running_id == id) return orvik::motion::RUNNING;
  return orvik::motion::WAIT;
}

std::vector<orvik::kinematic::DhParam> Robot::get_dh() const {
  // Held in a local so that the list stays alive while the loop refers to its entries.
  const auto s = snapshot(rc);
  std::vector<orvik::kinematic::DhParam> out;
  out.reserve(s->dh_params.size());
  for (const vqz_link_dh_config& l : s->dh_params) {
    auto& p = out.emplace_back();
    p.set_a(l.a);
    p.set_alpha(l.alpha);
    p.set_d(l.d);
    p.set_theta(l.theta);
  }
  return out;
}

CartesianPose Robot::get_tcp() const { return proto::motion::from_vqz_transform(snapshot(rc)->tcp_transform); }

std::int32_t Robot::get_velocity_factor() const {
  // The scale becomes a percentage, and the cast below cuts the fraction off instead of rounding:
  // 0.5 gives 50, while 0.29 gives 28 because the product falls just short of 29.
  const double v = snapshot(rc)->vel_scale * 100.0;
  // Casting NaN or a value outside the int32 range is undefined in C++, so NaN becomes 0 and the
  // rest is clamped before the cast.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  // Written as a subtraction because 2147483648 does not fit an int literal.
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(v);
}

Result<CartesianPose> Robot::calc_frame(const CartesianPose& o, const CartesianPose& x,
                                        const CartesianPose& xy) const {
  // Not finite, a point gives a frame of NaN.
  const std::pair<const char*, const CartesianPose*> points[] = {{"the origin", &o}, {"the x point", &x}, {"the xy point", &xy}};
  // The points are checked in the order origin, x, xy, and the first bad one is named in the
  // error.
  for (const auto& [what, p] : points) {
    if (auto r = check_finite(what, *p); !r) return std::unexpected(std::move(r.error()));
  }
  const vqz_translation po = position_of(o);
  const vqz_translation px = position_of(x);
  const vqz_translation pxy = position_of(xy);
  vqz_transform out{};
  // Only the three positions count here; out is used solely when the code is 0, and any other code
  // goes into the error text.
  if (const std::int32_t code = vqz_kin_cal_transform_from_oxy(&po, &px, &pxy, &out, kFrameTolerance); code != 0) {
    return std::unexpected(Error::custom(fmt::format("calc_frame failed: {}", code)));
  }
  return proto::motion::from_vqz_transform(out);
}

Result<CartesianPose> Robot::calc_tcp(std::vector<CartesianPose> poses) const {
  for (std::size_t k = 0; k < poses.size(); ++k) {
    // Poses are counted from 1 in the error: poses[0] is reported as "pose 1".
    if (auto r = check_finite(fmt::format("pose {}", k + 1), poses[k]); !r) return std::unexpected(std::move(r.error()));
  }
  std::vector<vqz_transform> flanges;
  flanges.reserve(poses.size());
  // The whole pose is converted, orientation included, where calc_frame takes only positions.
  for (const CartesianPose& p : poses) flanges.push_back(proto::motion::to_vqz_transform(p));
  vqz_translation offset{};
  if (const std::int32_t code = vqz_kin_cal_translation(flanges.data(), flanges.size(), &offset, kTcpTolerance);
      code != 0) {
    return std::unexpected(Error::custom(fmt::format("calc_tcp failed: {}", code)));
  }
  // The calibration yields an offset alone, so the rotation of the returned pose is left at zero.
  return proto::motion::from_vqz_transform(vqz_transform{{0, 0, 0}, offset});
}

}  // namespace velmar::cmd
