// Plain poses to and from the posture messages: every number copied as it is, every present part present.
#include "controller/cmd/messages.hpp"
#include "orvik/db.pb.h"
#include "proto/posture.hpp"

namespace controller::cmd {

namespace {

void fill(orvik::posture::Position& m, const pose::Position& v) {
  m.set_x(v.x);
  m.set_y(v.y);
  m.set_z(v.z);
}

// The three forms are independent: each one present is copied, and none is computed from another.
// Calling a mutable_ accessor marks the part as present even if its numbers are all zero, so those
// calls must stay inside the checks.
void fill(orvik::posture::Rotation& m, const pose::Rotation& v) {
  if (const auto& e = v.euler_zyx) {
    auto* o = m.mutable_euler_zyx();
    o->set_x(e->x);
    o->set_y(e->y);
    o->set_z(e->z);
  }
  if (const auto& q = v.quaternion) {
    auto* o = m.mutable_quaternion();
    o->set_w(q->w);
    o->set_i(q->i);
    o->set_j(q->j);
    o->set_k(q->k);
  }
  if (const auto& r = v.matrix) {
    auto* o = m.mutable_matrix();
    o->set_m11(r->m11);
    o->set_m12(r->m12);
    o->set_m13(r->m13);
    o->set_m21(r->m21);
    o->set_m22(r->m22);
    o->set_m23(r->m23);
    o->set_m31(r->m31);
    o->set_m32(r->m32);
    o->set_m33(r->m33);
  }
}

// The sub-message is created only inside the check; an absent position stays absent instead of
// turning into a position at zero.
void fill(orvik::posture::CartesianPose& m, const pose::CartesianPose& v) {
  if (v.position) fill(*m.mutable_position(), *v.position);
  if (v.rotation) fill(*m.mutable_rotation(), *v.rotation);
}

// The kinds are plain integers in the pose and are cast without a range check. They are set even
// when the matching position or rotation is absent.
void fill(orvik::posture::CartesianFrame& m, const pose::CartesianFrame& v) {
  m.set_position_kind(static_cast<orvik::posture::CartesianFrame_Kind>(v.position_kind));
  if (v.position) fill(*m.mutable_position(), *v.position);
  m.set_rotation_kind(static_cast<orvik::posture::CartesianFrame_Kind>(v.rotation_kind));
  if (v.rotation) fill(*m.mutable_rotation(), *v.rotation);
}

// Appends to the list, so the message must come in empty, as it does from to_message. The space is
// reserved once up front, and an empty pose adds nothing.
void fill(orvik::posture::JointPose& m, const pose::JointPose& v) {
  m.mutable_joint()->Reserve(static_cast<int>(v.joint.size()));
  for (const double j : v.joint) m.add_joint(j);
}

pose::Position plain(const orvik::posture::Position& m) { return {m.x(), m.y(), m.z()}; }

// The reverse of fill for rotations. An absent part read without its has_ check would yield a
// default message full of zeros, so the check is what keeps the optional empty.
pose::Rotation plain(const orvik::posture::Rotation& m) {
  pose::Rotation v;
  if (m.has_euler_zyx()) {
    const auto& e = m.euler_zyx();
    v.euler_zyx = pose::EulerZyx{e.x(), e.y(), e.z()};
  }
  if (m.has_quaternion()) {
    const auto& q = m.quaternion();
    v.quaternion = pose::Quaternion{q.w(), q.i(), q.j(), q.k()};
  }
  if (m.has_matrix()) {
    const auto& r = m.matrix();
    // Filled by position, row by row. Swapping two arguments would still compile and give another
    // matrix.
    v.matrix = pose::RotationMatrix{r.m11(), r.m12(), r.m13(), r.m21(), r.m22(), r.m23(), r.m31(), r.m32(), r.m33()};
  }
  return v;
}

}  // namespace

// Starts from an empty message, so a part that fill skips is absent in the result.
orvik::posture::CartesianPose to_message(const pose::CartesianPose& v) {
  orvik::posture::CartesianPose m;
  fill(m, v);
  return m;
}

orvik::posture::CartesianFrame to_message(const pose::CartesianFrame& v) {
  orvik::posture::CartesianFrame m;
  fill(m, v);
  return m;
}

orvik::posture::JointPose to_message(const pose::JointPose& v) {
  orvik::posture::JointPose m;
  fill(m, v);
  return m;
}

// Copies the kind and each part independently. Nothing here checks that the part belonging to the
// kind is there, so an inconsistent pose stays inconsistent.
orvik::posture::Pose to_message(const pose::Pose& v) {
  orvik::posture::Pose m;
  m.set_kind(static_cast<orvik::posture::Pose_Kind>(v.kind));
  if (v.cart) fill(*m.mutable_cart(), *v.cart);
  if (v.cart_frame_index) {
    auto* index = m.mutable_cart_frame_index();
    index->set_name(v.cart_frame_index->name);
    index->set_dir(v.cart_frame_index->dir);
  }
  if (v.cart_frame) fill(*m.mutable_cart_frame(), *v.cart_frame);
  if (v.joint) fill(*m.mutable_joint(), *v.joint);
  return m;
}

// The reverse of to_message: parts missing in the message become empty optionals.
pose::CartesianPose from_message(const orvik::posture::CartesianPose& m) {
  pose::CartesianPose v;
  if (m.has_position()) v.position = plain(m.position());
  if (m.has_rotation()) v.rotation = plain(m.rotation());
  return v;
}

pose::CartesianFrame from_message(const orvik::posture::CartesianFrame& m) {
  pose::CartesianFrame v;
  v.position_kind = m.position_kind();
  if (m.has_position()) v.position = plain(m.position());
  v.rotation_kind = m.rotation_kind();
  if (m.has_rotation()) v.rotation = plain(m.rotation());
  return v;
}

// Copies the repeated field in order; no joints give an empty vector, and the number of joints is
// not checked.
pose::JointPose from_message(const orvik::posture::JointPose& m) {
  return pose::JointPose{std::vector<double>(m.joint().begin(), m.joint().end())};
}

// Mirrors to_message for Pose, so a part added to one must be added to the other or it is lost on
// a round trip.
pose::Pose from_message(const orvik::posture::Pose& m) {
  pose::Pose v;
  v.kind = m.kind();
  if (m.has_cart()) v.cart = from_message(m.cart());
  if (m.has_cart_frame_index()) {
    v.cart_frame_index = pose::FrameIndex{m.cart_frame_index().name(), m.cart_frame_index().dir()};
  }
  if (m.has_cart_frame()) v.cart_frame = from_message(m.cart_frame());
  if (m.has_joint()) v.joint = from_message(m.joint());
  return v;
}

}  // namespace controller::cmd
