// Closed-form inverse kinematics and forward kinematics of the function interface beside KDL's solvers on
// the same chain, over the same 1,000 random reachable targets. The arm is the shipped six-axis default
// (assets/arm/x6p1, with its theta offsets); the closed form includes its forward check of each result.
#include <benchmark/benchmark.h>

#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_lma.hpp>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "kin_arm_files.hpp"
#include "model/robot_model_handle.hpp"
#include "model/vqz_math_utils.hpp"
#include "vqz/vqz_kin.h"
#include "vqz/vqz_robot_model.h"

namespace {

struct Sample {
  double q[6];     // the truth
  double seed[6];  // within 0.05 rad of it
  vqz_transform target;
  KDL::Frame frame;
};

// Loads the arm and draws the targets once for all four benchmarks. The fixed generator seed gives
// repeated runs of one build the same samples. arm is declared before h and samples, so it is
// constructed first and destroyed last.
struct Fixture {
  Fixture() : arm(vqz_test::read_arm_file(vqz_test::arm_assets() / "x6p1" / "config.yml")), h(vqz_rm_new()) {
    if (arm.type != 0 || vqz_rm_init(h, arm.config.get(), arm.type) != 0) std::abort();
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> angle(-2.8, 2.8), nudge(-0.05, 0.05);
    while (samples.size() < 1000) {
      Sample s{};
      for (int i = 0; i < 6; ++i) {
        s.q[i] = angle(rng);
        s.seed[i] = s.q[i] + nudge(rng);
      }
      vqz_kin_fk_pose(h, s.q, &s.target);
      vqz_transform_to_kdl_frame(s.target, s.frame);
      // The solver takes its seed and returns its solution in the same array, so it gets a copy
      // and s.seed stays as drawn.
      double probe[6];
      std::copy(std::begin(s.seed), std::end(s.seed), probe);
      // The closed form itself picks the set: a target stays only if it is solved from the very
      // seed the benchmarks use later. KDL's solver had no such say, which matters when the two
      // failure counters are compared.
      if (vqz_kin_ik_pose(h, &s.target, probe) != 0) continue;  // keep reachable, regular targets
      samples.push_back(s);
    }
  }
  ~Fixture() { vqz_rm_delete(&h); }
  const KDL::Chain& chain() { return orvik::model_of(h)->chain(); }
  vqz_test::ArmFile arm;
  vqz_robot_model* h;
  std::vector<Sample> samples;
};

// Built on the first call and then shared. Each benchmark calls it before its timed loop, so
// drawing the samples is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Largest position / orientation error of a solution's forward pose against its target.
void record_error(const KDL::Frame& target, const KDL::Frame& reached, double& max_pos, double& max_rot) {
  // The twist between the two frames: vel is the position difference, and rot is the rotation axis
  // scaled by the angle in radians, so its norm is the angle.
  const KDL::Twist d = KDL::diff(target, reached);
  max_pos = std::max(max_pos, d.vel.Norm());
  max_rot = std::max(max_rot, d.rot.Norm());
}

void BM_IkClosedForm(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0, failures = 0;
  double max_pos = 0, max_rot = 0;
  KDL::ChainFkSolverPos_recursive fk(f.chain());
  for (auto _ : state) {
    // Walks the samples in a circle: iteration 1000 takes sample 0 again.
    const Sample& s = f.samples[i++ % f.samples.size()];
    double q[6];
    // Copied anew in each iteration because the solver overwrites q; the copy is part of the
    // measured time.
    std::copy(std::begin(s.seed), std::end(s.seed), q);
    const int rc = vqz_kin_ik_pose(f.h, &s.target, q);
    benchmark::DoNotOptimize(q);
    if (rc != 0) ++failures;
  }
  // Accuracy over the whole set, outside the timed loop.
  for (const Sample& s : f.samples) {
    double q[6];
    std::copy(std::begin(s.seed), std::end(s.seed), q);
    // Unsolved targets are left out, so the maxima describe solved ones only.
    if (vqz_kin_ik_pose(f.h, &s.target, q) != 0) continue;
    KDL::JntArray jq(6);
    for (int j = 0; j < 6; ++j) jq(j) = q[j];
    KDL::Frame reached;
    // KDL's forward solver judges the solutions of both inverse solvers, so their error counters
    // are measured alike.
    fk.JntToCart(jq, reached);
    record_error(s.frame, reached, max_pos, max_rot);
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["max_pos_err_m"] = max_pos;
  state.counters["max_rot_err_rad"] = max_rot;
}
BENCHMARK(BM_IkClosedForm);

void BM_IkKdlLma(benchmark::State& state) {
  auto& f = fixture();
  // Stops once the pose error is below 1e-6, after 500 iterations, or when the joint steps fall
  // under 1e-15. The first bound limits how small the error counters below can be expected to get.
  KDL::ChainIkSolverPos_LMA lma(f.chain(), 1e-6, 500, 1e-15);
  KDL::ChainFkSolverPos_recursive fk(f.chain());
  KDL::JntArray seed(6), out(6);
  std::size_t i = 0, failures = 0;
  double max_pos = 0, max_rot = 0;
  for (auto _ : state) {
    const Sample& s = f.samples[i++ % f.samples.size()];
    for (int j = 0; j < 6; ++j) seed(j) = s.seed[j];
    // KDL reports failure as a negative code. The seed is only read here and the solution goes to
    // out.
    if (lma.CartToJnt(seed, s.frame, out) < 0) ++failures;
    benchmark::DoNotOptimize(out);
  }
  for (const Sample& s : f.samples) {
    for (int j = 0; j < 6; ++j) seed(j) = s.seed[j];
    // Solves every target again, untimed; read the error maxima together with failures, since
    // failed targets do not enter them.
    if (lma.CartToJnt(seed, s.frame, out) < 0) continue;
    KDL::Frame reached;
    fk.JntToCart(out, reached);
    record_error(s.frame, reached, max_pos, max_rot);
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["max_pos_err_m"] = max_pos;
  state.counters["max_rot_err_rad"] = max_rot;
}
BENCHMARK(BM_IkKdlLma);

void BM_FkInterface(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0;
  vqz_transform out;
  for (auto _ : state) {
    // Uses the true joint angles s.q, as the KDL forward benchmark does, so both compute the same
    // poses.
    const Sample& s = f.samples[i++ % f.samples.size()];
    benchmark::DoNotOptimize(vqz_kin_fk_pose(f.h, s.q, &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FkInterface);

void BM_FkKdlRecursive(benchmark::State& state) {
  auto& f = fixture();
  KDL::ChainFkSolverPos_recursive fk(f.chain());
  KDL::JntArray q(6);
  KDL::Frame out;
  std::size_t i = 0;
  for (auto _ : state) {
    const Sample& s = f.samples[i++ % f.samples.size()];
    // KDL takes its own joint array, so these six assignments are timed along with the solver.
    for (int j = 0; j < 6; ++j) q(j) = s.q[j];
    benchmark::DoNotOptimize(fk.JntToCart(q, out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FkKdlRecursive);

}  // namespace


