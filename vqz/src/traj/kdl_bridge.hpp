#pragma once
// Conversions between the planner's plain pose types and KDL's. Private to the motion library.
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>

#include "vqz/traj/types.hpp"

namespace orvik::detail {

inline KDL::Vector toKdl(const Vector3& v) noexcept { return KDL::Vector(v.x, v.y, v.z); }
inline Vector3 fromKdl(const KDL::Vector& v) noexcept { return {v.x(), v.y(), v.z()}; }

inline KDL::Rotation toKdl(const Rotation3& r) noexcept {
  return KDL::Rotation(r.m[0], r.m[1], r.m[2], r.m[3], r.m[4], r.m[5], r.m[6], r.m[7], r.m[8]);
}
inline Rotation3 fromKdl(const KDL::Rotation& r) noexcept {
  Rotation3 out;
  for (std::size_t i = 0; i < 9; ++i) out.m[i] = r.data[i];
  return out;
}

inline KDL::Frame toKdl(const Frame& f) noexcept { return KDL::Frame(toKdl(f.M), toKdl(f.p)); }
inline Frame fromKdl(const KDL::Frame& f) noexcept { return {fromKdl(f.M), fromKdl(f.p)}; }

inline KDL::Twist toKdl(const Twist& t) noexcept { return KDL::Twist(toKdl(t.vel), toKdl(t.rot)); }
inline Twist fromKdl(const KDL::Twist& t) noexcept { return {fromKdl(t.vel), fromKdl(t.rot)}; }

/// Copies into a KDL joint array already sized to the joints (no allocation); false on a size mismatch.
inline bool toKdl(const JointArray& q, KDL::JntArray& out) noexcept {
  if (out.rows() != q.size()) return false;
  for (unsigned i = 0; i < out.rows(); ++i) out(i) = q[i];
  return true;
}
/// Copies the first min(rows, kMaxJoints) values of a KDL joint array.
inline void fromKdl(const KDL::JntArray& q, JointArray& out) noexcept {
  out.resize(q.rows());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = q(static_cast<unsigned>(i));
}

/// `r` as the exact stored rotation when it agrees with it to rounding, so path ends are reproduced
/// bit for bit without introducing a jump where the two differ.
inline Rotation3 snapRotation(const KDL::Rotation& r, const Rotation3& exact) noexcept {
  return KDL::Equal(r, toKdl(exact), 1e-9) ? exact : fromKdl(r);
}

}  // namespace orvik::detail
