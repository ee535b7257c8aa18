#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "kin/kinematic_solver_orvik_5a.hpp"
#include "kin/kinematic_solver_orvik_robot.hpp"
#include "kin/kinematic_solver_qv7b.hpp"
#include "kin_fixture.hpp"
#include "model/robot_model_handle.hpp"
#include "model/vqz_math_utils.hpp"
#include "vqz/vqz_kin.h"

namespace file_kin_ik_test {
namespace {

using vqz_test::Model;
constexpr double kPi = std::numbers::pi;

KDL::Frame frame_of(const vqz_transform& t) {
  KDL::Frame f;
  vqz_transform_to_kdl_frame(t, f);
  return f;
}

// Position and orientation distance between two poses (metres, radians).
std::pair<double, double> distance(const vqz_transform& a, const vqz_transform& b) {
  const KDL::Twist d = KDL::diff(frame_of(a), frame_of(b));
  return {d.vel.Norm(), d.rot.Norm()};
}

struct Family {
  int type;
  vqz_transform tcp;     // tool frame set before the loop
  bool offsets = false;  // theta offsets on the revolute links
};

class KinRoundTrip : public ::testing::TestWithParam<Family> {};

// Forward, then inverse seeded near the truth, then forward again: the same pose and the same joints.
TEST_P(KinRoundTrip, ForwardInverseForward) {
  Model m(GetParam().type, GetParam().offsets);
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(vqz_rm_set_tcp_transform(m.h, &GetParam().tcp), 0);
  const int n = m.n();
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> angle(-kPi, kPi), nudge(-0.05, 0.05), rail(-0.5, 0.5);
  int tried = 0, solved = 0, same_joints = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    double q[6], seed[6];
    for (int i = 0; i < n; ++i) q[i] = angle(rng);
    if (GetParam().type == 2) q[0] = rail(rng);
    for (int i = 0; i < n; ++i) seed[i] = q[i] + nudge(rng);
    vqz_transform target, back, flange;
    ASSERT_EQ(vqz_kin_fk_pose(m.h, q, &target), 0);
    // Skip the shoulder singularity (flange near the base axis), where the two shoulder branches meet.
    ASSERT_EQ(vqz_kin_fk_pose_by_index(m.h, q, GetParam().type == 2 ? n + 2 : n + 1, &flange), 0);
    if (GetParam().type != 2 && std::hypot(flange.pose.x, flange.pose.y) < 0.15) continue;
    ++tried;
    if (vqz_kin_ik_pose(m.h, &target, seed) != 0) continue;
    ++solved;
    ASSERT_EQ(vqz_kin_fk_pose(m.h, seed, &back), 0);
    const auto [dp, dr] = distance(target, back);
    // Next to the wrist singularity the closed form divides by a small sine: the reach check's bound.
    const bool wrist = GetParam().type == 0 && (vqz_kin_get_singularity_type(m.h, q) & 4) != 0;
    ASSERT_LT(dp, wrist ? 1e-6 : 1e-9) << "trial " << trial;
    ASSERT_LT(dr, wrist ? 1e-6 : 1e-9) << "trial " << trial;
    // Near a singularity another branch can lie closer to the nudged seed; elsewhere the truth returns.
    double worst = 0;
    for (int i = 0; i < n; ++i) worst = std::max(worst, std::fabs(seed[i] - q[i]));
    if (worst < 1e-6) ++same_joints;
  }
  EXPECT_GT(solved, tried * 98 / 100);
  EXPECT_GT(same_joints, solved * 99 / 100);
}

INSTANTIATE_TEST_SUITE_P(
    Families, KinRoundTrip,
    ::testing::Values(Family{0, {}}, Family{0, {{0.3, -0.2, 0.5}, {0.01, -0.02, 0.12}}}, Family{1, {}},
                      Family{1, {{-0.4, 0.1, 0.2}, {0.0, 0.03, 0.15}}}, Family{2, {}},
                      Family{2, {{0.2, 0.3, -0.1}, {0.02, 0.0, 0.1}}}, Family{0, {}, true},
                      Family{0, {{0.3, -0.2, 0.5}, {0.01, -0.02, 0.12}}, true}, Family{1, {}, true},
                      Family{1, {{-0.4, 0.1, 0.2}, {0.0, 0.03, 0.15}}, true}, Family{2, {}, true},
                      Family{2, {{0.2, 0.3, -0.1}, {0.02, 0.0, 0.1}}, true}),
    [](const auto& info) {
      return "type" + std::to_string(info.param.type) + (info.param.offsets ? "_offsets_" : "_") +
             std::to_string(info.index);
    });

// Every closed-form solution maps back onto the target, each joint within [-pi, pi], and the joints the
// target came from are among them.
TEST(KinAllSolutions, EachSolutionReachesTheTarget) {
  for (int type : {0, 1, 2}) {
    for (bool offsets : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << type << (offsets ? " with offsets" : ""));
      Model m(type, offsets);
      const int n = m.n();
      std::mt19937 rng(7);
      std::uniform_real_distribution<double> angle(-2.5, 2.5);
      for (int trial = 0; trial < 200; ++trial) {
        double q[6];
        for (int i = 0; i < n; ++i) q[i] = angle(rng);
        if (type == 2) q[0] = 0.1 * angle(rng);
        vqz_transform target;
        vqz_kin_fk_pose(m.h, q, &target);
        double rows[8][16];
        int32_t count = -7;
        ASSERT_EQ(vqz_kin_all_ik_poses(m.h, &target, &count, rows), 0);
        ASSERT_GE(count, 1);
        ASSERT_LE(count, type == 0 ? 8 : type == 1 ? 4 : 2);
        bool truth = false;
        for (int r = 0; r < count; ++r) {
          for (int j = (type == 2 ? 1 : 0); j < n; ++j) EXPECT_LE(std::fabs(rows[r][j]), kPi);
          vqz_transform back;
          vqz_kin_fk_pose(m.h, rows[r], &back);
          const auto [dp, dr] = distance(target, back);
          EXPECT_LT(dp, 1e-8) << "trial " << trial << " row " << r;
          EXPECT_LT(dr, 1e-8) << "trial " << trial << " row " << r;
          double worst = 0;
          for (int j = 0; j < n; ++j) worst = std::max(worst, std::fabs(orvik::wrapToPi(rows[r][j] - q[j])));
          truth = truth || worst < 1e-6;
        }
        EXPECT_TRUE(truth) << "trial " << trial;
      }
    }
  }
}

// The seed's own pose comes back as the seed, in the seed's own turns; pi counts as turn 0.
TEST(KinSixAxis, SeedKeepsItsTurns) {
  Model m(0);
  const double cases[][6] = {{2 * kPi + 0.3, -0.7, 1.1, 0.4, -1.2, 0.9},
                             {0.2, -0.7 - 2 * kPi, 1.1, 0.4, 1.2, -4 * kPi + 0.5},
                             {0.5, -0.7, 1.1, 0.4, 1.2, kPi}};
  for (const auto& c : cases) {
    vqz_transform target;
    ASSERT_EQ(vqz_kin_fk_pose(m.h, c, &target), 0);
    double q[6];
    std::copy(std::begin(c), std::end(c), q);
    ASSERT_EQ(vqz_kin_ik_pose(m.h, &target, q), 0);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(q[i], c[i], 1e-9) << i;
  }
}

TEST(KinSixAxis, FailuresLeaveTheSeed) {
  Model m(0);
  const double nan = std::nan("");
  const double inf = INFINITY;
  vqz_transform reachable;
  const double q0[6] = {0.3, -0.8, 1.2, -0.5, 0.9, 0.2};
  vqz_kin_fk_pose(m.h, q0, &reachable);
  struct Case {
    const char* name;
    vqz_transform target;
    double seed[6];
  };
  vqz_transform on_axis = reachable;  // wrist centre pushed onto the base axis
  vqz_transform far = reachable;
  far.pose.x = 5.0;
  vqz_transform bad = reachable;
  bad.rotation.beta = nan;
  const Case cases[] = {
      {"out of reach", far, {0.3, -0.8, 1.2, -0.5, 0.9, 0.2}},
      {"nan target", bad, {0.3, -0.8, 1.2, -0.5, 0.9, 0.2}},
      {"nan seed", reachable, {0.3, nan, 1.2, -0.5, 0.9, 0.2}},
      {"infinite seed", reachable, {0.3, -0.8, inf, -0.5, 0.9, 0.2}},
  };
  (void)on_axis;
  for (const auto& c : cases) {
    double q[6];
    std::copy(std::begin(c.seed), std::end(c.seed), q);
    EXPECT_EQ(vqz_kin_ik_pose(m.h, &c.target, q), -1) << c.name;
    for (int i = 0; i < 6; ++i) {
      if (std::isnan(c.seed[i])) {
        EXPECT_TRUE(std::isnan(q[i])) << c.name;
      } else {
        EXPECT_EQ(q[i], c.seed[i]) << c.name;
      }
    }
  }
}

TEST(KinSixAxis, WristCentreOnTheBaseAxisFails) {
  Model m(0);
  auto& solver = orvik::model_of(m.h)->kinematic_solver();
  // Tool pointing straight down with the flange so placed that the wrist centre (0.08 m above the
  // flange) lies on the base z axis.
  const KDL::Frame target(KDL::Rotation::RotX(kPi), KDL::Vector(0, 0, 0.3));
  std::vector<std::vector<double>> all;
  EXPECT_FALSE(solver.computeAllIKPoses(target, all));
}

// At and near the wrist singularity (joint 5 at 0 or pi) joints 4 and 6 turn about one axis and the
// closed form divides by sin(q5): a result either reaches the target or the call fails, seed untouched.
TEST(KinSixAxis, WristSingularityNeverGivesAWrongPose) {
  Model m(0);
  struct Case {
    double q5;
    bool must_solve;
  };
  const Case cases[] = {{0.0, false}, {1e-12, false}, {-1e-9, false}, {1e-7, false}, {1e-5, false},
                        {1e-4, true}, {-1e-3, true},  {kPi, false},   {kPi - 1e-3, true}};
  for (const Case& c : cases) {
    const double q[6] = {0.3, -0.8, 1.2, -0.5, c.q5, 0.2};
    vqz_transform target, back;
    vqz_kin_fk_pose(m.h, q, &target);
    double seed[6] = {0.3, -0.8, 1.2, -0.5, c.q5, 0.2};
    const double before[6] = {0.3, -0.8, 1.2, -0.5, c.q5, 0.2};
    if (vqz_kin_ik_pose(m.h, &target, seed) != 0) {
      EXPECT_FALSE(c.must_solve) << c.q5;
      for (int i = 0; i < 6; ++i) EXPECT_EQ(seed[i], before[i]) << c.q5;
      continue;
    }
    vqz_kin_fk_pose(m.h, seed, &back);
    const auto [dp, dr] = distance(target, back);
    EXPECT_LE(dp, 1e-6) << c.q5;
    EXPECT_LE(dr, 1e-6) << c.q5;
  }
}

// Near-singular and degenerate targets: never a non-finite joint with a success code.
TEST(KinSixAxis, NeverReturnsNonFiniteJoints) {
  Model m(0);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  const double specials[] = {0.0, kPi, -kPi, kPi / 2, 1e-12, kPi - 1e-12};
  for (int trial = 0; trial < 3000; ++trial) {
    double q[6];
    for (double& v : q) v = angle(rng);
    q[trial % 6] = specials[trial % 6];
    q[(trial / 6) % 6] = specials[(trial / 7) % 6];
    vqz_transform target;
    vqz_kin_fk_pose(m.h, q, &target);
    double seed[6];
    for (double& v : seed) v = angle(rng);
    if (vqz_kin_ik_pose(m.h, &target, seed) == 0) {
      for (double v : seed) ASSERT_TRUE(std::isfinite(v)) << trial;
    }
  }
}

TEST(KinSixAxis, SingularityFlags) {
  Model m(0);
  struct Case {
    double q3, q5;
    int expected_bits;  // of bits 0 and 2 only
  };
  const Case cases[] = {{0.01, 1.0, 1}, {kPi - 0.01, 1.0, 0}, {1.0, -0.01, 4}, {1.0, kPi - 0.02, 4},
                        {1.0, 1.0, 0},  {-0.02, 0.01, 5}};
  for (const auto& c : cases) {
    const double q[6] = {0.1, -0.5, c.q3, 0.3, c.q5, 0.2};
    const int flags = vqz_kin_get_singularity_type(m.h, q);
    EXPECT_EQ(flags & 5, c.expected_bits) << c.q3 << " " << c.q5;
  }
  // With theta offsets (-1.2 on joint 3, 2.5 on joint 5) the elbow and wrist flags follow the geometric
  // angles, joint value plus offset.
  Model offsets(0, true);
  for (const auto& c : cases) {
    const double q[6] = {0.1, -0.5, c.q3 + 1.2, 0.3, c.q5 - 2.5, 0.2};
    EXPECT_EQ(vqz_kin_get_singularity_type(offsets.h, q) & 5, c.expected_bits) << c.q3 << " " << c.q5;
  }
  // Shoulder bit: the flange's distance from the base axis below 0.2 m.
  for (double q2 : {-1.5, -1.0, 0.0, 1.0}) {
    for (double q3 : {0.5, 2.0, 2.9}) {
      const double q[6] = {0.0, q2, q3, 0.3, 1.0, 0.0};
      vqz_transform flange;
      ASSERT_EQ(vqz_kin_fk_pose_by_index(m.h, q, 7, &flange), 0);
      const bool near_axis = std::hypot(flange.pose.x, flange.pose.y) < 0.2;
      EXPECT_EQ((vqz_kin_get_singularity_type(m.h, q) & 2) != 0, near_axis) << q2 << " " << q3;
    }
  }
}

// A five-axis arm cannot turn its approach axis out of its vertical plane. The closed form solves such a
// target turned into the plane; that answer misses the target, so the call fails and keeps the seed.
TEST(KinFiveAxis, ApproachAxisOutOfPlaneIsRefused) {
  Model m(1);
  const double q[5] = {0.4, -0.6, 1.0, 0.3, 0.5};
  vqz_transform target;
  vqz_kin_fk_pose(m.h, q, &target);
  KDL::Frame f = frame_of(target);
  f.M = KDL::Rotation::RotZ(0.2) * f.M;
  vqz_transform tilted;
  kdl_frame_to_vqz_transform(f, tilted);
  double seed[5] = {0.4, -0.6, 1.0, 0.3, 0.5};
  EXPECT_EQ(vqz_kin_ik_pose(m.h, &tilted, seed), -1);
  EXPECT_EQ(seed[0], 0.4);
  EXPECT_EQ(seed[4], 0.5);
  double rows[8][16];
  int32_t count = -1;
  ASSERT_EQ(vqz_kin_all_ik_poses(m.h, &tilted, &count, rows), 0);
  EXPECT_EQ(count, 0);
  // The untilted target still solves.
  ASSERT_EQ(vqz_kin_ik_pose(m.h, &target, seed), 0);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(seed[i], q[i], 1e-9) << i;
}

// Link frames that do not fit a family's closed form (the fault the shipped arm files once had: an
// offset the solver ignores, or pitch joints that turn about vertical axes) give candidates that miss
// their target: no call reports one as a solution.
TEST(KinMismatchedGeometry, NeverReportsAWrongSolution) {
  struct Case {
    const char* name;
    int type;
    void (*change)(vqz_robot_model_config&);
  };
  const Case cases[] = {
      {"six-axis with a shoulder offset", 0, [](vqz_robot_model_config& c) { c.links[1].dh.a = 0.05; }},
      {"six-axis with the last twist reversed", 0,
       [](vqz_robot_model_config& c) { c.links[5].dh.alpha = vqz_test::kHalfPi; }},
      {"five-axis with the wrist twisted", 1, [](vqz_robot_model_config& c) { c.links[4].dh.alpha = 1.2; }},
      {"rail arm with vertical pitch axes", 2,
       [](vqz_robot_model_config& c) {
         c.links[0].dh = {0, 0, 0, 0};
         c.links[1].dh = {0, -vqz_test::kHalfPi, 0.2, 0};
       }},
  };
  for (const Case& c : cases) {
    auto cfg = c.type == 0 ? vqz_test::six_axis_config() : c.type == 1 ? vqz_test::five_axis_config()
                                                                        : vqz_test::rail_config();
    c.change(*cfg);
    vqz_robot_model* h = vqz_rm_new();
    ASSERT_EQ(vqz_rm_init(h, cfg.get(), c.type), 0) << c.name;
    const int n = static_cast<int>(vqz_rm_joint_dof(h));
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> angle(-2.5, 2.5);
    int refused = 0;
    for (int trial = 0; trial < 300; ++trial) {
      double q[6], seed[6];
      for (int i = 0; i < n; ++i) seed[i] = q[i] = angle(rng);
      if (c.type == 2) seed[0] = q[0] = 0.1 * angle(rng);
      vqz_transform target, back;
      vqz_kin_fk_pose(h, q, &target);
      if (vqz_kin_ik_pose(h, &target, seed) != 0) {
        ++refused;
        for (int i = 0; i < n; ++i) ASSERT_EQ(seed[i], q[i]) << c.name;
        continue;
      }
      vqz_kin_fk_pose(h, seed, &back);
      const auto [dp, dr] = distance(target, back);
      ASSERT_LE(dp, 1e-6) << c.name << " trial " << trial;
      ASSERT_LE(dr, 1e-6) << c.name << " trial " << trial;
    }
    EXPECT_GT(refused, 250) << c.name;
    double rows[8][16];
    int32_t count = -1;
    const double q[6] = {0.1, 0.4, -0.8, 1.1, 0.6, -0.3};
    vqz_transform target;
    vqz_kin_fk_pose(h, q, &target);
    ASSERT_EQ(vqz_kin_all_ik_poses(h, &target, &count, rows), 0) << c.name;
    EXPECT_EQ(count, 0) << c.name;
    vqz_rm_delete(&h);
  }
}

TEST(KinFiveAxis, FamilyRules) {
  Model m(1);
  auto& solver = orvik::model_of(m.h)->kinematic_solver();
  // Flange closer to the base axis than the lateral offset (0.09 m).
  std::vector<std::vector<double>> all;
  EXPECT_FALSE(solver.computeAllIKPoses(KDL::Frame(KDL::Rotation::RotX(kPi), KDL::Vector(0.05, 0, 0.3)), all));
  // Straight down, well inside the workspace: four solutions.
  ASSERT_TRUE(solver.computeAllIKPoses(KDL::Frame(KDL::Rotation::RotX(kPi), KDL::Vector(0.45, 0.1, 0.1)), all));
  EXPECT_EQ(all.size(), 4u);
  KDL::JntArray seed(5), out(5);
  EXPECT_FALSE(solver.computeIKPoseLMA(seed, KDL::Frame(), out));
  const double q[5] = {0.0, 0.01, 0.0, 0.0, 0.0};
  EXPECT_EQ(vqz_kin_get_singularity_type(m.h, q), 0);
}

TEST(KinRail, RailFollowsTargetAndBranchTies) {
  Model m(2);
  // P3 is link 5's d (0.1) and the flange target x = rail - 0.1.
  const double q[5] = {0.25, -0.6, 1.0, 0.3, 0.5};
  vqz_transform target;
  vqz_kin_fk_pose(m.h, q, &target);
  for (double s : {-3.0, 0.0, 3.0}) {
    double seed[5] = {s, s, s, s, s};
    ASSERT_EQ(vqz_kin_ik_pose(m.h, &target, seed), 0);
    EXPECT_NEAR(seed[0], target.pose.x + 0.1, 1e-12);
  }
  // A seed halfway between the two elbow branches costs the same for both: the negative-sine elbow wins.
  auto& solver = orvik::model_of(m.h)->kinematic_solver();
  std::vector<std::vector<double>> all;
  ASSERT_TRUE(solver.computeAllIKPoses(frame_of(target), all));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_GE(all[0][2], 0.0);
  EXPECT_LE(all[1][2], 0.0);
  KDL::JntArray seed(5), out(5);
  seed(1) = (all[0][1] + all[1][1]) / 2;
  seed(2) = (all[0][2] + all[1][2]) / 2;
  seed(3) = (all[0][3] + all[1][3]) / 2;
  ASSERT_TRUE(solver.computeIKPoseAnalytical(seed, frame_of(target), out));
  EXPECT_NEAR(out(2), all[1][2], 1e-12);
  EXPECT_EQ(vqz_kin_get_singularity_type(m.h, q), 0);
}

TEST(KinRail, ToolFrameIsRemovedBeforeSolving) {
  Model m(2);
  const vqz_transform tcp{{0.4, 0.2, -0.3}, {0.05, -0.02, 0.12}};
  ASSERT_EQ(vqz_rm_set_tcp_transform(m.h, &tcp), 0);
  const double q[5] = {-0.2, -0.7, 1.3, -0.4, 0.8};
  vqz_transform target;
  vqz_kin_fk_pose(m.h, q, &target);
  double seed[5] = {0, -0.7, 1.3, -0.4, 0};
  ASSERT_EQ(vqz_kin_ik_pose(m.h, &target, seed), 0);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(seed[i], q[i], 1e-9) << i;
}

// A vertical approach axis leaves the ZYZ split its whole turn about z in alpha: the tool roll follows
// from alpha, also next to +-pi/2 where the general rule reads the roll from the third row.
TEST(KinRail, VerticalApproachSolves) {
  Model m(2);
  auto& solver = orvik::model_of(m.h)->kinematic_solver();
  for (double turn : {0.0, 0.7, kPi / 2, kPi / 2 + 5e-5, -kPi / 2 - 3e-5, -kPi / 2, 2.9}) {
    for (const KDL::Rotation& tilt : {KDL::Rotation::RotX(kPi), KDL::Rotation::Identity()}) {
      const KDL::Frame target(KDL::Rotation::RotZ(turn) * tilt, KDL::Vector(0.1, 0.3, 0.1));
      std::vector<std::vector<double>> all;
      const bool up = tilt(2, 2) > 0;
      EXPECT_TRUE(solver.computeAllIKPoses(target, all)) << turn << (up ? " up" : " down");
      EXPECT_EQ(all.size(), 2u) << turn << (up ? " up" : " down");
      KDL::JntArray seed(5), out(5);
      EXPECT_TRUE(solver.computeIKPoseAnalytical(seed, target, out)) << turn << (up ? " up" : " down");
      KDL::Frame back;
      ASSERT_TRUE(solver.computeFKPose(out, back));
      EXPECT_TRUE(KDL::Equal(back, target, 1e-9)) << turn << (up ? " up" : " down");
    }
  }
}

}  // namespace
}  // namespace file_kin_ik_test

namespace file_kin_ik_test {
namespace {

// Angle reduction is exact and ends for any finite input, however large.
TEST(KinAngles, WrappingTerminatesForAnyInput) {
  for (double a : {0.0, kPi, -kPi, 3 * kPi, 1e6 + 0.5, -1e18, 1e300, -1e300, 5e-324}) {
    const double w = orvik::wrapToPi(a);
    EXPECT_TRUE(std::isfinite(w)) << a;
    EXPECT_LE(std::fabs(w), kPi) << a;
  }
  EXPECT_EQ(orvik::wrapToPi(kPi), kPi);
  EXPECT_TRUE(std::isnan(orvik::wrapToPi(std::nan(""))));
  Model m(0);
  const double q[6] = {0.3, -0.8, 1.2, -0.5, 0.9, 0.2};
  vqz_transform target;
  vqz_kin_fk_pose(m.h, q, &target);
  for (double huge : {1e18, -1e300}) {
    double seed[6] = {0.3, -0.8, 1.2, -0.5, 0.9, huge};
    const int rc = vqz_kin_ik_pose(m.h, &target, seed);
    if (rc == 0) {
      for (double v : seed) EXPECT_TRUE(std::isfinite(v));
    }
  }
  double far_seed[6] = {0.3 + 2 * kPi * 1000, -0.8, 1.2, -0.5, 0.9, 0.2};
  ASSERT_EQ(vqz_kin_ik_pose(m.h, &target, far_seed), 0);
  EXPECT_NEAR(far_seed[0], 0.3 + 2 * kPi * 1000, 1e-9);
}

}  // namespace
}  // namespace file_kin_ik_test
