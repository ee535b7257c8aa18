// Jerk-limited profiles to a target at rest.
//
// Each joint is planned in a frame mirrored so that its target lies ahead of the point where the
// time-optimal stop would bring it to rest. After an optional brake that brings |a| back to its limit,
// the fastest profile is one of:
//   - Peak: the time-optimal change from the current (v, a) to a peak velocity vp with a = 0 (three
//     constant-jerk pieces: +-J, 0, -+J), a cruise at vp, and the time-optimal stop from (vp, 0);
//   - Settle: for a joint that is already decelerating, or whose velocity would pass vmax before its
//     acceleration could be taken away: the brake at full jerk until the state can be held within vmax
//     (none when it already can), easing the deceleration with jerk +J, and the time-optimal stop.
// Pontryagin's principle makes the jerk bang-bang with arcs on the acceleration and velocity limits;
// the velocity has one extremum with a = 0 after the start-up ramp (vp), unless it only comes down
// (Settle). Along the chain Settle (growing easing time), Peak (vp growing up to vmax) and Peak at vmax
// (growing cruise), the distance and the duration both grow continuously from the time-optimal stop
// on, so the fastest profile to a target is the chain's member that covers its distance, and the chain's
// member of a given duration T covers the farthest distance any profile of duration T can.
//
// A longer duration T lowers vp of a Peak profile and cruises the rest, where that stays short of the
// target. Otherwise the joint takes the jerk lam * j_far(t) + (1 - lam) * j_stop(t), where j_far is the
// chain's member of duration T (it covers at least the distance) and j_stop the time-optimal stop
// followed by rest (it covers no more). The motion is linear in the jerk and the limits are convex, so
// the blend keeps every limit, ends at rest at T, and covers the mixed distance; lam picks the target.
// Every duration above the minimum is therefore reachable: there are no blocked durations.
// Unknowns are found with a bracketed Brent iteration of bounded length.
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

// Where the velocity would pass vmax before the acceleration could be taken away (settling velocity
// above vmax), the brake at full jerk that brings the state to where it can be held within vmax: jerk
// -J for t1, the acceleration limit for t2. From its end, easing the deceleration with jerk +J for
// up to `ease` seconds reaches (vmax, 0). Without such a velocity, the brake is empty and easing from
// a deceleration reaches the settling velocity.
struct Ease {
  double t1 = 0.0, t2 = 0.0;
  double p = 0.0, v = 0.0, a = 0.0;  // state at its end, p relative to its start
  double ease = 0.0;
};

inline Ease ease_from(double v0, double a0, const Limits& l) noexcept {
  Ease e{0.0, 0.0, 0.0, v0, a0, 0.0};
  if (v0 + a0 * std::fabs(a0) / (2.0 * l.j) > l.v) {
    const Ramp r = ramp_to(v0, a0, l.v, l);  // downwards: -J, hold, +J
    advance(e.p, e.v, e.a, -l.j, r.t1);
    advance(e.p, e.v, e.a, 0.0, r.t2);
    e.t1 = r.t1;
    e.t2 = r.t2;
    e.a = -l.j * r.t3;
    e.ease = r.t3;
  } else if (a0 < 0.0 && v0 - a0 * a0 / (2.0 * l.j) > 0.0) {
    e.ease = -a0 / l.j;
  }
  return e;
}

// One joint's plan, in the frame mirrored by `sign`.
struct Plan {
  enum class Kind : std::uint8_t {
    Rest,    // the time-optimal stop lands on the target; a longer duration waits there
    Peak,    // ramp to the peak velocity vp, cruise, stop
    Settle,  // brake into the velocity limit if needed, jerk +J for `nudge` seconds, time-optimal stop
  };
  Kind kind = Kind::Rest;
  double sign = 1.0;
  double vp = 0.0;
  double nudge = 0.0;
  double cruise = 0.0;    // Rest: the wait at the target
  double time = 0.0;
  double distance = 0.0;  // covered, in the mirrored frame
  // Below 1: the joint takes mix times this profile's jerk plus (1 - mix) times that of the
  // time-optimal stop followed by rest.
  double mix = 1.0;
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
    stop_dist_ = sign_ * rest.distance;
    settle_v_ = v0_ + a0_ * std::fabs(a0_) / (2.0 * l.j);
    ease_ = ease_from(v0_, a0_, l);
    // Peak profiles with vp below the settling velocity lose distance to a needless stop of the
    // deceleration; the chain takes them from there on (or from 0, where the stop lands).
    vlo_ = std::min(std::max(settle_v_, 0.0), l.v);
  }

  Plan fastest() noexcept {
    if (rest_) return rest_plan(0.0);
    // A target short of where the easing ends (at vmax, or at the settling velocity) is reached by
    // easing partly.
    if (ease_.ease > 0.0 && shape(v0_, a0_, vlo_, l_).distance > dist_) return settle();
    const Shape top = shape(v0_, a0_, l_.v, l_);
    if (top.distance <= dist_) return peak(l_.v, top);
    return peak_root(vlo_, l_.v);
  }

  // A profile lasting `duration` (above fast.time) that ends on the target.
  Plan stretched(const Plan& fast, double duration) noexcept {
    if (!(duration > fast.time)) return fast;
    if (fast.kind == Plan::Kind::Rest) return rest_plan(duration - fast.time);
    if (fast.kind == Plan::Kind::Peak) {
      const std::optional<Plan> out = stretch_below(fast.vp, duration);
      if (out && valid(*out)) return *out;
    }
    // Lowering vp passes the target (or the profile has no vp): blend the farthest profile of this
    // duration with the stop.
    Plan far = farthest(duration);
    const double span = far.distance - stop_dist_;
    far.mix = span > 0.0 ? std::clamp((dist_ - stop_dist_) / span, 0.0, 1.0) : 1.0;
    return far;
  }

 private:
  double d(double vp) const noexcept { return shape(v0_, a0_, vp, l_).distance; }
  bool valid(const Plan& p) const noexcept { return d(p.vp) - dist_ <= tol_; }

  // The member of the chain (see the top of this file) that lasts `duration` (at least the stop).
  Plan farthest(double duration) noexcept {
    if (ease_.ease > 0.0) {
      const Shape end = shape(v0_, a0_, vlo_, l_);
      if (duration < end.time) {
        const Bracket br = brent([this, duration](double t) { return settle_shape(t).time - duration; }, 0.0,
                                 stop_time_ - duration, ease_.ease, end.time - duration, 1e-13 * duration);
        return settle_plan(br.b);
      }
    }
    const Shape top = shape(v0_, a0_, l_.v, l_);
    if (duration < top.time) {
      const Shape low = shape(v0_, a0_, vlo_, l_);
      const Bracket br = brent([this, duration](double vp) { return shape(v0_, a0_, vp, l_).time - duration; },
                               vlo_, low.time - duration, l_.v, top.time - duration, 1e-13 * duration);
      Plan p = peak(br.b, shape(v0_, a0_, br.b, l_));
      p.cruise = 0.0;
      p.time = shape(v0_, a0_, br.b, l_).time;
      p.distance = d(br.b);
      return p;
    }
    Plan p = peak(l_.v, top);
    p.cruise = duration - top.time;
    p.time = duration;
    p.distance = top.distance + l_.v * p.cruise;
    return p;
  }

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
    p.distance = stop_dist_;
    return p;
  }
  Plan peak(double vp, const Shape& s) const noexcept {
    Plan p;
    p.kind = Plan::Kind::Peak;
    p.sign = sign_;
    p.vp = vp;
    p.cruise = vp > 0.0 ? std::max(0.0, (dist_ - s.distance) / vp) : 0.0;
    p.time = s.time + p.cruise;
    p.distance = s.distance + vp * p.cruise;
    return p;
  }
  Plan timed(double vp) const noexcept { return peak(vp, shape(v0_, a0_, vp, l_)); }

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

  // The brake into the velocity limit (if any), jerk +J for t, then the time-optimal stop.
  Shape settle_shape(double t) const noexcept {
    double p = ease_.p, v = ease_.v, a = ease_.a;
    advance(p, v, a, l_.j, t);
    const Shape s = shape(v, a, 0.0, l_);
    return {p + s.distance, ease_.t1 + ease_.t2 + t + s.time};
  }

  Plan settle_plan(double t) const noexcept {
    const Shape s = settle_shape(t);
    Plan p;
    p.kind = Plan::Kind::Settle;
    p.sign = sign_;
    p.nudge = t;
    p.time = s.time;
    p.distance = s.distance;
    return p;
  }

  Plan settle() noexcept {
    const double tmax = ease_.ease;
    const Bracket br = brent([this](double t) { return settle_shape(t).distance - dist_; }, 0.0,
                             settle_shape(0.0).distance - dist_, tmax, settle_shape(tmax).distance - dist_,
                             0.01 * tol_);
    return settle_plan(br.b);
  }

  Limits l_{1.0, 1.0, 1.0};
  double tol_ = 0.0;
  bool rest_ = false;
  double sign_ = 1.0, v0_ = 0.0, a0_ = 0.0, dist_ = 0.0;
  double stop_time_ = 0.0, stop_dist_ = 0.0, settle_v_ = 0.0, vlo_ = 0.0;
  Ease ease_{};
};

struct JointWork {
  Limits l;
  double brake_j = 0.0, brake_t = 0.0;
  double p1 = 0.0, v1 = 0.0, a1 = 0.0;  // state after the brake
  Plan fast, plan;
};

bool finite(double x) noexcept { return std::isfinite(x); }

// Constant-jerk pieces of a plan in its mirrored frame, from the state after the brake.
struct Piece {
  double j, t;
  double a_end;  // exact acceleration at the end of the piece
  double v_end;  // exact velocity at the end, when `has_v`
  bool has_v;
};

struct PieceList {
  static constexpr std::size_t kMax = 7;
  std::array<Piece, kMax> pc{};
  std::size_t n = 0;
  void add(double j, double t, double a_end, double v_end, bool has_v) noexcept {
    if (t > 0.0 && n < kMax) pc[n++] = {j, t, a_end, v_end, has_v};
  }
  void add_ramp(double v, double a, double vt, const Limits& l) noexcept {
    const Ramp r = ramp_to(v, a, vt, l);
    const double peak = r.t2 > 0.0 ? r.s * l.a : r.s * l.j * r.t3;
    add(r.s * l.j, r.t1, peak, 0.0, false);
    add(0.0, r.t2, peak, 0.0, false);
    add(-r.s * l.j, r.t3, 0.0, vt, true);
  }
};

PieceList pieces_of(const Plan& plan, double v, double a, const Limits& l) noexcept {
  PieceList out;
  const double J = l.j;
  switch (plan.kind) {
    case Plan::Kind::Rest:
      out.add_ramp(v, a, 0.0, l);
      out.add(0.0, plan.cruise, 0.0, 0.0, true);
      break;
    case Plan::Kind::Settle: {
      const Ease e = ease_from(v, a, l);
      out.add(-J, e.t1, e.a, 0.0, false);
      out.add(0.0, e.t2, e.a, 0.0, false);
      double p = e.p, ve = e.v, ae = e.a;
      advance(p, ve, ae, J, plan.nudge);
      out.add(J, plan.nudge, ae, 0.0, false);
      out.add_ramp(ve, ae, 0.0, l);
      break;
    }
    case Plan::Kind::Peak: {
      const double vp = plan.vp;
      out.add_ramp(v, a, vp, l);
      out.add(0.0, plan.cruise, 0.0, vp, true);
      const double tj = std::min(std::sqrt(vp / J), l.a / J);
      const double ta = vp * J <= l.a * l.a ? 0.0 : vp / l.a - l.a / J;
      out.add(-J, tj, -J * tj, 0.0, false);
      out.add(0.0, ta, -J * tj, 0.0, false);
      out.add(J, tj, 0.0, 0.0, true);
      break;
    }
  }
  return out;
}

// The pieces integrated from (0, v, a): piece k starts at start[k] in state (p, v, a)[k].
struct Track {
  static constexpr std::size_t kMax = Trajectory::kMaxPieces;
  std::size_t n = 0;
  std::array<double, kMax> start{}, p{}, v{}, a{}, j{};
  double end = 0.0;

  // Where a piece ends in a known velocity or acceleration, the exact value is kept rather than the
  // integrated one: a rounding residue in the acceleration would grow quadratically over a long cruise.
  Track(const PieceList& pieces, double v0, double a0) noexcept {
    double t = 0.0, pp = 0.0, vv = v0, aa = a0;
    for (std::size_t k = 0; k < pieces.n; ++k) {
      const Piece& pc = pieces.pc[k];
      push(t, pp, vv, aa, pc.j);
      advance(pp, vv, aa, pc.j, pc.t);
      aa = pc.a_end;
      if (pc.has_v) vv = pc.v_end;
      t += pc.t;
    }
    end = t;
  }
  Track() noexcept = default;

  void push(double t, double pp, double vv, double aa, double jj) noexcept {
    if (n == kMax) return;
    start[n] = t;
    p[n] = pp;
    v[n] = vv;
    a[n] = aa;
    j[n] = jj;
    ++n;
  }

  // State at t (in [0, end]); after the last piece the state it reaches.
  void at(double t, double& pp, double& vv, double& aa) const noexcept {
    std::size_t k = n - 1;
    while (k > 0 && t < start[k]) --k;
    pp = p[k];
    vv = v[k];
    aa = a[k];
    advance(pp, vv, aa, j[k], t - start[k]);
  }
  double jerk_at(double t) const noexcept {
    std::size_t k = n - 1;
    while (k > 0 && t < start[k]) --k;
    return j[k];
  }
};

// mix * far + (1 - mix) * stop, where `stop` lasts no longer than `far`. The motion is linear in the
// jerk, so the state at any time is the same mix of the two states.
Track blend(const Track& far, const Track& stop, double mix) noexcept {
  if (far.n == 0) return far;
  std::array<double, 2 * Track::kMax> times{};
  std::size_t m = 0;
  for (std::size_t k = 0; k < far.n; ++k) times[m++] = far.start[k];
  for (std::size_t k = 0; k < stop.n; ++k) times[m++] = stop.start[k];
  if (stop.end < far.end) times[m++] = stop.end;
  std::sort(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(m));
  Track out;
  const double rest = 1.0 - mix;
  for (std::size_t k = 0; k < m; ++k) {
    const double t = times[k];
    if ((k > 0 && t == times[k - 1]) || t >= far.end) continue;
    double pf = 0.0, vf = 0.0, af = 0.0, ps = 0.0, vs = 0.0, as = 0.0, js = 0.0;
    far.at(t, pf, vf, af);
    if (t < stop.end && stop.n > 0) {
      stop.at(t, ps, vs, as);
      js = stop.jerk_at(t);
    } else if (stop.n > 0) {
      stop.at(stop.end, ps, vs, as);
      vs = 0.0;
      as = 0.0;
    }
    const double jm = mix * far.jerk_at(t) + rest * js;
    if (t == 0.0) {
      out.push(t, far.p[0], far.v[0], far.a[0], jm);  // both start in the same state: keep it exact
    } else {
      out.push(t, mix * pf + rest * ps, mix * vf + rest * vs, mix * af + rest * as, jm);
    }
  }
  out.end = far.end;
  return out;
}

void build(const JointWork& w, double p0, double v0, double a0, double target,
           Trajectory::JointProfile& out) noexcept {
  const double sg = w.plan.sign;
  const double v1 = sg * w.v1, a1 = sg * w.a1;  // the mirrored frame
  Track track(pieces_of(w.plan, v1, a1, w.l), v1, a1);
  if (w.plan.mix < 1.0) {
    Plan stop;
    stop.kind = Plan::Kind::Rest;
    const Track alone(pieces_of(stop, v1, a1, w.l), v1, a1);
    track = blend(track, alone, w.plan.mix);
  }
  std::size_t n = 0;
  if (w.brake_t > 0.0) {
    out.start[0] = 0.0;
    out.p[0] = p0;
    out.v[0] = v0;
    out.a[0] = a0;
    out.j[0] = w.brake_j;
    n = 1;
  }
  for (std::size_t k = 0; k < track.n && n < Trajectory::kMaxPieces; ++k, ++n) {
    out.start[n] = w.brake_t + track.start[k];
    out.p[n] = w.p1 + sg * track.p[k];
    out.v[n] = sg * track.v[k];
    out.a[n] = sg * track.a[k];
    out.j[n] = sg * track.j[k];
  }
  out.pieces = static_cast<std::uint8_t>(n);
  out.end = w.brake_t + track.end;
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
  std::array<JointPlanner, kMaxDofs> planners;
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
    planners[i] = JointPlanner(w.v1, w.a1, in.target_position[i] - w.p1, scale, w.l);
    w.fast = planners[i].fastest();
    duration = std::max(duration, w.brake_t + w.fast.time);
  }
  if (!finite(duration)) return std::unexpected(Error::DurationOverflow);

  // Every joint can take any duration from its own minimum on, so all of them take the slowest one's.
  for (std::size_t i = 0; i < n; ++i) work[i].plan = planners[i].stretched(work[i].fast, duration - work[i].brake_t);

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
