// Seeded property loops over random joint counts, limits and start states (also beyond the limits),
// and a check of the minimal durations against an independent search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>

#include "otg_check.hpp"

namespace file_otg_property_test {
namespace {

using namespace otg_test;

// An independent reference for one joint, from first principles: the farthest position at which a joint
// can stand still at time T. A greedy pass over a fine time grid takes in each step the highest jerk
// from which the joint can still come to rest in the time left, keeping the velocity within its limit;
// a velocity that cannot be held within the limit (it would pass it before the acceleration could be
// taken away) first comes down at full jerk until it can. Every step is a valid motion, so the target
// is reachable in time T when it lies between the joint's stopping point and that farthest position
// (mixing the two motions' jerks reaches any point between them).
namespace reference {

struct State {
  double p, v, a;
};
struct Limits {
  double v, a, j;
};

State after(const State& s, double jerk, double t) {
  return {s.p + t * (s.v + t * (s.a / 2 + t * jerk / 6)), s.v + t * (s.a + t * jerk / 2), s.a + t * jerk};
}

// Velocity reached when the acceleration is taken away at full jerk.
double settling(const State& s, const Limits& l) { return s.v + s.a * std::fabs(s.a) / (2 * l.j); }

// The quickest way to v = 0 and a = 0: push the acceleration towards `dir` (up to the limit), hold it,
// take it back.
struct Stop {
  double dir, push, hold, release;
};
Stop quickest_stop(const State& s, const Limits& l) {
  const double vs = settling(s, l);
  if (vs == 0) return {s.a > 0 ? -1.0 : 1.0, 0, 0, std::fabs(s.a) / l.j};
  const double dir = vs < 0 ? 1.0 : -1.0;
  const double a = dir * s.a, gain = -dir * s.v;  // acceleration and velocity change along dir
  const double peak = std::sqrt(std::max(0.0, gain * l.j + a * a / 2));
  if (peak <= l.a) return {dir, (peak - a) / l.j, 0, peak / l.j};
  return {dir, (l.a - a) / l.j, (gain - (2 * l.a * l.a - a * a) / (2 * l.j)) / l.a, l.a / l.j};
}
double stop_time(const State& s, const Limits& l) {
  const Stop k = quickest_stop(s, l);
  return k.push + k.hold + k.release;
}
State stopped(State s, const Limits& l) {
  const Stop k = quickest_stop(s, l);
  s = after(s, k.dir * l.j, k.push);
  s = after(s, 0, k.hold);
  return after(s, -k.dir * l.j, k.release);
}

// Farthest standstill position at time T (-inf when the joint cannot even stop by then).
double farthest(State s, double T, const Limits& l, int steps) {
  if (T < stop_time(s, l)) return -HUGE_VAL;
  const double h = T / steps;
  for (int k = 0; k < steps; ++k) {
    const double left = T - (k + 1) * h;
    const double hi = std::min(l.j, (l.a - s.a) / h), lo = std::max(-l.j, (-l.a - s.a) / h);
    const double vs = settling(s, l);
    double jerk = hi;
    if (vs >= -l.v) {
      const double cap = vs > l.v ? std::max(l.v, settling(after(s, lo, h), l)) : l.v;
      auto ok = [&](double j) {
        const State n = after(s, j, h);
        return settling(n, l) <= cap && stop_time(n, l) <= left;
      };
      if (!ok(hi)) {
        // The jerk that stops soonest (ternary search), then the highest one that still stops in time.
        double x = lo, y = hi;
        for (int it = 0; it < 40; ++it) {
          const double m1 = x + (y - x) / 3, m2 = y - (y - x) / 3;
          if (stop_time(after(s, m1, h), l) <= stop_time(after(s, m2, h), l)) y = m2;
          else x = m1;
        }
        double good = (x + y) / 2, bad = hi;
        if (ok(good))
          for (int it = 0; it < 40; ++it) {
            const double m = (good + bad) / 2;
            (ok(m) ? good : bad) = m;
          }
        jerk = good;
      }
    }
    s = after(s, jerk, h);
  }
  return stopped(s, l).p;
}

// Whether one joint can stand still on its target at time T (by the reference search).
bool reachable(const Input& in, double T, int steps) {
  const Limits l{in.max_velocity[0], in.max_acceleration[0], in.max_jerk[0]};
  State s{0, in.current_velocity[0], in.current_acceleration[0]};
  double d = in.target_position[0] - in.current_position[0];
  if (d < stopped(s, l).p) {  // the target lies behind the stopping point: mirror
    s = {0, -s.v, -s.a};
    d = -d;
  }
  return farthest(s, T, l, steps) >= d;
}

}  // namespace reference

class OtgProperty : public ::testing::TestWithParam<std::uint64_t> {};

// Every plan is continuous from the current state, jerk-bounded, inside the limits once braked,
// ends exactly at the target, and all joints finish together.
TEST_P(OtgProperty, RandomPlansAreValidAndSynchronised) {
  CaseGen gen(GetParam());
  constexpr int kCases = 25'000;
  int bad = 0;
  for (int c = 0; c < kCases && bad == 0; ++c) {
    const Input in = gen.make(static_cast<std::size_t>(gen.pick(1, 7)));
    Trajectory tr;
    const auto r = vqz::otg::calculate(in, tr);
    ASSERT_TRUE(r.has_value()) << "case " << c;
    bad += check_trajectory(in, tr, 24, "plan");
    // Every joint can take any duration from its own minimum on, so the slowest joint sets the pace.
    double slowest = 0;
    for (std::size_t i = 0; i < in.dofs; ++i) {
      Input alone = in;
      alone.dofs = 1;
      for (auto* a : {&alone.current_position, &alone.current_velocity, &alone.current_acceleration,
                      &alone.target_position, &alone.max_velocity, &alone.max_acceleration, &alone.max_jerk})
        (*a)[0] = (*a)[i];
      Trajectory one;
      ASSERT_TRUE(vqz::otg::calculate(alone, one).has_value());
      slowest = std::max(slowest, one.duration());
    }
    if (std::fabs(tr.duration() - slowest) > 1e-9 * (1 + slowest)) {
      ADD_FAILURE() << "common duration " << tr.duration() << " but the slowest joint alone takes " << slowest;
      ++bad;
    }
    for (std::size_t i = 0; i < in.dofs; ++i) {
      // A joint only arrives early when it has practically nothing left to do after stopping.
      const double late = tr.duration() - tr.joint(i).end;
      if (late > 1e-6 * (1 + tr.duration())) {
        const Sample s = sample(tr, tr.joint(i).end * 0.5 + tr.duration() * 0.5);
        if (std::fabs(s.p[i] - in.target_position[i]) > 1e-9) {
          ADD_FAILURE() << "joint " << i << " arrives " << late << " s early, case " << c;
          ++bad;
        }
      }
    }
    if (bad) ADD_FAILURE() << "seed " << GetParam() << " case " << c;
  }
}

// Re-planning from the state reached in any cycle continues without a jump. From a start inside the
// limits it never takes longer than the rest of the running plan, and for one joint exactly as long
// (the plan is time-optimal, so its own remainder is the optimum from any of its states).
TEST_P(OtgProperty, ReplanningFromAnyCycleIsContinuous) {
  CaseGen gen(GetParam() ^ 0x5eed);
  constexpr int kCases = 8'000;
  int bad = 0;
  for (int c = 0; c < kCases && bad == 0; ++c) {
    const std::size_t dofs = static_cast<std::size_t>(gen.pick(1, 7));
    Input in = gen.make(dofs);
    Trajectory tr;
    ASSERT_TRUE(vqz::otg::calculate(in, tr).has_value());
    const double t = std::floor(gen.uni(0, 1.1) * tr.duration() / 0.01) * 0.01;  // a cycle of 10 ms
    const Sample s = sample(tr, t);
    Input next = in;
    for (std::size_t i = 0; i < dofs; ++i) {
      next.current_position[i] = s.p[i];
      next.current_velocity[i] = s.v[i];
      next.current_acceleration[i] = s.a[i];
    }
    Trajectory same;
    ASSERT_TRUE(vqz::otg::calculate(next, same).has_value());
    const double rest = std::max(0.0, tr.duration() - t);
    const bool optimal = starts_inside_limits(in);
    if (optimal && same.duration() > rest + 1e-7 * (1 + tr.duration())) {
      ADD_FAILURE() << "re-plan to the same target is slower: " << same.duration() << " > " << rest;
      ++bad;
    }
    if (optimal && dofs == 1 && t > 0 && same.duration() < rest - 1e-7 * (1 + tr.duration())) {
      ADD_FAILURE() << "one joint re-planned faster than its time-optimal plan: " << same.duration() << " < " << rest;
      ++bad;
    }
    bad += check_trajectory(next, same, 16, "same target");
    for (std::size_t i = 0; i < dofs; ++i) next.target_position[i] = gen.uni(-4, 4);
    Trajectory moved;
    ASSERT_TRUE(vqz::otg::calculate(next, moved).has_value());
    bad += check_trajectory(next, moved, 16, "new target");
    if (bad) ADD_FAILURE() << "seed " << GetParam() << " case " << c << " t " << t;
  }
}

// The minimal duration of one joint agrees with the reference search: the target is reachable a little
// after it and not a little before. Starts anywhere within the velocity and acceleration limits, also
// where the velocity would pass its limit before the acceleration could be taken away, and targets
// often close to the stopping point, where the profile shapes change.
TEST_P(OtgProperty, MinimalDurationMatchesAnIndependentSearch) {
  CaseGen gen(GetParam() ^ 0x0971);
  constexpr int kCases = 300, kSteps = 1000;
  constexpr double kTol = 2e-3;
  int checked = 0, overshooting = 0, bad = 0;
  while (checked < kCases && bad < 3) {
    Input in;
    in.dofs = 1;
    const double V = gen.logu(0.05, 5), A = gen.logu(0.1, 30), J = gen.logu(0.5, 1000);
    in.max_velocity[0] = V;
    in.max_acceleration[0] = A;
    in.max_jerk[0] = J;
    in.current_position[0] = gen.uni(-4, 4);
    in.current_velocity[0] = gen.uni(-1, 1) * V;
    in.current_acceleration[0] = gen.uni(-1, 1) * A;
    const reference::Limits l{V, A, J};
    const double stop = reference::stopped({0, in.current_velocity[0], in.current_acceleration[0]}, l).p;
    in.target_position[0] = in.current_position[0] +
                            (gen.pick(0, 1) ? stop + gen.uni(-1, 1) * std::pow(10.0, -gen.uni(0, 4)) : gen.uni(-4, 4));
    Trajectory tr;
    ASSERT_TRUE(vqz::otg::calculate(in, tr).has_value());
    const double T = tr.duration();
    // The grid must resolve the shortest phases of the motion.
    if (!(T > 1e-9) || T > 30 * std::min(A / J, std::sqrt(V / J))) continue;
    ++checked;
    const bool over = std::fabs(in.current_velocity[0] + in.current_acceleration[0] *
                                                            std::fabs(in.current_acceleration[0]) / (2 * J)) > V;
    overshooting += over;
    const bool sooner = reference::reachable(in, T * (1 - kTol), kSteps);
    const bool later = reference::reachable(in, T * (1 + kTol), kSteps);
    if (sooner || !later) {
      ++bad;
      ADD_FAILURE() << (sooner ? "a faster motion exists" : "the plan is faster than the search allows")
                    << ": duration " << T << (over ? ", velocity about to pass its limit" : "") << std::setprecision(17)
                    << "\n  v0 " << in.current_velocity[0] << " a0 " << in.current_acceleration[0] << " distance "
                    << in.target_position[0] - in.current_position[0] << " limits " << V << " " << A << " " << J;
    }
  }
  EXPECT_GT(overshooting, kCases / 10);
}

INSTANTIATE_TEST_SUITE_P(Seeds, OtgProperty, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace file_otg_property_test
