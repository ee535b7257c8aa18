// Seeded property loops over random joint counts, limits and start states (also beyond the limits).
#include <gtest/gtest.h>

#include "otg_check.hpp"

namespace {

using namespace otg_test;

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

// Re-planning from the state reached in any cycle continues without a jump. From a start within the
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
    const bool optimal = starts_within_limits(in);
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

INSTANTIATE_TEST_SUITE_P(Seeds, OtgProperty, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
