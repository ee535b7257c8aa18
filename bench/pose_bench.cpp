// Rotation conversions and the nearest rotation, beside Eigen's SVD and quaternion conversions as a reference.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <random>
#include <vector>

#include "proto/pose_math.hpp"
#include "proto/rotation.hpp"

namespace {

namespace rot = proto::rotation;

// The fixed seed gives each caller the same 256 matrices for a given noise. The jitter is drawn
// nine times per matrix even when noise is 0, so both noise levels perturb the same underlying
// rotations.
std::vector<rot::Mat3> rotations(double noise) {
  std::mt19937 rng{3};
  std::uniform_real_distribution<double> angle(-3.1, 3.1), jitter(-noise, noise);
  std::vector<rot::Mat3> out(256);
  for (auto& m : out) {
    // The middle angle is halved to stay within ±1.55, just short of the quarter turn (about
    // 1.571) where the other two angles stop being separable.
    m = rot::matrix_of_euler({angle(rng), angle(rng) / 2, angle(rng)});
    for (double& v : m) v += jitter(rng);
  }
  return out;
}

Eigen::Matrix3d to_eigen(const rot::Mat3& m) {
  Eigen::Matrix3d e;
  // The source is row by row: n = 5 lands at row 1, column 2. Eigen stores columns first by
  // default, so copying the nine values straight through would transpose the matrix.
  for (int n = 0; n < 9; ++n) e(n / 3, n % 3) = m[static_cast<std::size_t>(n)];
  return e;
}

void BM_NearestRotation(benchmark::State& state) {
  // Argument 0 gives rotations exact to rounding; 1 moves each entry by up to 0.001.
  const auto ms = rotations(state.range(0) == 0 ? 0.0 : 1e-3);
  std::size_t n = 0;
  // The mask wraps the index after 255, so it relies on the set holding exactly 256 matrices.
  for (auto _ : state) benchmark::DoNotOptimize(rot::nearest_rotation(ms[n++ & 255]));
}
BENCHMARK(BM_NearestRotation)->Arg(0)->Arg(1)->ArgNames({"noisy"});

// Reference: the polar factor through Eigen's 3x3 Jacobi SVD.
void BM_EigenSvdPolar(benchmark::State& state) {
  const auto ms = rotations(state.range(0) == 0 ? 0.0 : 1e-3);
  std::size_t n = 0;
  for (auto _ : state) {
    // The copy into Eigen's type is inside the loop and counts towards this time.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(to_eigen(ms[n++ & 255]), Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
    // When U·Vᵀ is a reflection, d becomes diag(1, 1, -1). Eigen sorts singular values in
    // decreasing order, so the flip falls on the smallest one and yields the closest proper
    // rotation.
    d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
    benchmark::DoNotOptimize(Eigen::Matrix3d(svd.matrixU() * d * svd.matrixV().transpose()));
  }
}
BENCHMARK(BM_EigenSvdPolar)->Arg(0)->Arg(1)->ArgNames({"noisy"});

// Badly conditioned matrices U·diag(1, 0.01, 1e-6)·Vᵀ with random proper U and V: the iteration converges
// slowly on these, so they measure the cost of the bound on its passes and of what follows it.
std::vector<rot::Mat3> badly_conditioned() {
  std::mt19937 rng{5};
  std::uniform_real_distribution<double> angle(-3.1, 3.1);
  std::vector<rot::Mat3> out(256);
  for (auto& m : out) {
    const rot::Mat3 u = rot::matrix_of_euler({angle(rng), angle(rng) / 2, angle(rng)});
    const rot::Mat3 v = rot::matrix_of_euler({angle(rng), angle(rng) / 2, angle(rng)});
    const rot::Mat3 s{1, 0, 0, 0, 0.01, 0, 0, 0, 1e-6};
    // The transpose is written out by index: entry 1 of vt (row 0, column 1) is v[3] (row 1,
    // column 0).
    const rot::Mat3 vt{v[0], v[3], v[6], v[1], v[4], v[7], v[2], v[5], v[8]};
    m = rot::multiply(rot::multiply(u, s), vt);
  }
  return out;
}

void BM_NearestRotationBadlyConditioned(benchmark::State& state) {
  const auto ms = badly_conditioned();
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rot::nearest_rotation(ms[n++ & 255]));
}
BENCHMARK(BM_NearestRotationBadlyConditioned);

void BM_EigenSvdPolarBadlyConditioned(benchmark::State& state) {
  const auto ms = badly_conditioned();
  std::size_t n = 0;
  for (auto _ : state) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(to_eigen(ms[n++ & 255]), Eigen::ComputeFullU | Eigen::ComputeFullV);
    // No sign correction is needed here: U and V are proper and the determinant is 1 · 0.01 · 1e-6
    // = 1e-8, which is positive.
    benchmark::DoNotOptimize(Eigen::Matrix3d(svd.matrixU() * svd.matrixV().transpose()));
  }
}
BENCHMARK(BM_EigenSvdPolarBadlyConditioned);

void BM_HalfTurnAboutY(benchmark::State& state) {
  // This is already a rotation, with trace -1 + 1 - 1 = -1, the lowest a rotation can have, where
  // the quaternion's w is zero.
  const rot::Mat3 m{-1, 0, 0, 0, 1, 0, 0, 0, -1};
  for (auto _ : state) benchmark::DoNotOptimize(rot::nearest_rotation(m));
}
BENCHMARK(BM_HalfTurnAboutY);

void BM_EulerToRotationMessage(benchmark::State& state) {
  orvik::posture::EulerZyx e;
  e.set_x(0.1);
  e.set_y(0.2);
  e.set_z(0.3);
  for (auto _ : state) benchmark::DoNotOptimize(proto::pose::to_rotation(e));
}
BENCHMARK(BM_EulerToRotationMessage);

// Reference: Eigen's angle-axis product and quaternion from the matrix (no orthonormalisation).
void BM_EigenEulerToQuaternion(benchmark::State& state) {
  double x = 0.1;
  for (auto _ : state) {
    // Makes the compiler assume x may have changed, so it cannot compute the product once and
    // reuse it. The angles match those of BM_EulerToRotationMessage.
    benchmark::DoNotOptimize(x);
    const Eigen::Matrix3d m = (Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(x, Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix();
    benchmark::DoNotOptimize(Eigen::Quaterniond(m));
  }
}
BENCHMARK(BM_EigenEulerToQuaternion);

void BM_AnglesOfMatrix(benchmark::State& state) {
  const auto ms = rotations(0.0);
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rot::euler_of_matrix(ms[n++ & 255]));
}
BENCHMARK(BM_AnglesOfMatrix);

void BM_PoseProduct(benchmark::State& state) {
  const auto a = proto::pose::from_list(std::vector<double>{1, 2, 3, 0.3, 0.2, 0.1});
  const auto b = proto::pose::from_list(std::vector<double>{0.5, -0.25, 0.125, 1.0, 0.4, -0.5});
  for (auto _ : state) benchmark::DoNotOptimize(a * b);
}
BENCHMARK(BM_PoseProduct);

}  // namespace

BENCHMARK_MAIN();
