#include <algorithm>
#include <array>
#include <cmath>

#include "tg/interpolator.hpp"
#include "vqz/vqz_tg.h"

namespace orvik {
namespace {

bool isPiecewiseJoint(const Trajectory* t) noexcept {
  return t && t->getGroupType() == Trajectory::GroupType::Piecewise && t->getSpaceType() == kSpaceJoint;
}

using Polynomial = std::array<double, 6>;  // c[0] + c[1]·t + ... + c[5]·t^5
using Roots = std::array<double, 5>;

double value(const Polynomial& c, double t) noexcept {
  return c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * (c[4] + t * c[5]))));
}

Polynomial derivative(const Polynomial& c) noexcept { return {c[1], 2 * c[2], 3 * c[3], 4 * c[4], 5 * c[5], 0}; }

// The roots of `c` inside (lo, hi), ascending; returns their count. Between two roots of the derivative the
// polynomial is monotonic, so each root is bracketed there and found by bisection to the last bit: no iteration
// that may fail to settle, and a bounded amount of work (the degree is at most 5).
std::size_t rootsIn(const Polynomial& c, double lo, double hi, Roots& out) noexcept {
  int degree = 5;
  while (degree > 0 && c[static_cast<std::size_t>(degree)] == 0.0) --degree;
  if (degree == 0) return 0;
  if (degree == 1) {
    const double r = -c[0] / c[1];
    if (!(r > lo && r < hi)) return 0;
    out[0] = r;
    return 1;
  }
  Roots turns{};
  const std::size_t n_turns = rootsIn(derivative(c), lo, hi, turns);
  std::size_t n = 0;
  double a = lo;
  double fa = value(c, a);
  for (std::size_t k = 0; k <= n_turns; ++k) {
    const double b = k < n_turns ? turns[k] : hi;
    const double fb = value(c, b);
    if ((fa < 0 && fb > 0) || (fa > 0 && fb < 0)) {
      double l = a, h = b, fl = fa;
      for (int i = 0; i < 1100; ++i) {
        const double m = l + (h - l) / 2;
        if (m <= l || m >= h) break;
        const double fm = value(c, m);
        if ((fm < 0) == (fl < 0)) {
          l = m;
          fl = fm;
        } else {
          h = m;
        }
      }
      if (n < out.size()) out[n++] = l + (h - l) / 2;
    } else if (fb == 0 && k < n_turns && n < out.size()) {
      out[n++] = b;
    }
    a = b;
    fa = fb;
  }
  return n;
}

/// The largest and smallest value of `c` over [0, t]: at an end or where its derivative is 0.
struct Range {
  double min, max;
};
Range rangeOver(const Polynomial& c, double t) noexcept {
  Range r{std::min(value(c, 0), value(c, t)), std::max(value(c, 0), value(c, t))};
  Roots turns{};
  const std::size_t n = rootsIn(derivative(c), 0, t, turns);
  for (std::size_t k = 0; k < n; ++k) {
    const double v = value(c, turns[k]);
    r.min = std::min(r.min, v);
    r.max = std::max(r.max, v);
  }
  return r;
}

/// The change of `c` over a stretch of `d` from t, divided by d: (c(t + d) - c(t)) / d as a polynomial in t, each
/// term c[i]·((t + d)^i - t^i) / d expanded without the t^i that cancels, so a straight line gives its own slope.
constexpr double kBinomial[6][6] = {{1}, {1, 1}, {1, 2, 1}, {1, 3, 3, 1}, {1, 4, 6, 4, 1}, {1, 5, 10, 10, 5, 1}};

Polynomial differenceQuotient(const Polynomial& c, double d) noexcept {
  Polynomial out{};
  for (std::size_t i = 1; i < c.size(); ++i) {
    double power = 1.0;  // d^(i-k-1), from k = i - 1 down
    for (std::size_t k = i; k-- > 0;) {
      out[k] += c[i] * kBinomial[i][k] * power;
      power *= d;
    }
  }
  return out;
}

/// Where `c` turns within (0, t), and its ends: the places its value peaks.
struct Turns {
  std::array<double, 7> at{};
  std::size_t count = 0;
};
Turns turnsOver(const Polynomial& c, double t) noexcept {
  Turns out;
  out.at[0] = 0.0;
  out.at[1] = t;
  Roots roots{};
  const std::size_t n = rootsIn(derivative(c), 0, t, roots);
  for (std::size_t k = 0; k < n; ++k) out.at[2 + k] = roots[k];
  out.count = 2 + n;
  return out;
}

/// The speed of the widest step through `c` over [0, t] (its turns `turns`) on a cycle of `cycle` s: the most `c`
/// changes over any stretch of at most one cycle, per cycle. Along the stretches of a whole cycle the change is a
/// polynomial in the stretch's start; a shorter stretch changes most between two of its turns or ends.
double widestStep(const Polynomial& c, double t, double cycle, const Turns& turns) noexcept {
  const double span = std::min(cycle, t);
  const Range along = rangeOver(differenceQuotient(c, span), t - span);
  double widest = std::max(-along.min, along.max) * (span / cycle);
  for (std::size_t a = 0; a < turns.count; ++a) {
    for (std::size_t b = a + 1; b < turns.count; ++b) {
      if (std::abs(turns.at[b] - turns.at[a]) <= span) {
        widest = std::max(widest, std::abs(value(c, turns.at[b]) - value(c, turns.at[a])) / cycle);
      }
    }
  }
  return widest;
}

/// c(s - u) as a polynomial in u: the segment `c` read backwards from s.
Polynomial backwardsFrom(const Polynomial& c, double s) noexcept {
  Polynomial out{};
  for (std::size_t i = 0; i < c.size(); ++i) {
    // c[i]·(s - u)^i = c[i]·sum_m binomial(i, m)·s^(i-m)·(-u)^m
    double power = 1.0;  // s^(i-m), from m = i down
    for (std::size_t m = i + 1; m-- > 0;) {
      out[m] += c[i] * kBinomial[i][m] * power * (m % 2 == 0 ? 1.0 : -1.0);
      power *= s;
    }
  }
  return out;
}

/// The speed of the widest step that crosses from the end of `a` (lasting `ta`, its turns `a_turns`) into the
/// start of `b` (lasting `tb`, its turns `b_turns`) on a cycle of `cycle` s: the most the joint moves over a
/// stretch of at most one cycle that begins in `a` and ends in `b`, per cycle. A stretch of a whole cycle that
/// leaves `a` u before its end moves b(cycle - u) - a(ta - u), a polynomial in u; a shorter one moves most
/// between a turn (or the end) of `a` and a turn (or the start) of `b`.
double crossingStep(const Polynomial& a, double ta, const Turns& a_turns, const Polynomial& b, double tb,
                    const Turns& b_turns, double cycle) noexcept {
  double widest = 0.0;
  const double lo = std::max(0.0, cycle - tb);
  const double hi = std::min(cycle, ta);
  if (hi > lo) {
    Polynomial moved = backwardsFrom(b, cycle - lo);
    const Polynomial left = backwardsFrom(a, ta - lo);
    for (std::size_t k = 0; k < moved.size(); ++k) moved[k] -= left[k];
    const Range along = rangeOver(moved, hi - lo);
    widest = std::max(-along.min, along.max) / cycle;
  }
  for (std::size_t i = 0; i < a_turns.count; ++i) {
    const double before_end = ta - a_turns.at[i];
    if (before_end > cycle) continue;
    for (std::size_t k = 0; k < b_turns.count; ++k) {
      if (before_end + b_turns.at[k] > cycle) continue;
      widest = std::max(widest, std::abs(value(b, b_turns.at[k]) - value(a, a_turns.at[i])) / cycle);
    }
  }
  return widest;
}

}  // namespace

InterpolatorForTPPiecewiseTrajectory::InterpolatorForTPPiecewiseTrajectory(double dt, std::shared_ptr<RobotModelInterface> model,
                                                                           const LimitParam& limits)
    : Interpolator(dt, std::move(model), limits), smooth_(dof_) {}

int InterpolatorForTPPiecewiseTrajectory::updateTrajectory(const State&, double factor, Trajectory& head, Trajectory* second,
                                                           State& out) noexcept {
  out.group = 0;
  out.space = 1;
  out.blending = false;
  if (!isPiecewiseJoint(&head)) return kInterpUnknownKind;
  auto& h = static_cast<TPPiecewiseTrajectoryJoint&>(head);
  auto* s = isPiecewiseJoint(second) ? static_cast<TPPiecewiseTrajectoryJoint*>(second) : nullptr;
  const double dt = dt_ * factor;
  const double t0 = h.getCurrentTime();
  const auto& hs = h.updateState(dt);
  out.id = static_cast<int>(h.getID());
  out.time = hs.time;
  out.completed = hs.in_target;
  out.stopped = hs.zero_vel;
  if (s && t0 + dt >= h.getTimeFromStart() + h.getTotalTime()) {
    // Carry the part of the step beyond the head's end into the next segment.
    out.q = s->updateState(t0 + dt - h.getCurrentTime()).q;
  } else {
    out.q = hs.q;
  }
  return 0;
}

// The whole segment is checked, not a few samples of it: a polynomial between two points at rest can swing far
// beyond both. Its speed is the speed of the steps the generator makes through it, the most a joint moves in any
// stretch of at most one cycle (a cycle's step at any speed factor is such a stretch), not the polynomial's peak
// between the instants the cycle samples: samples recorded while the speed factor changed carry velocities and
// accelerations that lag the steps (the mean of the cycle before, and the change of that), so the polynomial
// through them bulges between two cycle instants that the arm passed within its limit. The speed may pass the
// limit by the tolerance the cycle's guard leaves room for (vqz_tg.h). The steps that cross into it from the
// segment the generator runs before it (`before`) are judged too, by the guard's own allowance: a segment longer
// than one cycle and shorter than two may carry almost two cycles' travel, which lands in the steps across its
// ends (durations that are not whole cycles, a replay slowed meanwhile), and a step across the end of a recorded
// ramp, where the acceleration drops at once, passes the limit a little more than the steps within a segment.
// The position peaks at an end or where the speed is 0; both are found in closed form from the segment's
// polynomial.
int InterpolatorForTPPiecewiseTrajectory::checkSegment(const TPPiecewiseTrajectoryJoint& t,
                                                       const TPPiecewiseTrajectoryJoint* before,
                                                       const LimitParam& limits, double cycle, SegmentFault* fault,
                                                       SegmentReach* reach) noexcept {
  const auto refuse = [&](int code, std::size_t j, double value, double limit) {
    if (fault) *fault = SegmentFault{j, value, limit};
    return code;
  };
  const double duration = t.getTotalTime();
  const JointArray& vmax = limits.maxVel();
  const JointArray& upper = limits.upperPos();
  const JointArray& lower = limits.lowerPos();
  const JointArray& start = t.getJntStartState().q;
  const bool crosses = before != nullptr && before->getJntStartState().q.size() == start.size();
  for (std::size_t j = 0; j < start.size(); ++j) {
    const Polynomial q = t.polynomial(j);
    const Turns turns = turnsOver(q, duration);
    const double speed = widestStep(q, duration, cycle, turns);
    if (j < vmax.size() && !(speed <= vmax[j] + VQZ_TG_SPEED_TOLERANCE)) return refuse(kSpeedExceeded, j, speed, vmax[j]);
    double crossing = 0.0;
    if (crosses) {
      const Polynomial b = before->polynomial(j);
      const double tb = before->getTotalTime();
      crossing = crossingStep(b, tb, turnsOver(b, tb), q, duration, turns, cycle);
      if (j < vmax.size() && !(crossing <= vmax[j] + VQZ_TG_SPEED_ALLOWANCE)) {
        return refuse(kSpeedExceeded, j, crossing, vmax[j]);
      }
    }
    Range p{value(q, 0), value(q, 0)};
    for (std::size_t k = 1; k < turns.count; ++k) {
      p.min = std::min(p.min, value(q, turns.at[k]));
      p.max = std::max(p.max, value(q, turns.at[k]));
    }
    if (reach && j < reach->widest.size()) {
      reach->widest[j] = speed;
      reach->crossing[j] = crossing;
      reach->low[j] = p.min;
      reach->high[j] = p.max;
    }
    // Position limits in force (an unset pair is not a limit). A segment that starts beyond one may only head
    // back: it must not go further out than where it starts.
    if (j < upper.size() && j < lower.size() && upper[j] > lower[j]) {
      const double slack = VQZ_TG_POSITION_TOLERANCE * std::max(std::abs(upper[j]), std::abs(lower[j]));
      if (!(p.max <= std::max(upper[j], start[j]) + slack)) return refuse(kPositionExceeded, j, p.max, upper[j]);
      if (!(p.min >= std::min(lower[j], start[j]) - slack)) return refuse(kPositionExceeded, j, p.min, lower[j]);
    }
  }
  return 0;
}

int InterpolatorForTPPiecewiseTrajectory::preProcessTrajectory(const JointArray&, const LimitParam& limits, Trajectory& trajectory,
                                                               Trajectory*) {
  if (!isPiecewiseJoint(&trajectory)) return -1;
  return checkSegment(static_cast<const TPPiecewiseTrajectoryJoint&>(trajectory), nullptr, limits, dt_, nullptr);
}

void InterpolatorForTPPiecewiseTrajectory::runJointSmooth(const State& raw, State& setpoint) noexcept {
  setpoint = raw;
  setpoint.q = smooth_.sample(raw.q);
}

void InterpolatorForTPPiecewiseTrajectory::entry(const JointArray& q, double factor) noexcept {
  vel_filter_.resetData(factor);
  smooth_.setData(q);
}

double InterpolatorForTPPiecewiseTrajectory::computeTotalMoveTime(const TrajectoryBuffer& buffer) const noexcept {
  double total = 0.0;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    const Trajectory* t = buffer.item(i);
    if (t && t->getGroupType() == Trajectory::GroupType::Piecewise)
      total += static_cast<const TPPiecewiseTrajectory*>(t)->getTotalTime();
  }
  return total;
}

}  // namespace orvik
