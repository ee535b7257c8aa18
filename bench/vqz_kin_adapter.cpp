// Per-cycle dynamics calls through the controller's motion-library adapter beside the same library
// calls made directly: the adapter's own cost (length checks, result buffers) on the six-axis arm.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "kin_fixture.hpp"
#include "vqz/adapter.hpp"
#include "vqz/vqz_controller.h"
#include "vqz/vqz_dyn.h"

namespace {

using vqz::control::OrvikMotionControl;

// Times three controller operations in pairs, once as a method of the adapter object and once as
// the C function called on a handle that object exposes through rm() or controller(). Each
// benchmark builds its own bound object and takes the same joint state before its loop, so set-up
// stays out of the figures and both halves of a pair get equal inputs. The admittance pair is also
// configured before its first update.
OrvikMotionControl bound() {
  auto mc = OrvikMotionControl::create();
  auto cfg = vqz_test::six_axis_config();
  // The || chain fixes the order: a null object is never dereferenced, and init_kdl_tg runs only
  // once init_kdl has succeeded. Any failure ends the process before a figure is taken.
  if (!mc || !mc->init_kdl(*cfg, 0) || !mc->init_kdl_tg(0.01, 32)) std::abort();
  return std::move(*mc);
}

std::vector<vqz_joint_point> state() {
  const double q[6] = {0.3, -0.7, 1.1, -0.4, 0.8, 0.2};
  std::vector<vqz_joint_point> p(6);
  // Joint 3, for example, gets -0.4, 0.3, -0.1 and 1.5.
  for (int i = 0; i < 6; ++i) p[static_cast<std::size_t>(i)] = {q[i], 0.1 * i, 0.2 - 0.1 * i, 1.5 * i - 3.0};
  return p;
}

void BM_TcpForceAdapter(benchmark::State& s) {
  OrvikMotionControl mc = bound();
  const auto p = state();
  for (auto _ : s) benchmark::DoNotOptimize(mc.get_tcp_force(p));
}
BENCHMARK(BM_TcpForceAdapter);

void BM_TcpForceDirect(benchmark::State& s) {
  OrvikMotionControl mc = bound();
  const auto p = state();
  double t[6];
  vqz_wrench w;
  for (auto _ : s) {
    // The C call takes the efforts as a separate array, so gathering them from the points is timed
    // as part of the direct path.
    for (int i = 0; i < 6; ++i) t[i] = p[static_cast<std::size_t>(i)].effort;
    benchmark::DoNotOptimize(vqz_dyn_update_tcp_force_direct_estimation(mc.rm(), p.data(), t, &w));
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_TcpForceDirect);

void BM_ComputedTorqueAdapter(benchmark::State& s) {
  OrvikMotionControl mc = bound();
  const auto p = state();
  for (auto _ : s) benchmark::DoNotOptimize(mc.computed_torque_control(p, p));
}
BENCHMARK(BM_ComputedTorqueAdapter);

void BM_ComputedTorqueDirect(benchmark::State& s) {
  OrvikMotionControl mc = bound();
  const auto p = state();
  double t[6], m[6];
  for (auto _ : s) {
    benchmark::DoNotOptimize(vqz_controller_computed_torque(mc.controller(), p.data(), p.data(), t, m));
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ComputedTorqueDirect);

void BM_AdmittanceUpdateAdapter(benchmark::State& s) {
  OrvikMotionControl mc = bound();
  const auto p = state();
  const double q[6] = {0.3, -0.7, 1.1, -0.4, 0.8, 0.2};
  mc.cartesian_admittance_config(q, vqz_transform{}, vqz_transform{{0, 0, 0}, {0.1, 0.1, 0.1}}, vqz_wrench{});
  const vqz_wrench w{{5, 0, 0}, {0, 0, 0}};  // inside the dead band: the arm stays put
  for (auto _ : s) benchmark::DoNotOptimize(mc.cartesian_admittance_update(p, p, w));
}
BENCHMARK(BM_AdmittanceUpdateAdapter);

void BM_AdmittanceUpdateDirect(benchmark::State& s) {
  OrvikMotionControl mc = bound();
  const auto p = state();
  const double q[6] = {0.3, -0.7, 1.1, -0.4, 0.8, 0.2};
  // Configured through the adapter although the loop updates through mc.controller(). Keep these
  // values equal to the adapter benchmark's, or the pair no longer compares like with like.
  mc.cartesian_admittance_config(q, vqz_transform{}, vqz_transform{{0, 0, 0}, {0.1, 0.1, 0.1}}, vqz_wrench{});
  const vqz_wrench w{{5, 0, 0}, {0, 0, 0}};
  double out[8];
  for (auto _ : s) {
    benchmark::DoNotOptimize(vqz_controller_cartesian_admittance_update(mc.controller(), p.data(), p.data(), &w, out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AdmittanceUpdateDirect);

}  // namespace
