// Moves, speed motions, skips and stops, toward motions, and the retired motion methods. A motion answers as
// soon as the controller has taken it; waiting for its end is Sync.
#include <span>

#include "proto/pose_math.hpp"
#include "proto/posture.hpp"
#include "public_ops.hpp"

namespace orvik_grpc {

namespace {

using orvik::posture::Pose;

// A view without a copy: the list must outlive the span and must not change meanwhile. The callers
// here use it within a single expression.
std::span<const double> span_of(const google::protobuf::RepeatedField<double>& list) {
  return {list.data(), static_cast<std::size_t>(list.size())};
}

// All four arguments are doubles, so swapped ones would still compile; the order is velocity,
// acceleration, time, radius.
orvik::motion::MoveParam move_param(double velocity, double acc, double time, double radius) {
  orvik::motion::MoveParam p;
  p.set_velocity(velocity);
  p.set_acc(acc);
  p.set_time(time);
  p.set_radius(radius);
  return p;
}

// Shared by speed_j and speed_l; `constrained` is set for both, and the client has no say in it.
orvik::motion::SpeedParam speed_param(double acc, double time) {
  orvik::motion::SpeedParam p;
  p.set_acc(acc);
  p.set_time(time);
  p.set_constrained(true);
  return p;
}

// A protobuf getter returns a default object for an absent message, so presence must be passed
// separately: null means no base, which is not the same as a base of zeros. The pointer refers
// into the request and is valid only as long as that is.
const robotc::Pr* base_of(bool has, const robotc::Pr& pr) { return has ? &pr : nullptr; }

}  // namespace

// Has three outcomes: a joint pose, a Cartesian pose in the BASE frame, or one in a CUSTOM frame
// built from `base`. The list and `base` are copied into the result, so it does not depend on the
// request afterwards.
Pose request_pose(const google::protobuf::RepeatedField<double>& list, bool is_joint, const robotc::Pr* base) {
  Pose pose;
  if (is_joint) {
    // A joint target returns early without any frame, so a `base` given along with it has no
    // effect.
    pose.set_kind(orvik::posture::pose::JOINT);
    *pose.mutable_joint()->mutable_joint() = list;
    return pose;
  }
  pose.set_kind(orvik::posture::pose::CARTESIAN);
  *pose.mutable_cart() = proto::pose::from_list(span_of(list));
  orvik::posture::CartesianFrame* frame = pose.mutable_cart_frame();
  // Without a base the frame is still written out, with both kinds set to BASE. move_p relies on
  // being able to clear it again.
  if (!base) {
    frame->set_position_kind(orvik::posture::cartesian_frame::BASE);
    frame->set_rotation_kind(orvik::posture::cartesian_frame::BASE);
    return pose;
  }
  // Position and rotation are switched to CUSTOM together, since the base supplies both.
  frame->set_position_kind(orvik::posture::cartesian_frame::CUSTOM);
  frame->set_rotation_kind(orvik::posture::cartesian_frame::CUSTOM);
  orvik::posture::Position* p = frame->mutable_position();
  p->set_x(base->position().x());
  p->set_y(base->position().y());
  p->set_z(base->position().z());
  orvik::posture::EulerZyx angles;
  // The message's r, p, y become angles about x, y, z, so rotation().y() is the angle about z and
  // not about y. A base of r 0.1, p 0.2, y 0.3 gives x 0.1, y 0.2, z 0.3. The pose list has the
  // opposite order, rz first.
  angles.set_x(base->rotation().r());
  angles.set_y(base->rotation().p());
  angles.set_z(base->rotation().y());
  *frame->mutable_rotation() = proto::pose::to_rotation(angles);
  return pose;
}

// ---- Moves -----------------------------------------------------------------------------------------------------

AsyncReply<robotc::CmdId> move_j(GRpcServer srv, robotc::MoveJRequest req) {
  // The request is turned into pose and parameters before the robot is looked up; both are then
  // moved into the command and must not be used after it.
  Pose pose = request_pose(req.joint_pose_to(), req.pose_is_joint_angle(), base_of(req.has_pose_base(), req.pose_base()));
  auto param = move_param(req.velocity(), req.acceleration(), req.time(), req.blend_radius());
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->movej(std::move(pose), std::move(param)));
}

AsyncReply<robotc::CmdId> move_l(GRpcServer srv, robotc::MoveLRequest req) {
  // pose_is_joint_angle is honoured here too, so a linear move may be given its target as joint
  // angles.
  Pose pose = request_pose(req.pose_to(), req.pose_is_joint_angle(), base_of(req.has_pose_base(), req.pose_base()));
  auto param = move_param(req.velocity(), req.acceleration(), req.time(), req.blend_radius());
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->movel(std::move(pose), std::move(param)));
}

AsyncReply<robotc::CmdId> move_p(GRpcServer srv, robotc::MovePRequest req) {
  // No base is passed, so a Cartesian target comes back with the BASE frame, which the next line
  // removes. A joint target has no frame to clear.
  Pose pose = request_pose(req.pose_to(), req.pose_is_joint_angle(), nullptr);
  if (!req.pose_is_joint_angle()) pose.clear_cart_frame();  // no frame at all, unlike MoveL
  // The fixed 0.0 stands in the place of the time that move_j and move_l take from their requests.
  auto param = move_param(req.velocity(), req.acceleration(), 0.0, req.blend_radius());
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->movel(std::move(pose), std::move(param)));
}

AsyncReply<robotc::CmdId> move_c(GRpcServer srv, robotc::MoveCRequest req) {
  // `pose_to_is_joint` alone decides how both lists are read; `pose_via_is_joint` and `mode` are not read.
  const bool joint = req.pose_to_is_joint();
  // For joint lists the base is left out; for Cartesian ones the same base applies to both the via
  // point and the target.
  const robotc::Pr* base = joint ? nullptr : base_of(req.has_pose_base(), req.pose_base());
  Pose via = request_pose(req.pose_via(), joint, base);
  Pose to = request_pose(req.pose_to(), joint, base);
  auto param = move_param(req.velocity(), req.acceleration(), req.time(), req.blend_radius());
  const double rad = req.rad();
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->movec(std::move(via), std::move(to), rad, std::move(param)));
}

// The retired methods leave their parameters unnamed and never ask for the robot, so they give the
// same status whatever its state.
AsyncReply<robotc::CmdId> move_lj(GRpcServer, robotc::MoveLRequest) {
  co_return std::unexpected(fixed_status(kUnimplemented, "已废弃"));
}

AsyncReply<robotc::CmdId> move_lrpy(GRpcServer, robotc::MoveLrpyRequest) {
  co_return std::unexpected(fixed_status(kUnimplemented, "已废弃"));
}

AsyncReply<robotc::CmdId> servo_c(GRpcServer, robotc::ServoCRequest) {
  co_return std::unexpected(fixed_status(kUnimplemented, "未实现"));
}

AsyncReply<robotc::CmdId> servo_j(GRpcServer, robotc::ServoJRequest) {
  co_return std::unexpected(fixed_status(kUnimplemented, "未实现"));
}

// Answers UNAVAILABLE, unlike the four methods above with their UNIMPLEMENTED, so a client that
// tells the codes apart sees a difference.
AsyncReply<robotc::CmdId> set_pos(GRpcServer, robotc::JPose) {
  co_return std::unexpected(fixed_status(kUnavailable, "DEPRECATED"));
}

// ---- Speed, stop, toward ---------------------------------------------------------------------------------------

AsyncReply<robotc::CmdId> speed_j(GRpcServer srv, robotc::SpeedJRequest req) {
  // Takes over the joint speeds in the order of the request.
  orvik::posture::JointPose speed;
  *speed.mutable_joint() = req.joint_speed();
  auto param = speed_param(req.acceleration(), req.time());
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->speedj(std::move(speed), std::move(param)));
}

AsyncReply<robotc::CmdId> speed_l(GRpcServer srv, robotc::SpeedLRequest req) {
  // `position_acceleration` is not read.
  orvik::posture::CartesianPose speed = proto::pose::from_list(span_of(req.velocity()));
  auto param = speed_param(req.acceleration(), req.time());
  // Left empty on purpose of the call's signature: speedl gets no frame, whereas move_l always
  // sends one with a Cartesian target.
  std::optional<orvik::posture::CartesianFrame> frame;
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->speedl(std::move(speed), std::move(frame), std::move(param)));
}

// Nothing in the request is read; the command is skip_move, not the stop_move that the method of
// that name sends.
AsyncReply<robotc::CmdId> stop_j(GRpcServer srv, robotc::StopJRequest) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->skip_move());
}

AsyncReply<robotc::CmdId> stop_l(GRpcServer srv, robotc::StopLRequest) {
  // An empty request is enough because stop_j reads none of its fields. The fields of the
  // StopLRequest are dropped, so both methods act alike.
  robotc::StopJRequest same;
  co_return co_await stop_j(std::move(srv), std::move(same));
}

AsyncReply<robotc::CmdId> stop_move(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->stop_move());
}

// Takes the same request as move_j and converts it in the same way, base and joint flag included;
// only the final command, towardj, differs.
AsyncReply<robotc::CmdId> toward_j(GRpcServer srv, robotc::MoveJRequest req) {
  Pose pose = request_pose(req.joint_pose_to(), req.pose_is_joint_angle(), base_of(req.has_pose_base(), req.pose_base()));
  auto param = move_param(req.velocity(), req.acceleration(), req.time(), req.blend_radius());
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->towardj(std::move(pose), std::move(param)));
}

}  // namespace orvik_grpc
