/*
 * Plans and samples a jerk-limited ramp from rest to a target velocity, an optional cruise and a
 * ramp back to zero. setProfile plans the first ramp into planned_ and leaves the cruise
 * open-ended. setStopTimePoint then copies that plan to driven_, cuts it short if the stop falls
 * inside the ramp, and appends the slowdown. mode_ tells the readers which is in force: 0 for
 * planned_ alone, 1 for driven_, const_time_ and stage2_ in turn.
 */
#include "vqz/traj/time_based_vel_target_profile_s_curve.hpp"

#include <algorithm>
#include <cmath>

namespace orvik {
namespace {
constexpr double kTimeThreshold = 0.001;
constexpr double kStopVelocity = 0.001;
}  // namespace

// t1 ends the jerk-up part, t2 the constant acceleration and T the ramp. With A = 2, J = 4 and v =
// 3, t1 is 0.5, c is (3 - 1) / 2 = 1, T is 2 and t2 is 1.5. Returns true when the ramp was cut to
// time; final_velocity is then still the requested one until computeStage1ABC replaces it.
bool TimeBasedVelTargetProfileSCurve::computeStage1Time(Stage1& s, double v, double time) const noexcept {
  const double A = limit_.acceleration;
  const double J = limit_.jerk;
  const double vt = std::max(0.0, std::min(v, limit_.velocity));
  s.t1 = A / J;
  const double gain = J * s.t1 * s.t1 / 2.0;  // velocity gained in one jerk part
  const double c = (vt - 2.0 * gain) / A;
  if (c > 0.0) {
    s.T = 2.0 * s.t1 + c;
    s.t2 = s.T - s.t1;
  } else {  // the acceleration limit is never attained
    s.t1 = std::sqrt(vt / J);
    s.T = 2.0 * s.t1;
    s.t2 = s.t1;
  }
  s.final_velocity = vt;
  // A time of 0.001 or less means no time cap, which stopStage1 relies on when it passes 0.
  if (s.T > time && time > kTimeThreshold) {
    s.T = time;
    s.t1 = s.t2 = time / 2.0;
    return true;
  }
  return false;
}

void TimeBasedVelTargetProfileSCurve::computeStage1ABC(Stage1& s, bool squeezed) const noexcept {
  const double J = limit_.jerk;
  // The polynomials take the time since the start of the ramp, not of their own part, so getStage1
  // needs no offsets.
  s.p0 = {0.0, 0.0, J / 2.0};
  s.p1 = {-J * s.t1 * s.t1 / 2.0, J * s.t1, 0.0};
  s.p2 = {-J * (s.t1 * s.t1 + s.t2 * s.t2) / 2.0, J * (s.t1 + s.t2), -J / 2.0};
  if (squeezed) s.final_velocity = s.p2(s.T);
}

void TimeBasedVelTargetProfileSCurve::setProfile(const State& target, double time) noexcept {
  mode_ = 0;
  const bool squeezed = computeStage1Time(planned_, target.velocity, time);
  computeStage1ABC(planned_, squeezed);
  driven_ = planned_;
  stage2_ = {};
  const_time_ = 0.0;
}

TimeBasedVelTargetProfile::State TimeBasedVelTargetProfileSCurve::getStage1(const Stage1& s, double t) noexcept {
  if (t < 0.0) return {};
  if (t > s.T) return {s.final_velocity, 0.0, 0.0};
  const Poly& p = t < s.t1 ? s.p0 : (t < s.t2 ? s.p1 : s.p2);
  return {p(t), p.c1 + 2.0 * p.c2 * t, 2.0 * p.c2};
}

double TimeBasedVelTargetProfileSCurve::getStage1Pos(const Stage1& s, double t) noexcept {
  const double J = 2.0 * s.p0.c2;
  if (t < 0.0) return 0.0;
  if (t < s.t1) return J * t * t * t / 6.0;
  if (t < s.t2) return (J * s.t1 / 6.0) * (s.t1 * s.t1 + 3.0 * t * t - 3.0 * s.t1 * t);
  if (t <= s.T) {
    const double tau = s.T - t;
    return s.T * s.final_velocity / 2.0 - tau * s.final_velocity + J * tau * tau * tau / 6.0;
  }
  return s.T * s.final_velocity / 2.0;
}

TimeBasedVelTargetProfile::State TimeBasedVelTargetProfileSCurve::getStage2(const Stage2& s, double J, double t) noexcept {
  const double v0 = s.start_velocity;
  if (t < 0.0) return {v0, 0.0, 0.0};
  if (t < s.t1) return {v0 - J * t * t / 2.0, -J * t, -J};
  if (t < s.t2) return {v0 - J * s.t1 * (t - s.t1 / 2.0), -J * s.t1, 0.0};
  if (t <= s.T) {
    const double tau = s.T - t;
    return {J * tau * tau / 2.0, -J * tau, J};
  }
  return {};
}

void TimeBasedVelTargetProfileSCurve::stopStage1(double t, Stage1& s) const noexcept {
  if (t < 0.0 || t > s.T) return;
  if (t < s.t1) {  // still jerking up: jerk down at once, symmetrically
    // A ramp without a constant part and with t1 = t gains J * t * t, so asking for that velocity
    // yields t1 = t and T = 2t.
    const bool squeezed = computeStage1Time(s, limit_.jerk * t * t, 0.0);
    computeStage1ABC(s, squeezed);
    return;
  }
  if (t < s.t2) {  // constant acceleration: start the jerk-down part now
    s.t2 = t;
    s.T = s.t1 + t;
    // Passing true makes final_velocity follow the shortened ramp: with J = 4 and t1 = 0.5, a cut
    // at t = 1 gives T = 1.5 and a velocity of 2.
    computeStage1ABC(s, true);
  }
}

TimeBasedVelTargetProfileSCurve::Stage2 TimeBasedVelTargetProfileSCurve::computeStage2(double v0) const noexcept {
  const double A = limit_.acceleration;
  const double J = limit_.jerk;
  v0 = std::max(0.0, v0);
  Stage2 s;
  s.start_velocity = v0;
  s.t1 = A / J;
  const double c = (v0 - J * s.t1 * s.t1) / A;
  if (c > 0.0) {
    s.T = 2.0 * s.t1 + c;
    s.t2 = s.T - s.t1;
  } else {
    s.t1 = std::sqrt(v0 / J);
    s.T = 2.0 * s.t1;
    s.t2 = s.t1;
  }
  return s;
}

void TimeBasedVelTargetProfileSCurve::setStopTimePoint(double tp) noexcept {
  if (!(tp >= 0.0)) return;
  // Cuts from planned_ each time, so a second call moves the stop instead of shortening an already
  // cut ramp.
  driven_ = planned_;
  if (tp <= planned_.T) {
    stopStage1(tp, driven_);
    const_time_ = 0.0;
  } else {
    const_time_ = tp - planned_.T;
  }
  stage2_ = computeStage2(driven_.final_velocity);
  mode_ = 1;
}

double TimeBasedVelTargetProfileSCurve::getDuration() const noexcept {
  switch (mode_) {
    case 0: return planned_.T;
    case 1: return driven_.T + const_time_ + stage2_.T;
    default: return 0.0;
  }
}

TimeBasedVelTargetProfile::State TimeBasedVelTargetProfileSCurve::getState(double t) const noexcept {
  switch (mode_) {
    case 0: return getStage1(planned_, t);
    case 1: {
      const double t_stop = driven_.T + const_time_;
      if (t <= t_stop) return getStage1(driven_, t);
      return getStage2(stage2_, limit_.jerk, t - t_stop);
    }
    default: return {};
  }
}

double TimeBasedVelTargetProfileSCurve::computeStopDistance(double t) const noexcept {
  if (t > planned_.T) return planned_.final_velocity * planned_.T / 2.0;
  // Works on a copy. The stop is taken to cover the same distance as the cut ramp, hence twice
  // that ramp less what was travelled by t.
  Stage1 cut = planned_;
  stopStage1(t, cut);
  return 2.0 * getStage1Pos(cut, cut.T) - getStage1Pos(cut, t);
}

bool TimeBasedVelTargetProfileSCurve::willStop() const noexcept {
  switch (mode_) {
    case 1: return true;
    // Without a stop point the profile comes to rest only if its target is practically zero.
    case 0: return planned_.final_velocity < kStopVelocity;
    default: return false;
  }
}

}  // namespace orvik
