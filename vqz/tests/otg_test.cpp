// The jerk-limited generator: input checks, closed-form durations, time-optimality against a
// brute-force search, synchronisation and sampling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>
#include <vector>

#include "otg_check.hpp"
#include "test_support/no_alloc.hpp"

namespace file_otg_test {
namespace {

using namespace otg_test;
using vqz::otg::Error;

Input one_joint(double p0, double v0, double a0, double pf, double V, double A, double J) {
  Input in;
  in.dofs = 1;
  in.current_position[0] = p0;
  in.current_velocity[0] = v0;
  in.current_acceleration[0] = a0;
  in.target_position[0] = pf;
  in.max_velocity[0] = V;
  in.max_acceleration[0] = A;
  in.max_jerk[0] = J;
  return in;
}

double min_duration(const Input& in) {
  Trajectory tr;
  EXPECT_TRUE(vqz::otg::calculate(in, tr).has_value());
  return tr.duration();
}

TEST(OtgInput, RefusesBadInputAndKeepsThePreviousTrajectory) {
  const Input good = one_joint(0, 0, 0, 1, 1, 1, 1);
  struct Case {
    const char* name;
    Input in;
    Error error;
  };
  auto with = [&](auto change) {
    Input in = good;
    change(in);
    return in;
  };
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"no joints", with([](Input& in) { in.dofs = 0; }), Error::InvalidDofs},
      {"too many joints", with([](Input& in) { in.dofs = vqz::otg::kMaxDofs + 1; }), Error::InvalidDofs},
      {"NaN position", with([&](Input& in) { in.current_position[0] = nan; }), Error::NonFiniteInput},
      {"infinite velocity", with([&](Input& in) { in.current_velocity[0] = inf; }), Error::NonFiniteInput},
      {"NaN acceleration", with([&](Input& in) { in.current_acceleration[0] = nan; }), Error::NonFiniteInput},
      {"NaN target", with([&](Input& in) { in.target_position[0] = nan; }), Error::NonFiniteInput},
      {"zero velocity limit", with([](Input& in) { in.max_velocity[0] = 0; }), Error::InvalidLimit},
      {"negative acceleration limit", with([](Input& in) { in.max_acceleration[0] = -1; }), Error::InvalidLimit},
      {"NaN jerk limit", with([&](Input& in) { in.max_jerk[0] = nan; }), Error::InvalidLimit},
      {"infinite jerk limit", with([&](Input& in) { in.max_jerk[0] = inf; }), Error::InvalidLimit},
      {"moving target", with([](Input& in) { in.target_velocity[0] = 0.1; }), Error::TargetNotAtRest},
      {"accelerating target", with([](Input& in) { in.target_acceleration[0] = -0.1; }), Error::TargetNotAtRest},
      {"limits too small for the distance", with([](Input& in) {
         in.target_position[0] = 1e300;
         in.max_velocity[0] = 1e-300;
       }),
       Error::DurationOverflow},
  };
  Trajectory tr;
  ASSERT_TRUE(vqz::otg::calculate(good, tr).has_value());
  const double before = tr.duration();
  for (const Case& c : cases) {
    const auto r = vqz::otg::calculate(c.in, tr);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << vqz::otg::display(r.error());
    EXPECT_EQ(tr.duration(), before) << c.name;
    EXPECT_EQ(tr.dofs(), 1u) << c.name;
  }
  // A joint beyond the ones in use may hold anything.
  Input unused = good;
  unused.current_position[1] = nan;
  unused.max_jerk[1] = -1;
  EXPECT_TRUE(vqz::otg::calculate(unused, tr).has_value());
}

// Rest-to-rest minimal durations from the textbook formulas, in each of the four regimes.
TEST(OtgDuration, RestToRestMatchesClosedForm) {
  struct Case {
    const char* regime;
    double distance, V, A, J, expected;
  };
  const double vp4 = (-0.1 + std::sqrt(0.01 + 4.0)) / 2.0;  // vp * (vp / A + A / J) = distance
  const Case cases[] = {
      {"velocity limit, acceleration not reached", 10, 1, 2, 4, 1 + 10},  // 2 sqrt(V/J) + distance / V
      {"velocity and acceleration limits", 10, 2, 1, 10, 10.0 / 2 + 2.0 / 1 + 1.0 / 10},
      {"neither limit", 0.002, 1, 1, 1, 4 * std::cbrt(0.002 / 2)},
      {"acceleration limit only", 1, 10, 1, 10, 2 * (vp4 / 1 + 1.0 / 10)},
  };
  for (const Case& c : cases) {
    for (const double dir : {1.0, -1.0}) {
      const Input in = one_joint(0.5, 0, 0, 0.5 + dir * c.distance, c.V, c.A, c.J);
      Trajectory tr;
      ASSERT_TRUE(vqz::otg::calculate(in, tr).has_value());
      EXPECT_NEAR(tr.duration(), c.expected, 1e-9 * c.expected) << c.regime << " dir " << dir;
      EXPECT_EQ(check_trajectory(in, tr, 200, c.regime), 0);
      // The velocity limit is reached exactly where the regime says so.
      double vmax = 0;
      for (int k = 0; k <= 1000; ++k) vmax = std::max(vmax, std::fabs(sample(tr, tr.duration() * k / 1000).v[0]));
      if (c.regime[0] == 'v') EXPECT_NEAR(vmax, c.V, 1e-9);
      else EXPECT_LT(vmax, c.V);
    }
  }
}

// A breadth-first search over the lattice that constant jerk J = 1 in steps of 1 s generates gives
// the best duration with switching at whole seconds: the continuous optimum can only be shorter.
class LatticeSearch {
 public:
  LatticeSearch(int A, int V2) : A_(A), V2_(V2) {}

  // Fewest steps from (a0, v0 = v2_0 / 2, p = 0) to rest at p = p6 / 6; -1 when out of range.
  int steps(int a0, int v2_0, int p6) const {
    const int pmax = std::abs(p6) + 600;
    const int na = 2 * A_ + 1, nv = 2 * V2_ + 1, np = 2 * pmax + 1;
    std::vector<std::int16_t> dist(static_cast<std::size_t>(na) * nv * np, -1);
    auto index = [&](int a, int v2, int p) {
      return (static_cast<std::size_t>(a + A_) * nv + static_cast<std::size_t>(v2 + V2_)) * np +
             static_cast<std::size_t>(p + pmax);
    };
    struct S {
      int a, v2, p;
    };
    std::queue<S> q;
    dist[index(a0, v2_0, 0)] = 0;
    q.push({a0, v2_0, 0});
    while (!q.empty()) {
      const S s = q.front();
      q.pop();
      const int d = dist[index(s.a, s.v2, s.p)];
      if (s.a == 0 && s.v2 == 0 && s.p == p6) return d;
      for (int j = -1; j <= 1; ++j) {
        const S n{s.a + j, s.v2 + 2 * s.a + j, s.p + 3 * s.v2 + 3 * s.a + j};
        if (std::abs(n.a) > A_ || std::abs(n.v2) > V2_ || std::abs(n.p) > pmax) continue;
        std::int16_t& nd = dist[index(n.a, n.v2, n.p)];
        if (nd >= 0) continue;
        nd = static_cast<std::int16_t>(d + 1);
        q.push(n);
      }
    }
    return -1;
  }

 private:
  int A_, V2_;
};

TEST(OtgDuration, NoLatticeSolutionIsFaster) {
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int tight = 0, cases = 0;
  while (cases < 40) {
    const int A = pick(1, 3), V2 = pick(2, 12);
    const int a0 = pick(-A, A), v2_0 = pick(-V2, V2), p6 = pick(-240, 240);
    const Input in = one_joint(0, v2_0 / 2.0, a0, p6 / 6.0, V2 / 2.0, A, 1.0);
    if (!starts_within_limits(in)) continue;
    const int steps = LatticeSearch(A, V2).steps(a0, v2_0, p6);
    if (steps < 0) continue;  // the lattice does not reach this target
    ++cases;
    const double t = min_duration(in);
    EXPECT_LE(t, steps + 1e-9) << "A " << A << " V " << V2 / 2.0 << " a0 " << a0 << " v0 " << v2_0 / 2.0
                               << " target " << p6 / 6.0;
    if (std::ceil(t - 1e-9) == steps) ++tight;
  }
  // The lattice also shows that the continuous plan is not needlessly slow in general.
  EXPECT_GT(tight, 10);
}

TEST(OtgDuration, OneJointRestartedOnItsOwnPathKeepsItsArrivalTime) {
  // Bellman: the rest of a time-optimal plan is time-optimal from any of its states.
  CaseGen gen(11);
  for (int c = 0; c < 2000; ++c) {
    Input in = gen.make(1);
    // Moves below 1e-10 are at the level of rounding noise, where the generator may just stop.
    if (!starts_inside_limits(in) || std::fabs(in.target_position[0] - in.current_position[0]) < 1e-10) continue;
    Trajectory tr;
    ASSERT_TRUE(vqz::otg::calculate(in, tr).has_value());
    for (const double f : {0.1, 0.5, 0.9}) {
      const Sample s = sample(tr, f * tr.duration());
      Input next = in;
      next.current_position[0] = s.p[0];
      next.current_velocity[0] = s.v[0];
      next.current_acceleration[0] = s.a[0];
      // Rounding of the sampled state moves the arrival by up to about the cube root of it.
      const double slack = 1e-7 * (1 + tr.duration()) +
                           4 * std::cbrt(1e-15 * (1 + std::fabs(s.p[0])) / in.max_jerk[0]);
      EXPECT_NEAR(min_duration(next), (1 - f) * tr.duration(), slack) << "case " << c << " at " << f;
    }
  }
}

TEST(OtgSync, AllJointsArriveTogether) {
  Input in;
  in.dofs = 3;
  const double targets[] = {1.0, -0.2, 0.0};
  for (std::size_t i = 0; i < 3; ++i) {
    in.target_position[i] = targets[i];
    in.max_velocity[i] = 1;
    in.max_acceleration[i] = 2;
    in.max_jerk[i] = 10;
  }
  in.current_velocity[2] = 0.5;  // moving away from a target it is already at
  Trajectory tr;
  ASSERT_TRUE(vqz::otg::calculate(in, tr).has_value());
  EXPECT_NEAR(tr.duration(), min_duration(one_joint(0, 0, 0, 1.0, 1, 2, 10)), 1e-12);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(tr.joint(i).end, tr.duration(), 1e-9) << i;
  EXPECT_EQ(check_trajectory(in, tr, 500, "three joints"), 0);
  // The short joint is slowed down, not made to wait: it is still moving half-way.
  EXPECT_GT(std::fabs(sample(tr, tr.duration() / 2).v[1]), 0.05);
}

// The common duration is the slowest joint's own minimum: every other joint can take any longer
// duration. That includes a joint cruising towards a target just beyond its stopping point, which
// cannot slow down a little and still stop in time, and one easing off a deceleration.
TEST(OtgSync, CommonDurationIsTheSlowestJointsOwnMinimum) {
  struct Joint {
    double p0, v0, a0, target, V, A, J;
  };
  struct Case {
    const char* name;
    std::vector<Joint> joints;
    double expected;
  };
  const Case cases[] = {
      {"target just beyond the stopping point",
       {{0, 0.73407634136919608, 0, 0.74296550385751914, 1.3250477934062517, 0.41351736002885559,
         2.6138971080012485},
        {0, 0, 0, 2 * std::pow(2.03 / 4, 3), 1, 1, 1}},  // alone 1.979 s and 2.03 s
       2.03},
      {"three moving joints",  // alone 1.67964 s, 0.21349 s and 1.48786 s
       {{-2.1993329722547506, -0.8178275666228626, 2.6121176205372842, -0.029834372557024924, 1.7865303021988326,
         6.2722702325332769, 232.89004928659185},
        {0.94843700489234362, -0.00037450251388225633, 1.0696702608099968, 0.94849268470020398,
         0.082657909738421839, 4.3488642920017995, 21.744321460008997},
        {0.12008019369485812, -0.41754754783248205, 0.27666418929440667, -0.13850295133528467,
         0.59392139957055123, 0.5898126035154786, 0.5322537204697948}},
       1.67964},
  };
  for (const Case& c : cases) {
    Input in;
    in.dofs = c.joints.size();
    double slowest = 0;
    for (std::size_t i = 0; i < in.dofs; ++i) {
      const Joint& j = c.joints[i];
      in.current_position[i] = j.p0;
      in.current_velocity[i] = j.v0;
      in.current_acceleration[i] = j.a0;
      in.target_position[i] = j.target;
      in.max_velocity[i] = j.V;
      in.max_acceleration[i] = j.A;
      in.max_jerk[i] = j.J;
      slowest = std::max(slowest, min_duration(one_joint(j.p0, j.v0, j.a0, j.target, j.V, j.A, j.J)));
    }
    ASSERT_NEAR(slowest, c.expected, 1e-5) << c.name;
    Trajectory tr;
    ASSERT_TRUE(vqz::otg::calculate(in, tr).has_value()) << c.name;
    EXPECT_NEAR(tr.duration(), slowest, 1e-12) << c.name;
    for (std::size_t i = 0; i < in.dofs; ++i) EXPECT_NEAR(tr.joint(i).end, tr.duration(), 1e-9) << c.name << " " << i;
    EXPECT_EQ(check_trajectory(in, tr, 2000, c.name), 0);
  }
}

// A velocity that would pass its limit before the acceleration can be taken away comes down at full
// jerk only until it can be held; a target short of a cruise is then reached by easing off the brake
// rather than by stopping the deceleration on the way (1.872 s).
TEST(OtgDuration, VelocityAboutToPassItsLimitEasesOffTheBrake) {
  const Input in = one_joint(0, 0.9, 1.5, 1.2, 1, 2, 4);  // settles at 1.18125, stops after 1.052
  Trajectory tr;
  ASSERT_TRUE(vqz::otg::calculate(in, tr).has_value());
  EXPECT_NEAR(tr.duration(), 1.622299, 1e-6);
  EXPECT_EQ(check_trajectory(in, tr, 2000, "easing"), 0);
  double peak = 0;
  for (int k = 0; k <= 2000; ++k) peak = std::max(peak, sample(tr, tr.duration() * k / 2000).v[0]);
  EXPECT_NEAR(peak, 0.9 + 1.5 * 1.5 / 8, 1e-6);  // no higher than it must
}

TEST(OtgSample, AtRestOnTargetIsANullTrajectory) {
  const Input in = one_joint(0.3, 0, 0, 0.3, 1, 1, 1);
  Trajectory tr;
  ASSERT_TRUE(vqz::otg::calculate(in, tr).has_value());
  EXPECT_EQ(tr.duration(), 0.0);
  const Sample s = sample(tr, 0.5);
  EXPECT_EQ(s.p[0], 0.3);
  EXPECT_EQ(s.v[0], 0.0);
}

TEST(OtgSample, ClampsTimeAndWritesOnlyRequestedSpans) {
  const Input in = one_joint(0, 0.2, 0.1, 1, 1, 1, 1);
  Trajectory tr;
  ASSERT_TRUE(vqz::otg::calculate(in, tr).has_value());
  for (const double t : {-1.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
    const Sample s = sample(tr, t);
    EXPECT_EQ(s.p[0], 0.0);
    EXPECT_EQ(s.v[0], 0.2);
    EXPECT_EQ(s.a[0], 0.1);
  }
  for (const double t : {tr.duration(), tr.duration() + 5, std::numeric_limits<double>::infinity()}) {
    const Sample s = sample(tr, t);
    EXPECT_EQ(s.p[0], 1.0);
    EXPECT_EQ(s.v[0], 0.0);
    EXPECT_EQ(s.a[0], 0.0);
  }
  double p = 7;
  tr.at_time(0.1, std::span<double>(&p, 1));
  EXPECT_GT(p, 0.0);
}

TEST(OtgSample, BrakesFromBeyondTheLimits) {
  // Faster than allowed and still accelerating: the acceleration is brought back first, then the
  // velocity, and from then on both stay within their limits.
  const Input in = one_joint(0, 3, 5, 2, 1, 2, 20);
  Trajectory tr;
  ASSERT_TRUE(vqz::otg::calculate(in, tr).has_value());
  EXPECT_EQ(check_trajectory(in, tr, 2000, "brake"), 0);
  EXPECT_LT(sample(tr, 0.1).a[0], 5.0);
}

TEST(OtgRealtime, PlanningAndSamplingDoNotAllocate) {
  CaseGen gen(3);
  Input in = gen.make(6);
  Trajectory tr;
  std::array<double, vqz::otg::kMaxDofs> p{}, v{}, a{};
  test_support::NoAllocScope guard;
  for (int k = 0; k < 100; ++k) {
    (void)vqz::otg::calculate(in, tr);
    tr.at_time(0.01 * k, p, v, a);
    in.current_position[0] += 1e-3;
  }
  const std::size_t frees = guard.frees();
  EXPECT_EQ(guard.allocations(), 0u);
  EXPECT_EQ(frees, 0u);
}

}  // namespace
}  // namespace file_otg_test
