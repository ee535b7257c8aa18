#pragma once
// The generator's limit set, shared by every interpolator and the pre-processor.
#include <array>
#include <cstddef>

#include "vqz/traj/types.hpp"
#include "vqz/vqz_tg.h"

namespace orvik {

/// Joint and Cartesian limits. Units: rad, rad/s, rad/s^2; m/s, m/s^2; counts of control cycles.
struct LimitParam {
  /// Indices into `jnt`.
  enum JointLimitIndex : std::size_t {
    kUpperPos = 0,
    kLowerPos = 1,
    kMaxVel = 2,
    kMaxAcc = 3,
    kAux4 = 4,  ///< stored only
    kAux5 = 5,  ///< stored only
  };
  std::array<JointArray, 6> jnt{};
  /// Jerk ramp of every common move except the Cartesian speed move: cycles from zero to full acceleration.
  int smooth_cycles = 10;
  double max_trans_vel = 0.2;
  double max_rot_vel = 0.2;
  double max_trans_acc = 1.0;
  double max_rot_acc = 1.0;
  /// Jerk ramp of the Cartesian speed move, in cycles.
  int speed_ramp_cycles = 10;

  void resize(std::size_t n) noexcept {
    for (auto& a : jnt) a.resize(n);
  }
  const JointArray& maxVel() const noexcept { return jnt[kMaxVel]; }
  const JointArray& maxAcc() const noexcept { return jnt[kMaxAcc]; }
  const JointArray& upperPos() const noexcept { return jnt[kUpperPos]; }
  const JointArray& lowerPos() const noexcept { return jnt[kLowerPos]; }

  /// The limit set of the first `dof` joints of the interface's record (vqz::TgLimit builds one).
  static LimitParam of(const vqz_tg_limit& limit, std::size_t dof) noexcept {
    LimitParam l{};
    l.resize(dof);
    for (std::size_t j = 0; j < dof && j < 16; ++j) {
      l.jnt[kMaxVel][j] = limit.max_vel[j];
      l.jnt[kMaxAcc][j] = limit.max_acc[j];
      l.jnt[kUpperPos][j] = limit.max_pos[j];
      l.jnt[kLowerPos][j] = limit.min_pos[j];
      l.jnt[kAux5][j] = limit.aux_limit_a[j];
      l.jnt[kAux4][j] = limit.aux_limit_b[j];
    }
    l.smooth_cycles = limit.smooth_cycles;
    l.max_trans_vel = limit.max_trans_vel;
    l.max_trans_acc = limit.max_trans_acc;
    l.max_rot_vel = limit.max_rot_vel;
    l.max_rot_acc = limit.max_rot_acc;
    return l;
  }
};

}  // namespace orvik
