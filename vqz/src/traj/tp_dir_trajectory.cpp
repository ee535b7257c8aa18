/*
 * Moves the joints or the tool frame along a commanded velocity direction, with no destination.
 * Each updateState gives advance a callback that turns a path length s into a pose, computed
 * afresh from the start pose and s rather than from the previous pose. setPath has to come before
 * the updates, as it stores the start and, for Cartesian moves, builds the twist integrator that
 * does this computation.
 */
#include "vqz/traj/tp_dir_trajectory.hpp"

#include <cmath>

#include "kdl_bridge.hpp"
#include "rotational_interpoaltion_eulerzyz.hpp"
#include "vqz/traj/time_based_vel_target_profile_s_curve.hpp"

namespace orvik {
namespace {
double norm(const Vector3& v) noexcept { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
Vector3 scaled(const Vector3& v, double k) noexcept { return {v.x * k, v.y * k, v.z * k}; }
Vector3 plus(const Vector3& a, const Vector3& b) noexcept { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr double kIntegratorThreshold = 1e-5;
constexpr double kCartesianNullThreshold = 1e-4;
}  // namespace

TPDirTrajectory::TPDirTrajectory() : profile_(std::make_unique<TimeBasedVelTargetProfileSCurve>()) {}
TPDirTrajectory::~TPDirTrajectory() = default;

// A positive hold ends the move by elapsed time alone. Otherwise in_target counts only if another
// move follows or the profile ends at rest, so a lone cruising move is not reported as finished.
bool TPDirTrajectory::inTargetState(const Trajectory* next) const noexcept {
  const double hold = getParamBase().hold;
  if (hold > 0.0) return getState().elapsed_time >= hold - 1e-9;
  return getState().in_target && (next != nullptr || profile_->willStop());
}

// Joint speed move.

TPDirTrajectoryJoint::TPDirTrajectoryJoint(const Param& param) : param_(param) {
  double sum = 0.0;
  for (double v : param_.velocities) sum += v * v;
  speed_norm_ = std::sqrt(sum);
}

TPDirTrajectoryJoint::TPDirTrajectoryJoint(const JointArray& start, const Param& param) : TPDirTrajectoryJoint(param) {
  setPath(start);
}

void TPDirTrajectoryJoint::setPath(const JointArray& start) noexcept {
  start_ = start;
  state_.q = start;
  path_complete_ = true;
}

int TPDirTrajectoryJoint::computeJntPoseByS(double s, JointArray& out) const noexcept {
  out = start_;
  if (!(s > 0.0) || !(speed_norm_ > 0.0)) return 0;
  // s is measured along the joint velocity vector: for velocities {3, 4} the norm is 5, so s = 10
  // moves the joints by 6 and 8.
  const double f = s / speed_norm_;
  for (std::size_t i = 0; i < out.size() && i < param_.velocities.size(); ++i) out[i] += param_.velocities[i] * f;
  return 0;
}

const TPDirTrajectoryJoint::JointState& TPDirTrajectoryJoint::updateState(double dt, double velocity_scale) noexcept {
  advance(state_, dt, velocity_scale, [this](double s) { computeJntPoseByS(s, state_.q); });
  return state_;
}

// Twist integrators.

TwistIntegraterRotAxis::TwistIntegraterRotAxis(const Frame& start, const Twist& twist) noexcept
    : f0_(start), twist_(twist), v_norm_(norm(twist.vel)), w_norm_(norm(twist.rot)) {}

// s is a distance when the twist has a linear part and an angle otherwise. Dividing by that part's
// norm gives the time both parts have run: with |vel| = 0.2, |rot| = 0.1 and s = 0.4, the frame
// moves 0.4 and turns 0.2 rad.
Frame TwistIntegraterRotAxis::Pos(double s) const noexcept {
  if (!(s > 0.0)) return f0_;
  double divisor = 0.0;
  Frame out = f0_;
  if (v_norm_ > kIntegratorThreshold) {
    divisor = v_norm_;
    out.p = plus(f0_.p, scaled(twist_.vel, s / v_norm_));
  } else if (w_norm_ > kIntegratorThreshold) {
    divisor = w_norm_;
  } else {
    return f0_;
  }
  // Multiplying from the left turns about the axes in which f0_ is given, not about the tool's
  // own.
  out.M = detail::fromKdl(KDL::Rot(detail::toKdl(scaled(twist_.rot, s / divisor))) * detail::toKdl(f0_.M));
  return out;
}

// The commanded x and y rates drive the y and z angles of the two-angle form, and the z rate is
// dropped. w_norm_ is computed from w_, so w_ must stay declared before it in the class.
TwistIntegraterOrvik5A::TwistIntegraterOrvik5A(const Frame& start, const Twist& twist) noexcept
    : f0_(start),
      v_(twist.vel),
      w_{0.0, twist.rot.x, twist.rot.y},
      v_norm_(norm(twist.vel)),
      w_norm_(norm(w_)),
      w0_(detail::fromKdl(RotationalInterpolation_EulerZyz::ToVector(detail::toKdl(start.M)))) {}

Frame TwistIntegraterOrvik5A::Pos(double s) const noexcept {
  if (!(s > 0.0)) return f0_;
  Frame out = f0_;
  double divisor = 0.0;
  if (v_norm_ > kIntegratorThreshold) {
    divisor = v_norm_;
    out.p = plus(f0_.p, scaled(v_, s / v_norm_));
  } else if (w_norm_ > kIntegratorThreshold) {
    divisor = w_norm_;
  } else {
    // Only a rotation about z was commanded, which this arm cannot follow: stay at the start.
    return f0_;
  }
  // Adds to the angles instead of multiplying rotations, so the result stays within the two angles
  // the arm can turn.
  out.M = detail::fromKdl(RotationalInterpolation_EulerZyz::ToRotation(detail::toKdl(plus(w0_, scaled(w_, s / divisor)))));
  return out;
}

std::unique_ptr<TwistIntegraterInterface> CreateTwistIntegrater(const Frame& start, const Twist& twist, int type) {
  if (type == kRotInterpEulerZyz) return std::make_unique<TwistIntegraterOrvik5A>(start, twist);
  return std::make_unique<TwistIntegraterRotAxis>(start, twist);
}

// Cartesian speed move.

TPDirTrajectoryCartesian::TPDirTrajectoryCartesian(const Param& param, int type) : param_(param), type_(type) {}

TPDirTrajectoryCartesian::TPDirTrajectoryCartesian(const Frame& start, const Param& param, int type)
    : param_(param), type_(type) {
  Frame regulated = start;
  // Brings the orientation into the form for this type first, because setPath takes its frame as
  // given.
  regulated.M = RotationHandler::Regulate(start.M, type);
  setPath(regulated);
}

TPDirTrajectoryCartesian::~TPDirTrajectoryCartesian() = default;

void TPDirTrajectoryCartesian::setPath(const Frame& start) noexcept {
  start_ = start;
  state_.frame = start_;
  if (type_ == kRotInterpEulerZyz) {
    integrater_.emplace<TwistIntegraterOrvik5A>(start_, param_.twist);
  } else {
    integrater_.emplace<TwistIntegraterRotAxis>(start_, param_.twist);
  }
  path_complete_ = true;
}

// Both parts must be small: a pure rotation is still a move.
bool TPDirTrajectoryCartesian::isNullTrajectory() const noexcept {
  return norm(param_.twist.vel) < kCartesianNullThreshold && norm(param_.twist.rot) < kCartesianNullThreshold;
}

void TPDirTrajectoryCartesian::computeFrameByS(double s, Frame& out) const noexcept {
  if (const auto* rot_axis = std::get_if<TwistIntegraterRotAxis>(&integrater_)) {
    out = rot_axis->Pos(s);
  } else if (const auto* five_axis = std::get_if<TwistIntegraterOrvik5A>(&integrater_)) {
    out = five_axis->Pos(s);
  } else {
    out = start_;
  }
}

const TPDirTrajectoryCartesian::CartesianState& TPDirTrajectoryCartesian::updateState(double dt, double velocity_scale) noexcept {
  advance(state_, dt, velocity_scale, [this](double s) { computeFrameByS(s, state_.frame); });
  return state_;
}

}  // namespace orvik
