// Rotation conversions, the nearest rotation, transforms and pose arithmetic.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "proto/pose_math.hpp"
#include "proto/rotation.hpp"
#include "test_support/no_alloc.hpp"

namespace file_pose_math_test {
namespace {

namespace posture = orvik_proto::orvik::posture;
namespace rot = proto::rotation;
using proto::pose::CartesianMatrix;

constexpr double kPi = std::numbers::pi;
// Absolute tolerance for results near 1. It is about 4500 times the rounding unit of a double at
// 1.0 (2.2e-16), so it leaves room for a chain of trigonometric steps but not for an
// approximation.
constexpr double kTight = 1e-12;

posture::EulerZyx euler(double x, double y, double z) {
  posture::EulerZyx e;
  e.set_x(x);
  e.set_y(y);
  e.set_z(z);
  return e;
}

posture::Quaternion quat(double w, double i, double j, double k) {
  posture::Quaternion q;
  q.set_w(w);
  q.set_i(i);
  q.set_j(j);
  q.set_k(k);
  return q;
}

// Builds a pose whose rotation went through to_rotation, so Euler angles, quaternion and matrix
// are all present and agree. Tests rely on this when they read p.rotation().matrix() directly.
posture::CartesianPose pose(double x, double y, double z, const posture::EulerZyx& e) {
  posture::CartesianPose p;
  p.mutable_position()->set_x(x);
  p.mutable_position()->set_y(y);
  p.mutable_position()->set_z(z);
  *p.mutable_rotation() = proto::pose::to_rotation(e);
  return p;
}

void expect_mat_near(const rot::Mat3& a, const rot::Mat3& b, double tol, const char* what) {
  for (std::size_t n = 0; n < 9; ++n) EXPECT_NEAR(a[n], b[n], tol) << what << " element " << n;
}

// |RᵀR - I| and det(R) - 1, the two defects of a proper rotation.
double rotation_defect(const rot::Mat3& r) {
  // Transpose of a row-major matrix: element 1 (row 0, column 1) is taken from r[3] (row 1, column
  // 0). For a rotation the transpose is the inverse, so p must come out as the identity.
  const rot::Mat3 rt{r[0], r[3], r[6], r[1], r[4], r[7], r[2], r[5], r[8]};
  const rot::Mat3 p = rot::multiply(rt, r);
  double worst = 0;
  // std::max(worst, NaN) returns worst, so a NaN element would leave the result unchanged. Callers
  // therefore check all_finite before they trust this number.
  for (std::size_t n = 0; n < 9; ++n) worst = std::max(worst, std::fabs(p[n] - rot::kIdentity[n]));
  const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                     r[2] * (r[3] * r[7] - r[4] * r[6]);
  return std::max(worst, std::fabs(det - 1));
}

bool all_finite(const rot::Mat3& m) {
  for (double v : m)
    if (!std::isfinite(v)) return false;
  return true;
}

TEST(RotationForms, WorkedExampleAndRoundTrips) {
  const posture::Rotation r = proto::pose::to_rotation(euler(0.1, 0.2, 0.3));
  ASSERT_TRUE(r.has_euler_zyx() && r.has_quaternion() && r.has_matrix());
  // The matrix is Rz(z)·Ry(y)·Rx(x), so m11 = cos 0.2 · cos 0.3 = 0.980067 · 0.955336 = 0.936293.
  // The tolerance is 1e-9 because these literals carry nine decimals only.
  EXPECT_NEAR(r.matrix().m11(), 0.936293364, 1e-9);
  EXPECT_NEAR(r.matrix().m12(), -0.275095847, 1e-9);
  EXPECT_NEAR(r.matrix().m13(), 0.218350663, 1e-9);
  EXPECT_NEAR(r.quaternion().w(), 0.9833474432563558, kTight);
  EXPECT_NEAR(r.quaternion().i(), 0.03427079855048209, kTight);
  EXPECT_NEAR(r.quaternion().j(), 0.10602051106179557, kTight);
  EXPECT_NEAR(r.quaternion().k(), 0.14357217502739178, kTight);

  // With a single form present, into_euler cannot copy the angles and has to compute them, once
  // from the quaternion and once from the matrix.
  posture::Rotation only_q;
  *only_q.mutable_quaternion() = r.quaternion();
  posture::Rotation only_m;
  *only_m.mutable_matrix() = r.matrix();
  for (const auto* one : {&only_q, &only_m}) {
    const auto e = proto::pose::into_euler(*one);
    EXPECT_NEAR(e.x(), 0.1, kTight);
    EXPECT_NEAR(e.y(), 0.2, kTight);
    EXPECT_NEAR(e.z(), 0.3, kTight);
  }
}

TEST(RotationForms, PrecedenceDependsOnTheWantedResult) {
  const auto a = proto::pose::to_rotation(euler(0.1, 0.2, 0.3));
  const auto b = proto::pose::to_rotation(euler(-0.4, 0.5, 1.2));
  const auto c = proto::pose::to_rotation(euler(0.7, -0.1, -2.0));

  // The three forms contradict each other on purpose, so the result shows which one was read.
  // Comparing serialized bytes also proves that the chosen form is handed back unchanged instead
  // of being recomputed through another one.
  posture::Rotation three;  // each form a different rotation
  *three.mutable_euler_zyx() = a.euler_zyx();
  *three.mutable_quaternion() = b.quaternion();
  *three.mutable_matrix() = c.matrix();
  EXPECT_EQ(proto::pose::into_euler(three).SerializeAsString(), a.euler_zyx().SerializeAsString());
  EXPECT_EQ(proto::pose::to_matrix(three).SerializeAsString(), c.matrix().SerializeAsString());

  posture::Rotation qm;  // quaternion and matrix: angles from the quaternion, matrix as given
  *qm.mutable_quaternion() = b.quaternion();
  *qm.mutable_matrix() = c.matrix();
  // These angles were computed from the quaternion, so they match only to rounding, whereas the
  // matrix below is passed through and must match byte for byte.
  const auto e = proto::pose::into_euler(qm);
  EXPECT_NEAR(e.x(), -0.4, kTight);
  EXPECT_NEAR(e.y(), 0.5, kTight);
  EXPECT_NEAR(e.z(), 1.2, kTight);
  EXPECT_EQ(proto::pose::to_matrix(qm).SerializeAsString(), c.matrix().SerializeAsString());

  // A tolerance of 0 works here because both sides compute the matrix from the same angles. Had
  // the quaternion of b been used, the elements would differ visibly.
  posture::Rotation eq;  // Euler and quaternion: the matrix comes from the angles
  *eq.mutable_euler_zyx() = a.euler_zyx();
  *eq.mutable_quaternion() = b.quaternion();
  expect_mat_near(proto::pose::to_mat3(proto::pose::to_matrix(eq)), proto::pose::to_mat3(a.matrix()), 0,
                  "euler before quaternion");

  // A message without a rotation form means no rotation: the identity matrix and three angles that
  // are exactly zero.
  const posture::Rotation none;
  expect_mat_near(proto::pose::to_mat3(proto::pose::to_matrix(none)), rot::kIdentity, 0, "no form");
  const auto zero = proto::pose::into_euler(none);
  EXPECT_EQ(zero.x(), 0.0);
  EXPECT_EQ(zero.y(), 0.0);
  EXPECT_EQ(zero.z(), 0.0);
}

// The length 2 divides out without rounding, since 2/2 is exactly 1, so the identity can be
// demanded with a tolerance of 0.
TEST(RotationForms, QuaternionIsScaledToUnitLength) {
  posture::Rotation r;
  *r.mutable_quaternion() = quat(2, 0, 0, 0);
  expect_mat_near(proto::pose::to_mat3(proto::pose::to_matrix(r)), rot::kIdentity, 0, "(2,0,0,0)");
}

// A matrix with its expected quaternion. Since q and -q describe the same rotation, the table also
// fixes the sign: the first component that is not zero is positive.
struct SpecialQuaternion {
  const char* name;
  rot::Mat3 m;
  rot::Quat q;
};

TEST(RotationForms, QuaternionOfMatricesWithoutPositiveTrace) {
  // A half turn about a unit axis u has the quaternion (0, u). For the axis (1,1,0), scaled to
  // length 1, that is (0, h, h, 0).
  const double h = std::sqrt(0.5);
  // The trace is 1 + 2·cos(angle): -1 for the half turns and 0 for 120 degrees. With w = sqrt(1 +
  // trace)/2, a half turn has w = 0, so the other components cannot be found by dividing by w and
  // need the diagonal instead.
  const SpecialQuaternion cases[] = {
      {"half turn about X", {1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 1, 0, 0}},
      {"half turn about Y", {-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 1, 0}},
      {"half turn about Z", {-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 0, 1}},
      {"120 degrees about (1,1,1)", {0, 0, 1, 1, 0, 0, 0, 1, 0}, {0.5, 0.5, 0.5, 0.5}},
      {"half turn about (1,1,0)", {0, 1, 0, 1, 0, 0, 0, 0, -1}, {0, h, h, 0}},
      {"half turn about (0,1,1)", {-1, 0, 0, 0, 0, 1, 0, 1, 0}, {0, 0, h, h}},
  };
  for (const auto& c : cases) {
    const auto q = proto::pose::to_quaternion(proto::pose::from_mat3(c.m));
    EXPECT_NEAR(q.w(), c.q.w, kTight) << c.name;
    EXPECT_NEAR(q.i(), c.q.i, kTight) << c.name;
    EXPECT_NEAR(q.j(), c.q.j, kTight) << c.name;
    EXPECT_NEAR(q.k(), c.q.k, kTight) << c.name;
  }
}

TEST(RotationForms, HalfTurnsDoNotCollapseToTheIdentity) {
  const double h = std::sqrt(0.5);
  posture::Rotation as_matrix;
  *as_matrix.mutable_matrix() = proto::pose::from_mat3({-1, 0, 0, 0, 1, 0, 0, 0, -1});
  posture::Rotation as_quaternion;
  *as_quaternion.mutable_quaternion() = quat(0, 0, 1, 0);
  for (const auto* r : {&as_matrix, &as_quaternion}) {
    const auto e = proto::pose::into_euler(*r);
    // A half turn about Y is written as x = ±π, y = 0, z = ±π, because diag(-1,-1,1)·diag(1,-1,-1)
    // = diag(-1,1,-1). Both signs name the same rotation, so only the magnitudes are compared.
    EXPECT_NEAR(std::fabs(e.x()), kPi, kTight);
    EXPECT_NEAR(e.y(), 0.0, kTight);
    EXPECT_NEAR(std::fabs(e.z()), kPi, kTight);
  }

  // Scaled half turns are no rotations: the nearest-rotation iteration must find them from the identity, also
  // about Y and Z, for which the first test axis (X) is a flat direction.
  const rot::Mat3 half_turns[] = {{1, 0, 0, 0, -1, 0, 0, 0, -1}, {-1, 0, 0, 0, 1, 0, 0, 0, -1},
                                  {-1, 0, 0, 0, -1, 0, 0, 0, 1}, {-1, 0, 0, 0, 0, 1, 0, 1, 0}};
  for (const auto& half : half_turns) {
    rot::Mat3 scaled = half;
    for (double& v : scaled) v *= 2;
    expect_mat_near(rot::nearest_rotation(scaled), half, 1e-12, "scaled half turn");
    // The plain conversion gets the scaled matrix itself, so the factor 2 must not leak into the
    // quaternion. A half turn has w = 0, and an answer that stayed at the identity would show up
    // as w = 1.
    const rot::Quat q = rot::quaternion_of_matrix(scaled);
    EXPECT_NEAR(std::fabs(q.w), 0.0, 1e-12);
  }

  // Here x is π/2 and z is a half turn whose sign is free, so the angles are checked through the
  // matrix they rebuild and not one by one.
  posture::Rotation diagonal;
  *diagonal.mutable_quaternion() = quat(0, 0, h, h);
  const auto e = proto::pose::into_euler(diagonal);
  expect_mat_near(rot::matrix_of_euler({e.x(), e.y(), e.z()}), {-1, 0, 0, 0, 0, 1, 0, 1, 0}, 1e-12,
                  "half turn about (0,1,1)");
}

// A Rotation whose matrix or quaternion is present with every field zero, or holds values that are not finite,
// has no nearest rotation: the conversions end and give the identity's angles and quaternion.
TEST(RotationForms, DegenerateInputsFinishWithTheIdentity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    posture::Rotation r;
  };
  // The order matters: the check after the loop takes the zero quaternion by its index, cases[1].
  // A new case belongs at the end.
  std::vector<Case> cases;
  cases.push_back({"zero matrix", {}});
  // Calling the mutable accessor is enough to mark the submessage as present. Its fields stay
  // zero, which differs from a Rotation with no form at all.
  cases.back().r.mutable_matrix();
  cases.push_back({"zero quaternion", {}});
  cases.back().r.mutable_quaternion();
  cases.push_back({"NaN element", {}});
  cases.back().r.mutable_matrix()->set_m22(nan);
  cases.push_back({"infinite element", {}});
  *cases.back().r.mutable_matrix() = proto::pose::from_mat3({inf, 0, 0, 0, 1, 0, 0, 0, 1});
  cases.push_back({"infinite quaternion", {}});
  *cases.back().r.mutable_quaternion() = quat(inf, 0, 0, 0);
  for (const auto& c : cases) {
    const auto e = proto::pose::into_euler(c.r);
    EXPECT_EQ(e.x(), 0.0) << c.name;
    EXPECT_EQ(e.y(), 0.0) << c.name;
    EXPECT_EQ(e.z(), 0.0) << c.name;
    // A second route to the same rule: the pose becomes a 4x4 matrix and returns, so from_matrix
    // has to derive angles and quaternion from an unusable rotation block. It must yield w of
    // exactly 1.
    posture::CartesianPose p;
    *p.mutable_rotation() = c.r;
    const auto back = proto::pose::from_matrix(proto::pose::into_matrix(p));
    EXPECT_EQ(back.rotation().quaternion().w(), 1.0) << c.name;
    EXPECT_TRUE(std::isfinite(back.rotation().euler_zyx().x())) << c.name;
  }
  // The matrix of the zero quaternion itself has no direction.
  EXPECT_TRUE(std::isnan(proto::pose::to_matrix(cases[1].r).m11()));
}

// find_nearest_rotation tells apart the matrices nearest_rotation answers with the identity for want of a rotation;
// for every other matrix both give the same bits.
TEST(NearestRotation, FindTellsApartMatricesWithoutARotation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    rot::Mat3 m;
    bool found;
  };
  // Lack of uniqueness does not count as lack of a rotation: the reflection diag(1, 1, -1) has
  // many equally near rotations and is still found. Elements that are not finite, or a matrix of
  // zeros, give no result.
  const Case cases[] = {
      {"NaN element", {1, 0, 0, 0, nan, 0, 0, 0, 1}, false},
      {"infinite element", {inf, 0, 0, 0, 1, 0, 0, 0, 1}, false},
      {"negative infinity", {1, 0, 0, 0, 1, 0, 0, 0, -inf}, false},
      {"zero quaternion's matrix", rot::matrix_of_quaternion({0, 0, 0, 0}), false},
      {"all zero", {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"identity", rot::kIdentity, true},
      {"scaled rotation", {0, -2, 0, 2, 0, 0, 0, 0, 2}, true},
      {"off a rotation", {1.01, 0.02, 0, -0.01, 0.99, 0, 0, 0, 1}, true},
      {"reflection", {1, 0, 0, 0, 1, 0, 0, 0, -1}, true},
  };
  for (const Case& c : cases) {
    const auto found = rot::find_nearest_rotation(c.m);
    ASSERT_EQ(found.has_value(), c.found) << c.name;
    const rot::Mat3 n = rot::nearest_rotation(c.m);
    if (found) {
      // memcmp compares bits, so unlike == it would also notice 0.0 in one result and -0.0 in the
      // other.
      EXPECT_EQ(std::memcmp(found->data(), n.data(), sizeof n), 0) << c.name;
    } else {
      EXPECT_EQ(n, rot::kIdentity) << c.name;  // the conversions keep giving a value
    }
  }
}

TEST(NearestRotation, EndsOnMatricesWithoutAUniqueAnswer) {
  // The first four have many equally near rotations; for diag(1, 1, -1) the deciding sum s2 + s3
  // is 1 - 1 = 0. The last two have a single answer but strain the number range: 1e300 squared
  // overflows to infinity and 5e-324 squared becomes 0. Only a finite, proper rotation is asked
  // for, not a particular one.
  const rot::Mat3 cases[] = {
      {1, 0, 0, 0, 1, 0, 0, 0, -1},             // a reflection
      {-1, 0, 0, 0, -1, 0, 0, 0, -1},           // point reflection
      {1, 1, 1, 1, 1, 1, 1, 1, 1},              // rank one
      {1e-300, 0, 0, 0, 0, 0, 0, 0, 0},         // nearly zero
      {1e300, 2e300, 0, 0, 1e300, 0, 0, 0, -1e300},  // huge
      {5e-324, 0, 0, 0, 5e-324, 0, 0, 0, 5e-324},    // subnormal
  };
  for (const auto& m : cases) {
    const rot::Mat3 r = rot::nearest_rotation(m);
    EXPECT_TRUE(all_finite(r));
    EXPECT_LT(rotation_defect(r), 1e-9);
  }
  // Tiny but well-formed matrices keep their rotation.
  const rot::Mat3 tiny = [] {
    rot::Mat3 m = rot::matrix_of_euler({0.3, -0.2, 1.0});
    // Products of two such elements are near 1e-400 and underflow to 0, so this passes only if the
    // scale is handled before anything is squared. The scale itself does not alter the nearest
    // rotation.
    for (double& v : m) v *= 1e-200;
    return m;
  }();
  expect_mat_near(rot::nearest_rotation(tiny), rot::matrix_of_euler({0.3, -0.2, 1.0}), kTight, "tiny");
}

rot::Mat3 transpose(const rot::Mat3& m) { return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}; }

// Badly conditioned matrices U·diag(s1, s2, s3)·Vᵀ, U and V proper rotations, s1 ≥ s2 ≥ |s3|, still have a
// unique nearest rotation, U·Vᵀ, when s2 + s3 > 0; the iteration converges on them very slowly, and they must
// come back to rounding all the same. Rounding the input moves the answer by ε·s1/(s2 + s3) at most.
TEST(NearestRotation, BadlyConditionedMatricesGetTheirUniqueNearestRotation) {
  struct Case {
    const char* name;
    double s1, s2, s3;
  };
  // All cases keep s2 + s3 > 0, even the negative determinant with 0.01 - 1e-6 = 0.009999. The
  // smallest sum relative to s1 is 1e-3, so rounding the input moves the answer by about 2.2e-16 /
  // 1e-3 = 2.2e-13, still below kTight. A case with a much smaller sum would need a wider bound.
  const Case cases[] = {
      {"1, 0.01, 1e-6", 1, 0.01, 1e-6},
      {"1, 1e-3, 1e-9", 1, 1e-3, 1e-9},
      {"rank two", 1, 1e-3, 0},
      {"two small and equal", 1, 0.02, 0.02},
      {"large scale", 1e6, 1e4, 1},
      {"negative determinant", 1, 0.01, -1e-6},
  };
  std::mt19937 rng{13};
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  for (const auto& c : cases) {
    double worst = 0;
    for (int n = 0; n < 50; ++n) {
      // Halving the middle angle keeps the pitch within ±π/2, the range that Euler angles need to
      // cover all rotations.
      const rot::Mat3 u = rot::matrix_of_euler({angle(rng), angle(rng) / 2, angle(rng)});
      const rot::Mat3 v = rot::matrix_of_euler({angle(rng), angle(rng) / 2, angle(rng)});
      const rot::Mat3 m = rot::multiply(rot::multiply(u, {c.s1, 0, 0, 0, c.s2, 0, 0, 0, c.s3}), transpose(v));
      // U and V are known from the construction, so the exact answer needs no decomposition. The
      // sign of s3 sits in the diagonal factor, which leaves U·Vᵀ a proper rotation.
      const rot::Mat3 want = rot::multiply(u, transpose(v));
      const rot::Mat3 got = rot::nearest_rotation(m);
      for (std::size_t k = 0; k < 9; ++k) worst = std::max(worst, std::fabs(got[k] - want[k]));
    }
    EXPECT_LT(worst, kTight) << c.name;
  }
}

TEST(NearestRotation, CleansAScaledMatrixButKeepsTheMatrixForm) {
  const posture::Rotation r = proto::pose::to_rotation(euler(0.1, 0.2, 0.3));
  CartesianMatrix m;
  const rot::Mat3 block = proto::pose::to_mat3(r.matrix());
  // Copies the 3x3 block, with three elements per row, into the 4x4 matrix, with four per row. Row
  // 1, column 2 goes from index 5 to index 6.
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col)
      m.m[static_cast<std::size_t>(4 * row + col)] = 1.1 * block[static_cast<std::size_t>(3 * row + col)];
  m.m[15] = 1;
  const auto p = proto::pose::from_matrix(m);
  // The matrix form keeps the scale: 1.1 · 0.936293 = 1.029923, a value no rotation can contain.
  // Angles and quaternion below come from the nearest rotation, where the scale is gone.
  EXPECT_DOUBLE_EQ(p.rotation().matrix().m11(), 1.1 * block[0]);
  EXPECT_NEAR(p.rotation().euler_zyx().x(), 0.1, kTight);
  EXPECT_NEAR(p.rotation().euler_zyx().y(), 0.2, kTight);
  EXPECT_NEAR(p.rotation().euler_zyx().z(), 0.3, kTight);
  EXPECT_NEAR(p.rotation().quaternion().w(), 0.9833474432563558, kTight);
}

TEST(Transforms, IntoAndFromMatrix) {
  const auto identity = proto::pose::into_matrix(posture::CartesianPose{});
  EXPECT_EQ(identity.m, (std::array<double, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));

  const auto p = pose(1, 2, 3, euler(0.1, 0.2, 0.3));
  const auto m = proto::pose::into_matrix(p);
  // The translation is the last column of a row-major 4x4 matrix, hence indices 3, 7 and 11. The
  // values are copied, so they are compared exactly.
  EXPECT_EQ(m.m[3], 1.0);
  EXPECT_EQ(m.m[7], 2.0);
  EXPECT_EQ(m.m[11], 3.0);
  EXPECT_EQ(m.m[0], p.rotation().matrix().m11());
  const auto back = proto::pose::from_matrix(m);
  EXPECT_EQ(back.position().z(), 3.0);
  EXPECT_NEAR(back.rotation().euler_zyx().z(), 0.3, kTight);

  const auto inv = proto::pose::inverse(m);
  ASSERT_TRUE(inv.has_value());
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // Element (r, c) of inverse times m, which must be 1 on the diagonal and 0 elsewhere.
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += inv->m[static_cast<std::size_t>(4 * r + k)] * m.m[static_cast<std::size_t>(4 * k + c)];
      EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, kTight);
    }
}

TEST(Transforms, InverseIsGeneralAndReportsSingularMatrices) {
  // Not a rigid transform: scaled block and a bottom row other than 0 0 0 1.
  const CartesianMatrix general{{2, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0.5, 0, 0, 0, 1, 2}};
  const auto inv = proto::pose::inverse(general);
  ASSERT_TRUE(inv.has_value());
  // Solving M·(x, y, z, w) = (a, b, c, d) by hand: row 3 gives z = 2c, row 4 gives w = d/2 - c,
  // and row 1 gives x = a/2 + c/2 - d/4. The shortcut for rigid transforms, which transposes the
  // block, would fail here.
  const std::array<double, 16> expected{0.5, 0, 0.5, -0.25, 0, 0.25, 0, 0, 0, 0, 2, 0, 0, 0, -1, 0.5};
  for (std::size_t n = 0; n < 16; ++n) EXPECT_NEAR(inv->m[n], expected[n], kTight) << n;

  const auto zero = proto::pose::inverse(CartesianMatrix{});
  // This has to stop the test on failure, because error() may be read only when there is no value.
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), proto::pose::PoseError::SingularMatrix);
  EXPECT_EQ(proto::pose::display(zero.error()), "singular matrix");

  // into_matrix carries a given matrix over as it is, without moving it to the nearest rotation.
  // The zero row therefore survives and the inverse reports it.
  posture::CartesianPose zero_row;  // a rotation given as a matrix with a zero row
  *zero_row.mutable_rotation()->mutable_matrix() = proto::pose::from_mat3({1, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_FALSE(proto::pose::inverse(proto::pose::into_matrix(zero_row)).has_value());

  CartesianMatrix nan = proto::pose::into_matrix(posture::CartesianPose{});
  // NaN is not treated as singular: inverse still returns a value, and the NaN placed at index 5
  // has spread to element 0. Callers must check for it themselves.
  nan.m[5] = std::numeric_limits<double>::quiet_NaN();
  const auto nan_inv = proto::pose::inverse(nan);
  ASSERT_TRUE(nan_inv.has_value());
  EXPECT_TRUE(std::isnan(nan_inv->m[0]));
}

TEST(PoseArithmetic, AdditionAndProduct) {
  const auto a = pose(1, 2, 3, euler(0.1, 0.2, 0.3));
  const auto b = pose(0.5, -0.25, 0.125, euler(-0.5, 0.4, 1.0));
  const rot::Mat3 ra = proto::pose::to_mat3(a.rotation().matrix());
  const rot::Mat3 rb = proto::pose::to_mat3(b.rotation().matrix());

  // Addition adds the positions component by component and applies b's rotation after a's, so the
  // matrix is rb·ra. The product further down uses the opposite order, ra·rb.
  const auto sum = a + b;
  EXPECT_DOUBLE_EQ(sum.position().x(), 1.5);
  EXPECT_DOUBLE_EQ(sum.position().y(), 1.75);
  EXPECT_DOUBLE_EQ(sum.position().z(), 3.125);
  expect_mat_near(proto::pose::to_mat3(sum.rotation().matrix()), rot::multiply(rb, ra), 0, "a + b");
  ASSERT_TRUE(sum.rotation().has_euler_zyx() && sum.rotation().has_quaternion());
  const auto se = sum.rotation().euler_zyx();
  expect_mat_near(rot::matrix_of_euler({se.x(), se.y(), se.z()}), rot::multiply(rb, ra), kTight, "a + b angles");

  // The position is a's position plus b's position turned by ra. For x: 1 + 0.936293·0.5 +
  // 0.275096·0.25 + 0.218351·0.125 = 1.564214. The literals have six decimals, hence the tolerance
  // of half a unit in the last one.
  const auto product = a * b;
  EXPECT_NEAR(product.position().x(), 1.564214, 5e-7);
  EXPECT_NEAR(product.position().y(), 1.901089, 5e-7);
  EXPECT_NEAR(product.position().z(), 2.998101, 5e-7);
  expect_mat_near(proto::pose::to_mat3(product.rotation().matrix()), rot::multiply(ra, rb), 0, "a * b");

  const posture::CartesianPose neutral;
  // An empty pose must be neutral on both sides. Neither operation is commutative in its rotation,
  // so each side is tested separately.
  for (const auto& r : {a + neutral, neutral + a, a * neutral, neutral * a}) {
    EXPECT_DOUBLE_EQ(r.position().x(), 1.0);
    EXPECT_DOUBLE_EQ(r.position().z(), 3.0);
    expect_mat_near(proto::pose::to_mat3(r.rotation().matrix()), ra, 1e-15, "neutral");
  }
}

// The factors are not rotations, or not only: the operator multiplies what it is given and cleans
// nothing up. The first row is 1·(0,1,0) + 2·(0,0,1) + 3·(1,0,0) = (3,1,2); swapped factors would
// reorder rows instead of columns.
TEST(PoseArithmetic, RotationMatrixProduct) {
  const auto a = proto::pose::from_mat3({1, 2, 3, 4, 5, 6, 7, 8, 9});
  const auto b = proto::pose::from_mat3({0, 1, 0, 0, 0, 1, 1, 0, 0});
  expect_mat_near(proto::pose::to_mat3(a * b), {3, 1, 2, 6, 4, 5, 9, 7, 8}, 0, "a * b");
}

TEST(PoseLists, SixNumbersWithAnglesInZyxOrder) {
  struct Case {
    std::vector<double> list;
    double x, y, z, ex, ey, ez;
  };
  // The fourth number is the angle about Z, the sixth the one about X, so 0.1, 0.2, 0.3 arrive as
  // ez, ey, ex. Missing numbers count as zero and a seventh is ignored.
  const Case cases[] = {
      {{1, 2, 3, 0.1}, 1, 2, 3, 0, 0, 0.1},
      {{}, 0, 0, 0, 0, 0, 0},
      {{1, 2, 3, 0.1, 0.2, 0.3, 9}, 1, 2, 3, 0.3, 0.2, 0.1},
      {{-1}, -1, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto p = proto::pose::from_list(c.list);
    EXPECT_EQ(p.position().x(), c.x);
    EXPECT_EQ(p.position().y(), c.y);
    EXPECT_EQ(p.position().z(), c.z);
    EXPECT_EQ(p.rotation().euler_zyx().x(), c.ex);
    EXPECT_EQ(p.rotation().euler_zyx().y(), c.ey);
    EXPECT_EQ(p.rotation().euler_zyx().z(), c.ez);
    EXPECT_TRUE(p.rotation().has_quaternion() && p.rotation().has_matrix());
  }
}

// Euler -> quaternion -> matrix -> Euler over seeded random angles: the rotation survives, nothing is NaN.
TEST(RotationProperties, EulerQuaternionMatrixRoundTrips) {
  std::mt19937 rng{42};
  std::uniform_real_distribution<double> roll(-kPi, kPi), pitch(-kPi / 2, kPi / 2), wide(-10, 10);
  for (int n = 0; n < 2000; ++n) {
    // Every fourth run draws angles up to ±10, beyond a full turn. Those come back as a different
    // triple, so only their matrices can be compared.
    const bool in_range = n % 4 != 0;
    // Inside braces the draws are evaluated from left to right. As plain function arguments their
    // order would be unspecified, and the same seed could give other angles.
    const rot::Euler e = in_range ? rot::Euler{roll(rng), pitch(rng), roll(rng)} : rot::Euler{wide(rng), wide(rng), wide(rng)};
    const posture::Rotation r = proto::pose::to_rotation(euler(e.x, e.y, e.z));
    posture::Rotation q_only;
    *q_only.mutable_quaternion() = r.quaternion();
    const auto via_q = proto::pose::to_matrix(q_only);
    posture::Rotation m_only;
    *m_only.mutable_matrix() = via_q;
    const auto back = proto::pose::into_euler(m_only);
    ASSERT_TRUE(std::isfinite(back.x()) && std::isfinite(back.y()) && std::isfinite(back.z())) << n;
    const rot::Mat3 want = rot::matrix_of_euler(e);
    expect_mat_near(rot::matrix_of_euler({back.x(), back.y(), back.z()}), want, 1e-9, "round trip");
    // At a pitch of ±π/2 the X and Z axes coincide and only a combination of both angles is
    // determined. The angles are compared only when the pitch stays 1e-3 away from that point.
    if (in_range && std::fabs(e.y) < kPi / 2 - 1e-3) {
      EXPECT_NEAR(back.x(), e.x, 1e-9);
      EXPECT_NEAR(back.y(), e.y, 1e-9);
      EXPECT_NEAR(back.z(), e.z, 1e-9);
    }
    const auto q = r.quaternion();
    EXPECT_NEAR(q.w() * q.w() + q.i() * q.i() + q.j() * q.j() + q.k() * q.k(), 1.0, 1e-12);
  }
}

// Perturbed rotations, random half turns and gimbal lock: the nearest rotation is a proper rotation, the
// unperturbed one where the perturbation is small, never NaN.
TEST(RotationProperties, NearestRotationOfPerturbedAndSpecialMatrices) {
  std::mt19937 rng{7};
  std::uniform_real_distribution<double> angle(-kPi, kPi), noise(-1e-3, 1e-3), unit(-1, 1);
  for (int n = 0; n < 1000; ++n) {
    const rot::Mat3 exact = rot::matrix_of_euler({angle(rng), angle(rng) / 2, angle(rng)});
    rot::Mat3 noisy = exact;
    for (double& v : noisy) v += noise(rng);
    const rot::Mat3 r = rot::nearest_rotation(noisy);
    ASSERT_TRUE(all_finite(r));
    EXPECT_LT(rotation_defect(r), 1e-12);
    expect_mat_near(r, exact, 1e-2, "perturbed");
    // A matrix that already is a rotation must come back unchanged, apart from rounding.
    expect_mat_near(rot::nearest_rotation(exact), exact, 1e-12, "exact");

    // A half turn about a random axis: 2uuᵀ - I.
    double u[3] = {unit(rng), unit(rng), unit(rng)};
    const double len = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (double& c : u) c /= len;
    rot::Mat3 half;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) half[static_cast<std::size_t>(3 * i + j)] = 2 * u[i] * u[j] - (i == j ? 1 : 0);
    expect_mat_near(rot::nearest_rotation(half), half, 1e-12, "half turn");
    rot::Mat3 scaled = half;  // not orthonormal, so the iteration has to leave the identity
    for (double& v : scaled) v *= 1.7;
    expect_mat_near(rot::nearest_rotation(scaled), half, 1e-12, "scaled half turn");
  }
  // At +π/2 the matrix depends only on x - z, here 0.6, and at -π/2 only on x + z, here 0.2. The
  // original angles cannot be recovered, so the test compares the rebuilt matrices.
  for (const double pitch : {kPi / 2, -kPi / 2}) {
    const rot::Mat3 m = rot::matrix_of_euler({0.4, pitch, -0.2});
    const rot::Euler e = rot::euler_of_matrix(m);
    EXPECT_TRUE(std::isfinite(e.x) && std::isfinite(e.y) && std::isfinite(e.z));
    // The sine is flat near ±1: a rounding of 1.1e-16 in it corresponds to about 1.5e-8 in the
    // angle. That is why the bound is much wider than elsewhere.
    expect_mat_near(rot::matrix_of_euler(e), m, 1e-7, "gimbal lock");
  }
}

// The plain-matrix operations may run in a control cycle: they allocate nothing, degenerate input included.
TEST(RotationProperties, PlainOperationsDoNotAllocate) {
  // An ordinary rotation, a half turn about X scaled by 2, the zero matrix and a singular matrix
  // of rank two.
  const rot::Mat3 inputs[] = {rot::matrix_of_euler({0.1, 0.2, 0.3}), {2, 0, 0, 0, -2, 0, 0, 0, -2}, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
  // Summing one element of each result makes use of the calls and lets a single check at the end
  // catch NaN or infinity.
  double sink = 0;
  // Opened after the inputs exist and read right after the loop, so only the operations in between
  // count. Keep assertions out of the loop, since a failing one builds its message on the heap.
  test_support::NoAllocScope guard;
  for (const auto& m : inputs) {
    sink += rot::nearest_rotation(m)[0] + rot::euler_of_matrix(m).x + rot::quaternion_of_matrix(m).w;
    sink += rot::matrix_of_quaternion({1, 2, 3, 4})[0] + rot::multiply(m, m)[4];
  }
  EXPECT_EQ(guard.allocations(), 0u);
  EXPECT_TRUE(std::isfinite(sink));
}

// Arbitrary matrices, reflections among them: the result is always a proper rotation, and the one that an SVD
// gives, U·diag(1, 1, sign det)·Vᵀ, to within rounding over the gap that makes it unique.
TEST(RotationProperties, NearestRotationMatchesTheSvdPolarFactor) {
  std::mt19937 rng{11};
  std::normal_distribution<double> gauss;
  int compared = 0;
  for (int n = 0; n < 3000; ++n) {
    rot::Mat3 m;
    for (double& v : m) v = gauss(rng);
    const rot::Mat3 r = rot::nearest_rotation(m);
    ASSERT_TRUE(all_finite(r)) << n;
    EXPECT_LT(rotation_defect(r), 1e-9) << n;

    Eigen::Matrix3d e;
    // Maps the row-major index to row and column. Eigen stores matrices by column by default, so a
    // raw copy of the nine values would give the transpose.
    for (int k = 0; k < 9; ++k) e(k / 3, k % 3) = m[static_cast<std::size_t>(k)];
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(e, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const auto sv = svd.singularValues();
    // For a negative determinant U·Vᵀ would be a reflection. Flipping the direction of the
    // smallest singular value, which Eigen sorts last, gives a proper rotation at the least cost.
    const double sign = e.determinant() < 0 ? -1 : 1;
    const double gap = sv(1) + sign * sv(2);  // zero: no unique nearest rotation
    // The tolerance below grows as the gap shrinks. For singular values 3, 2, 1 it is 1e-13 with a
    // positive determinant and 3e-13 with a negative one; at this cutoff it reaches 1e-7. Matrices
    // beyond it were still checked above for being proper rotations.
    if (gap < 1e-6 * sv(0)) continue;
    const Eigen::Matrix3d polar =
        svd.matrixU() * Eigen::Vector3d(1, 1, sign).asDiagonal() * svd.matrixV().transpose();
    for (int k = 0; k < 9; ++k)
      EXPECT_NEAR(r[static_cast<std::size_t>(k)], polar(k / 3, k % 3), 1e-13 * sv(0) / gap) << n;
    ++compared;
  }
  // Keeps the skip from emptying the test: at most 99 of the 3000 matrices may be left out.
  EXPECT_GT(compared, 2900);
}

}  // namespace
}  // namespace file_pose_math_test
