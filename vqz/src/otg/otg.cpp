// Jerk-limited profiles to a target at rest.
//
// Every joint's profile has the same shape: an optional brake that brings |a| back to the limit, a
// time-optimal change of velocity from the current (v, a) to a peak velocity vp with a = 0 (three
// constant-jerk pieces: +-J, 0, -+J), a cruise at vp, and the time-optimal stop from (vp, 0) to rest
// (three pieces). Pontryagin's principle makes the jerk bang-bang with arcs on the acceleration and
// velocity limits, and the velocity of a profile ending at rest has one extremum with a = 0 after the
// start-up ramp: that extremum is vp. The distance D(vp) covered without cruise grows with vp, so
//   - the minimal duration uses the largest |vp| <= vmax whose D(vp) does not overshoot the target,
//     with a cruise when |vp| = vmax;
//   - a longer duration T uses a smaller |vp| (towards 0) with a cruise that covers the rest; the
//     duration of that family grows continuously to infinity as vp -> 0, so every T above the minimum
//     is reachable (no blocked intervals for targets at rest).
// Both unknowns are found with a bracketed Brent iteration of bounded length.
#include "vqz/otg/otg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace vqz::otg {
namespace {

constexpr int kMaxIterations = 100;
constexpr int kMaxBracketSteps = 60;

struct Limits {
  double v, a, j;
};

// Advances (p, v, a) by t seconds at constant jerk j.
inline void advance(double& p, double& v, double& a, double j, double t) noexcept {
  p += t * (v + t * (0.5 * a + t * j * (1.0 / 6.0)));
  v += t * (a + 0.5 * t * j);
  a += t * j;
}

// Time-optimal change from velocity v0 with acceleration a0 (|a0| <= A) to velocity vt with a = 0:
// jerk s*J for t1, 0 for t2 (at the acceleration limit), -s*J for t3.
struct Ramp {
  double s, t1, t2, t3;
};

inline Ramp ramp_to(double v0, double a0, double vt, const Limits& l) noexcept {
  // Velocity reached when the acceleration is taken to 0 as fast as possible: above it we must push
  // the acceleration up first, below it down.
  const double v_settle = v0 + a0 * std::fabs(a0) / (2.0 * l.j);
  const double s = vt >= v_settle ? 1.0 : -1.0;
  const double w0 = s * v0, b0 = s * a0, wt = s * vt;  // mirrored into the upward case
  double peak = std::sqrt(std::max(l.j * (wt - w0) + 0.5 * b0 * b0, 0.0));
  peak = std::max(peak, std::max(b0, 0.0));
  Ramp r{s, 0.0, 0.0, 0.0};
  if (peak <= l.a) {
    r.t1 = (peak - b0) / l.j;
    r.t3 = peak / l.j;
  } else {
    r.t1 = (l.a - b0) / l.j;
    r.t3 = l.a / l.j;
    r.t2 = std::max(0.0, ((wt - w0) - (2.0 * l.a * l.a - b0 * b0) / (2.0 * l.j)) / l.a);
  }
  return r;
}

// Duration of the time-optimal stop from (vp, 0); it covers vp * duration / 2.
inline double stop_time(double vp, const Limits& l) noexcept {
  const double w = std::fabs(vp);
  return w * l.j <= l.a * l.a ? 2.0 * std::sqrt(w / l.j) : w / l.a + l.a / l.j;
}

struct Shape {
  double distance;  // ramp to vp plus stop, without cruise
  double time;
};

inline Shape shape(double v0, double a0, double vp, const Limits& l) noexcept {
  const Ramp r = ramp_to(v0, a0, vp, l);
  double p = 0.0, v = v0, a = a0;
  advance(p, v, a, r.s * l.j, r.t1);
  advance(p, v, a, 0.0, r.t2);
  advance(p, v, a, -r.s * l.j, r.t3);
  const double ts = stop_time(vp, l);
  return {p + 0.5 * vp * ts, r.t1 + r.t2 + r.t3 + ts};
}

// Brent's method on a sign-changing bracket [a, b]. Returns the bracket it ends with; `b` holds the
// point with the smaller |f|. Stops when |f(b)| <= ftol, the bracket is down to rounding, or after
// kMaxIterations evaluations.
struct Bracket {
  double a, fa, b, fb;
};

template <class F>
Bracket brent(F&& f, double a, double fa, double b, double fb, double ftol) noexcept {
  if (std::fabs(fa) < std::fabs(fb)) {
    std::swap(a, b);
    std::swap(fa, fb);
  }
  double c = a, fc = fa, d = 0.0;
  bool bisected = true;
  for (int it = 0; it < kMaxIterations; ++it) {
    const double xtol = 4.0 * std::numeric_limits<double>::epsilon() * std::fabs(b) + 1e-300;
    if (std::fabs(fb) <= ftol || std::fabs(b - a) <= xtol) break;
    double s;
    if (fa != fc && fb != fc) {
      s = a * fb * fc / ((fa - fb) * (fa - fc)) + b * fa * fc / ((fb - fa) * (fb - fc)) +
          c * fa * fb / ((fc - fa) * (fc - fb));
    } else {
      s = b - fb * (b - a) / (fb - fa);
    }
    const double lo = std::min((3.0 * a + b) * 0.25, b), hi = std::max((3.0 * a + b) * 0.25, b);
    if (!(s > lo && s < hi) || (bisected && std::fabs(s - b) >= 0.5 * std::fabs(b - c)) ||
        (!bisected && std::fabs(s - b) >= 0.5 * std::fabs(c - d)) || (bisected && std::fabs(b - c) < xtol) ||
        (!bisected && std::fabs(c - d) < xtol)) {
      s = 0.5 * (a + b);
      bisected = true;
    } else {
      bisected = false;
    }
    const double fs = f(s);
    d = c;
    c = b;
    fc = fb;
    if ((fa < 0.0) != (fs < 0.0)) {
      b = s;
      fb = fs;
    } else {
      a = s;
      fa = fs;
    }
    if (std::fabs(fa) < std::fabs(fb)) {
      std::swap(a, b);
      std::swap(fa, fb);
    }
  }
  return {a, fa, b, fb};
}

// One joint's plan, in a frame mirrored by `sign` so that the target lies ahead of the point where
// the time-optimal stop would come to rest.
struct Plan {
  enum class Kind : std::uint8_t {
    Rest,    // the time-optimal stop lands on the target; a longer duration waits there
    Peak,    // ramp to the peak velocity vp, cruise, stop
    Settle,  // jerk +J for `nudge` seconds (easing an ongoing deceleration), then the time-optimal stop
  };
  Kind kind = Kind::Rest;
  double sign = 1.0;
  double vp = 0.0;
  double nudge = 0.0;
  double cruise = 0.0;  // Rest: the wait at the target
  double time = 0.0;
};

class JointPlanner {
 public:
  JointPlanner() noexcept = default;
  // `scale`: magnitude of the positions involved, which sets the rounding noise of distances.
  JointPlanner(double v0, double a0, double distance, double scale, const Limits& l) noexcept
      : l_(l), tol_(1e-12 * (1.0 + scale)) {
    const Shape rest = shape(v0, a0, 0.0, l);
    const double f0 = rest.distance - distance;
    // A moving joint whose stop lands within rounding of the target just stops: the distance left is
    // noise, and chasing it would add a time that grows with its cube root. From rest, any distance
    // is meant.
    rest_ = (v0 != 0.0 || a0 != 0.0) ? std::fabs(f0) <= tol_ : f0 == 0.0;
    sign_ = f0 <= 0.0 ? 1.0 : -1.0;
    v0_ = sign_ * v0;
    a0_ = sign_ * a0;
    dist_ = sign_ * distance;
    stop_time_ = rest.time;
    settle_v_ = v0_ + a0_ * std::fabs(a0_) / (2.0 * l.j);
  }

  Plan fastest() noexcept {
    if (rest_) return rest_plan(0.0);
    const double vmax = l_.v;
    // Decelerating towards a target beyond the stopping point, but short of where easing the
    // deceleration to zero would stop: ease it partly, then stop.
    if (a0_ < 0.0 && settle_v_ > 0.0 && shape(v0_, a0_, settle_v_, l_).distance > dist_) return settle();
    const Shape top = shape(v0_, a0_, vmax, l_);
    if (top.distance <= dist_) return peak(vmax, top);
    // Below the velocity limit the distance grows with vp from the settling velocity on; a state too
    // fast to be held within the limit brakes down to it, and below it when the target is near.
    return peak_root(settle_v_ < vmax ? std::max(settle_v_, 0.0) : 0.0, vmax);
  }

  // Durations in (lo, hi) that no profile of the stretched family reaches (lo >= hi: none).
  struct Gap {
    double lo = 0.0, hi = 0.0;
  };

  // Works out where stretching is possible: stretching lowers vp towards 0, and the profiles are
  // valid where D(vp) <= distance. D has at most one bump between 0 and the settling velocity (easing
  // off a deceleration costs distance), which can cut the valid range in two.
  Gap analyse(const Plan& fast) noexcept {
    analysed_ = true;
    low_top_ = fast.kind == Plan::Kind::Peak ? fast.vp : 0.0;
    high_lo_ = low_top_;
    if (fast.kind == Plan::Kind::Rest) return {};
    const double vtop = fast.kind == Plan::Kind::Peak ? fast.vp : settle_v_;
    const double m = std::min(settle_v_, vtop);
    if (fast.kind == Plan::Kind::Peak && !(m > 0.0)) return {};
    // Golden-section search for the top of the bump on [0, m].
    constexpr double kG = 0.6180339887498949;
    double a = 0.0, b = m;
    double x1 = b - kG * (b - a), x2 = a + kG * (b - a);
    double f1 = d(x1), f2 = d(x2);
    for (int it = 0; it < 60 && b - a > 1e-12 * m; ++it) {
      if (f1 < f2) {
        a = x1;
        x1 = x2;
        f1 = f2;
        x2 = a + kG * (b - a);
        f2 = d(x2);
      } else {
        b = x2;
        x2 = x1;
        f2 = f1;
        x1 = b - kG * (b - a);
        f1 = d(x1);
      }
    }
    const double vm = f1 > f2 ? x1 : x2, dm = std::max(f1, f2);
    if (fast.kind == Plan::Kind::Peak && dm <= dist_) return {};
    if (fast.kind == Plan::Kind::Settle && dm <= dist_) {
      // The bump lies beyond the top of the search (at the settling velocity itself): cut there.
      low_top_ = feasible_below(0.0, m);
      return {fast.time, timed(low_top_).time};
    }
    low_top_ = feasible_below(0.0, vm);
    if (fast.kind == Plan::Kind::Settle) return {fast.time, timed(low_top_).time};
    // Right-hand crossing, where D comes back down below the target after the bump (D rises again
    // above the settling velocity, up to the target at the fastest vp).
    const double dm_end = d(m);
    if (dm_end > dist_) {
      high_lo_ = vtop;
    } else {
      const Bracket br = brent([this](double x) { return d(x) - dist_; }, vm, dm - dist_, m, dm_end - dist_,
                               0.01 * tol_);
      high_lo_ = br.fb <= tol_ ? br.b : br.a;
    }
    return {timed(high_lo_).time, timed(low_top_).time};
  }

  // A profile lasting `duration` (> fast.time) with vp lowered from the fastest one, assuming every vp
  // below it is valid. Empty when that assumption fails (see analyse()).
  std::optional<Plan> stretched_direct(const Plan& fast, double duration) noexcept {
    if (!(duration > fast.time)) return fast;
    if (fast.kind == Plan::Kind::Rest) return rest_plan(duration - fast.time);
    if (fast.kind != Plan::Kind::Peak) return std::nullopt;
    const std::optional<Plan> out = stretch_below(fast.vp, duration);
    if (out && valid(*out)) return out;
    return std::nullopt;
  }

  // A profile lasting `duration`, found by lowering vp within the valid ranges found by analyse().
  // Where `duration` falls in a gap, or stretching fails numerically, the joint arrives early.
  Plan stretched(const Plan& fast, double duration) noexcept {
    if (!(duration > fast.time)) return fast;
    if (fast.kind == Plan::Kind::Rest) return rest_plan(duration - fast.time);
    if (!analysed_) (void)analyse(fast);
    std::optional<Plan> out;
    if (fast.kind == Plan::Kind::Peak && high_lo_ < fast.vp && timed(high_lo_).time >= duration) {
      auto excess = [this, duration](double vp) { return timed(vp).time - duration; };
      const Bracket br = brent(excess, high_lo_, timed(high_lo_).time - duration, fast.vp, fast.time - duration,
                               1e-13 * duration);
      out = timed(br.b);
    } else if (low_top_ > 0.0) {
      out = stretch_below(low_top_, duration);
    }
    // A profile that overshoots the target (the valid range assumed above was wrong) is not used.
    return out && valid(*out) ? *out : fast;
  }

  double sign() const noexcept { return sign_; }
  double v0() const noexcept { return v0_; }
  double a0() const noexcept { return a0_; }

 private:
  double d(double vp) const noexcept { return shape(v0_, a0_, vp, l_).distance; }
  bool valid(const Plan& p) const noexcept { return d(p.vp) - dist_ <= tol_; }

  // Lowers vp from `top` (whose profile is not longer than `duration`) until the profile lasts
  // `duration`. Empty when even `top` is too slow.
  std::optional<Plan> stretch_below(double top, double duration) noexcept {
    auto excess = [this, duration](double vp) { return timed(vp).time - duration; };
    double hi = top, fhi = excess(hi);
    if (fhi >= 0.0) {
      if (fhi > 1e-9 * duration) return std::nullopt;
      return timed(hi);
    }
    double lo = hi, flo = fhi;
    for (int k = 0; k < kMaxBracketSteps && flo < 0.0; ++k) {
      hi = lo;
      fhi = flo;
      lo *= 0.125;
      flo = excess(lo);
    }
    if (flo < 0.0) return timed(lo);  // slower is not representable: this joint arrives a little early
    const Bracket br = brent(excess, lo, flo, hi, fhi, 1e-13 * duration);
    return timed(br.b);
  }

  Plan rest_plan(double wait) const noexcept {
    Plan p;
    p.kind = Plan::Kind::Rest;
    p.sign = sign_;
    p.cruise = wait;
    p.time = stop_time_ + wait;
    return p;
  }
  Plan peak(double vp, const Shape& s) const noexcept {
    Plan p;
    p.kind = Plan::Kind::Peak;
    p.sign = sign_;
    p.vp = vp;
    p.cruise = vp > 0.0 ? std::max(0.0, (dist_ - s.distance) / vp) : 0.0;
    p.time = s.time + p.cruise;
    return p;
  }
  Plan timed(double vp) const noexcept { return peak(vp, shape(v0_, a0_, vp, l_)); }

  // Largest vp in [lo, hi] whose D(vp) does not pass the target; D(lo) < distance < D(hi).
  double feasible_below(double lo, double hi) noexcept {
    const Bracket br = brent([this](double x) { return d(x) - dist_; }, lo, d(lo) - dist_, hi, d(hi) - dist_,
                             0.01 * tol_);
    return br.fb <= tol_ ? br.b : br.a;
  }

  Plan peak_root(double lo, double hi) noexcept {
    const Bracket br = brent([this](double x) { return d(x) - dist_; }, lo, d(lo) - dist_, hi, d(hi) - dist_,
                             0.01 * tol_);
    if (std::fabs(br.fb) <= tol_) {
      Plan p = timed(br.b);
      p.cruise = 0.0;
      p.time = shape(v0_, a0_, br.b, l_).time;
      return p;
    }
    // Where D(vp) is steep (square-root corners) rounding in vp leaves a residual: take the bracket end
    // that falls short of the target and cover the rest with a short cruise.
    const double vp = br.fb < 0.0 ? br.b : br.a;
    if (vp > 0.0) return timed(vp);
    Plan p = timed(br.b);
    p.cruise = 0.0;
    p.time = shape(v0_, a0_, br.b, l_).time;
    return p;
  }

  // The easing of the deceleration (jerk +J for t) before the time-optimal stop.
  Shape settle_shape(double t) const noexcept {
    double p = 0.0, v = v0_, a = a0_;
    advance(p, v, a, l_.j, t);
    const Shape s = shape(v, a, 0.0, l_);
    return {p + s.distance, t + s.time};
  }

  Plan settle() noexcept {
    const double tmax = -a0_ / l_.j;
    const Bracket br = brent([this](double t) { return settle_shape(t).distance - dist_; }, 0.0,
                             settle_shape(0.0).distance - dist_, tmax, settle_shape(tmax).distance - dist_,
                             0.01 * tol_);
    Plan p;
    p.kind = Plan::Kind::Settle;
    p.sign = sign_;
    p.nudge = br.b;
    p.time = settle_shape(br.b).time;
    return p;
  }

  Limits l_{1.0, 1.0, 1.0};
  double tol_ = 0.0;
  bool rest_ = false;
  double sign_ = 1.0, v0_ = 0.0, a0_ = 0.0, dist_ = 0.0;
  double stop_time_ = 0.0, settle_v_ = 0.0;
  bool analysed_ = false;
  double low_top_ = 0.0;  // stretching with vp in (0, low_top_] stays valid
  double high_lo_ = 0.0;  // and with vp in [high_lo_, fastest vp]
};

struct JointWork {
  Limits l;
  double brake_j = 0.0, brake_t = 0.0;
  double p1 = 0.0, v1 = 0.0, a1 = 0.0;  // state after the brake
  Plan fast, plan;
};

bool finite(double x) noexcept { return std::isfinite(x); }

struct Piece {
  double j, t;
  double a_end;     // exact acceleration at the end of the piece
  double v_end;     // exact velocity at the end, when `has_v`
  bool has_v;
};

void build(const JointWork& w, double p0, double v0, double a0, double target,
           Trajectory::JointProfile& out) noexcept {
  // Pieces are planned in the mirrored frame (velocity and acceleration times sign).
  const double sg = w.plan.sign, J = w.l.j;
  const double v1 = sg * w.v1, a1 = sg * w.a1;
  std::array<Piece, Trajectory::kMaxPieces> pieces{};
  std::size_t n = 0;
  auto add = [&](double j, double t, double a_end, double v_end, bool has_v) {
    if (t > 0.0 && n < pieces.size()) pieces[n++] = {sg * j, t, sg * a_end, sg * v_end, has_v};
  };
  add(sg * w.brake_j, w.brake_t, a1, 0.0, false);
  auto add_ramp = [&](double v, double a, double vt) {
    const Ramp r = ramp_to(v, a, vt, w.l);
    const double peak = r.t2 > 0.0 ? r.s * w.l.a : r.s * J * r.t3;
    add(r.s * J, r.t1, peak, 0.0, false);
    add(0.0, r.t2, peak, 0.0, false);
    add(-r.s * J, r.t3, 0.0, vt, true);
  };
  switch (w.plan.kind) {
    case Plan::Kind::Rest:
      add_ramp(v1, a1, 0.0);
      add(0.0, w.plan.cruise, 0.0, 0.0, true);
      break;
    case Plan::Kind::Settle: {
      double p = 0.0, v = v1, a = a1;
      advance(p, v, a, J, w.plan.nudge);
      add(J, w.plan.nudge, a, 0.0, false);
      add_ramp(v, a, 0.0);
      break;
    }
    case Plan::Kind::Peak: {
      const double vp = w.plan.vp;
      add_ramp(v1, a1, vp);
      add(0.0, w.plan.cruise, 0.0, vp, true);
      const double tj = std::min(std::sqrt(vp / J), w.l.a / J);
      const double ta = vp * J <= w.l.a * w.l.a ? 0.0 : vp / w.l.a - w.l.a / J;
      add(-J, tj, -J * tj, 0.0, false);
      add(0.0, ta, -J * tj, 0.0, false);
      add(J, tj, 0.0, 0.0, true);
      break;
    }
  }
  // Where a piece ends in a known velocity or acceleration, store the exact value rather than the
  // integrated one: a rounding residue in the acceleration would grow quadratically over a long cruise.
  double t = 0.0, p = p0, v = v0, a = a0;
  for (std::size_t k = 0; k < n; ++k) {
    out.start[k] = t;
    out.p[k] = p;
    out.v[k] = v;
    out.a[k] = a;
    out.j[k] = pieces[k].j;
    advance(p, v, a, pieces[k].j, pieces[k].t);
    a = pieces[k].a_end;
    if (pieces[k].has_v) v = pieces[k].v_end;
    t += pieces[k].t;
  }
  out.pieces = static_cast<std::uint8_t>(n);
  out.end = t;
  out.target = target;
}

}  // namespace

void Trajectory::at_time(double t, std::span<double> position, std::span<double> velocity,
                         std::span<double> acceleration) const noexcept {
  if (!(t > 0.0)) t = 0.0;
  for (std::size_t i = 0; i < dofs_; ++i) {
    const JointProfile& jp = joints_[i];
    double p = jp.target, v = 0.0, a = 0.0;
    if (t < jp.end && jp.pieces > 0) {
      std::size_t k = jp.pieces - 1;
      while (k > 0 && t < jp.start[k]) --k;
      p = jp.p[k];
      v = jp.v[k];
      a = jp.a[k];
      advance(p, v, a, jp.j[k], t - jp.start[k]);
    }
    if (!position.empty()) position[i] = p;
    if (!velocity.empty()) velocity[i] = v;
    if (!acceleration.empty()) acceleration[i] = a;
  }
}

std::expected<void, Error> calculate(const Input& in, Trajectory& out) noexcept {
  if (in.dofs == 0 || in.dofs > kMaxDofs) return std::unexpected(Error::InvalidDofs);
  const std::size_t n = in.dofs;
  for (std::size_t i = 0; i < n; ++i) {
    if (!finite(in.current_position[i]) || !finite(in.current_velocity[i]) || !finite(in.current_acceleration[i]) ||
        !finite(in.target_position[i]) || !finite(in.target_velocity[i]) || !finite(in.target_acceleration[i]))
      return std::unexpected(Error::NonFiniteInput);
    for (const double m : {in.max_velocity[i], in.max_acceleration[i], in.max_jerk[i]})
      if (!finite(m) || !(m > 0.0)) return std::unexpected(Error::InvalidLimit);
    if (in.target_velocity[i] != 0.0 || in.target_acceleration[i] != 0.0)
      return std::unexpected(Error::TargetNotAtRest);
  }

  std::array<JointWork, kMaxDofs> work;
  double duration = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    JointWork& w = work[i];
    w.l = {in.max_velocity[i], in.max_acceleration[i], in.max_jerk[i]};
    w.p1 = in.current_position[i];
    w.v1 = in.current_velocity[i];
    w.a1 = in.current_acceleration[i];
    if (std::fabs(w.a1) > w.l.a) {  // bring the acceleration back to its limit first
      w.brake_j = w.a1 > 0.0 ? -w.l.j : w.l.j;
      w.brake_t = (std::fabs(w.a1) - w.l.a) / w.l.j;
      advance(w.p1, w.v1, w.a1, w.brake_j, w.brake_t);
      w.a1 = std::copysign(w.l.a, w.a1);
    }
    const double scale = std::fabs(w.p1) + std::fabs(in.target_position[i]);
    JointPlanner planner(w.v1, w.a1, in.target_position[i] - w.p1, scale, w.l);
    w.fast = planner.fastest();
    duration = std::max(duration, w.brake_t + w.fast.time);
  }
  if (!finite(duration)) return std::unexpected(Error::DurationOverflow);

  // Joints that are faster than the slowest stretch to its duration, by lowering their peak velocity.
  std::array<JointPlanner, kMaxDofs> planners = {};
  bool direct = true;
  for (std::size_t i = 0; i < n && direct; ++i) {
    JointWork& w = work[i];
    const double scale = std::fabs(w.p1) + std::fabs(in.target_position[i]);
    planners[i] = JointPlanner(w.v1, w.a1, in.target_position[i] - w.p1, scale, w.l);
    const std::optional<Plan> p = planners[i].stretched_direct(w.fast, duration - w.brake_t);
    if (p) w.plan = *p;
    direct = p.has_value();
  }
  if (!direct) {
    // Some joint cannot take some durations (see JointPlanner::analyse): push the common duration
    // past them, then stretch every joint within its valid ranges.
    std::array<JointPlanner::Gap, kMaxDofs> gaps;
    for (std::size_t i = 0; i < n; ++i) {
      JointWork& w = work[i];
      const double scale = std::fabs(w.p1) + std::fabs(in.target_position[i]);
      planners[i] = JointPlanner(w.v1, w.a1, in.target_position[i] - w.p1, scale, w.l);
      gaps[i] = planners[i].analyse(w.fast);
      gaps[i].lo += w.brake_t;
      gaps[i].hi += w.brake_t;
    }
    for (std::size_t pass = 0; pass <= n; ++pass) {
      bool moved = false;
      for (std::size_t i = 0; i < n; ++i) {
        if (gaps[i].lo < duration && duration < gaps[i].hi) {
          duration = gaps[i].hi;
          moved = true;
        }
      }
      if (!moved) break;
    }
    for (std::size_t i = 0; i < n; ++i) work[i].plan = planners[i].stretched(work[i].fast, duration - work[i].brake_t);
  }

  Trajectory t;
  t.dofs_ = n;
  double end = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    JointWork& w = work[i];
    build(w, in.current_position[i], in.current_velocity[i], in.current_acceleration[i], in.target_position[i],
          t.joints_[i]);
    const Trajectory::JointProfile& jp = t.joints_[i];
    for (std::size_t k = 0; k < jp.pieces; ++k)
      if (!finite(jp.start[k]) || !finite(jp.p[k]) || !finite(jp.v[k]) || !finite(jp.a[k]))
        return std::unexpected(Error::DurationOverflow);
    if (!finite(jp.end)) return std::unexpected(Error::DurationOverflow);
    end = std::max(end, jp.end);
  }
  t.duration_ = end;
  out = t;
  return {};
}

}  // namespace vqz::otg
