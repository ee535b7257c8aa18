#pragma once
// Shared helpers of the trajectory tests.
#include <initializer_list>

#include "vqz/tg_limit.hpp"
#include "vqz/traj/limit_param.hpp"
#include "vqz/traj/robot_kinematics.hpp"
#include "vqz/traj/types.hpp"

namespace orvik::test {

inline JointArray joints(std::initializer_list<double> v) {
  JointArray a(v.size());
  std::size_t i = 0;
  for (double x : v) a[i++] = x;
  return a;
}

/// Limits for n joints: the same velocity and acceleration on every joint.
inline LimitParam limits(std::size_t n, double vmax = 1.0, double amax = 2.0) {
  return LimitParam::of(vqz::TgLimit().joints(n, -3.0, 3.0, vmax, amax).cartesian(0.5, 1.0, 1.0, 2.0), n);
}

/// A gantry: the tool position is the first three joints (metres), the orientation identity.
class GantryKinematics final : public ForwardKinematics {
 public:
  bool computeFKPose(const JointArray& q, Frame& out) const noexcept override {
    out = Frame{};
    out.p = {q.size() > 0 ? q[0] : 0.0, q.size() > 1 ? q[1] : 0.0, q.size() > 2 ? q[2] : 0.0};
    return true;
  }
};

inline Frame frame(double x, double y, double z) {
  Frame f;
  f.p = {x, y, z};
  return f;
}

}  // namespace orvik::test
