#include "tg/path_reach.hpp"

#include <algorithm>
#include <cmath>

#include "tg/tg_kinematics.hpp"
#include "tg/tp_singularity_robust_trajectory.hpp"
#include "vqz/traj/tp_trajectory_cartesian.hpp"
#include "vqz/traj/tp_trajectory_joint.hpp"
#include "vqz/vqz_tg.h"

namespace orvik {

// The sources of this directory are compiled as one unit: the walk's helpers keep a namespace of their own.
namespace path_walk {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
/// A walk starts with this many steps and never takes a longer one.
constexpr double kFirstSteps = 8.0;
/// Halvings of the first step at most: a stretch where the joints turn faster than that (near a singularity) is
/// walked in the finest step, and the speed it needs is judged.
constexpr int kMaxHalvings = 8;
/// The share of kJointStep the next step aims at: joints that speed up along it still stay within kJointStep.
constexpr double kAim = 0.8;
/// Golden-section steps of the search for an extreme between two samples: the stretch shrinks to 1e-7 of itself.
constexpr int kSearchSteps = 34;
static_assert(PathWalk::kSearchPoses == 2 + kSearchSteps, "a search solves its two first poses, then one a step");
/// The bound between two samples is taken four times over, since the second derivative changes along the step.
constexpr double kBoundSafety = 4.0;
constexpr double kGolden = 0.6180339887498949;
/// Bisection steps that find the profile time of a path parameter.
constexpr int kTimeSteps = 50;

double widestMove(const JointArray& a, const JointArray& b) noexcept {
  double m = 0.0;
  for (std::size_t j = 0; j < a.size() && j < b.size(); ++j) m = std::max(m, std::abs(b[j] - a[j]));
  return m;
}

}  // namespace path_walk

using path_walk::kInf;

void PathReach::reset(std::size_t n) noexcept {
  low = JointArray(n);
  high = JointArray(n);
  for (std::size_t j = 0; j < n; ++j) {
    low[j] = kInf;
    high[j] = -kInf;
  }
  walked = false;
  fault = PATH_FAULT_NONE;
  joint = 0;
  value = 0.0;
  limit = 0.0;
  ended = false;
  end = JointArray(n);
  via_found = false;
  via = JointArray(n);
  solves = 0;
}

// ---- the walk ----

void PathWalk::Search::start(const Sample& from, const Sample& to, std::size_t j, double s) noexcept {
  a = from;
  joint = j;
  sign = s;
  best = std::max(sign * from.q[j], sign * to.q[j]);
  lo = from.u;
  hi = to.u;
  x1 = hi - path_walk::kGolden * (hi - lo);
  x2 = lo + path_walk::kGolden * (hi - lo);
  stage = 0;
}

bool PathWalk::Search::next(const PathCurve& curve) noexcept {
  JointArray q;
  const auto at = [&](double u) {
    if (!curve.solve(u, a.q, q)) return -kInf;
    const double v = sign * q[joint];
    best = std::max(best, v);
    return v;
  };
  if (stage == 0) {
    f1 = at(x1);
  } else if (stage == 1) {
    f2 = at(x2);
  } else if (f1 >= f2) {
    hi = x2;
    x2 = x1;
    f2 = f1;
    x1 = hi - path_walk::kGolden * (hi - lo);
    f1 = at(x1);
  } else {
    lo = x1;
    x1 = x2;
    f1 = f2;
    x2 = lo + path_walk::kGolden * (hi - lo);
    f2 = at(x2);
  }
  return ++stage >= 2 + path_walk::kSearchSteps;
}

void PathWalk::begin(const PathCurve& curve, const LimitParam& limits, const JointArray& start, PathReach& reach,
                     double u0, double u1, const JointArray& seed, double mark, std::size_t cap, bool scout) noexcept {
  curve_ = &curve;
  limits_ = &limits;
  reach_ = &reach;
  start_ = start;
  rebound();
  scout_ = scout;
  owed_ = 0;
  u0_ = u0;
  u1_ = u1;
  mark_ = mark > u0 && mark <= u1 ? mark : path_walk::kNaN;
  seed_ = seed;
  cap_ = cap;
  longest_ = (u1 - u0) / path_walk::kFirstSteps;
  finest_ = longest_ / static_cast<double>(1 << path_walk::kMaxHalvings);
  h_ = longest_;
  count_ = 0;
  chase_ = Chase{};
  searching_ = false;
  finishing_ = false;
  bend_before_ = JointArray(reach.low.size());
  bend_ = JointArray(reach.low.size());
  a_ = b_ = in_ = Sample{};
  reach.walked = true;
  phase_ = Phase::Start;
}

void PathWalk::rebound() noexcept {
  const std::size_t n = reach_->low.size();
  const LimitParam& limits = *limits_;
  upper_ = JointArray(n);
  lower_ = JointArray(n);
  limited_.fill(false);
  for (std::size_t j = 0; j < n && j < limits.upperPos().size() && j < limits.lowerPos().size(); ++j) {
    const double up = limits.upperPos()[j];
    const double low = limits.lowerPos()[j];
    if (!(up > low)) continue;  // no limits set for this joint
    limited_[j] = true;
    const double slack = VQZ_TG_POSITION_TOLERANCE * std::max(std::abs(up), std::abs(low));
    const double from = j < start_.size() ? start_[j] : 0.0;
    upper_[j] = std::max(up, from) + slack;
    lower_[j] = std::min(low, from) - slack;
  }
}

double PathWalk::upperBound(std::size_t j) const noexcept {
  return j < limited_.size() && limited_[j] && j < upper_.size() ? upper_[j] : kInf;
}

double PathWalk::lowerBound(std::size_t j) const noexcept {
  return j < limited_.size() && limited_[j] && j < lower_.size() ? lower_[j] : -kInf;
}

std::size_t PathWalk::step(std::size_t budget) noexcept {
  std::size_t used = 0;
  budget = std::max<std::size_t>(budget, 1);
  while (phase_ != Phase::Done) {
    const bool solves = phase_ == Phase::Start || phase_ == Phase::Advance || phase_ == Phase::Refine ||
                        (phase_ == Phase::Judge && searching_);
    if (solves) {
      if (used >= budget) return used;
      if (reach_->solves + owed_ >= cap_) {
        fail(PATH_FAULT_TOO_LONG);
        phase_ = Phase::Done;
        break;
      }
      ++used;
      ++reach_->solves;
    }
    switch (phase_) {
      case Phase::Start: {
        JointArray q;
        if (!curve_->solve(u0_, seed_, q)) {
          fail(PATH_FAULT_NO_SOLUTION);
          phase_ = Phase::Done;
          break;
        }
        then_ = u1_ > u0_ ? Phase::Advance : Phase::Finish;
        take(Sample{u0_, q});
        break;
      }
      case Phase::Advance: {
        double next = u1_ - b_.u <= h_ * (1.0 + 1e-9) ? u1_ : b_.u + h_;
        if (mark_ > b_.u && mark_ < next) next = mark_;
        JointArray qn;
        const bool found = curve_->solve(next, b_.q, qn);
        const double moved = found ? path_walk::widestMove(b_.q, qn) : kInf;
        const double step = next - b_.u;
        // (A step of the finest size, rounded in its sum, is not finer than it.)
        if (moved > kJointStep && step > finest_ * (1.0 + 1e-9)) {
          h_ = std::max(finest_, step * (found ? std::max(0.25, path_walk::kAim * kJointStep / moved) : 0.5));
          break;
        }
        if (!found) {
          // No solution within the finest step: the cycles would stop there. What came before it is judged.
          fail(PATH_FAULT_NO_SOLUTION);
          phase_ = Phase::Finish;
          break;
        }
        // The next step aims at kAim of the joint step, the joints keeping the pace they had.
        h_ = std::min(longest_, step * std::min(4.0, moved > 0.0 ? path_walk::kAim * kJointStep / moved : 4.0));
        then_ = next >= u1_ ? Phase::Finish : Phase::Advance;
        take(Sample{next, qn});
        break;
      }
      case Phase::Judge:
        if (searching_ && search_.next(*curve_)) {
          searching_ = false;
          searched();
        }
        break;
      case Phase::Finish:
        finish();
        break;
      case Phase::Refine:
        if (search_.next(*curve_)) {
          chase_.best = std::max(chase_.best, chase_.sign * search_.result());
          reach_->value = chase_.sign * chase_.best;
          phase_ = Phase::Done;
        }
        break;
      case Phase::Done:
        break;
    }
  }
  return used;
}

void PathWalk::fail(PathReach::Fault f) noexcept {
  // A joint beyond a limit outranks the rest; a pose without a solution outranks the speeds that lead to it.
  PathReach& r = *reach_;
  if (r.fault == PATH_FAULT_NONE || f == PATH_FAULT_POSITION ||
      (f == PATH_FAULT_NO_SOLUTION && r.fault == PATH_FAULT_SPEED)) {
    r.fault = f;
  }
}

void PathWalk::take(const Sample& s) noexcept {
  in_ = s;
  ++count_;
  if (count_ > 1) judgeSpeed(b_, s);
  if (!std::isnan(mark_) && s.u == mark_) {
    reach_->via_found = true;
    reach_->via = s.q;
  }
  if (count_ > 1 && chase_.on) {
    follow(s);
    judged_ = false;
    taken();
  } else if (count_ > 2) {
    bend_ = bendAt(a_, b_, s);
    JointArray widest = bend_;
    if (count_ > 3) {
      for (std::size_t j = 0; j < widest.size(); ++j) widest[j] = std::max(widest[j], bend_before_[j]);
    }
    judged_ = true;
    startJudge(a_, b_, widest);
  } else {
    judged_ = false;
    taken();
  }
}

void PathWalk::taken() noexcept {
  if (judged_) {
    if (chase_.on) follow(in_);
    bend_before_ = bend_;
  }
  a_ = b_;
  b_ = in_;
  phase_ = then_;
}

void PathWalk::finish() noexcept {
  if (count_ == 1) takeIn(b_.q);
  finishing_ = true;
  // The last stretch with the bend at its start (its end has no sample after it).
  if (count_ >= 2 && !chase_.on) return startJudge(a_, b_, count_ > 2 ? bend_before_ : JointArray(b_.q.size()));
  finished();
}

void PathWalk::finished() noexcept {
  if (!chase_.on) {
    phase_ = Phase::Done;
    return;
  }
  reach_->value = chase_.sign * chase_.best;
  if (!chase_.refined) {
    search_.start(chase_.before, chase_.after_due ? chase_.at : chase_.after, chase_.joint, chase_.sign);
    phase_ = Phase::Refine;
    return;
  }
  phase_ = Phase::Done;
}

void PathWalk::follow(const Sample& s) noexcept {
  if (chase_.after_due) {
    chase_.after = s;
    chase_.after_due = false;
  }
  const double v = chase_.sign * s.q[chase_.joint];
  if (v > chase_.best) {
    chase_.best = v;
    chase_.before = b_;
    chase_.at = s;
    chase_.after_due = true;
    chase_.refined = false;
  }
}

void PathWalk::takeIn(const JointArray& q) noexcept {
  for (std::size_t j = 0; j < q.size() && j < reach_->low.size(); ++j) {
    reach_->low[j] = std::min(reach_->low[j], q[j]);
    reach_->high[j] = std::max(reach_->high[j], q[j]);
  }
}

JointArray PathWalk::bendAt(const Sample& a, const Sample& b, const Sample& c) noexcept {
  JointArray k(b.q.size());
  const double ab = b.u - a.u;
  const double bc = c.u - b.u;
  const double ac = c.u - a.u;
  if (!(ab > 0.0 && bc > 0.0)) return k;
  for (std::size_t j = 0; j < b.q.size() && j < reach_->low.size(); ++j) {
    const double d0 = (b.q[j] - a.q[j]) / ab;
    const double d1 = (c.q[j] - b.q[j]) / bc;
    const double half = (d1 - d0) / ac;  // half the second derivative
    k[j] = 2.0 * std::abs(half);
    const bool turns = (b.q[j] >= a.q[j] && b.q[j] >= c.q[j]) || (b.q[j] <= a.q[j] && b.q[j] <= c.q[j]);
    if (turns && half != 0.0) {
      const double x = (a.u + b.u) / 2.0 - d0 / (2.0 * half);
      if (x >= a.u && x <= c.u) {
        const double v = a.q[j] + d0 * (x - a.u) + half * (x - a.u) * (x - b.u);
        reach_->low[j] = std::min(reach_->low[j], v);
        reach_->high[j] = std::max(reach_->high[j], v);
      }
    }
  }
  return k;
}

void PathWalk::judgeSpeed(const Sample& a, const Sample& b) noexcept {
  PathReach& r = *reach_;
  const double du = b.u - a.u;
  if (!(du > 0.0) || (r.fault != PATH_FAULT_NONE && r.fault != PATH_FAULT_SPEED)) return;
  const JointArray& max_v = limits_->maxVel();
  const double fastest = curve_->fastest();
  for (std::size_t j = 0; j < a.q.size() && j < b.q.size() && j < max_v.size(); ++j) {
    if (!(max_v[j] > 0.0)) continue;  // no speed limit set
    const double allowed = max_v[j] + VQZ_TG_SPEED_TOLERANCE;
    const double slope = std::abs(b.q[j] - a.q[j]) / du;
    if (!(slope * fastest > allowed)) continue;
    const double need = slope * curve_->rate(a.u, b.u);
    if (!(need > allowed)) continue;
    if (r.fault == PATH_FAULT_NONE) {
      r.fault = PATH_FAULT_SPEED;
      r.joint = j;
      r.value = need;
      r.limit = max_v[j];
    } else if (r.joint == j) {
      r.value = std::max(r.value, need);
    }
  }
}

void PathWalk::startJudge(const Sample& a, const Sample& b, const JointArray& bend) noexcept {
  takeIn(a.q);
  takeIn(b.q);
  ja_ = a;
  jb_ = b;
  jbend_ = bend;
  jjoint_ = 0;
  jside_ = 0;
  searching_ = false;
  phase_ = Phase::Judge;
  advanceJudge();
}

void PathWalk::advanceJudge() noexcept {
  const double h = jb_.u - ja_.u;
  for (; jjoint_ < ja_.q.size() && jjoint_ < reach_->low.size(); ++jjoint_, jside_ = 0) {
    const std::size_t j = jjoint_;
    if (!limited_[j]) continue;
    const double pad = path_walk::kBoundSafety * (j < jbend_.size() ? jbend_[j] : 0.0) * h * h / 8.0;
    if (jside_ == 0) {
      jside_ = 1;
      if (std::max(ja_.q[j], jb_.q[j]) + pad > upper_[j] && search(j, 1.0)) return;
    }
    if (jside_ == 1) {
      jside_ = 2;
      if (std::min(ja_.q[j], jb_.q[j]) - pad < lower_[j] && search(j, -1.0)) return;
    }
  }
  judgedStretch();
}

bool PathWalk::search(std::size_t j, double sign) noexcept {
  if (!scout_) {
    search_.start(ja_, jb_, j, sign);
    searching_ = true;
    return true;
  }
  owed_ += kSearchPoses;
  if (reach_->solves + owed_ > cap_) {
    fail(PATH_FAULT_TOO_LONG);
    phase_ = Phase::Done;
    return true;
  }
  return false;
}

void PathWalk::searched() noexcept {
  const std::size_t j = search_.joint;
  const double m = search_.result();
  if (search_.sign > 0.0) {
    reach_->high[j] = std::max(reach_->high[j], m);
    if (!(m <= upper_[j])) return beyond(j, 1.0, m, limits_->upperPos()[j]);
  } else {
    reach_->low[j] = std::min(reach_->low[j], m);
    if (!(m >= lower_[j])) return beyond(j, -1.0, m, limits_->lowerPos()[j]);
  }
  advanceJudge();
}

void PathWalk::beyond(std::size_t j, double sign, double value, double limit) noexcept {
  chase_.on = true;
  chase_.joint = j;
  chase_.sign = sign;
  // NaN, which no comparison holds, is as far as it goes.
  chase_.best = std::isnan(value) ? kInf : sign * value;
  fail(PATH_FAULT_POSITION);
  reach_->joint = j;
  reach_->limit = limit;
  reach_->value = value;
  judgedStretch();
}

void PathWalk::judgedStretch() noexcept {
  if (finishing_) return finished();
  taken();
}

// ---- the curves ----

bool JointPath::solve(double s, const JointArray&, JointArray& q) const noexcept {
  return t_->computeJntPoseByS(s, q) == 0;
}

double JointPath::fastest() const noexcept { return t_->getVelocityProfile().getTBVLimit().velocity; }

bool AlongPath::solve(double s, const JointArray& seed, JointArray& q) const noexcept {
  Frame f;
  t_->computeFrameByS(s, f);
  return kin_->computeIKPose(seed, f, q);
}

double AlongPath::timeAt(double s) const noexcept {
  const TimeBasedVelocityProfile& p = t_->getVelocityProfile();
  double lo = 0.0, hi = p.getDuration();
  if (!(s > p.getState(lo).position)) return lo;
  if (!(s < p.getState(hi).position)) return hi;
  for (int k = 0; k < path_walk::kTimeSteps; ++k) {
    const double mid = 0.5 * (lo + hi);
    (p.getState(mid).position < s ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

double AlongPath::rate(double s0, double s1) const noexcept {
  // A rest-to-rest profile speeds up to its middle and slows down after it.
  const TimeBasedVelocityProfile& p = t_->getVelocityProfile();
  const double t0 = timeAt(s0);
  const double t1 = timeAt(s1);
  const double middle = std::clamp(p.getDuration() / 2.0, t0, t1);
  return std::max({std::abs(p.getState(t0).velocity), std::abs(p.getState(t1).velocity),
                   std::abs(p.getState(middle).velocity)});
}

double AlongPath::fastest() const noexcept {
  const TimeBasedVelocityProfile& p = t_->getVelocityProfile();
  return std::max(p.getTBVLimit().velocity, std::abs(p.getState(p.getDuration() / 2.0).velocity));
}

Corner::Corner(const TgKinematics& kin, const TPDestTrajectory& first, const TPDestTrajectory& second, double at,
               const JointArray& end) noexcept
    : kin_(&kin),
      first_(&first),
      second_(&second),
      at_(at),
      end_(end),
      cartesian_(first.getSpaceType() == kSpaceCartesian && second.getSpaceType() == kSpaceCartesian) {
  if (cartesian_) static_cast<const TPTrajectoryCartesian&>(second).computeFrameByS(0.0, second_start_);
}

bool Corner::part(const TPDestTrajectory& t, double time, const JointArray& seed, JointArray& q) const noexcept {
  if (t.getSpaceType() == kSpaceJoint) return static_cast<const TPTrajectoryJoint&>(t).computeJntPoseByTime(time, q) == 0;
  Frame f;
  static_cast<const TPTrajectoryCartesian&>(t).computeFrameByTime(time, f);
  return kin_->computeIKPose(seed, f, q);
}

bool Corner::solve(double u, const JointArray& seed, JointArray& q) const noexcept {
  if (cartesian_) {
    // The cycle's updateBlendCartesian: the first's pose moved by the second's displacement from its start.
    Frame h, s;
    static_cast<const TPTrajectoryCartesian&>(*first_).computeFrameByTime(at_ + u, h);
    static_cast<const TPTrajectoryCartesian&>(*second_).computeFrameByTime(u, s);
    return kin_->computeIKPose(seed, TgKinematics::addDisplacement(h, second_start_, s), q);
  }
  // The cycle's updateBlendJoint: the steps of both added from where the first ends.
  JointArray h, s;
  if (!part(*first_, at_ + u, seed, h) || !part(*second_, u, seed, s)) return false;
  q = JointArray(end_.size());
  for (std::size_t j = 0; j < end_.size() && j < h.size() && j < s.size(); ++j) q[j] = h[j] + s[j] - end_[j];
  return true;
}

// ---- the judgement of a move ----

void PathJudge::clear() noexcept {
  stage_ = stages_ = 0;
  move_ = nullptr;
  before_ = nullptr;
  chain_ = nullptr;
  corner_ = false;
  scouting_ = false;
  owed_ = 0;
  narrowed_ = false;
}

bool PathJudge::begin(const LimitParam& limits, const JointArray& start, const TPDestTrajectory& move,
                      const TPDestTrajectory* before, double dt, double mark) noexcept {
  clear();
  reach_.reset(start.size());
  const auto common = [](const Trajectory& x) { return x.getGroupType() == Trajectory::GroupType::Common; };
  const bool cartesian = move.getSpaceType() == kSpaceCartesian;
  const bool blended = before != nullptr && common(*before) && before->isPathComplete() && before->getBlendData().flag;
  corner_ = blended && (cartesian || before->getSpaceType() == kSpaceCartesian);
  if (!cartesian && !corner_) return false;
  limits_ = &limits;
  start_ = start;
  seed_ = start;
  move_ = &move;
  before_ = corner_ ? before : nullptr;
  blend_start_ = corner_ ? before->getBlendData().start_time : 0.0;
  dt_ = dt;
  mark_ = mark;
  stages_ = (corner_ ? 2 : 0) + (cartesian ? 1 : 0);
  scout_.reset(start.size());
  scouting_ = true;
  enter();
  return true;
}

bool PathJudge::beginChain(const LimitParam& limits, const TPSingularityRobustTrajectory& line) noexcept {
  clear();
  reach_.reset(line.plannedStart().size());
  if (line.getSegments().empty()) return false;
  limits_ = &limits;
  chain_ = &line;
  start_ = line.plannedStart();
  seed_ = start_;
  mark_ = std::numeric_limits<double>::quiet_NaN();
  stages_ = line.getSegments().size();
  scout_.reset(start_.size());
  scouting_ = true;
  enter();
  return true;
}

void PathJudge::enter() noexcept {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  // Scouting, the walks count into the scout's reach, which carries the poses counted from stage to stage.
  PathReach& into = scouting_ ? scout_ : reach_;
  const std::size_t cap = scouting_ ? kMaxSolves - std::min(kMaxSolves, owed_) : kMaxSolves;
  for (; stage_ < stages_; ++stage_) {
    if (chain_ != nullptr) {
      const TPDestTrajectory& segment = *chain_->getSegments()[stage_];
      const PathCurve* curve = nullptr;
      if (segment.getSpaceType() == kSpaceJoint) {
        joint_curve_ = JointPath(static_cast<const TPTrajectoryJoint&>(segment));
        curve = &joint_curve_;
      } else {
        along_ = AlongPath(kin_, static_cast<const TPTrajectoryCartesian&>(segment));
        curve = &along_;
      }
      walk_.begin(*curve, *limits_, start_, into, 0.0, segment.getTotalS(), seed_, kNone, cap, scouting_);
      return;
    }
    if (corner_ && stage_ < 2) {
      // The cycles blend from the first cycle whose profile time is past the blend's start: up to one cycle after
      // it.
      const double at = blend_start_ + (stage_ == 1 ? dt_ : 0.0);
      const double until = before_->getTotalTime() - at;
      if (!(until > 0.0)) continue;
      corner_curve_ = Corner(kin_, *before_, *move_, at, start_);
      walk_.begin(corner_curve_, *limits_, start_, into, 0.0, until, start_, kNone, cap, scouting_);
      return;
    }
    // Alone from where the blend ends: the first's end, at the earliest.
    double from = 0.0;
    if (corner_) {
      const double alone = std::max(0.0, before_->getTotalTime() - blend_start_ - dt_);
      from = move_->getVelocityProfile().getState(alone).position;
    }
    const auto& cartesian = static_cast<const TPTrajectoryCartesian&>(*move_);
    along_ = AlongPath(kin_, cartesian);
    walk_.begin(along_, *limits_, start_, into, from, cartesian.getTotalS(), seed_, mark_, cap, scouting_);
    return;
  }
}

std::size_t PathJudge::step(std::size_t budget) noexcept {
  std::size_t used = 0;
  budget = std::max<std::size_t>(budget, 1);
  while (pending() && used < budget) {
    used += walk_.step(budget - used);
    if (!walk_.done()) break;
    advance();
  }
  return used;
}

void PathJudge::advance() noexcept {
  PathReach& r = scouting_ ? scout_ : reach_;
  if (scouting_) owed_ += walk_.owed();
  const bool last = stage_ + 1 == stages_;
  // The move's own path (or the chain's last segment) walked to its end: that is where the move ends.
  const bool own = chain_ != nullptr || !corner_ || stage_ >= 2;
  if (last && own && walk_.reachedEnd()) {
    r.ended = true;
    r.end = walk_.last();
  }
  seed_ = walk_.last();
  ++stage_;
  if (scouting_ && r.fault == PATH_FAULT_TOO_LONG) return refuse(scout_);
  if (r.fault != PATH_FAULT_NONE && r.fault != PATH_FAULT_SPEED) stage_ = stages_;
  if (stage_ < stages_) return enter();
  if (scouting_) {
    scouting_ = false;
    if (owed_ > 0 || narrowed_) {
      // Within the bound: the judgement proper, from the start, with its searches.
      stage_ = 0;
      seed_ = start_;
      return enter();
    }
    // No stretch called for a search: the scout's walk is the whole judgement.
    reach_ = scout_;
  }
  // A Cartesian target is judged like a joint target: where the path ends, and where an arc passes its via point,
  // lie within the limits whatever the arm starts from.
  if (reach_.ended) judgeTarget(reach_.end);
  if (reach_.via_found) judgeTarget(reach_.via);
}

void PathJudge::refuse(const PathReach& r) noexcept {
  reach_.walked = true;
  if (reach_.fault != PATH_FAULT_POSITION || r.fault == PATH_FAULT_POSITION) {
    reach_.fault = r.fault;
    reach_.joint = r.joint;
    reach_.value = r.value;
    reach_.limit = r.limit;
  }
  scouting_ = false;
  stage_ = stages_;
}

bool PathJudge::limitsChanged() noexcept {
  if (limits_ == nullptr || (!pending() && !reach_.walked)) return false;
  // The farthest each joint went so far, whichever pass took it.
  const PathReach& so_far = scouting_ ? scout_ : reach_;
  const JointArray& up = limits_->upperPos();
  const JointArray& low = limits_->lowerPos();
  for (std::size_t j = 0; j < so_far.low.size() && j < up.size() && j < low.size(); ++j) {
    if (!(up[j] > low[j])) continue;  // no limits set for this joint
    const double slack = VQZ_TG_POSITION_TOLERANCE * std::max(std::abs(up[j]), std::abs(low[j]));
    const double from = j < start_.size() ? start_[j] : 0.0;
    // A joint that starts beyond a limit may head back, not further out. Only a bound narrowed is held against what
    // was walked (under the bound it replaces, the walk judged it already; the reach between samples is an estimate
    // until the stretch's search refines it).
    const double upper = std::max(up[j], from) + slack;
    const double lower = std::min(low[j], from) - slack;
    const bool narrower = upper < walk_.upperBound(j) || lower > walk_.lowerBound(j);
    // The scout searched nothing: under a narrower bound its samples alone no longer stand for the judgement.
    if (narrower) narrowed_ = true;
    const bool over = upper < walk_.upperBound(j) && so_far.high[j] > upper;
    const bool under = lower > walk_.lowerBound(j) && so_far.low[j] < lower;
    if (!over && !under) continue;
    if (reach_.fault == PATH_FAULT_POSITION) return true;
    PathReach found = so_far;
    found.fault = PATH_FAULT_POSITION;
    found.joint = j;
    found.value = over ? so_far.high[j] : so_far.low[j];
    found.limit = over ? up[j] : low[j];
    refuse(found);
    return true;
  }
  if (pending()) walk_.rebound();
  return false;
}

void PathJudge::judgeTarget(const JointArray& q) noexcept {
  if (reach_.fault == PATH_FAULT_POSITION) return;
  const JointArray& up = limits_->upperPos();
  const JointArray& low = limits_->lowerPos();
  for (std::size_t j = 0; j < q.size() && j < up.size() && j < low.size(); ++j) {
    if (!(up[j] > low[j])) continue;  // no limits set for this joint
    const double slack = VQZ_TG_POSITION_TOLERANCE * std::max(std::abs(up[j]), std::abs(low[j]));
    const bool over = !(q[j] <= up[j] + slack);
    if (!over && q[j] >= low[j] - slack) continue;
    reach_.fault = PATH_FAULT_POSITION;
    reach_.joint = j;
    reach_.value = q[j];
    reach_.limit = over ? up[j] : low[j];
    return;
  }
}

}  // namespace orvik
