#include "vqz/traj/tp_trajectory_pre_processor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vqz/traj/tp_dir_trajectory.hpp"
#include "vqz/traj/tp_trajectory_cartesian.hpp"
#include "vqz/traj/tp_trajectory_joint.hpp"

namespace orvik {
namespace {

constexpr double kMinVel = 0.001;
constexpr double kMinAcc = 0.01;
constexpr double kTimeBasedThreshold = 0.001;
constexpr double kVelCap = 1e10;
constexpr double kZero = 1e-5;
/// The longest time a time-based move may be asked to last (s, some three years): the cycles advance a move's
/// clock in steps of the cycle time, which stay exact to a few parts in a million up to here.
constexpr double kMaxMoveTime = 1e8;
/// Relative shortfall of a stretched profile's duration below the time asked that is left to rounding.
constexpr double kStretchTolerance = 1e-6;

using Result = std::expected<void, TrajError>;

bool positive(double x) noexcept { return std::isfinite(x) && x > 0.0; }

// An acceleration asked for as a scale of the limits: 0 (or less) stands for the whole limit; a request above 0 is
// never made harsher than asked, only raised to the least scale `least` the profile is planned with (a gentle
// acceleration stays the gentlest there is, never the full one), and a scale above 1 is the whole limit.
double accScale(double asked, double least) noexcept {
  if (!(asked > 0.0)) return 1.0;
  return std::clamp(asked, least, 1.0);
}
bool finite(double x) noexcept { return std::isfinite(x); }
bool finite(const Vector3& v) noexcept { return finite(v.x) && finite(v.y) && finite(v.z); }
double vec_norm(const Vector3& v) noexcept { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// The ramp count and cycle time that turn an acceleration into a jerk.
Result checkRamp(double dt, int cycles) noexcept {
  if (!positive(dt) || cycles <= 0) return std::unexpected(TrajError::InvalidLimit);
  return {};
}

// Per-joint velocity and acceleration limits for n joints.
Result checkJointLimits(const LimitParam& limits, std::size_t n) noexcept {
  if (limits.maxVel().size() < n || limits.maxAcc().size() < n) return std::unexpected(TrajError::InvalidLimit);
  for (std::size_t i = 0; i < n; ++i) {
    if (!positive(limits.maxVel()[i]) || !positive(limits.maxAcc()[i])) return std::unexpected(TrajError::InvalidLimit);
  }
  return {};
}

Result checkCartesianLimits(const LimitParam& l) noexcept {
  if (!positive(l.max_trans_vel) || !positive(l.max_rot_vel) || !positive(l.max_trans_acc) || !positive(l.max_rot_acc))
    return std::unexpected(TrajError::InvalidLimit);
  return {};
}

Result checkBlend(const TPDestTrajectory::ParamBase& p) noexcept {
  if (p.blend.enable && !positive(p.blend.radius)) return std::unexpected(TrajError::InvalidParam);
  return {};
}

// 1 / max_i |u_i / lim_i|: the path-space limit along unit direction u. A direction of zero length
// (a move that goes nowhere) takes the smallest joint limit.
double pathLimit(const JointArray& u, const JointArray& lim, std::size_t n) noexcept {
  double worst = 0.0;
  double smallest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    worst = std::max(worst, std::fabs(u[i] / lim[i]));
    smallest = std::min(smallest, lim[i]);
  }
  return worst > 0.0 ? 1.0 / worst : smallest;
}

// Stretches a timed destination profile to `time` when asked for a longer move. A time-based move never runs
// faster than its time asks: a time the profile cannot be stretched to (beyond kMaxMoveTime, or a speed lost in
// rounding) is refused rather than run at the limits.
Result stretchToTime(TimeBasedVelocityProfile& profile, double time) noexcept {
  if (!(time <= kMaxMoveTime)) return std::unexpected(TrajError::InvalidParam);
  if (!(time > kTimeBasedThreshold && time > profile.getDuration())) return {};
  const TimeBasedVelocityProfile::TBVLimit stretched = profile.computeLimitByTime(time);
  if (!(stretched.velocity > 0.0)) return std::unexpected(TrajError::InvalidParam);
  profile.setLimit(stretched);
  // Short by no more than rounding and one jerk ramp (the stretch is exact from rest to rest; with a blend's
  // speed at an end it takes the ramps as of full acceleration).
  const double ramp = stretched.acceleration / stretched.jerk;
  if (!(profile.getDuration() >= time * (1.0 - kStretchTolerance) - ramp)) return std::unexpected(TrajError::InvalidParam);
  return {};
}

Result checkTimed(const TimeBasedVelocityProfile& profile) noexcept {
  const double T = profile.getDuration();
  if (!std::isfinite(T) || T < 0.0 || !std::isfinite(profile.getState(T).position))
    return std::unexpected(TrajError::InvalidLimit);
  return {};
}

}  // namespace

double requestedShare(double asked, double limit) noexcept {
  if (!(asked > 0.0) || !(limit > 0.0)) return 0.0;
  const double share = asked / limit;
  return share > 0.0 ? share : std::numeric_limits<double>::min();
}

Result TPTrajectoryPreProcessor::processTPTrajectoryJoint(double dt, const LimitParam& limits, TPTrajectoryJoint& traj) noexcept {
  if (!traj.isPathComplete()) return std::unexpected(TrajError::IncompletePath);
  const TPTrajectoryJoint::Param& p = traj.getParam();
  const std::size_t n = traj.getJntStartPose().size();
  if (n == 0) return std::unexpected(TrajError::InvalidParam);
  if (auto r = checkRamp(dt, limits.smooth_cycles); !r) return r;
  if (auto r = checkJointLimits(limits, n); !r) return r;
  if (!finite(p.vel_scale) || !finite(p.acc_scale) || !finite(p.time)) return std::unexpected(TrajError::InvalidParam);
  if (auto r = checkBlend(p); !r) return r;

  const double total_s = traj.getTotalS();
  JointArray u(n);
  if (total_s > 0.0) {
    const JointArray& delta = traj.getJntDeltaPose();
    for (std::size_t i = 0; i < n; ++i) u[i] = delta[i] / total_s;
  }
  vel_limits_ = limits.maxVel();
  acc_limits_ = limits.maxAcc();
  const double time = std::max(p.time, 0.0);
  const bool time_based = time > kTimeBasedThreshold;
  const double vel_scale = std::clamp(time_based ? 1.0 : p.vel_scale, 0.01, 1.0);
  const double acc_scale = accScale(p.acc_scale, kMinJointAccScale);
  for (std::size_t i = 0; i < n; ++i) {
    acc_limits_[i] *= acc_scale;
    vel_limits_[i] *= vel_scale;
  }
  const double A = pathLimit(u, acc_limits_, n);
  const double V = std::min(kVelCap, pathLimit(u, vel_limits_, n));
  TimeBasedVelocityProfile& profile = traj.getVelocityProfile();
  profile.setLimit({V, A, A / (limits.smooth_cycles * dt)});
  if (time_based) {
    if (auto r = stretchToTime(profile, time); !r) return r;
  }
  return checkTimed(profile);
}

Result TPTrajectoryPreProcessor::processTPTrajectoryCartesian(double dt, const LimitParam& limits,
                                                              TPTrajectoryCartesian& traj) noexcept {
  if (!traj.isPathComplete()) return std::unexpected(TrajError::IncompletePath);
  const TPTrajectoryCartesian::Param& p = traj.getParam();
  if (auto r = checkRamp(dt, limits.smooth_cycles); !r) return r;
  if (auto r = checkCartesianLimits(limits); !r) return r;
  if (!finite(p.trans_vel) || !finite(p.rot_vel) || !finite(p.trans_acc) || !finite(p.rot_acc) || !finite(p.time))
    return std::unexpected(TrajError::InvalidParam);
  if (auto r = checkBlend(p); !r) return r;

  const double T = traj.getTransLength();
  const double R = traj.getRotAngle();
  const bool by_translation = traj.getPathCartesian().getLengthMeasure() == kLengthTranslation;
  const double time = std::max(p.time, 0.0);
  const bool time_based = time > kTimeBasedThreshold;
  double vT = limits.max_trans_vel, vR = limits.max_rot_vel;
  if (!time_based) {
    vT = std::min(limits.max_trans_vel, p.trans_vel);
    vR = std::min(limits.max_rot_vel, p.rot_vel);
  }
  double aT = limits.max_trans_acc, aR = limits.max_rot_acc;
  // Neither asked (0 or less): the limits. Otherwise what is asked, raised below to the least acceleration kMinAcc.
  if (p.trans_acc > 0.0 || p.rot_acc > 0.0) {
    aT = std::min(limits.max_trans_acc, p.trans_acc);
    aR = std::min(limits.max_rot_acc, p.rot_acc);
  }
  // The slower of translation and rotation sets the pace; a rotational choice is converted into
  // metres of path when s measures translation.
  aT = std::max(aT, kMinAcc);
  aR = std::max(aR, kMinAcc);
  double A = aT;
  if (T / aT < R / aR) A = by_translation ? aR * T / R : aR;
  vT = std::max(vT, kMinVel);
  vR = std::max(vR, kMinVel);
  double V = vT;
  if (T / vT < R / vR) V = by_translation ? vR * T / R : vR;
  V = std::min(kVelCap, V);

  TimeBasedVelocityProfile& profile = traj.getVelocityProfile();
  profile.setLimit({V, A, A / (limits.smooth_cycles * dt)});
  if (time_based) {
    if (auto r = stretchToTime(profile, time); !r) return r;
  }
  return checkTimed(profile);
}

Result TPTrajectoryPreProcessor::processTPDirTrajectoryJoint(double dt, const LimitParam& limits,
                                                             TPDirTrajectoryJoint& traj) noexcept {
  const TPDirTrajectoryJoint::Param& p = traj.getParam();
  const std::size_t n = p.velocities.size();
  if (n == 0) return std::unexpected(TrajError::InvalidParam);
  if (auto r = checkRamp(dt, limits.smooth_cycles); !r) return r;
  if (auto r = checkJointLimits(limits, n); !r) return r;
  for (double v : p.velocities)
    if (!finite(v)) return std::unexpected(TrajError::InvalidParam);
  if (!finite(p.acc_scale) || !finite(p.time)) return std::unexpected(TrajError::InvalidParam);

  const double speed = traj.speedNorm();
  JointArray u(n);
  if (speed > 0.0)
    for (std::size_t i = 0; i < n; ++i) u[i] = p.velocities[i] / speed;
  vel_limits_ = limits.maxVel();
  acc_limits_ = limits.maxAcc();
  const double acc_scale = accScale(p.acc_scale, kMinSpeedAccScale);
  double ratio = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    acc_limits_[i] *= acc_scale;
    ratio = std::max(ratio, std::fabs(p.velocities[i] / vel_limits_[i]));
  }
  const double A = pathLimit(u, acc_limits_, n);
  // A command above a joint's limit is scaled down as a whole, keeping its direction.
  const double V = speed / ratio;
  TimeBasedVelTargetProfile& profile = traj.getVelocityProfile();
  profile.setLimit({V, A, A / (limits.smooth_cycles * dt)});
  profile.setProfile({V, 0.0, 0.0}, p.time);
  return {};
}

Result TPTrajectoryPreProcessor::processTPDirTrajectoryCartesian(double dt, const LimitParam& limits,
                                                                 TPDirTrajectoryCartesian& traj) noexcept {
  const TPDirTrajectoryCartesian::Param& p = traj.getParam();
  if (auto r = checkRamp(dt, limits.speed_ramp_cycles); !r) return r;
  if (auto r = checkCartesianLimits(limits); !r) return r;
  if (!finite(p.twist.vel) || !finite(p.twist.rot) || !finite(p.trans_acc) || !finite(p.rot_acc) || !finite(p.time))
    return std::unexpected(TrajError::InvalidParam);

  const double v = vec_norm(p.twist.vel);
  const double w = vec_norm(p.twist.rot);
  const bool translates = v > kZero;
  const double vT = std::min(limits.max_trans_vel, v);
  const double vR = std::min(limits.max_rot_vel, w);
  // A request above 0 is taken, raised below to the least acceleration kMinAcc; 0 (or less) is the limit.
  const double aT = p.trans_acc > 0.0 ? std::min(limits.max_trans_acc, p.trans_acc) : limits.max_trans_acc;
  const double aR = p.rot_acc > 0.0 ? std::min(limits.max_rot_acc, p.rot_acc) : limits.max_rot_acc;

  const double tA = aT < kZero ? 0.0 : v / aT;
  const double rA = aR < kZero ? 0.0 : w / aR;
  double A = 0.0;
  if (tA >= rA) {
    A = std::max(aT, kMinAcc);
    // The floor must not drive the rotation of a slowly translating twist past its acceleration.
    if (translates && w > 0.0 && aR >= kZero) A = std::min(A, v * aR / w);
  } else if (!translates) {
    A = std::max(aR, kMinAcc);
  } else {
    // Rotation limits a translating twist, whose s is in metres: the path acceleration at which the
    // rotation reaches its own limit.
    A = v / rA;
  }
  const double tV = vT < kZero ? 0.0 : v / vT;
  const double rV = vR < kZero ? 0.0 : w / vR;
  double V = 0.0;
  if (tV >= rV) {
    V = std::max(vT, kMinVel);
    // Nor its speed: with s in metres the rotation turns at |w| V / |v|.
    if (translates && w > 0.0 && vR >= kZero) V = std::min(V, v * vR / w);
  } else if (!translates) {
    V = std::max(vR, kMinVel);
  } else {
    // Likewise for the speed: the translation slows down until the rotation is within its limit.
    V = v / rV;
  }
  TimeBasedVelTargetProfile& profile = traj.getVelocityProfile();
  profile.setLimit({V, A, A / (limits.speed_ramp_cycles * dt)});
  profile.setProfile({V, 0.0, 0.0}, p.time);
  return {};
}

Result TPTrajectoryPreProcessor::processTPTrajectory(double dt, const LimitParam& limits, const ForwardKinematics* kin,
                                                     Trajectory& trajectory, Trajectory* previous) noexcept {
  const int space = trajectory.getSpaceType();
  if (trajectory.getObjectType() == kObjectDestination) {
    Result r;
    if (auto* joint = dynamic_cast<TPTrajectoryJoint*>(&trajectory); joint != nullptr && space == kSpaceJoint) {
      r = processTPTrajectoryJoint(dt, limits, *joint);
    } else if (auto* cart = dynamic_cast<TPTrajectoryCartesian*>(&trajectory); cart != nullptr && space == kSpaceCartesian) {
      r = processTPTrajectoryCartesian(dt, limits, *cart);
    } else {
      return std::unexpected(TrajError::UnknownKind);
    }
    if (!r) return r;
  } else if (trajectory.getObjectType() == kObjectDirection) {
    Result r;
    if (auto* joint = dynamic_cast<TPDirTrajectoryJoint*>(&trajectory); joint != nullptr && space == kSpaceJoint) {
      r = processTPDirTrajectoryJoint(dt, limits, *joint);
    } else if (auto* cart = dynamic_cast<TPDirTrajectoryCartesian*>(&trajectory); cart != nullptr && space == kSpaceCartesian) {
      r = processTPDirTrajectoryCartesian(dt, limits, *cart);
    }
    if (!r) return r;
  }

  auto* second = dynamic_cast<TPDestTrajectory*>(&trajectory);
  auto* first = dynamic_cast<TPDestTrajectory*>(previous);
  if (first != nullptr && second != nullptr && first->isPathComplete() && second->isPathComplete() &&
      first->getParamBase().blend.enable) {
    blend_helper_.preProcess(*first, *second, kin);
  }
  return {};
}

}  // namespace orvik
