// System start and stop, task pause and resume, chain parameters, fine tuning and kinematics of
// robotc.RobotController.
#include <cmath>

#include "log_targets.hpp"
#include "proto/pose_math.hpp"
#include "proto/rotation.hpp"
#include "public_state_ops.hpp"
#include "util/log.hpp"
#include "vqz/vqz_kin.h"

namespace orvik_grpc {

namespace {

using google::protobuf::Empty;
using orvik::posture::CartesianPose;
using orvik::posture::Pose;

/// A synchronous robot call answered as an acting operation: CmdId 0, or ABORTED with the error.
Reply<robotc::CmdId> acted_now(const velmar::Result<void>& r) {
  if (!r) return std::unexpected(map_err(r.error()));
  return cmd_id_zero();
}

/// x, y, z, then the Euler ZYX angles about z, y, x (zeros for an absent part).
robotc::Vector pose_vector(const CartesianPose& p) {
  robotc::Vector v;
  auto& out = *v.mutable_vector();
  out.Add(p.has_position() ? p.position().x() : 0.0);
  out.Add(p.has_position() ? p.position().y() : 0.0);
  out.Add(p.has_position() ? p.position().z() : 0.0);
  const orvik::posture::EulerZyx e = p.has_rotation() ? proto::pose::into_euler(p.rotation()) : orvik::posture::EulerZyx{};
  out.Add(e.z());
  out.Add(e.y());
  out.Add(e.x());
  return v;
}

// The rotation comes first in vqz_transform, as angles about z, y, x, followed by the translation.
// Unlike pose_vector there is no presence test: an absent position reads as zeros through the
// protobuf defaults.
vqz_transform transform_of(const CartesianPose& p) {
  const orvik::posture::EulerZyx e = proto::pose::into_euler(p.rotation());
  return vqz_transform{{e.z(), e.y(), e.x()}, {p.position().x(), p.position().y(), p.position().z()}};
}

constexpr double kJogStep = 0.1;  // m/s or rad/s per unit of `direction`

}  // namespace

// ---- System start, stop, emergency stop; tasks ------------------------------------------------------------------

AsyncReply<robotc::CmdId> start_sys(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->start_sys());
}

AsyncReply<robotc::CmdId> stop_sys(GRpcServer srv, Empty) {
  // Goes through stop_joint and does not touch the main task, whereas stop cancels the main task
  // and then calls stop_move.
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->stop_joint());
}

AsyncReply<robotc::CmdId> e_stop(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->off());
}

AsyncReply<robotc::CmdId> stop(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  // The task is cancelled before the motion is stopped; in the other order a task still running
  // could command another move after the stop.
  if (auto r = cancel_main_task(*robot); !r) co_return std::unexpected(map_err(r.error()));
  co_return co_await acted(robot->stop_move());
}

AsyncReply<robotc::CmdId> pause(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  // pause_main_task hands back its result directly, with nothing to await, hence acted_now here
  // and in resume instead of the awaited acted.
  co_return acted_now(pause_main_task(*robot));
}

AsyncReply<robotc::CmdId> resume(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return acted_now(resume_main_task(*robot));
}

// ---- Chain parameters, logs, command status ---------------------------------------------------------------------

AsyncReply<robotc::KdParam> get_kdl(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  robotc::KdParam out;
  auto links = co_await robot->get_kdl();
  // A failed read is logged and answered as a successful reply with an empty link list; only a
  // missing robot gives the caller an error.
  if (!links) {
    util::log::warn(kRcsTarget, "GetKDL answers no links: {}", links.error().debug());
    co_return out;
  }
  for (const vqz_link_dh_config& l : *links) {
    robotc::KdlLink* k = out.add_links();
    k->set_a(l.a);
    k->set_alpha(l.alpha);
    k->set_d(l.d);
    k->set_theta(l.theta);
  }
  co_return out;
}

AsyncReply<robotc::Logs> get_logs(GRpcServer, Empty) { co_return robotc::Logs{}; }
AsyncReply<robotc::CmdId> get_current_cmd(GRpcServer, Empty) { co_return cmd_id_zero(); }
AsyncReply<robotc::CmdStatus> get_cmd_exec_status(GRpcServer, robotc::CmdId) { co_return robotc::CmdStatus{}; }

// ---- Fine tuning -------------------------------------------------------------------------------------------------

std::vector<double> jog_joint_speeds(const robotc::FineTuning& req, std::size_t joints) {
  // Every joint starts at 0 and at most one gets a speed: with 6 joints, target 2 and direction -1
  // the list is 0, 0, -0.1, 0, 0, 0. A target outside the list leaves all of them 0.
  std::vector<double> speeds(joints, 0.0);
  if (req.target() >= 0 && static_cast<std::size_t>(req.target()) < joints) {
    speeds[static_cast<std::size_t>(req.target())] = req.direction() * kJogStep;
  }
  return speeds;
}

// Turns a jog request into a speed along or about one axis. Targets 0 to 2 are linear x, y, z and
// 3 to 5 angular about z, y, x, so without a rotation the target is also the index of the one
// entry set. `tcp` may be null.
std::array<double, 6> jog_cartesian_speed(const robotc::FineTuning& req, const controller::status::CartesianPose* tcp) {
  std::array<double, 6> out{};  // linear x, y, z; angular about z, y, x
  const int target = req.target();
  // Besides giving zero speed for an unknown target, this keeps the index into kAxis within its
  // six entries.
  if (target < 0 || target > 5) return out;
  static constexpr int kAxis[6] = {0, 1, 2, 2, 1, 0};
  proto::rotation::Mat3 r = proto::rotation::kIdentity;
  // Only base 2 with a known TCP rotation turns the axis into the tool's frame; any other case
  // keeps the identity, so the jog follows the unrotated axes.
  if (req.base() == 2 && tcp != nullptr && tcp->has_rotation) {
    r = proto::rotation::matrix_of_euler({tcp->rotation.gamma, tcp->rotation.beta, tcp->rotation.alpha});
  }
  const double s = req.direction() * kJogStep;
  // The matrix is stored row by row, so column a sits at a, 3 + a and 6 + a. With rows (0, -1, 0),
  // (1, 0, 0), (0, 0, 1), target 0 and direction 1, column 0 is (0, 1, 0) and v becomes (0, 0.1,
  // 0).
  const int a = kAxis[target];
  // v = R · (s · unit vector a): column a of R, scaled.
  const double v[3] = {r[static_cast<std::size_t>(a)] * s, r[static_cast<std::size_t>(3 + a)] * s,
                       r[static_cast<std::size_t>(6 + a)] * s};
  if (target <= 2) {
    out[0] = v[0], out[1] = v[1], out[2] = v[2];
  } else {
    // v is in x, y, z order but the angular half of the result runs z, y, x, so it is reversed.
    // Target 3 unrotated: a is 2, v is (0, 0, s), and s lands in out[3].
    out[3] = v[2], out[4] = v[1], out[5] = v[0];
  }
  return out;
}

// Mode 2 jogs a joint through speedj and mode 1 the TCP through speedl, both with the same speed
// parameters. Motion started here is ended by stop_fine_tuning.
AsyncReply<robotc::CmdId> start_fine_tuning(GRpcServer srv, robotc::FineTuning req) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  orvik::motion::SpeedParam param;
  param.set_acc(1.0);
  param.set_time(0.0);
  param.set_constrained(true);
  if (req.mode() == 2) {
    // A joint the arm does not have is refused: the speed list never grows past the arm's joints.
    const std::size_t joints = robot->get_status()->joint_actual_pos.size();
    // jog_joint_speeds would turn such a target into an all-zero list; refusing it first gives the
    // caller an error instead of a zero-speed command.
    if (req.target() < 0 || static_cast<std::size_t>(req.target()) >= joints) {
      co_return std::unexpected(invalid_argument("target"));
    }
    orvik::posture::JointPose speed;
    for (const double v : jog_joint_speeds(req, joints)) speed.add_joint(v);
    co_return co_await acted(robot->speedj(std::move(speed), std::move(param)));
  }
  if (req.mode() == 1) {
    // `s` is kept in a local so that the pointer to its tcp_pose stays valid while
    // jog_cartesian_speed reads it. A target outside 0 to 5 is not refused in this mode: it yields
    // zero speed, which is still sent.
    const auto s = robot->get_status();
    const std::array<double, 6> c = jog_cartesian_speed(req, &s->tcp_pose);
    CartesianPose speed;
    speed.mutable_position()->set_x(c[0]);
    speed.mutable_position()->set_y(c[1]);
    speed.mutable_position()->set_z(c[2]);
    // The Euler fields carry angular speeds here, not an orientation; c[3] to c[5] are already in
    // z, y, x order.
    orvik::posture::EulerZyx e;
    e.set_z(c[3]);
    e.set_y(c[4]);
    e.set_x(c[5]);
    *speed.mutable_rotation() = proto::pose::to_rotation(e);
    co_return co_await acted(robot->speedl(std::move(speed), std::nullopt, std::move(param)));
  }
  // Any other mode is acknowledged with CmdId 0 and commands no motion.
  co_return cmd_id_zero();
}

AsyncReply<robotc::CmdId> stop_fine_tuning(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  // Stops the motion only; the main task is not cancelled as it is in stop.
  co_return co_await acted(robot->stop_move());
}

// ---- Kinematics ----------------------------------------------------------------------------------------------------

AsyncReply<robotc::Vector> kinematics_forward(GRpcServer srv, robotc::Joint req) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  Pose pose;
  pose.set_kind(orvik::posture::Pose_Kind_JOINT);
  pose.mutable_joint()->mutable_joint()->Add(req.joints().begin(), req.joints().end());
  auto p = co_await robot->kinematics_forward(std::move(pose));
  // The failure is logged and the reply is still a success, with an empty vector. Callers can tell
  // it from a real pose by length, since pose_vector gives six values even for a pose at zero.
  if (!p) {
    util::log::warn(kRcsTarget, "KinematicsForward answers no pose: {}", p.error().debug());
    co_return robotc::Vector{};
  }
  co_return pose_vector(*p);
}

AsyncReply<robotc::Joint> kinematics_inverse(GRpcServer srv, robotc::Vector req) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  Pose pose;
  pose.set_kind(orvik::posture::Pose_Kind_CARTESIAN);
  *pose.mutable_cart() = proto::pose::from_list({req.vector().data(), static_cast<std::size_t>(req.vector_size())});
  auto j = co_await robot->kinematics_inverse(std::move(pose), std::nullopt);  // from the cached joints
  robotc::Joint out;
  // As in the forward direction, a failed solution is a successful reply with no joints, so
  // callers must check the length before using it.
  if (!j) {
    util::log::warn(kRcsTarget, "KinematicsInverse answers no joints: {}", j.error().debug());
    co_return out;
  }
  out.mutable_joints()->Add(j->joint().begin(), j->joint().end());
  co_return out;
}

namespace {

/// The translation of a batch of poses (empty when the calibration finds none).
robotc::Vector tcp_translation(const robotc::CalcTcpParam& req) {
  std::vector<vqz_transform> poses;
  poses.reserve(static_cast<std::size_t>(req.poses_size()));
  for (const robotc::Vector& v : req.poses()) {
    // Each pose passes as a pointer and length into the request's own storage, so `req` must
    // outlive the call; the resulting transforms are kept in `poses`.
    poses.push_back(transform_of(proto::pose::from_list({v.vector().data(), static_cast<std::size_t>(v.vector_size())})));
  }
  vqz_translation t{0, 0, 0};
  const std::int32_t code =
      vqz_kin_cal_translation(poses.data(), poses.size(), &t, static_cast<float>(req.tol()));
  robotc::Vector out;
  // A nonzero code means `t` must not be used: the vector stays empty, which keeps a failed
  // calibration distinct from a translation of 0, 0, 0.
  if (code != 0) {
    util::log::warn(kRcsTarget, "CalcTcpTranslation answers no translation: calibration code {}", code);
    return out;
  }
  out.mutable_vector()->Add(t.x);
  out.mutable_vector()->Add(t.y);
  out.mutable_vector()->Add(t.z);
  return out;
}

}  // namespace

// Works from the request alone and does not ask for the robot, so it can answer while none is
// available. Both branches run tcp_translation and differ only in where it runs.
AsyncReply<robotc::Vector> calc_tcp_translation(GRpcServer srv, robotc::CalcTcpParam req) {
  // A calibration's handful of poses is computed at once; a large batch off the connection's thread.
  if (req.poses_size() <= kInlineTcpPoses) co_return tcp_translation(req);
  // A named value, not a lambda in the co_await expression: GCC 12 would destroy that temporary twice.
  auto work = [req = std::move(req)] { return tcp_translation(req); };
  // `work` owns the request, moved into its capture, so the computation does not depend on the
  // moved-from `req` of this coroutine.
  co_return co_await computed(srv, std::move(work));
}

}  // namespace orvik_grpc
