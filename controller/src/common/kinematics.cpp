#include "controller/common/kinematics.hpp"

#include <algorithm>
#include <array>

#include "controller/cmd/messages.hpp"
#include "proto/motion_conv.hpp"
#include "proto/pose_math.hpp"

namespace controller::common::kinematics {

using cmd::from_message;
using cmd::to_message;
using context::Context;
using orvik_proto::orvik::posture::Position;
namespace frame_kind = orvik_proto::orvik::posture::cartesian_frame;
namespace pose_kind = orvik_proto::orvik::posture::pose;

// The services compute with the posture messages (the pose mathematics of proto/pose_math.hpp): a Cartesian pose
// becomes its message on the way in and results become plain poses on the way out, exact copies both ways, so
// the numbers are those of the mathematics themselves.
namespace {

using PoseMsg = orvik_proto::orvik::posture::Pose;
using CartesianPoseMsg = orvik_proto::orvik::posture::CartesianPose;
using CartesianFrameMsg = orvik_proto::orvik::posture::CartesianFrame;

/// The measured or queued pose a frame kind refers to; null for BASE, CUSTOM and unknown kinds.
const controller::status::CartesianPose* robot_source(const Context& ctx, int kind) noexcept {
  const auto& st = ctx.st();
  switch (kind) {
    case frame_kind::FLANGE: return &st.flange_pose;
    case frame_kind::TCP: return &st.tcp_pose;
    case frame_kind::LAST_FLANGE: return &st.last_flange_pose;
    case frame_kind::LAST_TCP: return &st.last_tcp_pose;
    default: return nullptr;
  }
}

std::size_t dof(Context& ctx) { return static_cast<std::size_t>(ctx.kdl.mc().joint_dof()); }

std::span<const double> joints_of(const Pose& pose) noexcept {
  return pose.joint ? std::span<const double>(pose.joint->joint) : std::span<const double>{};
}

/// The pose's joint list (empty when missing); refused unless it has one value per joint of the model.
std::expected<std::vector<double>, CmdError> model_joints(Context& ctx, const Pose& pose) {
  const auto j = joints_of(pose);
  if (j.size() != dof(ctx)) return std::unexpected(CmdError(CmdError::Kind::InvalidData));
  return std::vector<double>(j.begin(), j.end());
}

Position position(double x, double y, double z) {
  Position p;
  p.set_x(x);
  p.set_y(y);
  p.set_z(z);
  return p;
}

/// F of `frame`.
CartesianPoseMsg frame_of(const Context& ctx, const CartesianFrameMsg& frame) {
  CartesianPoseMsg f;
  if (frame.position_kind() == frame_kind::CUSTOM) {
    if (frame.has_position()) *f.mutable_position() = frame.position();
  } else if (const auto* src = robot_source(ctx, frame.position_kind()); src && src->has_position) {
    *f.mutable_position() = position(src->position.x, src->position.y, src->position.z);
  }
  if (frame.rotation_kind() == frame_kind::CUSTOM) {
    if (frame.has_rotation()) *f.mutable_rotation() = frame.rotation();
  } else if (const auto* src = robot_source(ctx, frame.rotation_kind()); src && src->has_rotation) {
    *f.mutable_rotation() = controller::status::to_proto(*src).rotation();
  }
  return f;
}

/// F x cart in base coordinates.
CartesianPoseMsg cartesian_target(const Context& ctx, const PoseMsg& pose) {
  const CartesianPoseMsg frame = pose.has_cart_frame() ? frame_of(ctx, pose.cart_frame()) : CartesianPoseMsg{};
  return frame * pose.cart();
}

// The services on both forms of a pose: `msg` is `pose` as a message, read only for a Cartesian pose (a joint pose
// is read from its plain form, so its callers may pass an empty message).
std::expected<CartesianPoseMsg, CmdError> forward(Context& ctx, const Pose& pose, const PoseMsg& msg) {
  if (pose.kind != cmd::pose::pose_kind::JOINT) return cartesian_target(ctx, msg);
  const auto joints = model_joints(ctx, pose);
  if (!joints) return std::unexpected(joints.error());
  auto t = ctx.kdl.mc().fk_pose(*joints);
  if (!t) return std::unexpected(CmdError::kdl("fk_pose", t.error()));
  return proto::motion::from_vqz_transform(*t);
}

std::expected<std::vector<double>, CmdError> inverse(Context& ctx, const Pose& pose, const PoseMsg& msg,
                                                     std::optional<std::span<const double>> seed) {
  if (pose.kind == cmd::pose::pose_kind::JOINT) return model_joints(ctx, pose);
  const vqz_transform target = proto::motion::to_vqz_transform(cartesian_target(ctx, msg));
  std::vector<double> start;
  if (seed && seed->size() == ctx.joint_count) {
    start.assign(seed->begin(), seed->end());
  } else {
    const auto cached = ctx.st().joint_cached_pos.span();
    start.assign(cached.begin(), cached.end());
  }
  auto r = ctx.kdl.mc().ik_pose(target, std::move(start));
  if (!r) return std::unexpected(CmdError::kdl("kinematics_inverse", r.error()));
  return std::move(*r);
}

std::expected<CartesianPoseMsg, CmdError> forward_index(Context& ctx, const Pose& pose, const PoseMsg& msg,
                                                        std::int32_t index) {
  auto joints = inverse(ctx, pose, msg, std::nullopt);
  if (!joints) return std::unexpected(joints.error());
  auto t = ctx.kdl.mc().fk_pose_by_index(*joints, index);
  if (!t) return std::unexpected(CmdError::kdl("kinematics_forward_index", t.error()));
  return proto::motion::from_vqz_transform(*t);
}

std::expected<CartesianPose, CmdError> plain(std::expected<CartesianPoseMsg, CmdError> r) {
  if (!r) return std::unexpected(r.error());
  return from_message(*r);
}

std::expected<CartesianPoseMsg, CmdError> delta(Context& ctx, const PoseMsg& pose, bool compose) {
  if (!pose.has_cart_frame()) return pose.has_cart() ? pose.cart() : CartesianPoseMsg{};
  if (!pose.has_cart()) return CartesianPoseMsg{};

  // F: the frame's kinds and rotation; its own position is left out, so F lies at the origin unless it follows
  // the robot's pose.
  PoseMsg frame_pose;
  frame_pose.set_kind(pose_kind::CARTESIAN);
  *frame_pose.mutable_cart_frame() = pose.cart_frame();
  frame_pose.mutable_cart_frame()->clear_position();
  const CartesianPoseMsg f = cartesian_target(ctx, frame_pose);

  const CartesianPoseMsg& d = pose.cart();
  const Position p = d.has_position() ? d.position() : Position{};
  const auto e = d.has_rotation() ? proto::pose::into_euler(d.rotation()) : proto::pose::EulerZyx{};

  CartesianPoseMsg out;
  if (p.x() != 0.0 || p.y() != 0.0 || p.z() != 0.0) {
    CartesianPoseMsg offset;
    *offset.mutable_position() = p;
    *out.mutable_position() = (f * offset).position();
  }
  if (e.x() != 0.0 || e.y() != 0.0 || e.z() != 0.0) {
    if (!compose) {
      // The rotation re-expressed about the frame's axes: F x r x F^-1.
      auto inv = proto::pose::inverse(proto::pose::into_matrix(f));
      if (!inv) return std::unexpected(CmdError(CmdError::Kind::InvalidData));
      CartesianPoseMsg r;
      *r.mutable_position() = position(0, 0, 0);
      *r.mutable_rotation() = d.rotation();
      *out.mutable_rotation() = (f * r * proto::pose::from_matrix(*inv)).rotation();
    } else {
      // The angle triple moved like a position: F.position + F.rotation * e.
      CartesianPoseMsg angles;
      *angles.mutable_position() = position(e.x(), e.y(), e.z());
      const Position moved = (f * angles).position();
      proto::pose::EulerZyx composed;
      composed.set_x(moved.x());
      composed.set_y(moved.y());
      composed.set_z(moved.z());
      *out.mutable_rotation() = proto::pose::to_rotation(composed);
    }
  }
  return out;
}

}  // namespace

CartesianPose reference_frame(const Context& ctx, const CartesianFrame& frame) {
  return from_message(frame_of(ctx, to_message(frame)));
}

std::expected<CartesianPose, CmdError> kinematics_forward(Context& ctx, const Pose& pose) {
  if (pose.kind == cmd::pose::pose_kind::JOINT) return plain(forward(ctx, pose, PoseMsg{}));
  return plain(forward(ctx, pose, to_message(pose)));
}

std::expected<std::vector<double>, CmdError> kinematics_inverse(Context& ctx, const Pose& pose,
                                                                std::optional<std::span<const double>> seed) {
  if (pose.kind == cmd::pose::pose_kind::JOINT) return model_joints(ctx, pose);
  return inverse(ctx, pose, to_message(pose), seed);
}

std::expected<CartesianPose, CmdError> kinematics_forward_index(Context& ctx, const Pose& pose, std::int32_t index) {
  const PoseMsg msg = pose.kind == cmd::pose::pose_kind::JOINT ? PoseMsg{} : to_message(pose);
  return plain(forward_index(ctx, pose, msg, index));
}

CachedPose calc_cached_pose(Context& ctx, const Pose& pose) {
  auto& st = ctx.st();
  // A joint pose is read from the plain form; only a Cartesian one needs its message.
  const PoseMsg msg = pose.kind == cmd::pose::pose_kind::JOINT ? PoseMsg{} : to_message(pose);
  const std::vector<double> seed(st.joint_cached_pos.begin(), st.joint_cached_pos.end());
  auto joints = inverse(ctx, pose, msg, std::span<const double>(seed));
  auto cart = forward(ctx, pose, msg);
  if (joints) st.joint_cached_pos.assign(std::span<const double>(*joints));
  if (cart) st.last_tcp_pose = controller::status::from_proto(*cart);
  // Segment joint_count + 1: the flange.
  if (auto flange = forward_index(ctx, pose, msg, static_cast<std::int32_t>(ctx.joint_count) - 1)) {
    st.last_flange_pose = controller::status::from_proto(*flange);
  }
  return CachedPose{std::move(joints), plain(std::move(cart))};
}

void cache_joint_pose(Context& ctx, std::span<const double> joints) noexcept {
  auto& st = ctx.st();
  st.joint_cached_pos.assign(joints);
  std::array<double, 16> padded{};
  const std::size_t n = std::min(joints.size(), padded.size());
  std::copy_n(joints.begin(), n, padded.begin());
  const std::span<const double> q(padded.data(), std::max(n, std::min(dof(ctx), padded.size())));
  if (auto t = ctx.kdl.mc().fk_pose(q)) st.last_tcp_pose = controller::status::CartesianPose::from_transform(*t);
  if (auto f = ctx.kdl.mc().fk_pose_by_index(q, static_cast<std::int32_t>(ctx.joint_count) - 1)) {
    st.last_flange_pose = controller::status::CartesianPose::from_transform(*f);
  }
}

std::expected<::controller::status::JointList, CmdError> cached_joint_target(Context& ctx, const Pose& pose) noexcept {
  const auto j = joints_of(pose);
  ::controller::status::JointList joints;
  if (pose.kind != cmd::pose::pose_kind::JOINT || j.size() != dof(ctx) || j.size() > joints.capacity()) {
    return std::unexpected(CmdError(CmdError::Kind::InvalidData));
  }
  for (double v : j) (void)joints.push_back(v);
  cache_joint_pose(ctx, joints.span());
  return joints;
}

bool fits_model(Context& ctx, const Pose& pose) noexcept {
  return pose.kind != cmd::pose::pose_kind::JOINT || joints_of(pose).size() == dof(ctx);
}

bool fits_model(Context& ctx, std::size_t joints) noexcept { return joints == dof(ctx); }

std::expected<CartesianPose, CmdError> pose_delta(Context& ctx, const Pose& pose, bool compose) {
  return plain(delta(ctx, to_message(pose), compose));
}

vqz_transform to_transform(const CartesianPose& pose) { return proto::motion::to_vqz_transform(to_message(pose)); }

std::expected<double, CmdError> manipulation_measure(Context& ctx, std::span<const double> joints) {
  if (joints.size() != dof(ctx)) return std::unexpected(CmdError(CmdError::Kind::InvalidData));
  return ctx.kdl.mc().manipulation_measure(joints);
}

}  // namespace controller::common::kinematics
