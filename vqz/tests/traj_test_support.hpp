#pragma once
// Shared helpers of the trajectory tests.
#include <initializer_list>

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
  LimitParam l;
  l.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    l.jnt[LimitParam::kUpperPos][i] = 3.0;
    l.jnt[LimitParam::kLowerPos][i] = -3.0;
    l.jnt[LimitParam::kMaxVel][i] = vmax;
    l.jnt[LimitParam::kMaxAcc][i] = amax;
  }
  l.smooth_cycles = 20;
  l.max_trans_vel = 0.5;
  l.max_trans_acc = 1.0;
  l.max_rot_vel = 1.0;
  l.max_rot_acc = 2.0;
  return l;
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
