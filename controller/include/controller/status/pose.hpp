#pragma once
// Poses as the status record holds them: plain, fixed-size, trivially copyable. Their API messages
// (orvik.posture.CartesianPose and JointPose), for the answers that leave the robot handle, are made in one place
// (this header). A Cartesian pose keeps its rotation as Euler ZYX angles only; its API message gives all three
// rotation forms (Euler ZYX, quaternion, matrix), as poses computed by the kinematics always carry them.
#include <cstddef>

#include "controller/status/fixed.hpp"
#include "vqz/types.h"

namespace orvik::posture {
class CartesianPose;
class JointPose;
}  // namespace orvik::posture

namespace controller::status {

/// Most joints a controller drives (the motion library's limit); a configuration above it is refused.
inline constexpr std::size_t kMaxJoints = 8;

/// One value per joint (rad, rad/s, rad/s^2 or N*m; m for a linear joint's position).
using JointList = FixedVec<double, kMaxJoints>;
/// One flag per joint.
using JointFlags = FixedVec<bool, kMaxJoints>;

/// A Cartesian pose: position in metres, rotation as Euler ZYX angles (alpha about z, beta about y, gamma about
/// x). A missing position counts as the origin, a missing rotation as the identity.
struct CartesianPose {
  bool has_position = false;
  vqz_translation position{0, 0, 0};
  bool has_rotation = false;
  vqz_euler_zyx rotation{0, 0, 0};

  /// Both parts present.
  static CartesianPose from_transform(const vqz_transform& t) noexcept {
    return CartesianPose{true, t.pose, true, t.rotation};
  }
  /// Missing parts as zeros.
  vqz_transform to_transform() const noexcept {
    return vqz_transform{has_rotation ? rotation : vqz_euler_zyx{0, 0, 0},
                         has_position ? position : vqz_translation{0, 0, 0}};
  }
  friend bool operator==(const CartesianPose& a, const CartesianPose& b) noexcept {
    const auto& p = a.position;
    const auto& q = b.position;
    const auto& r = a.rotation;
    const auto& s = b.rotation;
    return a.has_position == b.has_position && a.has_rotation == b.has_rotation &&
           (!a.has_position || (p.x == q.x && p.y == q.y && p.z == q.z)) &&
           (!a.has_rotation || (r.alpha == s.alpha && r.beta == s.beta && r.gamma == s.gamma));
  }
};

/// The API message: the position when present, the rotation in all three forms when present.
orvik::posture::CartesianPose to_proto(const CartesianPose& pose);

/// The API message of a joint list.
orvik::posture::JointPose to_proto(const JointList& joints);

}  // namespace controller::status
