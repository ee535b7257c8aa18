#pragma once
// Conversions between the posture messages and the motion library's plain records (vqz/types.h).
// Lengths stay in metres and angles in radians; nothing is scaled, clamped or wrapped. Angles are taken by
// the Euler precedence of proto/pose_math.hpp (Euler form, quaternion, matrix, zero), so a rotation given
// only as a matrix passes through its nearest proper rotation. Pure functions on any thread; none can fail.
#include <array>

#include "proto/posture.hpp"
#include "vqz/types.h"

namespace proto::motion {

using orvik_proto::orvik::posture::CartesianPose;
using orvik_proto::orvik::posture::Rotation;

/// Euler angles of the rotation: alpha = z, beta = y, gamma = x.
vqz_euler_zyx to_vqz_euler_zyx(const Rotation& rotation);

/// Orientation from the pose's rotation (absent: zero angles), position from its position (absent: origin).
vqz_transform to_vqz_transform(const CartesianPose& pose);


/// The pose of a record: position = `pose`, rotation from the angles x = gamma, y = beta, z = alpha with all
/// three forms present.
CartesianPose from_vqz_transform(const vqz_transform& transform);

/// Six numbers: x, y, z of the position (absent: zeros), then the Euler angles z, y, x. Inverse of
/// proto::pose::from_list.
std::array<double, 6> to_list(const CartesianPose& pose);

}  // namespace proto::motion
