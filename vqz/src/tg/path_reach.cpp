#include "tg/path_reach.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "tg/tg_kinematics.hpp"
#include "vqz/traj/tp_trajectory_cartesian.hpp"
#include "vqz/traj/tp_trajectory_joint.hpp"
#include "vqz/vqz_tg.h"

namespace orvik {

// The sources of this directory are compiled as one unit: the walk's helpers keep a namespace of their own.
namespace path_walk {

constexpr double kInf = std::numeric_limits<double>::infinity();
/// A walk starts with this many steps and never takes a longer one.
constexpr double kFirstSteps = 8.0;
/// Halvings of the first step at most: a stretch where the joints turn faster than that (near a singularity,
/// where the cycle stops anyway) is walked in the finest step.
constexpr int kMaxHalvings = 8;
/// Poses a walk solves at most (about 2 us each): a line across the arm takes some 120; a path that needs more than
/// this (one that runs along a singularity, which the cycle refuses to cross at speed) is judged as far as they
/// take it and the rest is left to the cycle, so that queueing never holds the controller thread for long.
constexpr int kMaxSolves = 1000;
/// The share of kJointStep the next step aims at: joints that speed up along it still stay within kJointStep.
constexpr double kAim = 0.8;
/// Golden-section steps of the search for an extreme between two samples: the stretch shrinks to 1e-7 of itself.
constexpr int kSearchSteps = 34;
/// The bound between two samples is taken four times over, since the second derivative changes along the step.
constexpr double kBoundSafety = 4.0;
constexpr double kGolden = 0.6180339887498949;

struct Sample {
  double u = 0.0;
  JointArray q;
};

double widestMove(const JointArray& a, const JointArray& b) noexcept {
  double m = 0.0;
  for (std::size_t j = 0; j < a.size() && j < b.size(); ++j) m = std::max(m, std::abs(b[j] - a[j]));
  return m;
}

/// Walks the joint curve u -> q(u) that `solve(u, seed, q)` gives (false: no solution there) from u0 to u1 as the
/// header describes, judging it against the limits and taking its reach in. A curve found beyond a limit is walked
/// to its end all the same, for the farthest the joint goes: that is what a refusal names.
template <class Solve>
class Walk {
 public:
  Walk(const Solve& solve, const LimitParam& limits, const JointArray& start, PathReach& reach) noexcept
      : solve_(solve), reach_(reach), limits_(limits) {
    const std::size_t n = reach.low.size();
    upper_ = JointArray(n);
    lower_ = JointArray(n);
    for (std::size_t j = 0; j < n && j < limits.upperPos().size() && j < limits.lowerPos().size(); ++j) {
      const double up = limits.upperPos()[j];
      const double low = limits.lowerPos()[j];
      if (!(up > low)) continue;  // no limits set for this joint
      limited_[j] = true;
      const double slack = VQZ_TG_POSITION_TOLERANCE * std::max(std::abs(up), std::abs(low));
      const double from = j < start.size() ? start[j] : 0.0;
      upper_[j] = std::max(up, from) + slack;
      lower_[j] = std::min(low, from) - slack;
    }
  }

  /// False when the curve leaves the limits.
  bool run(double u0, double u1, const JointArray& seed) noexcept {
    reach_.walked = true;
    JointArray q;
    // No solution where it starts: left to the cycle, which stops there as before.
    if (!solved(u0, seed, q)) return true;
    take(Sample{u0, q});
    const double span = u1 - u0;
    if (!(span > 0.0)) return finish();
    const double longest = span / kFirstSteps;
    const double finest = longest / static_cast<double>(1 << kMaxHalvings);
    Sample last{u0, q};
    double h = longest;
    while (last.u < u1 && solves_ < kMaxSolves) {
      const double next = u1 - last.u <= h * (1.0 + 1e-9) ? u1 : last.u + h;
      JointArray qn;
      const bool found = solved(next, last.q, qn);
      const double moved = found ? widestMove(last.q, qn) : kInf;
      const double step = next - last.u;
      if (moved > PathJudge::kJointStep && step > finest) {
        h = std::max(finest, step * (found ? std::max(0.25, kAim * PathJudge::kJointStep / moved) : 0.5));
        continue;
      }
      // No solution within the finest step: the cycle stops there, as before; what came before it is judged.
      if (!found) break;
      take(Sample{next, qn});
      last = Sample{next, qn};
      // The next step aims at kAim of the joint step, the joints keeping the pace they had.
      h = std::min(longest, step * std::min(4.0, moved > 0.0 ? kAim * PathJudge::kJointStep / moved : 4.0));
    }
    return finish();
  }

 private:
  /// The joint found beyond a limit (its value multiplied by `sign`: 1 past the upper, -1 past the lower), and the
  /// farthest it goes: refined (searched between samples) or the best sample, with the samples around it.
  struct Chase {
    bool on = false;
    std::size_t joint = 0;
    double sign = 1.0;
    double best = -kInf;
    bool refined = true;
    bool after_due = false;
    Sample before, at, after;
  };

  bool solved(double u, const JointArray& seed, JointArray& q) const noexcept {
    ++solves_;
    return solve_(u, seed, q);
  }

  /// Takes sample `s` in; judges the stretch before the last one once the bend at both its ends is known.
  void take(const Sample& s) noexcept {
    ++count_;
    if (count_ > 1 && chase_.on) {
      follow(s);
    } else if (count_ > 2) {
      const JointArray bend = bendAt(before_, last_, s);
      JointArray widest = bend;
      if (count_ > 3) {
        for (std::size_t j = 0; j < widest.size(); ++j) widest[j] = std::max(widest[j], bend_before_[j]);
      }
      judge(before_, last_, widest);
      if (chase_.on) follow(s);
      bend_before_ = bend;
    }
    before_ = last_;
    last_ = s;
  }

  bool finish() noexcept {
    if (count_ == 1) takeIn(last_.q);
    // The last stretch with the bend at its start (its end has no sample after it).
    if (count_ >= 2 && !chase_.on) judge(before_, last_, count_ > 2 ? bend_before_ : JointArray(last_.q.size()));
    if (!chase_.on) return true;
    if (!chase_.refined) {
      const Sample& end = chase_.after_due ? chase_.at : chase_.after;
      chase_.best = std::max(chase_.best, chase_.sign * extreme(chase_.before, end, chase_.joint, chase_.sign));
    }
    reach_.beyond = true;
    reach_.value = chase_.sign * chase_.best;
    return false;
  }

  /// After a joint was found beyond a limit: follows it to the farthest sample, the one after `last_` being `s`.
  void follow(const Sample& s) noexcept {
    if (chase_.after_due) {
      chase_.after = s;
      chase_.after_due = false;
    }
    const double v = chase_.sign * s.q[chase_.joint];
    if (v > chase_.best) {
      chase_.best = v;
      chase_.before = last_;
      chase_.at = s;
      chase_.after_due = true;
      chase_.refined = false;
    }
  }

  void takeIn(const JointArray& q) noexcept {
    for (std::size_t j = 0; j < q.size() && j < reach_.low.size(); ++j) {
      reach_.low[j] = std::min(reach_.low[j], q[j]);
      reach_.high[j] = std::max(reach_.high[j], q[j]);
    }
  }

  /// The size of each joint's second derivative at `b` from its neighbours `a` and `c`; where a joint turns at
  /// `b`, the turn the parabola through the three samples makes is taken into the reach.
  JointArray bendAt(const Sample& a, const Sample& b, const Sample& c) noexcept {
    JointArray k(b.q.size());
    const double ab = b.u - a.u;
    const double bc = c.u - b.u;
    const double ac = c.u - a.u;
    if (!(ab > 0.0 && bc > 0.0)) return k;
    for (std::size_t j = 0; j < b.q.size() && j < reach_.low.size(); ++j) {
      const double d0 = (b.q[j] - a.q[j]) / ab;
      const double d1 = (c.q[j] - b.q[j]) / bc;
      const double half = (d1 - d0) / ac;  // half the second derivative
      k[j] = 2.0 * std::abs(half);
      const bool turns = (b.q[j] >= a.q[j] && b.q[j] >= c.q[j]) || (b.q[j] <= a.q[j] && b.q[j] <= c.q[j]);
      if (turns && half != 0.0) {
        const double x = (a.u + b.u) / 2.0 - d0 / (2.0 * half);
        if (x >= a.u && x <= c.u) {
          const double v = a.q[j] + d0 * (x - a.u) + half * (x - a.u) * (x - b.u);
          reach_.low[j] = std::min(reach_.low[j], v);
          reach_.high[j] = std::max(reach_.high[j], v);
        }
      }
    }
    return k;
  }

  /// Judges the stretch from `a` to `b`, whose joints bend by at most `bend`: the first joint whose extreme in it
  /// lies beyond a limit starts the chase.
  void judge(const Sample& a, const Sample& b, const JointArray& bend) noexcept {
    takeIn(a.q);
    takeIn(b.q);
    const double h = b.u - a.u;
    for (std::size_t j = 0; j < a.q.size() && j < reach_.low.size(); ++j) {
      if (!limited_[j]) continue;
      const double pad = kBoundSafety * (j < bend.size() ? bend[j] : 0.0) * h * h / 8.0;
      if (std::max(a.q[j], b.q[j]) + pad > upper_[j]) {
        const double m = extreme(a, b, j, 1.0);
        reach_.high[j] = std::max(reach_.high[j], m);
        if (!(m <= upper_[j])) return beyond(j, 1.0, m, limits_.upperPos()[j]);
      }
      if (std::min(a.q[j], b.q[j]) - pad < lower_[j]) {
        const double m = extreme(a, b, j, -1.0);
        reach_.low[j] = std::min(reach_.low[j], m);
        if (!(m >= lower_[j])) return beyond(j, -1.0, m, limits_.lowerPos()[j]);
      }
    }
  }

  void beyond(std::size_t j, double sign, double value, double limit) noexcept {
    chase_.on = true;
    chase_.joint = j;
    chase_.sign = sign;
    // NaN, which no comparison holds, is as far as it goes.
    chase_.best = std::isnan(value) ? kInf : sign * value;
    reach_.joint = j;
    reach_.limit = limit;
  }

  /// The highest (`sign` 1) or the lowest (`sign` -1) position of joint `j` between `a` and `b`: a golden-section
  /// search, each pose solved from `a`.
  double extreme(const Sample& a, const Sample& b, std::size_t j, double sign) const noexcept {
    double best = std::max(sign * a.q[j], sign * b.q[j]);
    JointArray q;
    const auto at = [&](double u) {
      if (!solved(u, a.q, q)) return -kInf;
      const double v = sign * q[j];
      best = std::max(best, v);
      return v;
    };
    double lo = a.u, hi = b.u;
    double x1 = hi - kGolden * (hi - lo), x2 = lo + kGolden * (hi - lo);
    double f1 = at(x1), f2 = at(x2);
    for (int k = 0; k < kSearchSteps; ++k) {
      if (f1 >= f2) {
        hi = x2;
        x2 = x1;
        f2 = f1;
        x1 = hi - kGolden * (hi - lo);
        f1 = at(x1);
      } else {
        lo = x1;
        x1 = x2;
        f1 = f2;
        x2 = lo + kGolden * (hi - lo);
        f2 = at(x2);
      }
    }
    return sign * best;
  }

  const Solve& solve_;
  PathReach& reach_;
  const LimitParam& limits_;
  JointArray upper_, lower_;  ///< the bounds judged, slack and the start included
  std::array<bool, kMaxJoints> limited_{};
  Sample before_, last_;
  JointArray bend_before_;  ///< the bend at `before_`, once known
  std::size_t count_ = 0;
  mutable int solves_ = 0;
  Chase chase_;
};

template <class Solve>
bool walk(const Solve& solve, const LimitParam& limits, const JointArray& start, PathReach& reach, double u0,
          double u1, const JointArray& seed) noexcept {
  return Walk<Solve>(solve, limits, start, reach).run(u0, u1, seed);
}

/// A Cartesian path by its parameter s, each pose solved from the seed given (the cycle's: the pose before).
struct AlongPath {
  const TgKinematics& kin;
  const TPTrajectoryCartesian& t;
  bool operator()(double s, const JointArray& seed, JointArray& q) const noexcept {
    Frame f;
    t.computeFrameByS(s, f);
    return kin.computeIKPose(seed, f, q);
  }
};

/// Two Cartesian moves blended, by the second's profile time u: the first's pose at `at` + u moved by the second's
/// displacement from its start, solved from the seed (the cycle's updateBlendCartesian).
struct CartesianCorner {
  const TgKinematics& kin;
  const TPTrajectoryCartesian& first;
  const TPTrajectoryCartesian& second;
  double at;
  Frame second_start;
  bool operator()(double u, const JointArray& seed, JointArray& q) const noexcept {
    Frame h, s;
    first.computeFrameByTime(at + u, h);
    second.computeFrameByTime(u, s);
    return kin.computeIKPose(seed, TgKinematics::addDisplacement(h, second_start, s), q);
  }
};

/// A joint move and a Cartesian move blended, by the second's profile time u: the steps of both added from where
/// the first ends (`end`), each Cartesian pose solved from the seed (the cycle's updateBlendJoint).
struct MixedCorner {
  const TgKinematics& kin;
  const TPDestTrajectory& first;
  const TPDestTrajectory& second;
  double at;
  const JointArray& end;
  bool part(const TPDestTrajectory& t, double time, const JointArray& seed, JointArray& q) const noexcept {
    if (t.getSpaceType() == kSpaceJoint) return static_cast<const TPTrajectoryJoint&>(t).computeJntPoseByTime(time, q) == 0;
    Frame f;
    static_cast<const TPTrajectoryCartesian&>(t).computeFrameByTime(time, f);
    return kin.computeIKPose(seed, f, q);
  }
  bool operator()(double u, const JointArray& seed, JointArray& q) const noexcept {
    JointArray h, s;
    if (!part(first, at + u, seed, h) || !part(second, u, seed, s)) return false;
    q = JointArray(end.size());
    for (std::size_t j = 0; j < end.size() && j < h.size() && j < s.size(); ++j) q[j] = h[j] + s[j] - end[j];
    return true;
  }
};

}  // namespace path_walk

void PathReach::reset(std::size_t n) noexcept {
  low = JointArray(n);
  high = JointArray(n);
  for (std::size_t j = 0; j < n; ++j) {
    low[j] = path_walk::kInf;
    high[j] = -path_walk::kInf;
  }
  walked = false;
  beyond = false;
  joint = 0;
  value = 0.0;
  limit = 0.0;
}

PathJudge::PathJudge(const TgKinematics& kin, const LimitParam& limits, const JointArray& start,
                     PathReach& reach) noexcept
    : kin_(kin), limits_(limits), start_(start), reach_(reach) {}

bool PathJudge::cartesian(const TPTrajectoryCartesian& t, double from, const JointArray& seed) noexcept {
  const path_walk::AlongPath along{kin_, t};
  return path_walk::walk(along, limits_, start_, reach_, from, t.getTotalS(), seed);
}

bool PathJudge::blend(const TPDestTrajectory& first, const TPDestTrajectory& second, double at,
                      const JointArray& end) noexcept {
  const double until = first.getTotalTime() - at;
  if (!(until > 0.0)) return true;
  if (first.getSpaceType() == kSpaceCartesian && second.getSpaceType() == kSpaceCartesian) {
    const auto& s = static_cast<const TPTrajectoryCartesian&>(second);
    path_walk::CartesianCorner corner{kin_, static_cast<const TPTrajectoryCartesian&>(first), s, at, Frame{}};
    s.computeFrameByS(0.0, corner.second_start);
    return path_walk::walk(corner, limits_, start_, reach_, 0.0, until, end);
  }
  const path_walk::MixedCorner corner{kin_, first, second, at, end};
  return path_walk::walk(corner, limits_, start_, reach_, 0.0, until, end);
}

}  // namespace orvik
