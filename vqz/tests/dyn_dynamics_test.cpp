/*
 * Checks the dynamics from two sides: against KDL's solvers and against data made up from a known
 * answer. Forces are tested by turning a chosen wrench into joint torques and asking the
 * estimators for it back, payloads by subtracting the torques of a bare arm from those of a loaded
 * one. Some tests use the C interface and others the solver behind the same handle, whose error
 * codes are finer: several solver failures reach the C caller as a plain -1. Model types 0, 1 and
 * 2 select the arm; type 1 has five joints.
 */
#include <gtest/gtest.h>

#include <kdl/chaindynparam.hpp>
#include <kdl/chainidsolver_recursive_newton_euler.hpp>
#include <kdl/chainjnttojacsolver.hpp>

#include <cmath>
#include <random>
#include <vector>

#include "dyn/dynamic_solver.hpp"
#include "kin_fixture.hpp"
#include "model/robot_model_handle.hpp"
#include "test_support/no_alloc.hpp"
#include "vqz/vqz_dyn.h"

namespace file_dyn_dynamics_test {
namespace {

using vqz_test::Model;

// Values are uniform between -scale and scale. The generator is taken by reference, so successive
// calls continue one sequence, and the fixed seed in the caller makes a failure repeatable.
KDL::JntArray random_array(std::mt19937& rng, unsigned n, double scale) {
  std::uniform_real_distribution<double> u(-scale, scale);
  KDL::JntArray a(n);
  for (unsigned i = 0; i < n; ++i) a(i) = u(rng);
  return a;
}

// Our Newton-Euler, mass matrix, Coriolis and gravity terms against KDL's own solvers, and the
// equation of motion M qdd + C + G = tau.
TEST(DynInverseDynamics, MatchesKdlAndTheEquationOfMotion) {
  for (int type : {0, 1, 2}) {
    Model m(type);
    const KDL::Chain& chain = orvik::model_of(m.h)->chain();
    auto& dyn = orvik::model_of(m.h)->dynamic_solver();
    const unsigned n = chain.getNrOfJoints();
    // Gravity is tilted so that a mistake in its x or y part shows as well. The same vector must
    // go to our solver and to both KDL solvers, or the comparison means nothing.
    const KDL::Vector g(0.1, -0.2, -9.81);
    dyn.setGravity(g);
    KDL::ChainIdSolver_RNE rne(chain, g);
    KDL::ChainDynParam param(chain, g);
    std::mt19937 rng(5);
    for (int trial = 0; trial < 50; ++trial) {
      const KDL::JntArray q = random_array(rng, n, 3), qd = random_array(rng, n, 2), qdd = random_array(rng, n, 4);
      KDL::JntArray tau(n), ref(n), c(n), gt(n), cref(n), gref(n);
      // KDL's solver expects one external wrench per segment, fixed segments included, hence the
      // segment count and not n.
      KDL::Wrenches none(chain.getNrOfSegments(), KDL::Wrench::Zero());
      ASSERT_EQ(dyn.computeInverseDynamic(q, qd, qdd, tau), 0);
      ASSERT_GE(rne.CartToJnt(q, qd, qdd, none, ref), 0);
      KDL::JntSpaceInertiaMatrix mm(n), mref(n);
      ASSERT_EQ(dyn.computeCoeffM(q, mm), 0);
      ASSERT_EQ(dyn.computeCoeffC(q, qd, c), 0);
      ASSERT_EQ(dyn.computeCoeffG(q, gt), 0);
      param.JntToMass(q, mref);
      param.JntToCoriolis(q, qd, cref);
      param.JntToGravity(q, gref);
      for (unsigned i = 0; i < n; ++i) {
        EXPECT_NEAR(tau(i), ref(i), 1e-9) << type;
        EXPECT_NEAR(c(i), cref(i), 1e-9) << type;
        EXPECT_NEAR(gt(i), gref(i), 1e-9) << type;
        // Row i of M qdd + C + G, built from our own terms. It must give the torque of the
        // separate Newton-Euler pass, which ties the four results together without relying on KDL.
        double eom = c(i) + gt(i);
        for (unsigned j = 0; j < n; ++j) {
          EXPECT_NEAR(mm(i, j), mref(i, j), 1e-9) << type;
          // Exact equality: the two halves of the matrix must hold identical values, not merely
          // close ones.
          EXPECT_EQ(mm(i, j), mm(j, i));
          eom += mm(i, j) * qdd(j);
        }
        EXPECT_NEAR(eom, tau(i), 1e-9) << type;
      }
    }
  }
}

// A null wrench list must act exactly like a list of zeros. A list or an output array of the wrong
// length gives -4, which getError() repeats, and the output keeps its old content: 42 stays in
// place.
TEST(DynInverseDynamics, SizesExternalWrenchesAndGravity) {
  Model m(0);
  const KDL::Chain& chain = orvik::model_of(m.h)->chain();
  orvik::InverseDynamic id(chain);
  KDL::JntArray q(6), zero(6), tau(6), tau2(6), wrong(5);
  q(1) = 0.4;
  q(2) = 1.0;
  std::vector<KDL::Wrench> zeros(chain.getNrOfSegments(), KDL::Wrench::Zero());
  ASSERT_EQ(id.compute(KDL::Vector(0, 0, -9.81), q, zero, zero, nullptr, tau), 0);
  ASSERT_EQ(id.compute(KDL::Vector(0, 0, -9.81), q, zero, zero, &zeros, tau2), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tau(i), tau2(i));
  std::vector<KDL::Wrench> short_list(3);
  tau2(0) = 42;
  EXPECT_EQ(id.compute(KDL::Vector(0, 0, -9.81), q, zero, zero, &short_list, tau2), -4);
  EXPECT_EQ(id.getError(), -4);
  EXPECT_EQ(id.compute(KDL::Vector(0, 0, -9.81), q, zero, zero, nullptr, wrong), -4);
  EXPECT_EQ(tau2(0), 42);
  // A wrench pushing the tool segment changes the torques.
  zeros.back() = KDL::Wrench(KDL::Vector(10, 10, 10), KDL::Vector::Zero());
  ASSERT_EQ(id.compute(KDL::Vector(0, 0, -9.81), q, zero, zero, &zeros, tau2), 0);
  // Joint 2 has to carry part of the push, so its torque must differ clearly from the unloaded
  // one.
  EXPECT_GT(std::fabs(tau2(1) - tau(1)), 0.1);

  // Through the interface: zero gravity gives zero torques at rest.
  const vqz_translation no_gravity{0, 0, 0};
  ASSERT_EQ(vqz_dyn_set_gravity(m.h, &no_gravity), 0);
  vqz_joint_point joints[6] = {};
  joints[1].pos = 0.4;
  double torques[6];
  ASSERT_EQ(vqz_dyn_id(m.h, joints, torques), 0);
  // At rest without gravity no term is left, so the zeros are exact and need no tolerance.
  for (double t : torques) EXPECT_EQ(t, 0.0);
  // One NaN component is enough to have the vector refused.
  const vqz_translation bad{0, std::nan(""), 0};
  EXPECT_EQ(vqz_dyn_set_gravity(m.h, &bad), -1);
}

TEST(DynInverseDynamics, Friction) {
  orvik::FrictionCompensator f;
  // torque starts empty: calculateFriction sizes it to match qdot, even while compensation is off
  // and the result is zero.
  KDL::JntArray qdot(3), torque;
  qdot(0) = 0.5;
  qdot(1) = -0.01;
  qdot(2) = -0.5;
  f.calculateFriction(qdot, torque);
  ASSERT_EQ(torque.rows(), 3u);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(torque(i), 0.0);
  orvik::FrictionCompensator::FrictionParam p;
  for (KDL::JntArray* a : {&p.viscousPositive, &p.coulombPositive, &p.viscousNegative, &p.coulombNegative}) {
    a->resize(3);
  }
  for (unsigned i = 0; i < 3; ++i) {
    p.viscousPositive(i) = 2;
    p.coulombPositive(i) = 1;
    p.viscousNegative(i) = 3;
    // The negative Coulomb value carries its own sign and is added as it stands.
    p.coulombNegative(i) = -1;
  }
  f.setParam(p);
  f.enable();
  // Joint 1 gives 2 * 0.5 + 1 = 2 and joint 3 gives 3 * -0.5 - 1 = -2.5, each with the parameters
  // of its direction. Joint 2 moves at -0.01, the edge of the dead zone, and gets nothing.
  f.calculateFriction(qdot, torque);
  EXPECT_DOUBLE_EQ(torque(0), 2 * 0.5 + 1);
  EXPECT_EQ(torque(1), 0.0);  // exactly the threshold
  EXPECT_DOUBLE_EQ(torque(2), 3 * -0.5 - 1);
  KDL::JntArray longer(4);
  longer(0) = 1;
  f.calculateFriction(longer, torque);
  EXPECT_EQ(torque.rows(), 4u);
  EXPECT_EQ(torque(0), 0.0);  // parameter sizes differ: no friction
}

// A known wrench at the TCP: tau = G(q) + J^T F. The direct estimate recovers F; the observer's residual
// converges to G - tau, the opposite sign.
TEST(DynForceEstimation, DirectAndObserverAgainstAKnownWrench) {
  Model m(0);
  // The offset and turned tool makes the reference point matter: a wrench taken at the flange
  // instead of the TCP would not match F.
  const vqz_transform tool{{0.1, 0.0, 0.2}, {0.0, 0.01, 0.12}};
  ASSERT_EQ(vqz_rm_set_tcp_transform(m.h, &tool), 0);
  const KDL::Chain& chain = orvik::model_of(m.h)->chain();
  auto& dyn = orvik::model_of(m.h)->dynamic_solver();
  KDL::JntArray q(6), zero(6), g(6);
  const double qv[6] = {0.3, -0.7, 1.1, -0.4, 0.8, 0.2};
  for (int i = 0; i < 6; ++i) q(i) = qv[i];
  ASSERT_EQ(dyn.computeCoeffG(q, g), 0);
  KDL::Jacobian jac(6);
  KDL::ChainJntToJacSolver(chain).JntToJac(q, jac);
  const double F[6] = {5, -3, 8, 0.4, -0.2, 0.3};
  vqz_joint_point joints[6] = {};
  double measured[6];
  for (int i = 0; i < 6; ++i) {
    joints[i].pos = qv[i];
    measured[i] = g(i);
    // Column i of the Jacobian times F is joint i's entry of J^T F.
    for (int k = 0; k < 6; ++k) measured[i] += jac(k, i) * F[k];
  }
  vqz_wrench w{};
  ASSERT_EQ(vqz_dyn_update_tcp_force_direct_estimation(m.h, joints, measured, &w), 0);
  // Reads the wrench as six doubles in a row, force before torque, in the row order of the
  // Jacobian. It points into w, so the second check below sees the new result through it.
  const double* got = &w.force.x;
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], F[k], 1e-8) << k;

  // At rest with the gravity torques only: the zero wrench.
  ASSERT_EQ(vqz_dyn_update_tcp_force_direct_estimation(m.h, joints, g.data.data(), &w), 0);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], 0.0, 1e-9);

  ASSERT_EQ(vqz_dyn_init_tcp_force_momentum_observer_estimation(m.h, joints), 0);
  vqz_wrench obs{};
  // If the gap halves at each step, 0.5^60, about 1e-18 of it, is left after 60, far below the
  // tolerance.
  for (int step = 0; step < 60; ++step) {
    ASSERT_EQ(vqz_dyn_update_tcp_force_momentum_observer_estimation(m.h, joints, measured, &obs, 0.01), 0);
  }
  const double* o = &obs.force.x;
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(o[k], -F[k], 1e-6) << k;
  // The first step closes half the distance (K dt = 0.5).
  ASSERT_EQ(vqz_dyn_init_tcp_force_momentum_observer_estimation(m.h, joints), 0);
  // The init just before puts the residual back to its start; without it this step would continue
  // from the converged value and show no half step.
  ASSERT_EQ(vqz_dyn_update_tcp_force_momentum_observer_estimation(m.h, joints, measured, &obs, 0.01), 0);
  const auto& r = dyn.momentumObserver().residual();
  // The residual is in joint space, G - tau = -J^T F, and is checked before any mapping to the
  // TCP.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(r(i), 0.5 * (g(i) - measured[i]), 1e-9) << i;
}

TEST(DynForceEstimation, BadInputChangesNothing) {
  // twin is a control: it gets the same calls except the refused ones. Equal results after one
  // valid step show that the bad time steps left no trace in the observer.
  Model m(0), twin(0);
  vqz_joint_point joints[6] = {};
  for (int i = 0; i < 6; ++i) joints[i].pos = 0.2 * (i + 1);
  const double measured[6] = {1, 2, 3, 4, 5, 6};
  for (auto* h : {m.h, twin.h}) {
    ASSERT_EQ(vqz_dyn_init_tcp_force_momentum_observer_estimation(h, joints), 0);
  }
  vqz_wrench w{{7, 7, 7}, {7, 7, 7}};
  // Zero, negative, NaN and infinite steps are refused, and w keeps its 7s.
  for (double dt : {0.0, -0.01, std::nan(""), double(INFINITY)}) {
    EXPECT_EQ(vqz_dyn_update_tcp_force_momentum_observer_estimation(m.h, joints, measured, &w, dt), -1) << dt;
  }
  EXPECT_EQ(w.force.x, 7);
  vqz_wrench a, b;
  ASSERT_EQ(vqz_dyn_update_tcp_force_momentum_observer_estimation(m.h, joints, measured, &a, 0.01), 0);
  ASSERT_EQ(vqz_dyn_update_tcp_force_momentum_observer_estimation(twin.h, joints, measured, &b, 0.01), 0);
  EXPECT_EQ(a.force.x, b.force.x);
  EXPECT_EQ(a.torque.z, b.torque.z);

  // Wrong sizes inside the solver: -4, the previous wrench stays.
  auto& dyn = orvik::model_of(m.h)->dynamic_solver();
  KDL::JntArray q5(5), q6(6);
  KDL::Wrench kw(KDL::Vector(1, 2, 3), KDL::Vector(4, 5, 6));
  // Here the position array is too short, in the next call the velocity array.
  EXPECT_EQ(dyn.updateTCPForceDirectEstimation(q5, q6, q6, q6, kw), -4);
  EXPECT_EQ(dyn.updateTCPForceMomentumObserverEstimation(0.01, q6, q5, q6, kw), -4);
  EXPECT_EQ(kw.force.x(), 1);

  // Without init the first step is defined (finite).
  Model fresh(0);
  // A handle that skipped init must not start from undefined memory; the test asks for finite
  // values, not for particular ones.
  ASSERT_EQ(vqz_dyn_update_tcp_force_momentum_observer_estimation(fresh.h, joints, measured, &w, 0.01), 0);
  EXPECT_TRUE(std::isfinite(w.force.x) && std::isfinite(w.torque.z));
}

// Five torques can't fix six wrench components, so many wrenches fit. A basic solution sets at
// least one component to exactly zero, whereas a minimum-norm one would usually spread over all
// six.
TEST(DynForceEstimation, FiveJointsGiveTheBasicSolution) {
  Model m(1);
  vqz_joint_point joints[5] = {};
  for (int i = 0; i < 5; ++i) joints[i].pos = 0.3 * (i + 1);
  const double measured[5] = {1, -2, 3, 0.5, 0.2};
  vqz_wrench w;
  ASSERT_EQ(vqz_dyn_update_tcp_force_direct_estimation(m.h, joints, measured, &w), 0);
  int non_zero = 0;
  for (const double* v = &w.force.x; v < &w.force.x + 6; ++v) non_zero += *v != 0.0;
  EXPECT_LE(non_zero, 5);
}

// Samples from a known point mass at the TCP: torque of the moving joint = tau(with) - tau(without).
struct PayloadData {
  // The tests pass these rows on as arrays of 16 points, so VQZ_JOINT_SLOTS must be 16 for the
  // cast to step from row to row.
  std::vector<std::array<vqz_joint_point, VQZ_JOINT_SLOTS>> rows;
};

// Two models that differ in the payload alone get the same motion, and the difference of their
// torques is stored as effort. The seed is fixed, so equal arguments give equal data. With
// same_joint the rows are identical, which leaves a single independent equation however many there
// are.
PayloadData synthesize(int type, double mass, const vqz_translation& com, int count, bool same_joint = false) {
  Model bare(type), loaded(type);
  const vqz_tool_payload load{mass, com};
  vqz_rm_set_tool_payload(loaded.h, &load);
  const int n = bare.n();
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  PayloadData d;
  for (int s = 0; s < count; ++s) {
    std::array<vqz_joint_point, VQZ_JOINT_SLOTS> row{};
    // The moving joint rotates through the arm: 24 samples on six joints give four for each.
    const int moving = same_joint ? 1 : s % n;
    for (int j = 0; j < n; ++j) {
      row[j].pos = same_joint ? 0.3 : u(rng);
      row[j].acc = same_joint ? 0.0 : u(rng);
    }
    // u + 2 lies between 0.5 and 3.5, well above the 0.001 that counts as moving. The other joints
    // keep zero velocity but still accelerate, so a row has exactly one moving joint.
    row[moving].vel = same_joint ? 0.5 : u(rng) + 2.0;
    double with[6], without[6];
    vqz_dyn_id(loaded.h, row.data(), with);
    vqz_dyn_id(bare.h, row.data(), without);
    for (int j = 0; j < n; ++j) row[j].effort = with[j] - without[j];
    d.rows.push_back(row);
  }
  return d;
}

// The regressor neglects the payload's rotational inertia about the frame origin, so torques from the
// full dynamics of a point mass are recovered closely, torques from the regressor itself exactly.
TEST(DynPayload, RecoversAKnownPayload) {
  for (int type : {0, 1}) {
    const vqz_translation com{0.02, -0.01, 0.08};
    auto data = synthesize(type, 1.7, com, 24);
    Model m(type);
    // Points into data.rows without copying, so efforts rewritten further down are seen by the
    // later call.
    const vqz_dyn_payload_samples samples{data.rows.size(), reinterpret_cast<const vqz_joint_point(*)[16]>(data.rows.data())};
    double mass = 0;
    vqz_translation got{};
    ASSERT_EQ(vqz_dyn_estimate_payload_with_twice_strategy(m.h, &samples, &mass, &got), 0) << type;
    // These tolerances leave room for the neglected inertia; the second pass, with torques that
    // fit the regressor, uses 1e-9.
    EXPECT_NEAR(mass, 1.7, 2e-3);
    EXPECT_NEAR(got.x, 0.02, 1e-3);
    EXPECT_NEAR(got.y, -0.01, 1e-3);
    EXPECT_NEAR(got.z, 0.08, 1e-3);
    // Both outputs are optional.
    EXPECT_EQ(vqz_dyn_estimate_payload_with_twice_strategy(m.h, &samples, nullptr, nullptr), 0);

    // Torques from the regressor: exact.
    const KDL::Chain& chain = orvik::model_of(m.h)->chain();
    orvik::InverseDynamic id(chain);
    // The unknowns are the mass and the mass times each centre coordinate, here (1.7, 0.034,
    // -0.017, 0.136). This keeps the torque linear in them; the centre follows by dividing by the
    // mass.
    const Eigen::Vector4d x(1.7, 1.7 * com.x, 1.7 * com.y, 1.7 * com.z);
    const int n = m.n();
    for (auto& row : data.rows) {
      KDL::JntArray q(n), qd(n), qdd(n), tau(n);
      int moving = -1;
      for (int j = 0; j < n; ++j) {
        q(j) = row[j].pos;
        qd(j) = row[j].vel;
        qdd(j) = row[j].acc;
        if (std::fabs(row[j].vel) > 0.001) moving = j;
      }
      // Must run before the regressor row is built: createOneRowKMatrix gets no joint values of
      // its own, so the state of this sample reaches it through id.
      ASSERT_EQ(id.compute(KDL::Vector(0, 0, -9.81), q, qd, qdd, nullptr, tau), 0);
      unsigned seg = 0;
      for (int count = -1; seg < chain.getNrOfSegments(); ++seg) {
        // Finds the segment that carries the moving joint. The count rises on non-fixed joints
        // alone: with a fixed segment 0, joint index 0 is found at segment 1.
        if (chain.getSegment(seg).getJoint().getType() != KDL::Joint::Fixed && ++count == moving) break;
      }
      // One regressor row times the four unknowns is the torque of that single joint.
      row[moving].effort = orvik::ToolDynamicCalibration::createOneRowKMatrix(id, seg, chain.getNrOfSegments() - 1) * x;
    }
    ASSERT_EQ(vqz_dyn_estimate_payload_with_twice_strategy(m.h, &samples, &mass, &got), 0);
    EXPECT_NEAR(mass, 1.7, 1e-9);
    EXPECT_NEAR(got.x, 0.02, 1e-9);
    EXPECT_NEAR(got.y, -0.01, 1e-9);
    EXPECT_NEAR(got.z, 0.08, 1e-9);
  }
}

TEST(DynPayload, RejectedSampleSets) {
  Model m(0);
  const vqz_translation com{0.0, 0.0, 0.05};
  auto good = synthesize(0, 1.0, com, 8);
  auto as_samples = [](PayloadData& d, std::size_t count) {
    return vqz_dyn_payload_samples{count, reinterpret_cast<const vqz_joint_point(*)[16]>(d.rows.data())};
  };
  // A marker: a refused set must leave it at 42.
  double mass = 42;
  struct Case {
    const char* name;
    PayloadData data;
    std::size_t count;
  };
  PayloadData two_moving = good;
  // Row 3 already moves joint index 3 (3 % 6), so these two velocities bring it to three moving
  // joints.
  two_moving.rows[3][2].vel = 0.5;
  two_moving.rows[3][4].vel = -0.5;
  PayloadData none_moving = good;
  for (auto& p : none_moving.rows[2]) p.vel = 0.001;  // exactly 0.001 is not moving
  Case cases[] = {
      {"four samples", good, 4},
      {"two moving joints", two_moving, 8},
      {"no moving joint", none_moving, 8},
      {"one joint through one state (rank deficient)", synthesize(0, 1.0, com, 8, true), 8},
  };
  for (auto& c : cases) {
    const auto s = as_samples(c.data, c.count);
    EXPECT_EQ(vqz_dyn_estimate_payload_with_twice_strategy(m.h, &s, &mass, nullptr), -1) << c.name;
    EXPECT_EQ(mass, 42) << c.name;
  }
  // The unmodified set passes, so the refusals above come from the changes made to it.
  const auto s = as_samples(good, 8);
  EXPECT_EQ(vqz_dyn_estimate_payload_with_twice_strategy(m.h, &s, &mass, nullptr), 0);
  // Payload-free data identifies no mass.
  auto empty = synthesize(0, 0.0, com, 8);
  const auto se = as_samples(empty, 8);
  // Starts at ones to show that zeros are really written. With zero mass the centre can't be found
  // by division and must come out as 0, not NaN.
  vqz_translation c{1, 1, 1};
  EXPECT_EQ(vqz_dyn_estimate_payload_with_twice_strategy(m.h, &se, &mass, &c), 0);
  EXPECT_EQ(mass, 0.0);
  EXPECT_EQ(c.x, 0.0);
}

// Below the C interface a rank-deficient set reports -5 but still fills in the result, while the C
// call turns the same kind of data into -1 and leaves the caller's mass alone. A caller of the
// solver must check the code before using the numbers.
TEST(DynPayload, RankDeficientResultIsStillWritten) {
  Model m(0);
  auto data = synthesize(0, 1.0, {0, 0, 0.05}, 6, true);
  std::vector<orvik::ToolDynamicCalibration::SampleData> samples;
  for (const auto& row : data.rows) {
    orvik::ToolDynamicCalibration::SampleData s;
    s.state.resize(6);
    s.torque.resize(6);
    for (int j = 0; j < 6; ++j) {
      s.state.q(j) = row[j].pos;
      s.state.qdot(j) = row[j].vel;
      s.torque(j) = row[j].effort;
    }
    // The joint that moves in same_joint rows.
    s.index = 1;
    samples.push_back(s);
  }
  orvik::ToolDynamicCalibration::Result r;
  r.mass = -1;
  EXPECT_EQ(orvik::model_of(m.h)->dynamic_solver().estimatePayload(samples, r), -5);
  EXPECT_NE(r.mass, -1);
  // Valid indexes are 0 to 5. The samples are still rank deficient, so -3 instead of -5 shows that
  // the index error takes precedence.
  samples[0].index = 6;
  EXPECT_EQ(orvik::model_of(m.h)->dynamic_solver().estimatePayload(samples, r), -3);
}

// A handle that exists but has no model loaded is refused with -1 by each call here, before the
// empty sample set could matter. The null handle is checked on one call.
TEST(DynInterface, HandleWithoutModelIsRefused) {
  vqz_robot_model* h = vqz_rm_new();
  vqz_joint_point joints[6] = {};
  double t[6] = {};
  vqz_wrench w;
  const vqz_translation g{0, 0, -9.81};
  const vqz_dyn_payload_samples s{0, nullptr};
  EXPECT_EQ(vqz_dyn_id(h, joints, t), -1);
  EXPECT_EQ(vqz_dyn_update_tcp_force_direct_estimation(h, joints, t, &w), -1);
  EXPECT_EQ(vqz_dyn_update_tcp_force_momentum_observer_estimation(h, joints, t, &w, 0.01), -1);
  EXPECT_EQ(vqz_dyn_init_tcp_force_momentum_observer_estimation(h, joints), -1);
  EXPECT_EQ(vqz_dyn_estimate_payload_with_twice_strategy(h, &s, nullptr, nullptr), -1);
  EXPECT_EQ(vqz_dyn_set_gravity(h, &g), -1);
  EXPECT_EQ(vqz_dyn_id(nullptr, joints, t), -1);
  vqz_rm_delete(&h);
}

TEST(DynNoAlloc, PerCycleCalls) {
  for (int type : {0, 1, 2}) {
    Model m(type);
    // Six slots serve the three types; the five-joint arm leaves the last one unused.
    vqz_joint_point joints[6] = {};
    for (int i = 0; i < 6; ++i) {
      joints[i].pos = 0.2 * i;
      joints[i].vel = 0.1;
      joints[i].acc = -0.3;
    }
    double t[6] = {1, 2, 3, 4, 5, 6}, out[6];
    vqz_wrench w;
    // Init and one round of both estimators run before counting starts, so first-use set-up is not
    // counted.
    vqz_dyn_init_tcp_force_momentum_observer_estimation(m.h, joints);
    vqz_dyn_update_tcp_force_momentum_observer_estimation(m.h, joints, t, &w, 0.01);
    vqz_dyn_update_tcp_force_direct_estimation(m.h, joints, t, &w);
    test_support::NoAllocScope guard;
    for (int i = 0; i < 100; ++i) {
      // The pose changes from cycle to cycle, so the calls can't pass by repeating an earlier
      // result.
      joints[0].pos += 1e-3;
      EXPECT_EQ(vqz_dyn_id(m.h, joints, out), 0);
      EXPECT_EQ(vqz_dyn_update_tcp_force_direct_estimation(m.h, joints, t, &w), 0);
      EXPECT_EQ(vqz_dyn_update_tcp_force_momentum_observer_estimation(m.h, joints, t, &w, 0.01), 0);
    }
    // Taken before the checks, whose failure messages could free memory themselves.
    const std::size_t frees = guard.frees();
    EXPECT_EQ(guard.allocations(), 0u) << type;
    EXPECT_EQ(frees, 0u) << type;
  }
}

}  // namespace
}  // namespace file_dyn_dynamics_test
