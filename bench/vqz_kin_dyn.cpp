// Inverse dynamics beside KDL's recursive Newton-Euler solver on the same chain, and the per-cycle cost
// of one force-estimator step and one admittance update.
#include <benchmark/benchmark.h>

#include <kdl/chainidsolver_recursive_newton_euler.hpp>

#include <random>
#include <vector>

#include "kin_fixture.hpp"
#include "model/robot_model_handle.hpp"
#include "vqz/vqz_controller.h"
#include "vqz/vqz_dyn.h"

namespace {

// Feeds pre-generated random joint states to the inverse dynamics and the two force estimators,
// and a fixed pose with a changing wrench to the admittance controller. The states are drawn
// before each loop, so random number generation is not timed. Each benchmark owns its model, and
// the KDL solver works on the chain taken from that model's handle. The momentum observer and the
// controller carry set-up that has to come before their first update.
struct State {
  vqz_joint_point p[6];
};

std::vector<State> states() {
  // The fixed seed gives every benchmark the same 1000 states in the same order, which keeps the
  // two inverse dynamics figures comparable.
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<State> out(1000);
  for (auto& s : out) {
    for (auto& j : s.p) j = {u(rng), u(rng), u(rng), u(rng)};
  }
  return out;
}

void BM_IdInterface(benchmark::State& state) {
  vqz_test::Model m(0);
  const auto all = states();
  double tau[6];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vqz_dyn_id(m.h, all[i++ % all.size()].p, tau));
    benchmark::DoNotOptimize(tau);
  }
}
BENCHMARK(BM_IdInterface);

void BM_IdKdlRne(benchmark::State& state) {
  vqz_test::Model m(0);
  // A reference into the model, so m has to outlive both the chain and the solver built on it.
  const KDL::Chain& chain = orvik::model_of(m.h)->chain();
  KDL::ChainIdSolver_RNE rne(chain, KDL::Vector(0, 0, -9.81));
  const auto all = states();
  KDL::JntArray q(6), qd(6), qdd(6), tau(6);
  // One zero wrench per segment, not per joint: the solver rejects a list whose length differs
  // from the segment count.
  KDL::Wrenches f(chain.getNrOfSegments(), KDL::Wrench::Zero());
  std::size_t i = 0;
  for (auto _ : state) {
    const State& s = all[i++ % all.size()];
    // Copying into KDL's arrays happens inside the loop and counts towards KDL's figure.
    for (int j = 0; j < 6; ++j) {
      q(j) = s.p[j].pos;
      qd(j) = s.p[j].vel;
      qdd(j) = s.p[j].acc;
    }
    benchmark::DoNotOptimize(rne.CartToJnt(q, qd, qdd, f, tau));
    benchmark::DoNotOptimize(tau);
  }
}
BENCHMARK(BM_IdKdlRne);

void BM_ForceDirectStep(benchmark::State& state) {
  vqz_test::Model m(0);
  const auto all = states();
  const double measured[6] = {1, -20, 5, 0.5, 0.3, 0.1};
  vqz_wrench w;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vqz_dyn_update_tcp_force_direct_estimation(m.h, all[i++ % all.size()].p, measured, &w));
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_ForceDirectStep);

void BM_ForceObserverStep(benchmark::State& state) {
  vqz_test::Model m(0);
  const auto all = states();
  const double measured[6] = {1, -20, 5, 0.5, 0.3, 0.1};
  vqz_wrench w;
  // The observer starts from state 0, the same state the first timed update receives.
  vqz_dyn_init_tcp_force_momentum_observer_estimation(m.h, all[0].p);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vqz_dyn_update_tcp_force_momentum_observer_estimation(m.h, all[i++ % all.size()].p, measured, &w, 0.01));
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_ForceObserverStep);

void BM_AdmittanceUpdate(benchmark::State& state) {
  vqz_test::Model m(0);
  vqz_controller* c = vqz_controller_new();
  vqz_controller_init(c, m.h, 0.01);
  vqz_joint_point p[6] = {};
  const double q[6] = {0.3, -0.7, 1.1, -0.4, 0.8, 0.2};
  for (int i = 0; i < 6; ++i) p[i].pos = q[i];
  vqz_cartesian_admittance_config cfg{};
  for (int i = 0; i < 6; ++i) {
    cfg.selection[i] = 1;
    cfg.limit[i] = 1;
  }
  vqz_controller_cartesian_admittance_config(c, p, &cfg);
  // A wrench that alternates: the admittance keeps moving around the planned pose.
  const vqz_wrench push{{0, 20, 0}, {0, 0, 0.5}}, pull{{0, -20, 0}, {0, 0, -0.5}};
  double off[6];
  std::size_t i = 0;
  int rc = 0;
  for (auto _ : state) {
    // The wrench flips every 50 updates: 0 to 49 push, 50 to 99 pull, 100 pushes again. The joint
    // points stay fixed throughout.
    rc = vqz_controller_cartesian_admittance_update(c, p, p, (i++ / 50) % 2 ? &pull : &push, off);
    benchmark::DoNotOptimize(off);
  }
  state.counters["last_rc"] = rc;
  // The controller was initialised with m.h, so it is deleted here, before m is destroyed at the
  // end of the scope.
  vqz_controller_delete(&c);
}
BENCHMARK(BM_AdmittanceUpdate);

}  // namespace
