/*
 * Drives the controller's C interface on the six-joint model and checks return codes, joint
 * torques and the Cartesian motion that a simulated wrench produces. Torques are compared with
 * terms taken straight from the model's own dynamic solver. Admittance cases share one path:
 * config at a pose, repeated updates with a constant wrench, then forward kinematics of planned
 * joints plus offsets. An update yields 1 while it is moving the arm, 0 when there is nothing to
 * do and a negative code on refusal. The last case repeats the cyclic calls under an allocation
 * counter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "dyn/cartesian_admittance_controller.hpp"
#include "dyn/dynamic_solver.hpp"
#include "kin_fixture.hpp"
#include "model/robot_model_handle.hpp"
#include "test_support/no_alloc.hpp"
#include "vqz/vqz_controller.h"
#include "vqz/vqz_kin.h"

namespace file_dyn_controller_test {
namespace {

using vqz_test::Model;
constexpr vqz_wrench kNoWrench{};
constexpr double kQ[6] = {0.3, -0.7, 1.1, -0.4, 0.8, 0.2};

// Owns one controller handle, initialised on the given model with a 10 ms cycle. Tests declare the
// Model before it, so the controller is deleted first. Copying is deleted because two owners would
// delete the same handle.
struct Ctl {
  explicit Ctl(Model& m) : h(vqz_controller_new()) { ok = vqz_controller_init(h, m.h, 0.01) == 0; }
  ~Ctl() { vqz_controller_delete(&h); }
  Ctl(const Ctl&) = delete;
  Ctl& operator=(const Ctl&) = delete;
  vqz_controller* h;
  bool ok = false;
};

// The memset clears velocity, acceleration and effort too, so the result is an arm at rest at q.
void at(vqz_joint_point (&p)[6], const double (&q)[6]) {
  std::memset(p, 0, sizeof p);
  for (int i = 0; i < 6; ++i) p[i].pos = q[i];
}

// Enables the six directions with a limit of 1.0. Fields not set here stay zero, which a test may
// then override.
vqz_cartesian_admittance_config all_axes(int frame_type) {
  vqz_cartesian_admittance_config c{};
  for (int i = 0; i < 6; ++i) {
    c.selection[i] = 1;
    c.limit[i] = 1.0;
  }
  c.frame_type = frame_type;
  return c;
}

// A handle without a successful init answers -1, but the admittance update answers -1000, so its
// refusal can't be mistaken for the codes of a running controller. The calls without a result must
// simply return and leave the controller inactive. Init with a model handle that holds no model
// fails as well.
TEST(DynController, FreshHandleIsRefused) {
  vqz_controller* h = vqz_controller_new();
  vqz_joint_point p[6] = {};
  double t[6], i6[6];
  const vqz_wrench w{};
  const vqz_twist tw{};
  EXPECT_EQ(vqz_controller_gravity_compensate(h, p, t), -1);
  EXPECT_EQ(vqz_controller_computed_torque(h, p, p, t, i6), -1);
  EXPECT_EQ(vqz_controller_computed_torque_set_param(h, t, t), -1);
  EXPECT_EQ(vqz_controller_cartesian_admittance_update(h, p, p, &w, t), -1000);
  EXPECT_EQ(vqz_controller_cartesian_admittance_set_offset_limit(h, &tw, &tw), -1);
  const auto cfg = all_axes(0);
  vqz_controller_cartesian_admittance_config(h, p, &cfg);
  vqz_controller_cartesian_admittance_request_end(h);
  vqz_controller_cartesian_admittance_set_mass(h, 3);
  vqz_controller_cartesian_admittance_cleanup(h);
  EXPECT_EQ(vqz_controller_cartesian_admittance_activated(h), 0);
  vqz_robot_model* empty = vqz_rm_new();
  EXPECT_EQ(vqz_controller_init(h, empty, 0.01), -1);
  vqz_rm_delete(&empty);
  EXPECT_EQ(vqz_controller_cartesian_admittance_update(nullptr, p, p, &w, t), -1000);
  vqz_controller_delete(&h);
  EXPECT_EQ(h, nullptr);
  vqz_controller_delete(nullptr);
}

TEST(DynController, GravityCompensationAndComputedTorque) {
  Model m(0);
  Ctl c(m);
  ASSERT_TRUE(c.ok);
  auto& dyn = orvik::model_of(m.h)->dynamic_solver();
  KDL::JntArray q(6), qd(6), g(6), cor(6);
  KDL::JntSpaceInertiaMatrix mm(6);
  vqz_joint_point actual[6], desired[6];
  at(actual, kQ);
  for (int i = 0; i < 6; ++i) {
    q(i) = kQ[i];
    // Speeds run from -0.2 for the first joint to 0.3 for the last, so the Coriolis term is
    // exercised with both signs.
    actual[i].vel = qd(i) = 0.1 * (i - 2);
  }
  dyn.computeCoeffG(q, g);
  dyn.computeCoeffC(q, qd, cor);
  dyn.computeCoeffM(q, mm);

  double t[6], inertia[6];
  ASSERT_EQ(vqz_controller_gravity_compensate(c.h, actual, t), 0);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(t[i], g(i), 1e-12);

  // Zero gains, zero desired acceleration: C + G whatever the desired position and velocity.
  std::memset(desired, 0, sizeof desired);
  // Large position and velocity errors on purpose: no gains have been set yet, so none of this may
  // reach the torque.
  for (int i = 0; i < 6; ++i) {
    desired[i].pos = 1.0 - i;
    desired[i].vel = 0.5;
  }
  ASSERT_EQ(vqz_controller_computed_torque(c.h, actual, desired, t, inertia), 0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(t[i], cor(i) + g(i), 1e-9);
    EXPECT_NEAR(inertia[i], mm(i, i), 1e-12);
  }

  // Kp = 1 on every joint and a 0.1 rad error on joint 2: adds M * (0, 0.1, 0, ...).
  const double kp[6] = {1, 1, 1, 1, 1, 1}, kd[6] = {};
  ASSERT_EQ(vqz_controller_computed_torque_set_param(c.h, kp, kd), 0);
  // A null gain array is refused with -2. The torque check below still needs Kp = 1, so it also
  // shows that the refusal did not reset the gains set just before.
  EXPECT_EQ(vqz_controller_computed_torque_set_param(c.h, kp, nullptr), -2);
  for (int i = 0; i < 6; ++i) {
    desired[i].pos = kQ[i];
    desired[i].vel = actual[i].vel;
  }
  // Index 1 is joint 2. With the velocities equal, this is the sole error left, and the extra
  // torque is column 1 of M times 0.1.
  desired[1].pos += 0.1;
  ASSERT_EQ(vqz_controller_computed_torque(c.h, actual, desired, t, inertia), 0);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(t[i], cor(i) + g(i) + mm(i, 1) * 0.1, 1e-9);
}

TEST(DynAdmittance, ParametersFiltersAndFrameTypes) {
  using A = orvik::CartesianAdmittanceController;
  // The results fit an order of upper bound, lower bound, value, with get() clamping: 0.01 rises
  // to 0.1, 10000 drops to 5000 and 0 rises to 1.
  const A::Param mass{1000, 0.1, 0.01}, damping{5000, 20, 10000}, dexterity{10, 1, 0};
  EXPECT_EQ(mass.get(), 0.1);
  EXPECT_EQ(damping.get(), 5000);
  EXPECT_EQ(dexterity.get(), 1);
  // With room for one sample there is no history to average: the second push gives 2w, not the
  // mean 1.5w. A requested size of 500 is cut to 100.
  orvik::CartesianFilter<KDL::Wrench> one(1);
  const KDL::Wrench w(KDL::Vector(1, 2, 3), KDL::Vector(4, 5, 6));
  EXPECT_EQ(one.push(w), w);
  EXPECT_EQ(one.push(2 * w), 2 * w);
  orvik::CartesianFilter<KDL::Twist> big(500);
  EXPECT_EQ(big.getMaxSize(), 100u);

  Model m(0);
  struct Case {
    int frame_type;
    bool active_after_config;
    int internal;
  };
  // Frame type 3 is the one that config leaves inactive; it waits for planned motion. The unlisted
  // meaning of 4 and -1 does not matter here: they activate like 0 and 1.
  const Case cases[] = {{0, true, 0}, {1, true, 0}, {4, true, 0}, {-1, true, 0}, {2, true, 1}, {3, false, 2}};
  for (const auto& k : cases) {
    // A new controller for each case, so activation can't carry over from the one before.
    Ctl c(m);
    vqz_joint_point p[6];
    at(p, kQ);
    const auto cfg = all_axes(k.frame_type);
    vqz_controller_cartesian_admittance_config(c.h, p, &cfg);
    EXPECT_EQ(vqz_controller_cartesian_admittance_activated(c.h), k.active_after_config ? 1 : 0) << k.frame_type;
    vqz_controller_cartesian_admittance_cleanup(c.h);
    EXPECT_EQ(vqz_controller_cartesian_admittance_activated(c.h), 0);
  }
}

// Runs `cycles` updates holding the planned pose with a constant measured wrench.
int run(vqz_controller* h, const vqz_wrench& w, int cycles, double (&offsets)[6]) {
  vqz_joint_point p[6];
  at(p, kQ);
  int rc = 0;
  // Both rc and offsets hold the last cycle's values, so an earlier failure shows only if it
  // persists.
  for (int i = 0; i < cycles; ++i) rc = vqz_controller_cartesian_admittance_update(h, p, p, &w, offsets);
  return rc;
}

TEST(DynAdmittance, DeadBandSelectionAndSteadySpeed) {
  Model m(0);
  // Manipulability falls towards zero near a singular pose, where small Cartesian steps need large
  // joint steps. This pins kQ as a pose where the motion checks below make sense.
  ASSERT_GT(vqz_kin_manipulation_measure(m.h, kQ), 0.002);
  double off[6];
  {
    Ctl c(m);
    vqz_joint_point p[6];
    at(p, kQ);
    const auto cfg = all_axes(0);
    vqz_controller_cartesian_admittance_config(c.h, p, &cfg);
    EXPECT_EQ(run(c.h, vqz_wrench{}, 3, off), 0);
    for (double v : off) EXPECT_NEAR(v, 0.0, 1e-9);
    EXPECT_EQ(run(c.h, vqz_wrench{{9.9, 0, 0}, {0, 0, 0}}, 5, off), 0);
    for (double v : off) EXPECT_NEAR(v, 0.0, 1e-9);
    // The dead band along x ends between 9.9 N, which moves nothing in five cycles, and 10.1 N,
    // which acts in its first cycle.
    EXPECT_EQ(run(c.h, vqz_wrench{{10.1, 0, 0}, {0, 0, 0}}, 1, off), 1);
  }
  {
    Ctl c(m);
    vqz_joint_point p[6];
    at(p, kQ);
    auto cfg = all_axes(0);
    cfg.selection[0] = 0;  // x held
    cfg.selection[1] = 5;  // any non-zero value enables
    vqz_controller_cartesian_admittance_config(c.h, p, &cfg);
    // 40 N is well past the dead band, so the 0 here comes from the deselected axis alone.
    EXPECT_EQ(run(c.h, vqz_wrench{{40, 0, 0}, {0, 0, 0}}, 10, off), 0);
    EXPECT_EQ(run(c.h, vqz_wrench{{0, 40, 0}, {0, 0, 0}}, 10, off), 1);
  }
  {
    // 20 N along y: the speed approaches F / B = 0.2 m/s, the gap shrinking by 0.9 per cycle.
    Ctl c(m);
    vqz_joint_point p[6];
    at(p, kQ);
    const auto cfg = all_axes(0);
    vqz_controller_cartesian_admittance_config(c.h, p, &cfg);
    vqz_transform before, after;
    vqz_kin_fk_pose(m.h, kQ, &before);
    ASSERT_EQ(run(c.h, vqz_wrench{{0, 20, 0}, {0, 0, 0}}, 60, off), 1);
    double q[6];
    // Offsets are relative to the planned joints, so the commanded position is their sum.
    for (int i = 0; i < 6; ++i) q[i] = kQ[i] + off[i];
    vqz_kin_fk_pose(m.h, q, &after);
    // Travel after 60 cycles: sum of 0.2 (1 - 0.9^k) * dt.
    double expected = 0;
    // The first cycle adds 0.2 * 0.1 * 0.01 = 0.0002 m and the 60 together about 0.102 m. The 2 mm
    // tolerance is therefore about 2 % of the travel.
    for (int k = 1; k <= 60; ++k) expected += 0.2 * (1 - std::pow(0.9, k)) * 0.01;
    EXPECT_NEAR(after.pose.y - before.pose.y, expected, 2e-3);
    EXPECT_NEAR(after.pose.x, before.pose.x, 1e-6);
    EXPECT_NEAR(after.pose.z, before.pose.z, 1e-6);
  }
}

TEST(DynAdmittance, OffsetLimitsHoldTheCommandedPose) {
  Model m(0);
  Ctl c(m);
  vqz_joint_point p[6];
  at(p, kQ);
  const vqz_twist lower{{-0.02, -0.02, -0.02}, {-0.05, -0.05, -0.05}}, upper{{0.02, 0.02, 0.02}, {0.05, 0.05, 0.05}};
  ASSERT_EQ(vqz_controller_cartesian_admittance_set_offset_limit(c.h, &lower, &upper), 0);
  const auto cfg = all_axes(0);
  vqz_controller_cartesian_admittance_config(c.h, p, &cfg);
  double off[6];
  // By the speed law of the previous test, 30 N for 150 cycles would travel about 0.42 m, so the
  // 0.02 m bounds are certainly reached. The mixed signs test the upper bound on x and z and the
  // lower one on y.
  run(c.h, vqz_wrench{{30, -30, 30}, {2, 2, -2}}, 150, off);
  double q[6];
  for (int i = 0; i < 6; ++i) q[i] = kQ[i] + off[i];
  vqz_transform planned, command;
  vqz_kin_fk_pose(m.h, kQ, &planned);
  vqz_kin_fk_pose(m.h, q, &command);
  EXPECT_NEAR(command.pose.x - planned.pose.x, 0.02, 1e-6);
  EXPECT_NEAR(command.pose.y - planned.pose.y, -0.02, 1e-6);
  EXPECT_NEAR(command.pose.z - planned.pose.z, 0.02, 1e-6);
}

TEST(DynAdmittance, SmoothEndRampsDownInFiftySteps) {
  Model m(0);
  Ctl c(m);
  vqz_joint_point p[6];
  at(p, kQ);
  const auto cfg = all_axes(0);
  vqz_controller_cartesian_admittance_config(c.h, p, &cfg);
  double off[6];
  ASSERT_EQ(run(c.h, vqz_wrench{{0, 20, 0}, {0, 0, 0}}, 30, off), 1);
  vqz_controller_cartesian_admittance_request_end(c.h);
  int cycles = 0, rc = 1;
  // The wrench stays on during the ramp, so the stop comes from the request and not from a
  // vanished force. The cap of 60 makes a controller that never ends fail the test instead of
  // hanging it.
  while (rc == 1 && cycles < 60) {
    rc = run(c.h, vqz_wrench{{0, 20, 0}, {0, 0, 0}}, 1, off);
    ++cycles;
  }
  EXPECT_EQ(rc, 0);
  EXPECT_LE(cycles, 50);
  // The lower bound rules out an abrupt stop; 49 or 50 cycles are accepted.
  EXPECT_GE(cycles, 49);
  EXPECT_EQ(vqz_controller_cartesian_admittance_activated(c.h), 0);
  // Idle now: zero offsets, 0.
  EXPECT_EQ(run(c.h, vqz_wrench{{0, 50, 0}, {0, 0, 0}}, 1, off), 0);
  for (double v : off) EXPECT_EQ(v, 0.0);
}

// Following the motion direction: after cleanup (or any other end) a planned motion does not switch the
// controller back on; a new config does.
TEST(DynAdmittance, MotionFrameNeedsANewConfigAfterAnEnd) {
  Model m(0);
  Ctl c(m);
  vqz_joint_point planned[6], actual[6];
  at(planned, kQ);
  at(actual, kQ);
  const auto cfg = all_axes(3);
  vqz_controller_cartesian_admittance_config(c.h, actual, &cfg);
  EXPECT_EQ(vqz_controller_cartesian_admittance_activated(c.h), 0);
  double off[6];
  const vqz_wrench w{};
  // Planned and actual are the same array, so there is no tracking error and the planned movement
  // is the one stimulus.
  auto step = [&]() {
    planned[0].pos += 0.002;  // the planned TCP moves
    return vqz_controller_cartesian_admittance_update(c.h, planned, planned, &w, off);
  };
  // Two steps give two planned poses and so a displacement to take a direction from.
  step();
  step();
  EXPECT_EQ(vqz_controller_cartesian_admittance_activated(c.h), 1);
  vqz_controller_cartesian_admittance_cleanup(c.h);
  for (int i = 0; i < 5; ++i) EXPECT_GE(step(), 0);
  EXPECT_EQ(vqz_controller_cartesian_admittance_activated(c.h), 0);

  // Planned joint 1 has moved seven steps, 0.014 rad, since the start. The actual pose is brought
  // along before the new config.
  at(actual, kQ);
  actual[0].pos = planned[0].pos;
  vqz_controller_cartesian_admittance_config(c.h, actual, &cfg);
  step();
  step();
  EXPECT_EQ(vqz_controller_cartesian_admittance_activated(c.h), 1);
  vqz_controller_cartesian_admittance_request_end(c.h);
  // 60 steps outlast the 50-step ramp, so the last ones run after the end with the plan still
  // moving, and must not reactivate it.
  for (int i = 0; i < 60; ++i) step();
  EXPECT_EQ(vqz_controller_cartesian_admittance_activated(c.h), 0);
}

TEST(DynAdmittance, TaskPointTooClose) {
  Model m(0);
  Ctl c(m);
  vqz_joint_point p[6];
  at(p, kQ);
  vqz_transform tcp;
  vqz_kin_fk_pose(m.h, kQ, &tcp);
  // Config takes the close point without a result; the refusal shows up in update as -7, cycle
  // after cycle, with the offsets left as they were. At 0.05 m the point is too close and at 0.5 m
  // it is accepted; the test does not pin the limit between them. A new config is enough to
  // recover.
  auto cfg = all_axes(2);
  cfg.task_frame.pose = {tcp.pose.x + 0.05, tcp.pose.y, tcp.pose.z};
  vqz_controller_cartesian_admittance_config(c.h, p, &cfg);
  double off[6] = {7, 7, 7, 7, 7, 7};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(vqz_controller_cartesian_admittance_update(c.h, p, p, &kNoWrench, off), -7);
  }
  EXPECT_EQ(off[0], 7);
  cfg.task_frame.pose.x = tcp.pose.x + 0.5;
  vqz_controller_cartesian_admittance_config(c.h, p, &cfg);
  EXPECT_EQ(vqz_controller_cartesian_admittance_update(c.h, p, p, &kNoWrench, off), 0);
}

TEST(DynController, PerCycleCallsDoNotAllocate) {
  Model m(0);
  Ctl c(m);
  vqz_joint_point p[6], d[6];
  at(p, kQ);
  at(d, kQ);
  const auto cfg = all_axes(0);
  vqz_controller_cartesian_admittance_config(c.h, p, &cfg);
  double t[6], inertia[6], off[6];
  const vqz_wrench w{{0, 20, 0}, {0, 0, 0.5}};
  // One call of each kind before counting, so buffers set up on first use are not charged to the
  // cycle.
  vqz_controller_cartesian_admittance_update(c.h, p, p, &w, off);  // warm-up
  vqz_controller_gravity_compensate(c.h, p, t);
  vqz_controller_computed_torque(c.h, p, d, t, inertia);
  test_support::NoAllocScope guard;
  for (int i = 0; i < 100; ++i) {
    p[0].pos += 1e-4;
    EXPECT_GE(vqz_controller_cartesian_admittance_update(c.h, p, p, &w, off), 0);
    EXPECT_EQ(vqz_controller_gravity_compensate(c.h, p, t), 0);
    EXPECT_EQ(vqz_controller_computed_torque(c.h, p, d, t, inertia), 0);
  }
  vqz_controller_cartesian_admittance_request_end(c.h);
  // Covers the ramp, the switch-off and the idle cycles after it, since ending must not allocate
  // or free either.
  for (int i = 0; i < 60; ++i) (void)vqz_controller_cartesian_admittance_update(c.h, p, p, &w, off);
  // Read before the checks, because a failing check builds a message and could change the count.
  const std::size_t frees = guard.frees();
  EXPECT_EQ(guard.allocations(), 0u);
  EXPECT_EQ(frees, 0u);
}

}  // namespace
}  // namespace file_dyn_controller_test
