/*
 * Checks the line fit against hand-worked cases, against sums computed in the test, and for its
 * handling of NaN, empty and non-finite input. The fit takes samples spaced dt apart, starting at
 * time 0, and gives slope and intercept, or no result when it refuses the input. The last test
 * covers the hand-over from pending to value in Var, and shows that copies of Var and Shadow share
 * no data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support/no_alloc.hpp"
#include "util/linalg.hpp"
#include "util/var.hpp"

namespace file_linalg_var_test {
namespace {

using util::linalg::lstsq;

TEST(Lstsq, FitsLinesAndGivesMinimumNormWhenUndetermined) {
  struct Case {
    const char* name;
    std::vector<double> y;
    double dt, slope, intercept;
  };
  // With one sample or zero spacing many lines fit equally well; the smallest pair wins, so the
  // slope is 0 and the intercept the mean. For 0, 1, 0, 1 at times 0 to 3 the slope is (4*4 - 6*2)
  // / (4*14 - 6*6) = 0.2 and the intercept (2 - 0.2*6) / 4 = 0.2.
  const Case cases[] = {
      {"rising", {1.0, 1.5, 2.0, 2.5, 3.0}, 0.01, 50.0, 1.0},
      {"flat", {4.2, 4.2, 4.2, 4.2, 4.2}, 0.01, 0.0, 4.2},
      {"one sample", {7.5}, 0.01, 0.0, 7.5},
      {"zero spacing", {1.0, 2.0, 3.0}, 0.0, 0.0, 2.0},
      {"noisy symmetric", {0.0, 1.0, 0.0, 1.0}, 1.0, 0.2, 0.2},
  };
  for (const auto& c : cases) {
    const auto r = lstsq(c.y, c.dt);
    ASSERT_TRUE(r) << c.name;
    EXPECT_NEAR(r->first, c.slope, 1e-9) << c.name;
    EXPECT_NEAR(r->second, c.intercept, 1e-9) << c.name;
  }
}

TEST(Lstsq, NanSampleGivesNanAndBadInputIsRefused) {
  const std::vector<double> y{1.0, std::nan(""), 2.0, 2.5, 3.0};
  const auto r = lstsq(y, 0.01);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isnan(r->first));
  EXPECT_TRUE(std::isnan(r->second));
  EXPECT_FALSE(lstsq({}, 0.01));
  const std::vector<double> ok{1.0, 2.0};
  EXPECT_FALSE(lstsq(ok, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(lstsq(ok, std::nan("")));
}

TEST(Lstsq, MatchesTheNormalEquationsOnRandomLines) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(-100.0, 100.0);
  for (int round = 0; round < 500; ++round) {
    const std::size_t n = 2 + rng() % 60;  // both the fixed-size and the heap path
    // At least 0.001, so with two or more samples the divisor of the slope below cannot be zero.
    const double dt = 0.001 + std::abs(u(rng)) / 10.0;
    std::vector<double> y(n);
    for (auto& v : y) v = u(rng);
    double st = 0, sy = 0, stt = 0, sty = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) * dt;
      st += t, sy += y[i], stt += t * t, sty += t * y[i];
    }
    const double nn = static_cast<double>(n);
    const double slope = (nn * sty - st * sy) / (nn * stt - st * st);
    const double intercept = (sy - slope * st) / nn;
    const auto r = lstsq(y, dt);
    ASSERT_TRUE(r);
    // The tolerance is absolute near zero and grows with the expected value.
    EXPECT_NEAR(r->first, slope, 1e-6 * (1 + std::abs(slope))) << round;
    EXPECT_NEAR(r->second, intercept, 1e-6 * (1 + std::abs(intercept))) << round;
  }
}

TEST(Lstsq, FiveSamplesAllocateNothing) {
  const double y[] = {0.1, 0.2, 0.25, 0.4, 0.5};
  (void)lstsq(y, 0.01);
  test_support::NoAllocScope guard;
  for (int i = 0; i < 100; ++i) (void)lstsq(y, 0.01);
  EXPECT_EQ(guard.allocations(), 0u);
}

TEST(Var, TakeMovesThePendingValueAndCopiesAreDeep) {
  util::var::Var<std::vector<int>> v;
  EXPECT_FALSE(v.take());
  v.pending = std::vector<int>{1, 2, 3};
  // Copied while a value is pending, so the take on v below must leave this one alone.
  auto copy = v;
  ASSERT_TRUE(v.take());
  EXPECT_EQ(v.value, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(v.pending);
  EXPECT_FALSE(v.take());
  EXPECT_TRUE(copy.pending);  // the copy did not follow

  util::var::Shadow<std::vector<double>> s;
  EXPECT_TRUE(s.actual.empty() && s.target.empty());
  s.actual = {1.0};
  auto s2 = s;
  s2.actual.push_back(2.0);
  EXPECT_EQ(s.actual.size(), 1u);
  EXPECT_NE(s, s2);
}

}  // namespace
}  // namespace file_linalg_var_test
