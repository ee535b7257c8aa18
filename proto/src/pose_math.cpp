/*
 * Converts poses and rotations between their protobuf messages and the row-major matrices of
 * proto::rotation, which does the numeric work. A Rotation can carry a matrix, Euler angles and a
 * quaternion side by side; readers take the first form present, in an order that depends on the
 * form they want, and read a rotation with none as the identity. Functions that build a pose fill
 * all three forms, so a later reader finds its preferred one without converting. The pose
 * operators at the end use the same helpers.
 */
#include "proto/pose_math.hpp"

namespace proto::pose {
namespace {

using rotation::Mat3;

struct Vec3 {
  double x, y, z;
};

// The matrix of a rotation by the matrix precedence, as a plain matrix.
Mat3 mat3_of(const Rotation& r) {
  // A stored matrix is used as it stands, without being made orthonormal.
  if (r.has_matrix()) return to_mat3(r.matrix());
  if (r.has_euler_zyx()) return rotation::matrix_of_euler({r.euler_zyx().x(), r.euler_zyx().y(), r.euler_zyx().z()});
  if (r.has_quaternion()) {
    const auto& q = r.quaternion();
    // The quaternion need not have unit length, since matrix_of_quaternion divides by it: (2, 0,
    // 0, 0) gives the identity.
    return rotation::matrix_of_quaternion({q.w(), q.i(), q.j(), q.k()});
  }
  return rotation::kIdentity;
}

void set_euler(EulerZyx& out, const rotation::Euler& e) {
  out.set_x(e.x);
  out.set_y(e.y);
  out.set_z(e.z);
}

void set_quaternion(Quaternion& out, const rotation::Quat& q) {
  out.set_w(q.w);
  out.set_i(q.i);
  out.set_j(q.j);
  out.set_k(q.k);
}

// Element (r, c), counted from zero, is m[3 * r + c], so m21 comes from m[3]. to_mat3 reads in the
// same order, and the two must stay in step.
void set_mat3(RotationMatrix& out, const Mat3& m) {
  out.set_m11(m[0]);
  out.set_m12(m[1]);
  out.set_m13(m[2]);
  out.set_m21(m[3]);
  out.set_m22(m[4]);
  out.set_m23(m[5]);
  out.set_m31(m[6]);
  out.set_m32(m[7]);
  out.set_m33(m[8]);
}

}  // namespace

// All three forms from a matrix kept as given; angles and quaternion from its nearest rotation (computed once).
void set_rotation_of_matrix(Rotation& out, const rotation::Mat3& m) {
  set_mat3(*out.mutable_matrix(), m);
  // For twice the identity the stored matrix keeps its 2s, while the angles come out as 0 and the
  // quaternion as (1, 0, 0, 0).
  const Mat3 n = rotation::nearest_rotation(m);
  set_euler(*out.mutable_euler_zyx(), rotation::euler_of_rotation(n));
  set_quaternion(*out.mutable_quaternion(), rotation::quaternion_of_rotation(n));
}

namespace {

Vec3 position_of(const CartesianPose& p) {
  if (!p.has_position()) return {0, 0, 0};
  return {p.position().x(), p.position().y(), p.position().z()};
}

void set_position(CartesianPose& out, const Vec3& v) {
  auto* p = out.mutable_position();
  p->set_x(v.x);
  p->set_y(v.y);
  p->set_z(v.z);
}

}  // namespace

std::string_view display(PoseError e) noexcept {
  switch (e) {
    case PoseError::SingularMatrix:
      return "singular matrix";
  }
  return "unknown pose error";
}

rotation::Mat3 to_mat3(const RotationMatrix& m) noexcept {
  return {m.m11(), m.m12(), m.m13(), m.m21(), m.m22(), m.m23(), m.m31(), m.m32(), m.m33()};
}

RotationMatrix from_mat3(const rotation::Mat3& m) {
  RotationMatrix out;
  set_mat3(out, m);
  return out;
}

RotationMatrix to_matrix(const Rotation& r) {
  if (r.has_matrix()) return r.matrix();
  return from_mat3(mat3_of(r));
}

// Prefers the angles, then the quaternion, then the matrix, unlike mat3_of, so angles that were
// set come back untouched. With no form set the result is three zero angles, the identity.
EulerZyx into_euler(const Rotation& r) {
  if (r.has_euler_zyx()) return r.euler_zyx();
  EulerZyx out;
  if (r.has_quaternion()) {
    const auto& q = r.quaternion();
    set_euler(out, rotation::euler_of_matrix(rotation::matrix_of_quaternion({q.w(), q.i(), q.j(), q.k()})));
  } else if (r.has_matrix()) {
    set_euler(out, rotation::euler_of_matrix(to_mat3(r.matrix())));
  }
  return out;
}

Rotation to_rotation(const EulerZyx& e) {
  Rotation out;
  *out.mutable_euler_zyx() = e;
  // The angles above are kept as given, even beyond a full turn; the other two forms are derived
  // from them through this matrix.
  const Mat3 m = rotation::matrix_of_euler({e.x(), e.y(), e.z()});
  set_mat3(*out.mutable_matrix(), m);
  set_quaternion(*out.mutable_quaternion(), rotation::quaternion_of_matrix(m));
  return out;
}

Quaternion to_quaternion(const RotationMatrix& m) {
  Quaternion out;
  set_quaternion(out, rotation::quaternion_of_matrix(to_mat3(m)));
  return out;
}

RotationMatrix nearest_rotation(const RotationMatrix& m) { return from_mat3(rotation::nearest_rotation(to_mat3(m))); }

CartesianMatrix into_matrix(const CartesianPose& p) {
  const Mat3 r = p.has_rotation() ? mat3_of(p.rotation()) : rotation::kIdentity;
  const Vec3 t = position_of(p);
  // Row-major 4x4: the translation sits in the last column, at indices 3, 7 and 11, where
  // from_matrix reads it back.
  return {{r[0], r[1], r[2], t.x, r[3], r[4], r[5], t.y, r[6], r[7], r[8], t.z, 0, 0, 0, 1}};
}

// The bottom row of the input is ignored, so a matrix with a projective part loses it here.
CartesianPose from_matrix(const CartesianMatrix& c) {
  const auto& m = c.m;
  CartesianPose out;
  set_position(out, {m[3], m[7], m[11]});
  set_rotation_of_matrix(*out.mutable_rotation(), {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]});
  return out;
}

// A general 4x4 inverse that does not assume a rigid transform. It fails when the computed
// determinant is exactly zero; a nearly singular matrix still yields a result.
std::expected<CartesianMatrix, PoseError> inverse(const CartesianMatrix& c) {
  auto out = rotation::inverse(c.m);
  if (!out) return std::unexpected(PoseError::SingularMatrix);
  return CartesianMatrix{*out};
}

// The order is x, y, z, then the angles about z, y, x. Missing values count as 0 and extra ones
// are ignored: {1, 2, 3, 0.5} is position (1, 2, 3) turned by 0.5 about z.
CartesianPose from_list(std::span<const double> values) {
  auto at = [&](std::size_t n) { return n < values.size() ? values[n] : 0.0; };
  CartesianPose out;
  set_position(out, {at(0), at(1), at(2)});
  EulerZyx e;
  e.set_z(at(3));
  e.set_y(at(4));
  e.set_x(at(5));
  *out.mutable_rotation() = to_rotation(e);
  return out;
}

}  // namespace proto::pose

namespace orvik::posture {

using proto::rotation::Mat3;

// Adds the positions without turning either one, and applies b's rotation after a's about the
// fixed axes, hence rb times ra.
CartesianPose operator+(CartesianPose a, CartesianPose b) {
  const Mat3 ra = proto::pose::to_mat3(proto::pose::to_matrix(a.rotation()));
  const Mat3 rb = proto::pose::to_mat3(proto::pose::to_matrix(b.rotation()));
  const Position& pa = a.position();  // the default instance (0, 0, 0) when absent
  const Position& pb = b.position();
  CartesianPose out;
  auto* p = out.mutable_position();
  p->set_x(pa.x() + pb.x());
  p->set_y(pa.y() + pb.y());
  p->set_z(pa.z() + pb.z());
  proto::pose::set_rotation_of_matrix(*out.mutable_rotation(), proto::rotation::multiply(rb, ra));
  return out;
}

CartesianPose operator*(CartesianPose a, CartesianPose b) {
  const Position& pa = a.position();  // the default instance (0, 0, 0) when absent
  const Position& pb = b.position();
  const Mat3 ra = proto::pose::to_mat3(proto::pose::to_matrix(a.rotation()));
  const Mat3 rb = proto::pose::to_mat3(proto::pose::to_matrix(b.rotation()));
  // Here b is expressed in a's frame: with a at (1, 0, 0) turned 90° about z and b at (1, 0, 0),
  // the position is (1, 1, 0) up to rounding, where operator+ gives (2, 0, 0).
  const auto t = proto::rotation::compose({ra, {pa.x(), pa.y(), pa.z()}}, {rb, {pb.x(), pb.y(), pb.z()}});
  CartesianPose out;
  auto* p = out.mutable_position();
  p->set_x(t.p[0]);
  p->set_y(t.p[1]);
  p->set_z(t.p[2]);
  proto::pose::set_rotation_of_matrix(*out.mutable_rotation(), t.r);
  return out;
}

RotationMatrix operator*(const RotationMatrix& a, const RotationMatrix& b) {
  return proto::pose::from_mat3(proto::rotation::multiply(proto::pose::to_mat3(a), proto::pose::to_mat3(b)));
}

}  // namespace orvik::posture
