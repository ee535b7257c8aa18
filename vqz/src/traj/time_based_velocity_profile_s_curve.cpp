#include "vqz/traj/time_based_velocity_profile_s_curve.hpp"

#include <algorithm>
#include <cmath>

#include "block_cache.hpp"

namespace orvik {

namespace {
/// One per destination move, queued or spent.
using ProfileBlocks = BlockCache<TimeBasedVelocityProfileSCurve>;
}  // namespace

void* TimeBasedVelocityProfileSCurve::operator new(std::size_t size) { return ProfileBlocks::take(size); }
void TimeBasedVelocityProfileSCurve::operator delete(void* p, std::size_t size) noexcept {
  ProfileBlocks::give(p, size);
}

namespace {

using Timings = TimeBasedVelocityProfileSCurve::SCurveTimings;
using Init = TimeBasedVelocityProfileSCurve::SCurveInitializationParam;

// Acceleration below which the case-2 reduction stops shrinking it.
constexpr double kMinReducedAcc = 0.1;
constexpr double kAccReduction = 0.99;

Timings computeSCurveTimingsCase2(const Init& p) noexcept {
  const double v0 = p.data.start.velocity;
  const double v1 = p.data.end.velocity;
  const double d = p.data.distance();
  const double J = p.limit.jerk;
  double a = p.limit.acceleration;
  Timings t{};
  for (;;) {
    t.Tj1 = t.Tj2 = a / J;
    const double delta = a * a * a * a / (J * J) + 2.0 * (v0 * v0 + v1 * v1) + a * (4.0 * d - 2.0 * (a / J) * (v0 + v1));
    const double root = std::sqrt(delta);
    t.Ta = (a * a / J - 2.0 * v0 + root) / (2.0 * a);
    t.Td = (a * a / J - 2.0 * v1 + root) / (2.0 * a);
    t.Tv = 0.0;
    if (!t.isMaxAccNotReached()) break;
    a *= kAccReduction;
    if (!(a > kMinReducedAcc)) break;
  }
  // A rest-to-rest task so short that even the smallest reduced acceleration is not reached: the
  // timings above would make the jerk phases overlap and the position jump. Use the exact triangular
  // acceleration for the given jerk instead.
  if (t.isMaxAccNotReached() && d > 0.0 && v0 == 0.0 && v1 == 0.0) {
    const double a_exact = std::cbrt(d * J * J / 2.0);
    t.Tj1 = t.Tj2 = a_exact / J;
    t.Ta = t.Td = 2.0 * t.Tj1;
    t.Tv = 0.0;
  }
  return t;
}

Timings handleNegativeAccTime(Timings t, const Init& p) noexcept {
  const double v0 = p.data.start.velocity;
  const double v1 = p.data.end.velocity;
  const double d = p.data.distance();
  const double J = p.limit.jerk;
  if (t.Ta < 0.0) {
    t.Tj1 = 0.0;
    t.Ta = 0.0;
    t.Td = 2.0 * d / (v0 + v1);
    t.Tj2 = (J * d - std::sqrt(J * (J * d * d + (v1 - v0) * (v0 + v1) * (v0 + v1)))) / (J * (v0 + v1));
  }
  if (t.Td < 0.0) {
    t.Tj2 = 0.0;
    t.Td = 0.0;
    t.Ta = 2.0 * d / (v0 + v1);
    t.Tj1 = (J * d - std::sqrt(J * (J * d * d - (v1 - v0) * (v0 + v1) * (v0 + v1)))) / (J * (v0 + v1));
  }
  return t;
}

Timings computeSCurveTimingsCase1(const Init& p) noexcept {
  const double v0 = p.data.start.velocity;
  const double v1 = p.data.end.velocity;
  const double d = p.data.distance();
  const double V = p.limit.velocity;
  const double A = p.limit.acceleration;
  const double J = p.limit.jerk;
  Timings t{};
  if ((V - v0) * J < A * A) {  // maximum acceleration not reached while accelerating
    t.Tj1 = std::sqrt((V - v0) / J);
    t.Ta = 2.0 * t.Tj1;
  } else {
    t.Tj1 = A / J;
    t.Ta = t.Tj1 + (V - v0) / A;
  }
  if ((V - v1) * J < A * A) {  // nor while decelerating
    t.Tj2 = std::sqrt((V - v1) / J);
    t.Td = 2.0 * t.Tj2;
  } else {
    t.Tj2 = A / J;
    t.Td = t.Tj2 + (V - v1) / A;
  }
  t.Tv = d / V - (t.Ta / 2.0) * (1.0 + v0 / V) - (t.Td / 2.0) * (1.0 + v1 / V);
  if (t.Tv < 0.0) return computeSCurveTimingsCase2(p);
  if (t.isMaxAccNotReached() && A > kMinReducedAcc) return computeSCurveTimingsCase2(p);
  return handleNegativeAccTime(t, p);
}

}  // namespace

Timings TimeBasedVelocityProfileSCurve::computeTimes(const Init& p) noexcept { return computeSCurveTimingsCase1(p); }

void TimeBasedVelocityProfileSCurve::setProfile(const TBVState& start, const TBVState& end) noexcept {
  init_.data.start = start;
  init_.data.end = end;
  dirty_ = true;
}

void TimeBasedVelocityProfileSCurve::setLimit(const TBVLimit& limit) noexcept {
  init_.limit = limit;
  dirty_ = true;
}

bool TimeBasedVelocityProfileSCurve::computeAll() const noexcept {
  const SCurveTimings t = computeTimes(init_);
  const double J = init_.limit.jerk;
  param_.J = J;
  param_.minJ = -J;
  param_.alimA = J * t.Tj1;
  param_.alimD = -J * t.Tj2;
  param_.vlim = init_.data.start.velocity + (t.Ta - t.Tj1) * param_.alimA;
  param_.data = init_.data;
  param_.timings = t;
  dirty_ = false;
  return true;
}

const TimeBasedVelocityProfileSCurve::SCurveParam& TimeBasedVelocityProfileSCurve::getParam() const noexcept {
  refresh();
  return param_;
}

bool TimeBasedVelocityProfileSCurve::isValid() const noexcept {
  refresh();
  const SCurveTimings& t = param_.timings;
  for (double x : {t.Tj1, t.Tj2, t.Ta, t.Tv, t.Td, param_.vlim, param_.alimA, param_.alimD}) {
    if (!std::isfinite(x)) return false;
  }
  return t.Tj1 >= 0.0 && t.Tj2 >= 0.0 && t.Ta >= 0.0 && t.Tv >= 0.0 && t.Td >= 0.0;
}

double TimeBasedVelocityProfileSCurve::getDuration() const noexcept {
  refresh();
  return param_.timings.T();
}

double TimeBasedVelocityProfileSCurve::getFinalDecTime() const noexcept {
  refresh();
  return param_.timings.Ta + param_.timings.Tv;
}

TimeBasedVelocityProfile::TBVState TimeBasedVelocityProfileSCurve::getState(double t) const noexcept {
  refresh();
  const SCurveTimings& tm = param_.timings;
  const double T = tm.T();
  if (t > T) t = T;
  if (!(t > 0.0)) t = 0.0;
  if (t <= tm.Ta) return accPhase(t);
  if (t <= tm.Ta + tm.Tv) return constantVelPhase(t);
  return decPhase(t);
}

// Phase equations. Callers clamp t to the phase's range; these never throw.
TimeBasedVelocityProfile::TBVState TimeBasedVelocityProfileSCurve::accPhase(double t) const noexcept {
  const SCurveTimings& tm = param_.timings;
  const double q0 = param_.data.start.position;
  const double v0 = param_.data.start.velocity;
  const double J = param_.J;
  const double a = param_.alimA;
  const double vlim = param_.vlim;
  t = std::clamp(t, 0.0, tm.Ta);
  if (t <= tm.Tj1) return {q0 + v0 * t + J * t * t * t / 6.0, v0 + J * t * t / 2.0, J * t, J};
  if (t <= tm.Ta - tm.Tj1)
    return {q0 + v0 * t + (a / 6.0) * (3.0 * t * t - 3.0 * tm.Tj1 * t + tm.Tj1 * tm.Tj1), v0 + a * (t - tm.Tj1 / 2.0), a, 0.0};
  const double r = tm.Ta - t;
  return {q0 + (vlim + v0) * tm.Ta / 2.0 - vlim * r + J * r * r * r / 6.0, vlim - J * r * r / 2.0, J * r, -J};
}

TimeBasedVelocityProfile::TBVState TimeBasedVelocityProfileSCurve::constantVelPhase(double t) const noexcept {
  const SCurveTimings& tm = param_.timings;
  const double q0 = param_.data.start.position;
  const double v0 = param_.data.start.velocity;
  return {q0 + (v0 + param_.vlim) * tm.Ta / 2.0 + param_.vlim * (t - tm.Ta), param_.vlim, 0.0, 0.0};
}

TimeBasedVelocityProfile::TBVState TimeBasedVelocityProfileSCurve::decPhase(double t) const noexcept {
  const SCurveTimings& tm = param_.timings;
  const double T = tm.T();
  const double q1 = param_.data.end.position;
  const double v1 = param_.data.end.velocity;
  const double J = param_.J;
  const double a = param_.alimD;
  const double vlim = param_.vlim;
  t = std::min(t, T);
  const double tau = t - T + tm.Td;
  if (t <= T - tm.Td + tm.Tj2)
    return {q1 - (vlim + v1) * tm.Td / 2.0 + vlim * tau - J * tau * tau * tau / 6.0, vlim - J * tau * tau / 2.0, -J * tau, -J};
  if (t <= T - tm.Tj2)
    return {q1 - (vlim + v1) * tm.Td / 2.0 + vlim * tau + (a / 6.0) * (3.0 * tau * tau - 3.0 * tm.Tj2 * tau + tm.Tj2 * tm.Tj2),
            vlim + a * (tau - tm.Tj2 / 2.0), a, 0.0};
  const double r = T - t;
  return {q1 - v1 * r - J * r * r * r / 6.0, v1 + J * r * r / 2.0, -J * r, J};
}

TimeBasedVelocityProfile::TBVLimit TimeBasedVelocityProfileSCurve::computeLimitByTime(double T) const noexcept {
  const TBVLimit lim = init_.limit;
  if (!std::isfinite(T) || getDuration() > T) return lim;  // never sped up
  const double A = lim.acceleration;
  const double J = lim.jerk;
  const double d = init_.data.distance();
  // The cruise speed v of a profile lasting T: v^2 - s·v + A·d = 0 with s = (T - A/J)·A, its smaller root. Taken
  // as 2·A·d / (s + sqrt(s^2 - 4·A·d)), without the cancellation of s - sqrt(...) for long times (which gave
  // 0, and with it the fastest profile) and without squaring s.
  const double s = (T - A / J) * A;
  if (!(s > 0.0)) return lim;
  const double q = 4.0 * A * d / s / s;
  if (q > 1.0) return lim;  // T below the shortest profile of acceleration A: the limits' own is as long
  double v = 2.0 * A * d / (s * (1.0 + std::sqrt(1.0 - q)));
  // Below A^2/J the acceleration is not reached and the profile lasts d/v + 2·sqrt(v/J) instead (rest to rest):
  // the root above would leave it short by up to A/J. Fixed-point steps on that duration settle it; each step
  // shrinks the error by a factor of sqrt(v/J)/T, tiny here.
  if (v * J < A * A && init_.data.start.velocity == 0.0 && init_.data.end.velocity == 0.0) {
    for (int step = 0; step < 8; ++step) {
      const double rest = T - 2.0 * std::sqrt(v / J);
      if (!(rest > 0.0)) break;
      v = d / rest;
    }
  }
  // A zero-length task has no velocity that stretches it; a time so long that the speed vanishes in rounding
  // has none either: a speed of 0, which no profile can be timed with (the caller refuses it).
  if (!std::isfinite(v)) return lim;
  return {v, A, J};
}

}  // namespace orvik
