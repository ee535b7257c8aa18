// The motion-library adapter's dynamics and force-control half: handle ownership, pass-through of
// results and codes, the admittance configuration record and force mode on the six-axis arm.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "adapter_fixture.hpp"
#include "test_support/no_alloc.hpp"
#include "test_support/no_wait.hpp"
#include "vqz/vqz_controller.h"
#include "vqz/vqz_dyn.h"
#include "vqz/vqz_kin.h"
#include "vqz/vqz_version.h"

namespace file_adapter_dyn_test {
namespace {

using vqz::control::OrvikMotionControl;
using vqz_test::bound_adapter;

constexpr std::array<double, 6> kQ = {0.3, -0.7, 1.1, -0.4, 0.8, 0.2};

std::vector<vqz_joint_point> points(const std::array<double, 6>& q, double vel = 0.0, double acc = 0.0) {
  std::vector<vqz_joint_point> p(6);
  for (std::size_t i = 0; i < 6; ++i) p[i] = {q[i], vel * static_cast<double>(i + 1), acc * (3.0 - static_cast<double>(i)), 0.0};
  return p;
}

// A moving state with measured torques: different velocities, accelerations and efforts per joint.
std::vector<vqz_joint_point> measured_state() {
  auto p = points(kQ, 0.1, 0.4);
  for (std::size_t i = 0; i < 6; ++i) p[i].effort = 2.0 * static_cast<double>(i) - 3.5;
  return p;
}

std::vector<double> efforts(const std::vector<vqz_joint_point>& p) {
  std::vector<double> t;
  for (const auto& j : p) t.push_back(j.effort);
  return t;
}

bool same(const vqz_wrench& a, const vqz_wrench& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(AdapterLifecycle, CreateMoveDestroyOwnsAllThreeHandles) {
  auto a = OrvikMotionControl::create();
  ASSERT_TRUE(a.has_value());
  vqz_tg* tg = a->tg();
  vqz_robot_model* rm = a->rm();
  vqz_controller* ctl = a->controller();
  ASSERT_NE(tg, nullptr);
  ASSERT_NE(rm, nullptr);
  ASSERT_NE(ctl, nullptr);

  OrvikMotionControl b(std::move(*a));
  EXPECT_EQ(b.tg(), tg);
  EXPECT_EQ(b.rm(), rm);
  EXPECT_EQ(b.controller(), ctl);
  EXPECT_EQ(a->tg(), nullptr);
  EXPECT_EQ(a->rm(), nullptr);
  EXPECT_EQ(a->controller(), nullptr);

  // Move-assigning over a bound adapter frees its handles (LeakSanitizer checks) and takes the others.
  OrvikMotionControl c = bound_adapter();
  c = std::move(b);
  EXPECT_EQ(c.controller(), ctl);
  EXPECT_EQ(b.controller(), nullptr);

  // A moved-from adapter answers the library's refusals instead of crashing.
  const auto p = points(kQ);
  EXPECT_EQ(b.gravity_compensate(p).error(), -1);
  EXPECT_EQ(b.cartesian_admittance_update(p, p, vqz_wrench{}).error(), VQZ_ERR_NO_CONTROLLERS);
  EXPECT_FALSE(b.cartesian_admittance_is_activated());
  b.cartesian_admittance_request_end();
  b.cartesian_admittance_set_mass(5.0);
}

TEST(AdapterLifecycle, ControllersAreBoundByInitKdlTgAndOutliveCleanup) {
  auto mc = OrvikMotionControl::create();
  ASSERT_TRUE(mc.has_value());
  auto cfg = vqz::cast::to_model_config(vqz_test::six_links());
  ASSERT_TRUE(cfg.has_value());
  ASSERT_TRUE(mc->init_kdl(*cfg, 0).has_value());
  const auto p = points(kQ);
  // Model only: the controllers do not exist yet, and their codes come back unchanged.
  EXPECT_EQ(mc->gravity_compensate(p).error(), -1);
  EXPECT_EQ(mc->cartesian_admittance_update(p, p, vqz_wrench{}).error(), VQZ_ERR_NO_CONTROLLERS);

  // A cycle time the generator refuses: its code, and the controllers are still not built.
  vqz_tg* probe = vqz_tg_new();
  const vqz_tg_config zero{0.0, 32};
  const std::int32_t refused = vqz_tg_init(probe, mc->rm(), &zero);
  vqz_tg_delete(&probe);
  ASSERT_NE(refused, 0);
  EXPECT_EQ(mc->init_kdl_tg(0.0, 32).error(), refused);
  EXPECT_EQ(mc->gravity_compensate(p).error(), -1);

  ASSERT_TRUE(mc->init_kdl_tg(0.01, 32).has_value());
  EXPECT_TRUE(mc->gravity_compensate(p).has_value());

  // cleanup clears the generator only; re-initialisation rebuilds both on the model.
  ASSERT_TRUE(mc->set_limit(tg_test::default_limit(6)).has_value());
  mc->set_joint_pos(p);
  std::vector<double> target(kQ.begin(), kQ.end());
  target[0] += 0.3;
  ASSERT_TRUE(mc->buffer_move_joint(1, target, tg_test::move(0.5, 1.0)).has_value());
  EXPECT_FALSE(mc->get_buffer_empty());
  mc->cleanup();
  EXPECT_TRUE(mc->get_buffer_empty());
  EXPECT_TRUE(mc->gravity_compensate(p).has_value());
  ASSERT_TRUE(mc->init_kdl(*cfg, 0).has_value());
  ASSERT_TRUE(mc->init_kdl_tg(0.01, 32).has_value());
  EXPECT_TRUE(mc->gravity_compensate(p).has_value());
}

// Each method against the library function it stands for, on a twin adapter called directly.
TEST(AdapterDynamics, ResultsAreTheLibrarys) {
  OrvikMotionControl mc = bound_adapter();
  OrvikMotionControl twin = bound_adapter();
  const auto joints = measured_state();
  const auto torques = efforts(joints);

  auto w = mc.get_tcp_force(joints);
  ASSERT_TRUE(w.has_value());
  vqz_wrench expected{};
  ASSERT_EQ(vqz_dyn_update_tcp_force_direct_estimation(twin.rm(), joints.data(), torques.data(), &expected), 0);
  EXPECT_TRUE(same(*w, expected));
  EXPECT_GT(std::abs(expected.force.x) + std::abs(expected.force.y) + std::abs(expected.force.z), 0.1);

  ASSERT_TRUE(mc.init_tcp_force2(joints).has_value());
  ASSERT_EQ(vqz_dyn_init_tcp_force_momentum_observer_estimation(twin.rm(), joints.data()), 0);
  for (int step = 0; step < 3; ++step) {
    auto w2 = mc.get_tcp_force2(joints, 0.01);
    ASSERT_TRUE(w2.has_value());
    ASSERT_EQ(vqz_dyn_update_tcp_force_momentum_observer_estimation(twin.rm(), joints.data(), torques.data(),
                                                                     &expected, 0.01),
              0);
    EXPECT_TRUE(same(*w2, expected)) << step;
  }

  auto g = mc.gravity_compensate(joints);
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->size(), 6u);
  double gt[6];
  ASSERT_EQ(vqz_controller_gravity_compensate(twin.controller(), joints.data(), gt), 0);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ((*g)[i], gt[i]) << i;

  // Actual first, desired second: the swapped call gives other torques, so the order is checked.
  const auto desired = points({0.2, -0.5, 1.0, 0.1, 0.6, -0.3}, -0.2, 1.5);
  auto ct = mc.computed_torque_control(joints, desired);
  ASSERT_TRUE(ct.has_value());
  ASSERT_EQ(ct->torques.size(), 6u);
  ASSERT_EQ(ct->inertias.size(), 6u);
  double tt[6], ti[6], st[6], si[6];
  ASSERT_EQ(vqz_controller_computed_torque(twin.controller(), joints.data(), desired.data(), tt, ti), 0);
  ASSERT_EQ(vqz_controller_computed_torque(twin.controller(), desired.data(), joints.data(), st, si), 0);
  double swapped_gap = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(ct->torques[i], tt[i]) << i;
    EXPECT_EQ(ct->inertias[i], ti[i]) << i;
    swapped_gap += std::abs(tt[i] - st[i]);
  }
  EXPECT_GT(swapped_gap, 0.1);
}

TEST(AdapterDynamics, GravityReachesTheControllers) {
  OrvikMotionControl mc = bound_adapter();
  const auto p = points(kQ);
  auto before = mc.gravity_compensate(p);
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(std::abs((*before)[1]), 1.0);
  ASSERT_TRUE(mc.set_gravity({0.0, 0.0, 0.0}).has_value());
  auto none = mc.gravity_compensate(p);
  ASSERT_TRUE(none.has_value());
  for (double t : *none) EXPECT_NEAR(t, 0.0, 1e-12);
  // Refused by the library: its code, and the setting stays.
  EXPECT_EQ(mc.set_gravity({0.0, std::nan(""), -9.81}).error(), -1);
  const auto kept = mc.gravity_compensate(p);
  ASSERT_TRUE(kept.has_value());
  for (double t : *kept) EXPECT_NEAR(t, 0.0, 1e-12);
  ASSERT_TRUE(mc.set_gravity({0.0, 0.0, -9.81}).has_value());
  EXPECT_NEAR(mc.gravity_compensate(p).value()[1], (*before)[1], 1e-9);
}

TEST(AdapterDynamics, LibraryCodesComeBackUnchanged) {
  OrvikMotionControl mc = bound_adapter();
  const auto p = measured_state();
  ASSERT_TRUE(mc.init_tcp_force2(p).has_value());
  EXPECT_EQ(mc.get_tcp_force2(p, 0.0).error(), -1);
  EXPECT_EQ(mc.get_tcp_force2(p, std::nan("")).error(), -1);
  // Force mode started at a wrist singularity: the update's -6.
  std::array<double, 6> singular = kQ;
  singular[4] = 0.0;
  ASSERT_LT(mc.manipulation_measure(singular), 0.002);
  mc.cartesian_admittance_config(singular, vqz_transform{}, vqz_transform{{0, 0, 0}, {0.1, 0.1, 0.1}}, vqz_wrench{});
  ASSERT_TRUE(mc.cartesian_admittance_is_activated());
  const auto at = points(singular);
  EXPECT_EQ(mc.cartesian_admittance_update(at, at, vqz_wrench{}).error(), -6);
}

TEST(AdapterDynamics, ShortArraysAreRefused) {
  OrvikMotionControl mc = bound_adapter();
  // Heap arrays one joint short: a read past their end would trip AddressSanitizer.
  const std::vector<vqz_joint_point> s(5);
  const std::vector<vqz_joint_point> full = points(kQ);
  EXPECT_EQ(mc.get_tcp_force(s).error(), -1);
  EXPECT_EQ(mc.init_tcp_force2(s).error(), -1);
  EXPECT_EQ(mc.get_tcp_force2(s, 0.01).error(), -1);
  EXPECT_EQ(mc.gravity_compensate(s).error(), -1);
  EXPECT_EQ(mc.computed_torque_control(s, full).error(), -1);
  EXPECT_EQ(mc.computed_torque_control(full, s).error(), -1);
  EXPECT_EQ(mc.cartesian_admittance_update(s, full, vqz_wrench{}).error(), -1);
  EXPECT_EQ(mc.cartesian_admittance_update(full, s, vqz_wrench{}).error(), -1);
  const std::vector<double> q5(kQ.begin(), kQ.begin() + 5);
  mc.cartesian_admittance_config(q5, vqz_transform{}, vqz_transform{{0, 0, 0}, {0.1, 0.1, 0.1}}, vqz_wrench{});
  EXPECT_FALSE(mc.cartesian_admittance_is_activated());
}

TEST(AdapterDynamics, CycleCallsAllocateNothing) {
  OrvikMotionControl mc = bound_adapter();
  const auto p = measured_state();
  ASSERT_TRUE(mc.get_tcp_force(p).has_value());
  ASSERT_TRUE(mc.init_tcp_force2(p).has_value());
  ASSERT_TRUE(mc.get_tcp_force2(p, 0.01).has_value());
  ASSERT_TRUE(mc.gravity_compensate(p).has_value());
  ASSERT_TRUE(mc.computed_torque_control(p, p).has_value());
  ASSERT_TRUE(mc.get_updated_data().has_value());
  test_support::NoAllocScope guard;
  test_support::NoWaitScope waits;
  for (int i = 0; i < 100; ++i) {
    (void)mc.get_tcp_force(p);
    (void)mc.get_tcp_force2(p, 0.01);
    (void)mc.gravity_compensate(p);
    (void)mc.computed_torque_control(p, p);
    (void)mc.cartesian_admittance_update(p, p, vqz_wrench{});
    (void)mc.update_joint_state(p);
    (void)mc.update();
    (void)mc.get_updated_data();
  }
  // Read before any check: a failing check itself allocates and locks.
  const std::size_t allocations = guard.allocations(), frees = guard.frees(), blocking = waits.waits();
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(frees, 0u);
  EXPECT_EQ(blocking, 0u);
}

// --- Force mode ------------------------------------------------------------------------------------

TEST(AdmittanceRecord, FilledFromTheLimitsTransform) {
  const vqz_transform frame{{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}};
  const vqz_wrench wrench{{1, 2, 3}, {4, 5, 6}};
  struct Case {
    const char* name;
    vqz_transform limits;
    std::array<std::int32_t, 6> enables;
    std::array<double, 6> limit;
  };
  const Case cases[] = {
      {"x and z", {{0, 0, 0}, {0.1, 0, 0.1}}, {1, 0, 1, 0, 0, 0}, {0.1, 0, 0.1, 0, 0, 0}},
      {"rotations in x, y, z order", {{0.3, 0.2, 0.1}, {0, 0, 0}}, {0, 0, 0, 1, 1, 1}, {0, 0, 0, 0.1, 0.2, 0.3}},
      {"negative and tiny count", {{0, -0.5, 0}, {-1e-9, 0, 0}}, {1, 0, 0, 0, 1, 0}, {-1e-9, 0, 0, 0, -0.5, 0}},
      {"none", {}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& k : cases) {
    const vqz_cartesian_admittance_config c = vqz::cast::to_admittance_config(frame, k.limits, wrench);
    // Read back at the byte offsets the library reads.
    unsigned char bytes[176];
    static_assert(sizeof c == sizeof bytes);
    std::memcpy(bytes, &c, sizeof bytes);
    EXPECT_EQ(std::memcmp(bytes, &frame, 48), 0) << k.name;
    for (int i = 0; i < 6; ++i) {
      std::int32_t e;
      std::memcpy(&e, bytes + 48 + 4 * i, 4);
      EXPECT_EQ(e, k.enables[static_cast<std::size_t>(i)]) << k.name << " axis " << i;
      double l;
      std::memcpy(&l, bytes + 128 + 8 * i, 8);
      EXPECT_EQ(l, k.limit[static_cast<std::size_t>(i)]) << k.name << " axis " << i;
    }
    EXPECT_EQ(std::memcmp(bytes + 72, &wrench, 48), 0) << k.name;
    std::int32_t mode;
    std::memcpy(&mode, bytes + 120, 4);
    EXPECT_EQ(mode, 1) << k.name;
    const unsigned char pad[4] = {};
    EXPECT_EQ(std::memcmp(bytes + 124, pad, 4), 0) << k.name;
  }
}

// Force mode on the arm at kQ with an identity task frame: TCP travel after `cycles` updates under a
// constant measured wrench.
struct ForceMode {
  OrvikMotionControl mc = bound_adapter();
  vqz_transform start{};

  explicit ForceMode(const vqz_transform& limits) {
    start = mc.fk_pose(kQ).value();
    mc.cartesian_admittance_config(kQ, vqz_transform{}, limits, vqz_wrench{});
  }
  // Returns the translation of the commanded TCP from the start, or the code of a failed update.
  vqz::control::Result<vqz_translation> push(const vqz_wrench& w, int cycles) {
    const auto p = points(kQ);
    vqz::control::JointValues<double> offsets;
    for (int i = 0; i < cycles; ++i) {
      auto r = mc.cartesian_admittance_update(p, p, w);
      if (!r) return std::unexpected(r.error());
      offsets = std::move(*r);
    }
    std::array<double, 6> q = kQ;
    for (std::size_t i = 0; i < 6; ++i) q[i] += offsets[i];
    const vqz_transform now = mc.fk_pose(q).value();
    return vqz_translation{now.pose.x - start.pose.x, now.pose.y - start.pose.y, now.pose.z - start.pose.z};
  }
  // The commanded TCP's rotation from the start, as the change of its Euler angles.
  double turned(const vqz::control::JointValues<double>& offsets) {
    std::array<double, 6> q = kQ;
    for (std::size_t i = 0; i < 6; ++i) q[i] += offsets[i];
    const vqz_transform now = mc.fk_pose(q).value();
    return std::abs(now.rotation.alpha - start.rotation.alpha) + std::abs(now.rotation.beta - start.rotation.beta) +
           std::abs(now.rotation.gamma - start.rotation.gamma);
  }
};

double norm(const vqz_translation& t) { return std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z); }
// Travel of a run that must succeed; NaN (failing every comparison) with the code reported otherwise.
double norm(const vqz::control::Result<vqz_translation>& r) {
  if (r) return norm(*r);
  ADD_FAILURE() << "update failed with " << r.error();
  return std::nan("");
}

TEST(AdapterAdmittance, LimitsXAndZEnableOnlyThoseAxes) {
  const vqz_transform limits{{0, 0, 0}, {0.1, 0, 0.1}};
  struct Case {
    const char* name;
    vqz_wrench w;
    bool yields;
  };
  const Case cases[] = {
      {"force along x", {{40, 0, 0}, {0, 0, 0}}, true},
      {"force along z", {{0, 0, -40}, {0, 0, 0}}, true},
      {"force along y", {{0, 40, 0}, {0, 0, 0}}, false},
      {"torque about x", {{0, 0, 0}, {5, 0, 0}}, false},
      {"torque about z", {{0, 0, 0}, {0, 0, 5}}, false},
  };
  for (const auto& k : cases) {
    ForceMode f(limits);
    ASSERT_TRUE(f.mc.cartesian_admittance_is_activated()) << k.name;
    auto moved = f.push(k.w, 20);
    ASSERT_TRUE(moved.has_value()) << k.name << " code " << moved.error();
    if (k.yields) {
      EXPECT_GT(norm(*moved), 1e-3) << k.name;
      // The limit caps the speed at 0.1 m/s: at most 2 cm in 20 cycles of 10 ms.
      EXPECT_LE(norm(*moved), 0.02 + 1e-6) << k.name;
    } else {
      EXPECT_LT(norm(*moved), 1e-9) << k.name;
    }
  }
}

TEST(AdapterAdmittance, UpdateTakesMeasuredThenCommanded) {
  OrvikMotionControl mc = bound_adapter();
  // Another closed-form solution of the same TCP pose, used as the measured state: the library seeds
  // its inverse kinematics with the measured joints, so the offsets are that solution minus the
  // commanded joints. Swapped, they would be the opposite.
  const vqz_transform pose = mc.fk_pose(kQ).value();
  double rows[VQZ_MAX_IK_SOLUTIONS][VQZ_JOINT_SLOTS] = {};
  std::int32_t count = 0;
  ASSERT_EQ(vqz_kin_all_ik_poses(mc.rm(), &pose, &count, rows), 0);
  std::array<double, 6> other{};
  bool found = false;
  for (int r = 0; r < count && !found; ++r) {
    double gap = 0;
    for (std::size_t i = 0; i < 6; ++i) gap = std::max(gap, std::abs(rows[r][i] - kQ[i]));
    if (gap > 0.5) {
      for (std::size_t i = 0; i < 6; ++i) other[i] = rows[r][i];
      found = true;
    }
  }
  ASSERT_TRUE(found);
  mc.cartesian_admittance_config(kQ, vqz_transform{}, vqz_transform{{0, 0, 0}, {0.1, 0.1, 0.1}}, vqz_wrench{});
  auto off = mc.cartesian_admittance_update(points(other), points(kQ), vqz_wrench{});
  ASSERT_TRUE(off.has_value());
  ASSERT_EQ(off->size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR((*off)[i], other[i] - kQ[i], 1e-6) << i;
}

TEST(AdapterAdmittance, RequestEndStopsAtOnce) {
  ForceMode f(vqz_transform{{0, 0, 0}, {0.1, 0.1, 0.1}});
  ASSERT_TRUE(f.push({{40, 0, 0}, {0, 0, 0}}, 10).has_value());
  ASSERT_TRUE(f.mc.cartesian_admittance_is_activated());
  f.mc.cartesian_admittance_request_end();
  EXPECT_FALSE(f.mc.cartesian_admittance_is_activated());
  // Inactive: at rest with zero offsets, whatever the wrench.
  const auto p = points(kQ);
  auto off = f.mc.cartesian_admittance_update(p, p, {{40, 0, 0}, {0, 0, 0}});
  ASSERT_TRUE(off.has_value());
  for (double v : *off) EXPECT_EQ(v, 0.0);
}

TEST(AdapterAdmittance, SettersReachTheController) {
  const vqz_transform wide{{1, 1, 1}, {1, 1, 1}};
  const vqz_wrench fx{{20, 0, 0}, {0, 0, 0}};
  // Dead bands: 40 N under a 50 N band, 4 N*m under a 5 N*m band.
  {
    ForceMode f(wide);
    f.mc.cartesian_admittance_set_force_threshold(50.0);
    EXPECT_LT(norm(f.push({{40, 0, 0}, {0, 0, 0}}, 10)), 1e-9);
    f.mc.cartesian_admittance_set_force_threshold(10.0);
    EXPECT_GT(norm(f.push({{40, 0, 0}, {0, 0, 0}}, 10)), 1e-4);
  }
  {
    ForceMode f(wide);
    f.mc.cartesian_admittance_set_torque_threshold(5.0);
    const auto p = points(kQ);
    const auto twist_about_z = [&] {
      vqz::control::Result<vqz::control::JointValues<double>> off;
      for (int i = 0; i < 10 && off; ++i) off = f.mc.cartesian_admittance_update(p, p, {{0, 0, 0}, {0, 0, 4}});
      EXPECT_TRUE(off.has_value());
      return off ? f.turned(*off) : std::nan("");
    };
    EXPECT_LT(twist_about_z(), 1e-9);
    f.mc.cartesian_admittance_set_torque_threshold(1.0);
    EXPECT_GT(twist_about_z(), 1e-4);
  }
  // Mass: the first cycle's speed is F dt / M, so ten times the mass moves a tenth as far.
  {
    ForceMode light(wide), heavy(wide);
    heavy.mc.cartesian_admittance_set_mass(100.0);
    const double a = norm(light.push(fx, 1)), b = norm(heavy.push(fx, 1));
    ASSERT_GT(a, 0.0);
    EXPECT_NEAR(b / a, 0.1, 0.01);
  }
  // Damping: the speed settles at F / B (within 2 % after 40 cycles), so four times the damping moves a
  // quarter as far per cycle.
  {
    ForceMode soft(wide), stiff(wide);
    stiff.mc.cartesian_admittance_set_damping(400.0);
    const double a0 = norm(soft.push(fx, 40)), a1 = norm(soft.push(fx, 1));
    const double b0 = norm(stiff.push(fx, 40)), b1 = norm(stiff.push(fx, 1));
    EXPECT_NEAR(a1 - a0, 0.2 * 0.01, 1e-4);
    EXPECT_NEAR(b1 - b0, 0.05 * 0.01, 1e-4);
  }
  // Offset limit: the commanded pose stays within 1 cm of the planned one.
  {
    ForceMode f(wide);
    f.mc.cartesian_admittance_set_offset_limit({{-0.01, -0.01, -0.01}, {-1, -1, -1}}, {{0.01, 0.01, 0.01}, {1, 1, 1}});
    const double moved = norm(f.push(fx, 100));
    EXPECT_NEAR(moved, 0.01, 1e-6);
  }
}

// Its bytes are repaired as every text from outside is (util::utf8::lossy): the library's own is valid.
TEST(AdapterVersion, IsTheLibrarysText) { EXPECT_EQ(OrvikMotionControl::version(), std::string(vqz_version())); }

}  // namespace
}  // namespace file_adapter_dyn_test
