#pragma once
// Rotation arithmetic on plain 3x3 matrices, Z-Y-X Euler angles and quaternions.
// Angles in radians. Every function is pure, allocates nothing and may run on any thread, realtime ones included.
// The posture-message forms of these operations are in proto/pose_math.hpp.
#include <array>
#include <optional>

namespace proto::rotation {

/// A 3x3 matrix, row-major: element (r, c), both counted from 0, is `m[3 * r + c]`.
using Mat3 = std::array<double, 9>;

/// Z-Y-X Euler angles: the rotation is Rz(z)·Ry(y)·Rx(x).
struct Euler {
  double x{};  ///< roll, about X
  double y{};  ///< pitch, about Y
  double z{};  ///< yaw, about Z
  bool operator==(const Euler&) const = default;
};

/// A quaternion; (w, i, j, k) with w the scalar part. Need not have unit length.
struct Quat {
  double w{};
  double i{};
  double j{};
  double k{};
  bool operator==(const Quat&) const = default;
};

inline constexpr Mat3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

/// A position, or any three coordinates x, y, z.
using Vec3 = std::array<double, 3>;

/// A pose as the pose mathematics combine poses: its rotation as a matrix (as given, not orthonormalised) and
/// its position.
struct Transform {
  Mat3 r = kIdentity;
  Vec3 p{};
};

/// 2^-52: convergence tests of the nearest rotation.
inline constexpr double kEpsilon = 2.220446049250313e-16;
/// 2^-26: angle of the first test rotation at a stationary point of the nearest-rotation iteration.
inline constexpr double kDelta = 1.4901161193847656e-8;

/// Rz(z)·Ry(y)·Rx(x).
Mat3 matrix_of_euler(const Euler& e) noexcept;

/// The matrix of `q` scaled to unit length. The zero quaternion has no direction: every element is NaN.
Mat3 matrix_of_quaternion(const Quat& q) noexcept;

/// The ordinary matrix product a·b.
Mat3 multiply(const Mat3& a, const Mat3& b) noexcept;

/// a x b, b expressed in a's frame: position Ra·pb + pa, rotation Ra·Rb (the product as computed).
Transform compose(const Transform& a, const Transform& b) noexcept;

/// The proper rotation (orthonormal, determinant +1) nearest to `m` in the Frobenius norm, found by the
/// rotation-extraction iteration of Müller et al. (2016), started at the identity. A matrix that is a proper
/// rotation to rounding (orthonormal columns within 8ε, positive determinant) comes back unchanged; half turns
/// are found as well (the identity is a stationary point for them). A badly conditioned matrix, on which the
/// iteration would take thousands of passes, is finished by a direct method (the quaternion of the largest
/// eigenvalue of a symmetric 4x4 matrix) once a pass bound is reached, so every matrix with a unique nearest
/// rotation gets it to rounding, within ε·|m| over the sum of the two smaller singular values (their difference
/// for a negative determinant). The work is bounded for every input:
/// - an element that is not finite, or the all-zero matrix: the identity (a conversion that must give some
///   value; where the matrix is to be acted on, use find_nearest_rotation, which tells these cases apart);
/// - a matrix without a unique nearest rotation (a reflection, a rank-deficient matrix): some proper rotation,
///   reached within the pass bound; never NaN.
Mat3 nearest_rotation(const Mat3& m) noexcept;

/// nearest_rotation(m), or nothing for a matrix that has no rotation to stand for: an element that is not finite
/// (the matrix of a quaternion of zero length is one) or the all-zero matrix. A caller that moves, stores or
/// composes the result refuses those instead of taking the identity in their place.
std::optional<Mat3> find_nearest_rotation(const Mat3& m) noexcept;

/// The Z-Y-X angles of nearest_rotation(m): y in [-π/2, π/2], x and z in [-π, π]. At gimbal lock (|N31| = 1,
/// or cos y below 2^-26, where x and z cannot be told apart from rounding noise) y is ±π/2 and z is 0.
Euler euler_of_matrix(const Mat3& m) noexcept;

/// The unit quaternion of nearest_rotation(m); w > 0 whenever the trace is above 0.
Quat quaternion_of_matrix(const Mat3& m) noexcept;

/// The angles and the quaternion of `n` taken as a proper rotation already (no nearest-rotation step); the
/// two functions above are these applied to nearest_rotation(m).
Euler euler_of_rotation(const Mat3& n) noexcept;
Quat quaternion_of_rotation(const Mat3& n) noexcept;

/// A(u, θ): the rotation by `angle` about the unit axis `u`.
Mat3 axis_angle(const std::array<double, 3>& u, double angle) noexcept;

/// A 4x4 matrix, row-major: element (r, c), both counted from 0, is `m[4 * r + c]`.
using Mat4 = std::array<double, 16>;

/// The general 4x4 inverse (adjugate over determinant); nothing when the determinant is exactly 0. A
/// determinant that is not a number is not 0: the elements come out NaN.
std::optional<Mat4> inverse(const Mat4& m) noexcept;

}  // namespace proto::rotation
