#pragma once
// Kinematics services of a controller: a Pose (a joint pose, or a Cartesian pose relative to a reference frame;
// the plain poses of controller/cmd/pose.hpp) turned into joint positions and base-frame Cartesian poses with the
// controller's robot model, the cached target poses later moves start from, and the kinematic queries.
//
// Reference frame F of a Cartesian pose: its position from `position_kind`, its rotation from `rotation_kind`,
// each independently: BASE none, FLANGE flange_pose, TCP tcp_pose, LAST_FLANGE last_flange_pose, LAST_TCP
// last_tcp_pose, CUSTOM the frame's own part, any other kind none. No frame at all: F is the identity. The pose
// in base coordinates is F x cart (a missing cart is the identity).
//
// The services compute on the plain poses themselves, with the same operations in the same order as the pose
// mathematics the front ends use on messages (proto/pose_math.hpp), so both give the same numbers. A computed
// Cartesian pose has its position and all three rotation forms.
//
// A JOINT pose must hold exactly one value per joint of the robot model: any other length is refused
// (InvalidData), never padded or cut, so a short list cannot drive the joints it leaves out to 0 rad.
//
// Thread: the controller thread, between cycles (joint lists and the solvers allocate), except cache_joint_pose
// and cached_joint_target, which the cycle may call (they never allocate).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "controller/cmd/pose.hpp"
#include "controller/cmd/state.hpp"
#include "controller/common/context.hpp"
#include "vqz/types.h"

namespace controller::common::kinematics {

using cmd::state::CmdError;
using cmd::pose::CartesianFrame;
using cmd::pose::CartesianPose;
using cmd::pose::Pose;

/// JOINT: the joints through the forward kinematics (failure KdlErr("fk_pose", code); InvalidData for another
/// count than the model's). Any other kind (UNKNOWN counts as Cartesian): F x cart, no error.
std::expected<CartesianPose, CmdError> kinematics_forward(context::Context& ctx, const Pose& pose);

/// JOINT: the joints themselves (InvalidData for another count than the model's), no solver call.
/// Otherwise F x cart solved by the inverse kinematics from `seed` when it holds exactly joint_count values,
/// else from joint_cached_pos (failure KdlErr("kinematics_inverse", code); InvalidData for a target that
/// check_motion_target refuses).
std::expected<std::vector<double>, CmdError> kinematics_inverse(context::Context& ctx, const Pose& pose,
                                                                std::optional<std::span<const double>> seed);

/// The pose of chain segment index + 2 at the joint solution of `pose` (failure: the inverse's error, or
/// KdlErr("kinematics_forward_index", code)).
std::expected<CartesianPose, CmdError> kinematics_forward_index(context::Context& ctx, const Pose& pose,
                                                                std::int32_t index);

/// Both results of a new target.
struct CachedPose {
  std::expected<std::vector<double>, CmdError> joints;
  std::expected<CartesianPose, CmdError> cart;
};
/// The joint solution (seeded from joint_cached_pos) and the Cartesian pose of a new target; each cache whose
/// own result succeeded is updated: joint_cached_pos, last_tcp_pose, last_flange_pose.
CachedPose calc_cached_pose(context::Context& ctx, const Pose& pose);
/// calc_cached_pose in two steps, so that a target can be checked before the caches take it: the results alone
/// (no cache touched), then the caches updated from them.
CachedPose solve_target(context::Context& ctx, const Pose& pose);
void cache_target(context::Context& ctx, const CachedPose& target);

/// The caches for a joint target given as positions: joint_cached_pos = the joints, last_tcp_pose and
/// last_flange_pose from the forward kinematics (each when it succeeds). Never allocates.
void cache_joint_pose(context::Context& ctx, std::span<const double> joints) noexcept;

/// For a pose of kind JOINT: its joints, with the caches updated as calc_cached_pose does (cache_joint_pose);
/// plain records only, never allocates. InvalidData for any other pose, or a joint count other than the
/// model's (the caches untouched).
std::expected<::controller::status::JointList, CmdError> cached_joint_target(context::Context& ctx,
                                                                             const Pose& pose) noexcept;

/// A target a move may be sent to (InvalidData otherwise): a joint pose's every value finite; for a Cartesian
/// pose, F x cart finite and with a rotation (not the all-zero matrix, nor the matrix of a quaternion of zero
/// length). Rotations are never replaced by the identity on the way to a move: kinematics_inverse refuses the
/// same targets (InvalidData). Plain records only, never allocates.
std::expected<void, CmdError> check_motion_target(context::Context& ctx, const Pose& pose) noexcept;

/// Every number the pose holds is finite: its joints, its Cartesian position and rotation forms, its frame's
/// position and rotation forms. (A pose of finite numbers that check_motion_target refuses has a rotation of
/// none.) Never allocates.
bool finite_numbers(const Pose& pose) noexcept;

/// `pose` is not a joint pose, or holds exactly the model's joint count.
bool fits_model(context::Context& ctx, const Pose& pose) noexcept;
/// `joints` values are one per joint of the robot model.
bool fits_model(context::Context& ctx, std::size_t joints) noexcept;

/// An offset expressed in the request's frame, re-expressed in base coordinates (see the source for the rules
/// of position and rotation). No frame: cart unchanged; a frame without cart: an empty pose.
std::expected<CartesianPose, CmdError> pose_delta(context::Context& ctx, const Pose& pose, bool compose);

/// The pose as the motion library's transform: the angles by the Euler precedence (Euler form, quaternion,
/// matrix), a missing position or rotation as zeros.
vqz_transform to_transform(const CartesianPose& pose);

/// The manipulability at `joints` (InvalidData for another count than the model's).
std::expected<double, CmdError> manipulation_measure(context::Context& ctx, std::span<const double> joints);

}  // namespace controller::common::kinematics
