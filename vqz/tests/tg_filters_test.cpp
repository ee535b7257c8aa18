/*
 * Checks the joint smoothing and step-limiting filters on hand-computable sequences. Each case
 * sizes or scales a filter, seeds its state with resetData or setData, then feeds inputs one at a
 * time, since every expected output depends on that seed and the earlier inputs.
 */
#include <gtest/gtest.h>

#include "vqz/tg/joint_filters.hpp"

namespace orvik {
namespace file_tg_filters_test {
namespace {

JointArray J(std::initializer_list<double> v) {
  JointArray a(v.size());
  std::size_t i = 0;
  for (double x : v) a[i++] = x;
  return a;
}

TEST(MovingAverageFilter, WindowIsClampedToOneAndTwoHundred) {
  MovingAverageFilter f;
  f.resetSize(0);
  EXPECT_EQ(f.window(), 1u);
  f.resetData(3.0);
  EXPECT_DOUBLE_EQ(f.push(5.0), 5.0);  // window 1: the last input
  f.resetSize(500);
  EXPECT_EQ(f.window(), 200u);
}

TEST(MovingAverageFilter, StepBecomesARampOverTheWindow) {
  MovingAverageFilter f;
  f.resetSize(40);
  f.resetData(1.0);
  for (int i = 1; i <= 40; ++i) {
    const double m = f.push(0.0);
    // After i zeros the window still holds 40 - i of the seeded ones, so i = 10 gives 30 / 40 =
    // 0.75.
    EXPECT_NEAR(m, 1.0 - i / 40.0, 1e-12) << i;
  }
  EXPECT_NEAR(f.mean(), 0.0, 1e-12);
  for (int i = 0; i < 1000; ++i) f.push(0.0);  // long runs do not drift
  EXPECT_NEAR(f.mean(), 0.0, 1e-12);
}

TEST(JointSmoothFilterLinear, ShiftIntervalFollowsTheWindow) {
  struct Case {
    std::uint32_t n, shift;
  };
  // The interval is the window plus one, and 5000 giving 1001 shows the window capped at 1000.
  for (const Case c : {Case{0, 1}, Case{20, 21}, Case{5000, 1001}}) {
    JointSmoothFilterLinear f(2);
    EXPECT_EQ(f.getShiftInterval(), 0u);
    f.setTimeConstant(c.n);
    EXPECT_EQ(f.getShiftInterval(), c.shift) << c.n;
  }
}

TEST(JointSmoothFilterLinear, WindowZeroPassesThroughAndWindowNSettlesAfterNSamples) {
  JointSmoothFilterLinear pass(2);
  pass.setTimeConstant(0);
  pass.setData(J({0.0, 0.0}));
  EXPECT_EQ(pass.sample(J({0.5, -0.5})), J({0.5, -0.5}));

  JointSmoothFilterLinear f(1);
  f.setTimeConstant(4);
  f.setData(J({0.0}));
  // Seeded with 0 and window 4, each 1.0 adds a quarter; the fifth sample replaces a 1.0, so the
  // mean stays put.
  const double expect[] = {0.25, 0.5, 0.75, 1.0, 1.0};
  for (double e : expect) EXPECT_NEAR(f.sample(J({1.0}))[0], e, 1e-12);
}

TEST(JointSaturateFilter, DisabledPassesAndNeverSaturates) {
  JointArray limit = J({1.0, 1.0});
  JointSaturateFilter f(limit, 2);
  f.setLimitScale(0.01);
  f.setData(J({0.0, 0.0}));
  EXPECT_EQ(f.cyclicUpdate(J({0.05, 2.0})), J({0.05, 2.0}));
  EXPECT_FALSE(f.getSaturated());
}

TEST(JointSaturateFilter, EnabledStepsByLimitTimesScaleUntilCaughtUp) {
  JointArray limit = J({1.0, 1.0});
  JointSaturateFilter f(limit, 2);
  f.setLimitScale(0.01);
  f.setData(J({0.0, 0.0}));
  f.enable();
  const JointArray in = J({0.05, 0.0});
  // Each cycle may move 1.0 * 0.01 = 0.01; after four the output is 0.04, still short of 0.05, so
  // the flag stays set until the fifth.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NEAR(f.cyclicUpdate(in)[0], 0.01 * i, 1e-12);
    EXPECT_TRUE(f.getSaturated());
  }
  EXPECT_NEAR(f.cyclicUpdate(in)[0], 0.05, 1e-12);
  EXPECT_FALSE(f.getSaturated());
  EXPECT_NEAR(f.cyclicUpdate(J({0.045, 0.0}))[0], 0.045, 1e-12);  // small moves pass exactly
}

}  // namespace
}  // namespace file_tg_filters_test
}  // namespace orvik
