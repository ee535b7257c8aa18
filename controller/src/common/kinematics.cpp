#include "controller/common/kinematics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

#include "proto/rotation.hpp"

namespace controller::common::kinematics {

using context::Context;
using cmd::pose::EulerZyx;
using cmd::pose::Position;
using cmd::pose::Rotation;
namespace frame_kind = cmd::pose::frame_kind;
namespace pose_kind = cmd::pose::pose_kind;
namespace rot = proto::rotation;

// The services compute on the plain poses with the rotation arithmetic of proto/rotation.hpp (products of poses
// by its `compose`, as the pose mathematics of proto/pose_math.hpp do on messages for the front ends), reading and
// writing the rotation forms as those do, so both give the same numbers to the last bit. A rotation is read by a
// precedence of forms: for a matrix the matrix, the angles, the quaternion, the identity; for angles the angles,
// the quaternion, the matrix, zero angles.
namespace {

using rot::Transform;

rot::Vec3 vec_of(const Position& p) noexcept { return {p.x, p.y, p.z}; }
Position position_of(const rot::Vec3& v) noexcept { return {v[0], v[1], v[2]}; }

rot::Mat3 mat3_of(const cmd::pose::RotationMatrix& m) noexcept {
  return {m.m11, m.m12, m.m13, m.m21, m.m22, m.m23, m.m31, m.m32, m.m33};
}

/// The rotation as a matrix (matrix precedence).
rot::Mat3 matrix_of(const Rotation& r) noexcept {
  if (r.matrix) return mat3_of(*r.matrix);
  if (const auto& e = r.euler_zyx) return rot::matrix_of_euler({e->x, e->y, e->z});
  if (const auto& q = r.quaternion) return rot::matrix_of_quaternion({q->w, q->i, q->j, q->k});
  return rot::kIdentity;
}

/// The rotation as Z-Y-X angles (angle precedence).
EulerZyx euler_of(const Rotation& r) noexcept {
  if (r.euler_zyx) return *r.euler_zyx;
  rot::Euler e{};
  if (const auto& q = r.quaternion) {
    e = rot::euler_of_matrix(rot::matrix_of_quaternion({q->w, q->i, q->j, q->k}));
  } else if (r.matrix) {
    e = rot::euler_of_matrix(mat3_of(*r.matrix));
  }
  return {e.x, e.y, e.z};
}

Transform transform_of(const CartesianPose& c) noexcept {
  Transform t;
  if (c.rotation) t.r = matrix_of(*c.rotation);
  if (c.position) t.p = vec_of(*c.position);
  return t;
}

/// a x b, b expressed in a's frame.
Transform operator*(const Transform& a, const Transform& b) noexcept { return rot::compose(a, b); }

/// All three forms of a computed rotation: the matrix as it is, angles and quaternion of its nearest rotation.
Rotation rotation_of_matrix(const rot::Mat3& m) noexcept {
  const rot::Mat3 n = rot::nearest_rotation(m);
  const rot::Euler e = rot::euler_of_rotation(n);
  const rot::Quat q = rot::quaternion_of_rotation(n);
  return Rotation{EulerZyx{e.x, e.y, e.z}, cmd::pose::Quaternion{q.w, q.i, q.j, q.k},
                  cmd::pose::RotationMatrix{m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]}};
}

/// All three forms of a rotation given by angles: the angles as they are, their matrix and its quaternion.
Rotation rotation_of_euler(const EulerZyx& e) noexcept {
  const rot::Mat3 m = rot::matrix_of_euler({e.x, e.y, e.z});
  const rot::Quat q = rot::quaternion_of_matrix(m);
  return Rotation{e, cmd::pose::Quaternion{q.w, q.i, q.j, q.k},
                  cmd::pose::RotationMatrix{m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]}};
}

CartesianPose pose_of(const Transform& t) noexcept { return CartesianPose{position_of(t.p), rotation_of_matrix(t.r)}; }

/// The motion library's pose as a plain pose with every part: angles x = gamma, y = beta, z = alpha.
CartesianPose pose_of(const vqz_transform& t) noexcept {
  return CartesianPose{Position{t.pose.x, t.pose.y, t.pose.z},
                       rotation_of_euler(EulerZyx{t.rotation.gamma, t.rotation.beta, t.rotation.alpha})};
}

bool finite(const Transform& t) noexcept {
  return std::ranges::all_of(t.r, [](double v) { return std::isfinite(v); }) &&
         std::ranges::all_of(t.p, [](double v) { return std::isfinite(v); });
}

/// The transform as the motion library's pose: the angles of its nearest rotation. Nothing for a transform
/// with a number that is not finite or a rotation of none (the all-zero matrix): a target there is refused,
/// never taken as the identity rotation.
std::optional<vqz_transform> vqz_of(const Transform& t) noexcept {
  if (!finite(t)) return std::nullopt;
  const auto n = rot::find_nearest_rotation(t.r);
  if (!n) return std::nullopt;
  const rot::Euler e = rot::euler_of_rotation(*n);
  return vqz_transform{{e.z, e.y, e.x}, {t.p[0], t.p[1], t.p[2]}};
}

/// The status record's form of a computed pose (its angles, by the angle precedence).
::controller::status::CartesianPose record_of(const CartesianPose& c) noexcept {
  ::controller::status::CartesianPose out;
  if (c.position) {
    out.has_position = true;
    out.position = {c.position->x, c.position->y, c.position->z};
  }
  if (c.rotation) {
    const EulerZyx e = euler_of(*c.rotation);
    out.has_rotation = true;
    out.rotation = {e.z, e.y, e.x};
  }
  return out;
}

/// The measured or queued pose a frame kind refers to; null for BASE, CUSTOM and unknown kinds.
const ::controller::status::CartesianPose* robot_source(const Context& ctx, int kind) noexcept {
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

/// F of `frame`.
Transform frame_of(const Context& ctx, const CartesianFrame& frame) noexcept {
  Transform f;
  if (frame.position_kind == frame_kind::CUSTOM) {
    if (frame.position) f.p = vec_of(*frame.position);
  } else if (const auto* src = robot_source(ctx, frame.position_kind); src && src->has_position) {
    f.p = {src->position.x, src->position.y, src->position.z};
  }
  if (frame.rotation_kind == frame_kind::CUSTOM) {
    if (frame.rotation) f.r = matrix_of(*frame.rotation);
  } else if (const auto* src = robot_source(ctx, frame.rotation_kind); src && src->has_rotation) {
    f.r = rot::matrix_of_euler({src->rotation.gamma, src->rotation.beta, src->rotation.alpha});
  }
  return f;
}

/// F x cart in base coordinates.
Transform cartesian_target(const Context& ctx, const Pose& pose) noexcept {
  const Transform frame = pose.cart_frame ? frame_of(ctx, *pose.cart_frame) : Transform{};
  return frame * (pose.cart ? transform_of(*pose.cart) : Transform{});
}

std::expected<CartesianPose, CmdError> forward(Context& ctx, const Pose& pose) {
  if (pose.kind != pose_kind::JOINT) return pose_of(cartesian_target(ctx, pose));
  const auto joints = model_joints(ctx, pose);
  if (!joints) return std::unexpected(joints.error());
  auto t = ctx.kdl.mc().fk_pose(*joints);
  if (!t) return std::unexpected(CmdError::kdl("fk_pose", t.error()));
  return pose_of(*t);
}

std::expected<std::vector<double>, CmdError> inverse(Context& ctx, const Pose& pose,
                                                     std::optional<std::span<const double>> seed) {
  if (pose.kind == pose_kind::JOINT) return model_joints(ctx, pose);
  const auto solvable = vqz_of(cartesian_target(ctx, pose));
  if (!solvable) return std::unexpected(CmdError(CmdError::Kind::InvalidData));
  const vqz_transform& target = *solvable;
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

std::expected<vqz_transform, CmdError> forward_index(Context& ctx, const Pose& pose, std::int32_t index) {
  auto joints = inverse(ctx, pose, std::nullopt);
  if (!joints) return std::unexpected(joints.error());
  auto t = ctx.kdl.mc().fk_pose_by_index(*joints, index);
  if (!t) return std::unexpected(CmdError::kdl("kinematics_forward_index", t.error()));
  return *t;
}

}  // namespace

std::expected<CartesianPose, CmdError> kinematics_forward(Context& ctx, const Pose& pose) {
  return forward(ctx, pose);
}

std::expected<std::vector<double>, CmdError> kinematics_inverse(Context& ctx, const Pose& pose,
                                                                std::optional<std::span<const double>> seed) {
  return inverse(ctx, pose, seed);
}

std::expected<CartesianPose, CmdError> kinematics_forward_index(Context& ctx, const Pose& pose, std::int32_t index) {
  auto t = forward_index(ctx, pose, index);
  if (!t) return std::unexpected(t.error());
  return pose_of(*t);
}

CachedPose solve_target(Context& ctx, const Pose& pose) {
  auto& st = ctx.st();
  const std::vector<double> seed(st.joint_cached_pos.begin(), st.joint_cached_pos.end());
  auto joints = inverse(ctx, pose, std::span<const double>(seed));
  auto cart = forward(ctx, pose);
  return CachedPose{std::move(joints), std::move(cart)};
}

void cache_target(Context& ctx, const CachedPose& target) {
  auto& st = ctx.st();
  if (target.joints) {
    const std::vector<double>& joints = *target.joints;
    st.joint_cached_pos.assign(std::span<const double>(joints));
    // Segment joint_count + 1: the flange, of the joints just solved. (Solving the pose again would read a frame
    // relative to the last TCP after the line below moved it, and apply the pose's offset twice.)
    if (auto flange = ctx.kdl.mc().fk_pose_by_index(joints, static_cast<std::int32_t>(ctx.joint_count) - 1)) {
      st.last_flange_pose = ::controller::status::CartesianPose::from_transform(*flange);
    }
  }
  if (target.cart) st.last_tcp_pose = record_of(*target.cart);
}

CachedPose calc_cached_pose(Context& ctx, const Pose& pose) {
  CachedPose target = solve_target(ctx, pose);
  cache_target(ctx, target);
  return target;
}

void cache_joint_pose(Context& ctx, std::span<const double> joints) noexcept {
  auto& st = ctx.st();
  st.joint_cached_pos.assign(joints);
  std::array<double, 16> padded{};
  const std::size_t n = std::min(joints.size(), padded.size());
  std::copy_n(joints.begin(), n, padded.begin());
  const std::span<const double> q(padded.data(), std::max(n, std::min(dof(ctx), padded.size())));
  if (auto t = ctx.kdl.mc().fk_pose(q)) st.last_tcp_pose = ::controller::status::CartesianPose::from_transform(*t);
  if (auto f = ctx.kdl.mc().fk_pose_by_index(q, static_cast<std::int32_t>(ctx.joint_count) - 1)) {
    st.last_flange_pose = ::controller::status::CartesianPose::from_transform(*f);
  }
}

std::expected<::controller::status::JointList, CmdError> cached_joint_target(Context& ctx, const Pose& pose) noexcept {
  const auto j = joints_of(pose);
  ::controller::status::JointList joints;
  if (pose.kind != pose_kind::JOINT || j.size() != dof(ctx) || j.size() > joints.capacity()) {
    return std::unexpected(CmdError(CmdError::Kind::InvalidData));
  }
  for (double v : j) (void)joints.push_back(v);
  cache_joint_pose(ctx, joints.span());
  return joints;
}

std::expected<void, CmdError> check_motion_target(Context& ctx, const Pose& pose) noexcept {
  if (pose.kind == pose_kind::JOINT) {
    if (!std::ranges::all_of(joints_of(pose), [](double v) { return std::isfinite(v); }))
      return std::unexpected(CmdError(CmdError::Kind::InvalidData));
    return {};
  }
  if (!vqz_of(cartesian_target(ctx, pose))) return std::unexpected(CmdError(CmdError::Kind::InvalidData));
  return {};
}

namespace {

bool all_finite(std::initializer_list<double> values) noexcept {
  return std::ranges::all_of(values, [](double v) { return std::isfinite(v); });
}

bool finite_position(const std::optional<Position>& p) noexcept { return !p || all_finite({p->x, p->y, p->z}); }

bool finite_rotation(const std::optional<Rotation>& r) noexcept {
  if (!r) return true;
  if (const auto& e = r->euler_zyx; e && !all_finite({e->x, e->y, e->z})) return false;
  if (const auto& q = r->quaternion; q && !all_finite({q->w, q->i, q->j, q->k})) return false;
  if (const auto& m = r->matrix; m && !all_finite({m->m11, m->m12, m->m13, m->m21, m->m22, m->m23, m->m31, m->m32, m->m33}))
    return false;
  return true;
}

}  // namespace

bool finite_numbers(const Pose& pose) noexcept {
  if (!std::ranges::all_of(joints_of(pose), [](double v) { return std::isfinite(v); })) return false;
  if (pose.cart && !(finite_position(pose.cart->position) && finite_rotation(pose.cart->rotation))) return false;
  if (pose.cart_frame && !(finite_position(pose.cart_frame->position) && finite_rotation(pose.cart_frame->rotation)))
    return false;
  return true;
}

bool fits_model(Context& ctx, const Pose& pose) noexcept {
  return pose.kind != pose_kind::JOINT || joints_of(pose).size() == dof(ctx);
}

bool fits_model(Context& ctx, std::size_t joints) noexcept { return joints == dof(ctx); }

std::expected<CartesianPose, CmdError> pose_delta(Context& ctx, const Pose& pose, bool compose) {
  if (!pose.cart_frame) return pose.cart ? *pose.cart : CartesianPose{};
  if (!pose.cart) return CartesianPose{};

  // F: the frame's kinds and rotation; its own position is left out, so F lies at the origin unless it follows
  // the robot's pose.
  CartesianFrame kinds = *pose.cart_frame;
  kinds.position.reset();
  const Transform f = frame_of(ctx, kinds) * Transform{};

  const CartesianPose& d = *pose.cart;
  const Position p = d.position.value_or(Position{});
  const EulerZyx e = d.rotation ? euler_of(*d.rotation) : EulerZyx{};

  CartesianPose out;
  if (p.x != 0.0 || p.y != 0.0 || p.z != 0.0) out.position = position_of((f * Transform{rot::kIdentity, vec_of(p)}).p);
  if (e.x != 0.0 || e.y != 0.0 || e.z != 0.0) {
    if (!compose) {
      // The rotation re-expressed about the frame's axes: F x r x F^-1.
      const auto& r = f.r;
      const auto& t = f.p;
      const auto inv =
          rot::inverse(rot::Mat4{r[0], r[1], r[2], t[0], r[3], r[4], r[5], t[1], r[6], r[7], r[8], t[2], 0, 0, 0, 1});
      if (!inv) return std::unexpected(CmdError(CmdError::Kind::InvalidData));
      const auto& m = *inv;
      const Transform f_inv{{m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]}, {m[3], m[7], m[11]}};
      out.rotation = rotation_of_matrix((f * Transform{matrix_of(*d.rotation), {}} * f_inv).r);
    } else {
      // The angle triple moved like a position: F.position + F.rotation * e.
      const rot::Vec3 moved = (f * Transform{rot::kIdentity, {e.x, e.y, e.z}}).p;
      out.rotation = rotation_of_euler(EulerZyx{moved[0], moved[1], moved[2]});
    }
  }
  return out;
}

vqz_transform to_transform(const CartesianPose& pose) {
  const EulerZyx e = pose.rotation ? euler_of(*pose.rotation) : EulerZyx{};
  const Position p = pose.position.value_or(Position{});
  return vqz_transform{{e.z, e.y, e.x}, {p.x, p.y, p.z}};
}

std::expected<double, CmdError> manipulation_measure(Context& ctx, std::span<const double> joints) {
  if (joints.size() != dof(ctx)) return std::unexpected(CmdError(CmdError::Kind::InvalidData));
  return ctx.kdl.mc().manipulation_measure(joints);
}

}  // namespace controller::common::kinematics
