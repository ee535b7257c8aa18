#pragma once
// Conversions between the rotation forms of the posture messages, Cartesian poses as 4x4 transforms and as
// lists of six numbers, and the two ways of combining poses.
// Lengths in metres, angles in radians. Every function is a pure function of its arguments and may run on any
// thread; results are new messages (which allocate), so none of them belongs in a realtime cycle.
//
// A Rotation may hold several forms; each conversion picks one by the precedence of the wanted result:
// - for a matrix: `matrix`, then `euler_zyx`, then `quaternion`, then the identity;
// - for angles:   `euler_zyx`, then `quaternion`, then `matrix`, then zero angles.
// Angles and quaternions are taken from the nearest proper rotation of a matrix (proto/rotation.hpp), so a
// client's matrix need not be orthonormal. Every Rotation or CartesianPose produced here has all three rotation
// forms (and the position) present.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "proto/posture.hpp"
#include "proto/rotation.hpp"

namespace orvik::posture {

/// A 4x4 homogeneous transform, row-major: element (r, c), both from 0, is `m[4 * r + c]`. Rows 0 to 2 are the
/// rotation with the position as last column; the last row is 0 0 0 1 when built from a pose.
struct CartesianMatrix {
  std::array<double, 16> m{};
  bool operator==(const CartesianMatrix&) const = default;
};

/// Pose addition, an offset in the base frame: positions add, the rotation is Rb·Ra (b applied after a, about
/// the base axes). The result's `matrix` is Rb·Ra as computed, not orthonormalised.
CartesianPose operator+(CartesianPose a, CartesianPose b);

/// Pose product, composition of transforms (b expressed in a's frame): position Ra·pb + pa, rotation Ra·Rb.
CartesianPose operator*(CartesianPose a, CartesianPose b);

/// The ordinary 3x3 product a·b.
RotationMatrix operator*(const RotationMatrix& a, const RotationMatrix& b);

}  // namespace orvik::posture

namespace proto::pose {

using orvik::posture::CartesianMatrix;
using orvik::posture::CartesianPose;
using orvik::posture::EulerZyx;
using orvik::posture::Quaternion;
using orvik::posture::Rotation;
using orvik::posture::RotationMatrix;

enum class PoseError : std::uint8_t {
  SingularMatrix = 1,  ///< the 4x4 transform's determinant is exactly 0
};
std::string_view display(PoseError e) noexcept;

/// The rotation as a matrix (precedence matrix, Euler angles, quaternion, identity). A matrix form is copied
/// unchanged; a zero quaternion gives NaN elements (it has no direction).
RotationMatrix to_matrix(const Rotation& r);

/// The rotation as Z-Y-X angles (precedence Euler angles, quaternion, matrix, zero angles).
EulerZyx into_euler(const Rotation& r);

/// A rotation with all three forms: the given angles unchanged, their matrix, and its quaternion.
Rotation to_rotation(const EulerZyx& e);

/// The unit quaternion of the nearest proper rotation of `m`.
Quaternion to_quaternion(const RotationMatrix& m);

/// The proper rotation nearest to `m` (see proto::rotation::nearest_rotation for the degenerate cases).
RotationMatrix nearest_rotation(const RotationMatrix& m);

/// The pose as a transform: absent rotation is the identity, absent position the origin; the rotation block is
/// the matrix conversion of the rotation, not orthonormalised.
CartesianMatrix into_matrix(const CartesianPose& p);

/// The transform as a pose: position from the last column, `matrix` the upper-left block unchanged, angles and
/// quaternion from its nearest rotation. The last row is ignored.
CartesianPose from_matrix(const CartesianMatrix& m);

/// The general 4x4 inverse (adjugate over determinant). Errors: SingularMatrix when the determinant is exactly
/// 0. A determinant that is not a number is not 0: the elements come out NaN.
std::expected<CartesianMatrix, PoseError> inverse(const CartesianMatrix& m);

/// A pose from up to six numbers: x, y, z, then the Euler angles in the order z, y, x. Missing elements count as
/// 0; elements from index 6 on are ignored.
CartesianPose from_list(std::span<const double> values);

/// Plain-matrix views of a RotationMatrix message.
rotation::Mat3 to_mat3(const RotationMatrix& m) noexcept;
RotationMatrix from_mat3(const rotation::Mat3& m);

}  // namespace proto::pose
