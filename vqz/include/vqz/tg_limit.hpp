#pragma once
// The generator's limits record (vqz_tg_limit), built one way wherever one is made: by the controller from the limits
// in force, and by the tests and benchmarks from their own. What no caller chooses is set here once: the blocks the
// generator only stores (kAuxLimitA and kAuxLimitB a joint) and the smoothing window and jerk ramp (kSmoothCycles).
// Header only, no allocation; the record of a joint not set stays zero (no limits for it).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vqz/vqz_tg.h"

namespace vqz {

class TgLimit {
 public:
  /// The point-stream smoothing window and the jerk ramp of every common move, in cycles.
  static constexpr std::int32_t kSmoothCycles = 20;
  static constexpr double kAuxLimitA = 5.0;
  static constexpr double kAuxLimitB = 0.1;
  /// The joints a record holds.
  static constexpr std::size_t kJoints = 16;

  TgLimit() noexcept {
    std::memset(&l_, 0, sizeof l_);
    l_.smooth_cycles = kSmoothCycles;
  }
  /// Joint `j` (from 0; one past the record's joints is ignored): its positions within [min_pos, max_pos] (rad), its
  /// speed up to max_vel (rad/s) and its acceleration up to max_acc (rad/s^2).
  TgLimit& joint(std::size_t j, double min_pos, double max_pos, double max_vel, double max_acc) noexcept {
    if (j >= kJoints) return *this;
    l_.min_pos[j] = min_pos;
    l_.max_pos[j] = max_pos;
    l_.max_vel[j] = max_vel;
    l_.max_acc[j] = max_acc;
    l_.aux_limit_a[j] = kAuxLimitA;
    l_.aux_limit_b[j] = kAuxLimitB;
    return *this;
  }
  /// The first `n` joints alike.
  TgLimit& joints(std::size_t n, double min_pos, double max_pos, double max_vel, double max_acc) noexcept {
    for (std::size_t j = 0; j < n; ++j) joint(j, min_pos, max_pos, max_vel, max_acc);
    return *this;
  }
  /// The Cartesian rates: translation (m/s, m/s^2) and rotation (rad/s, rad/s^2).
  TgLimit& cartesian(double trans_vel, double trans_acc, double rot_vel, double rot_acc) noexcept {
    l_.max_trans_vel = trans_vel;
    l_.max_trans_acc = trans_acc;
    l_.max_rot_vel = rot_vel;
    l_.max_rot_acc = rot_acc;
    return *this;
  }
  const vqz_tg_limit& record() const noexcept { return l_; }
  operator const vqz_tg_limit&() const noexcept { return l_; }

 private:
  vqz_tg_limit l_;
};

}  // namespace vqz
