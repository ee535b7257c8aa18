// Inverse kinematics on the arm files shipped under assets/arm/: forward, inverse, forward again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "kin_arm_files.hpp"
#include "model/vqz_math_utils.hpp"
#include "vqz/vqz_kin.h"
#include "vqz/vqz_robot_model.h"

namespace file_kin_arm_files_test {
namespace {

using vqz_test::ArmFile;
constexpr double kPi = std::numbers::pi;

KDL::Frame frame_of(const vqz_transform& t) {
  KDL::Frame f;
  vqz_transform_to_kdl_frame(t, f);
  return f;
}

struct Handle {
  explicit Handle(const ArmFile& arm) : h(vqz_rm_new()) { ok = vqz_rm_init(h, arm.config.get(), arm.type) == 0; }
  ~Handle() { vqz_rm_delete(&h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  vqz_robot_model* h;
  bool ok = false;
};

const std::vector<ArmFile>& arms() {
  static const std::vector<ArmFile> a = vqz_test::read_arm_files();
  return a;
}

// Each file describes an arm of its family: its model builds, "joint_num" counts the driven joints (the
// rail arm's fixed link has an entry but no joint), and every driven joint has servo gains.
TEST(KinArmFiles, EveryFileBuildsItsModel) {
  ASSERT_GE(arms().size(), 4u);
  for (const ArmFile& arm : arms()) {
    SCOPED_TRACE(arm.name);
    Handle m(arm);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(vqz_rm_joint_dof(m.h), arm.joint_num);
    EXPECT_EQ(arm.limits.size(), arm.joint_num);
    for (double gain : arm.least_gain) EXPECT_GT(gain, 0.0);
  }
}

struct Case {
  const char* name;
  vqz_transform tcp;  // tool frame, all zero for none
  bool near_seed;     // seed within 0.05 rad (m) of the truth, else anywhere in the joint range
};

// Position and rotation distance of two poses.
std::pair<double, double> distance(const vqz_transform& a, const vqz_transform& b) {
  const KDL::Twist d = KDL::diff(frame_of(a), frame_of(b));
  return {d.vel.Norm(), d.rot.Norm()};
}

// Forward, inverse, forward again over random joint vectors within the file's joint limits: a success
// always reaches the target, a failure leaves the seed as it was, and a seed near the truth brings the
// truth back.
TEST(KinArmFiles, RoundTrip) {
  const Case cases[] = {
      {"flange, near seed", {}, true},
      {"flange, far seed", {}, false},
      {"tool, near seed", {{0.3, -0.2, 0.5}, {0.01, -0.02, 0.12}}, true},
      {"tool, far seed", {{0.3, -0.2, 0.5}, {0.01, -0.02, 0.12}}, false},
  };
  for (const ArmFile& arm : arms()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << arm.name << ", " << c.name);
      Handle m(arm);
      ASSERT_TRUE(m.ok);
      ASSERT_EQ(vqz_rm_set_tcp_transform(m.h, &c.tcp), 0);
      const int n = static_cast<int>(vqz_rm_joint_dof(m.h));
      std::mt19937 rng(11);
      std::uniform_real_distribution<double> unit(0.0, 1.0), nudge(-0.05, 0.05);
      auto within = [&](int i) {
        const double lo = std::max(arm.limits[i].first, -kPi), hi = std::min(arm.limits[i].second, kPi);
        return lo + (hi - lo) * unit(rng);
      };
      int solved = 0, same = 0;
      constexpr int kTrials = 1000;
      for (int trial = 0; trial < kTrials; ++trial) {
        double q[6], seed[6], before[6];
        for (int i = 0; i < n; ++i) q[i] = within(i);
        for (int i = 0; i < n; ++i) seed[i] = c.near_seed ? q[i] + nudge(rng) : within(i);
        std::copy(seed, seed + n, before);
        vqz_transform target, back;
        ASSERT_EQ(vqz_kin_fk_pose(m.h, q, &target), 0);
        if (vqz_kin_ik_pose(m.h, &target, seed) != 0) {
          for (int i = 0; i < n; ++i) ASSERT_EQ(seed[i], before[i]) << "trial " << trial;
          continue;
        }
        ++solved;
        ASSERT_EQ(vqz_kin_fk_pose(m.h, seed, &back), 0);
        const auto [dp, dr] = distance(target, back);
        ASSERT_LE(dp, 1e-6) << "trial " << trial;
        ASSERT_LE(dr, 1e-6) << "trial " << trial;
        double worst = 0;
        for (int i = 0; i < n; ++i) worst = std::max(worst, std::fabs(seed[i] - q[i]));
        if (worst < 1e-6) ++same;

        // Every closed-form solution reaches the target too, and the truth is one of them.
        double rows[8][16];
        int32_t count = 0;
        ASSERT_EQ(vqz_kin_all_ik_poses(m.h, &target, &count, rows), 0);
        bool truth = false;
        for (int r = 0; r < count; ++r) {
          ASSERT_EQ(vqz_kin_fk_pose(m.h, rows[r], &back), 0);
          const auto [rp, rr] = distance(target, back);
          ASSERT_LE(rp, 1e-6) << "trial " << trial << " row " << r;
          ASSERT_LE(rr, 1e-6) << "trial " << trial << " row " << r;
          double off = 0;
          for (int i = 0; i < n; ++i) off = std::max(off, std::fabs(std::remainder(rows[r][i] - q[i], 2 * kPi)));
          truth = truth || off < 1e-6;
        }
        EXPECT_TRUE(truth) << "trial " << trial;
      }
      // Near seeds: all but the odd pose next to a singularity, where another branch lies nearer the
      // nudged seed, bring the truth back. Far seeds: the nearest solution may be too far (10 rad in all).
      if (c.near_seed) {
        EXPECT_GE(solved, kTrials * 99 / 100);
        EXPECT_GE(same, kTrials * 98 / 100);
      } else {
        EXPECT_GE(solved, kTrials * 9 / 10);
      }
    }
  }
}

}  // namespace
}  // namespace file_kin_arm_files_test
