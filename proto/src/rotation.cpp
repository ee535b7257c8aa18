#include "proto/rotation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

namespace proto::rotation {
namespace {

constexpr double kEpsilon2 = 4.930380657631324e-32;  // 2^-104
constexpr double kCosDelta = 0.9999999999999999;     // 1 - 2^-53
constexpr double kSinDelta = 1.4901161193847656e-8;
constexpr double kOneMinusCosDelta = 1.1102230246251565e-16;  // 2^-53

// Bounds of the nearest-rotation iteration. The iteration closes the remaining gap by a constant factor per
// pass, about 1/3 for a matrix near a (possibly scaled) rotation, which settles within some 40 passes. The
// factor nears 1 as two singular values together become small beside the third (1, 0.01, 1e-6 needs thousands
// of passes): past the bound the direct method below finishes the job.
constexpr int kMaxPasses = 64;
// Test angles δ, 2δ, 4δ, ... 2^20·δ (about 0.9°): a direction along which the distance has not changed by
// then is taken as flat.
constexpr int kMaxTestSteps = 21;

// cos(pitch) below which the pitch is taken as exactly ±π/2.
constexpr double kGimbalLock = 0x1p-26;

double det3(double a, double b, double c, double d, double e, double f, double g, double h, double i) noexcept {
  return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// Test axes in the order X, Z, Y.
constexpr std::array<Vec3, 3> kTestAxes{{{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}};

double at(const Mat3& m, int r, int c) noexcept { return m[static_cast<std::size_t>(3 * r + c)]; }

Mat3 rotation_about(const Vec3& u, double s, double c, double q) noexcept {
  const double ux = u[0], uy = u[1], uz = u[2];
  return {ux * ux + (1 - ux * ux) * c, ux * uy * q - uz * s,        ux * uz * q + uy * s,
          ux * uy * q + uz * s,        uy * uy + (1 - uy * uy) * c, uy * uz * q - ux * s,
          ux * uz * q - uy * s,        uy * uz * q + ux * s,        uz * uz + (1 - uz * uz) * c};
}

double distance2(const Mat3& a, const Mat3& b) noexcept {
  double sum = 0;
  for (std::size_t n = 0; n < 9; ++n) {
    const double d = a[n] - b[n];
    sum += d * d;
  }
  return sum;
}

// Orthonormal columns to within a few units of rounding, and determinant +1.
bool is_proper_rotation(const Mat3& m) noexcept {
  constexpr double kTolerance = 8 * kEpsilon;
  for (int a = 0; a < 3; ++a)
    for (int b = a; b < 3; ++b) {
      const double dot = at(m, 0, a) * at(m, 0, b) + at(m, 1, a) * at(m, 1, b) + at(m, 2, a) * at(m, 2, b);
      if (std::fabs(dot - (a == b ? 1.0 : 0.0)) > kTolerance) return false;
    }
  const double det = at(m, 0, 0) * (at(m, 1, 1) * at(m, 2, 2) - at(m, 1, 2) * at(m, 2, 1)) -
                     at(m, 0, 1) * (at(m, 1, 0) * at(m, 2, 2) - at(m, 1, 2) * at(m, 2, 0)) +
                     at(m, 0, 2) * (at(m, 1, 0) * at(m, 2, 1) - at(m, 1, 1) * at(m, 2, 0));
  return det > 0;
}

enum class Slope { Ascending, Descending, Flat };

// Turns `r` by growing test angles about `axis` until the distance to `m` changes by more than rounding
// noise. On Descending, `p` holds the turned estimate.
Slope test_axis(const Mat3& m, const Mat3& r, double e0, const Vec3& axis, Mat3& p) noexcept {
  // The distance carries rounding noise of a few units in its last place; a change below this is not a slope.
  const double tolerance = kEpsilon * std::max(1.0, 64.0 * e0);
  for (int step = 0; step < kMaxTestSteps; ++step) {
    double s = kSinDelta, c = kCosDelta, q = kOneMinusCosDelta;
    if (step > 0) {
      const double angle = std::ldexp(kDelta, step);
      const double half = std::sin(angle / 2);
      s = std::sin(angle);
      c = std::cos(angle);
      q = 2 * half * half;
    }
    p = multiply(r, rotation_about(axis, s, c, q));
    const double e1 = distance2(m, p);
    const double diff = e0 - e1;
    if (!std::isfinite(diff)) return Slope::Flat;
    if (std::fabs(diff) > tolerance) return e0 < e1 ? Slope::Ascending : Slope::Descending;
  }
  return Slope::Flat;
}

// Cyclic Jacobi rotations on a symmetric 4x4 matrix `a` until its off-diagonal part is below rounding of its
// norm; `a` ends diagonal (the eigenvalues), the columns of `v` are the eigenvectors. Backward stable: the
// result is exact for a matrix within a few ε·|a| of the input.
void symmetric_eigen4(std::array<std::array<double, 4>, 4>& a, std::array<std::array<double, 4>, 4>& v) noexcept {
  constexpr int kMaxSweeps = 32;  // convergence is quadratic: 5 or 6 sweeps in practice
  double norm2 = 0;
  for (const auto& row : a)
    for (const double x : row) norm2 += x * x;
  const double tiny = kEpsilon * kEpsilon * norm2;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) v[i][j] = i == j ? 1 : 0;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double off = 0;
    for (std::size_t p = 0; p < 4; ++p)
      for (std::size_t q = p + 1; q < 4; ++q) off += a[p][q] * a[p][q];
    if (off <= tiny) return;
    for (std::size_t p = 0; p < 4; ++p)
      for (std::size_t q = p + 1; q < 4; ++q) {
        const double apq = a[p][q];
        if (apq == 0) continue;
        // The rotation by angle φ with tan 2φ = 2·apq / (aqq − app), taken through its smaller root t = tan φ.
        const double theta = (a[q][q] - a[p][p]) / (2 * apq);
        const double t = std::copysign(1.0, theta) / (std::fabs(theta) + std::hypot(theta, 1.0));
        const double c = 1 / std::sqrt(t * t + 1);
        const double s = t * c;
        for (std::size_t k = 0; k < 4; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < 4; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        a[p][q] = a[q][p] = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
  }
}

// The nearest rotation of `m` by a direct method: the rotation R that maximises trace(Rᵀ·m) (the same one that
// minimises the distance) is the quaternion of the largest eigenvalue of the symmetric 4x4 matrix K with
// qᵀ·K·q = trace(R(q)ᵀ·m). Its accuracy is ε·|m| over the gap between the two largest eigenvalues, the
// conditioning of the problem itself (the gap is twice the sum of the two smaller singular values when the
// determinant is positive). Returns nothing when the gap is lost in rounding: then there is no unique answer.
std::optional<Mat3> nearest_rotation_direct(const Mat3& m) noexcept {
  const double m11 = m[0], m12 = m[1], m13 = m[2], m21 = m[3], m22 = m[4], m23 = m[5], m31 = m[6], m32 = m[7],
               m33 = m[8];
  std::array<std::array<double, 4>, 4> k{{
      {m11 + m22 + m33, m32 - m23, m13 - m31, m21 - m12},
      {m32 - m23, m11 - m22 - m33, m12 + m21, m13 + m31},
      {m13 - m31, m12 + m21, m22 - m11 - m33, m23 + m32},
      {m21 - m12, m13 + m31, m23 + m32, m33 - m11 - m22},
  }};
  double norm2 = 0;
  for (const auto& row : k)
    for (const double x : row) norm2 += x * x;
  std::array<std::array<double, 4>, 4> v{};
  symmetric_eigen4(k, v);
  std::size_t best = 0;
  for (std::size_t n = 1; n < 4; ++n)
    if (k[n][n] > k[best][best]) best = n;
  double second = -std::numeric_limits<double>::infinity();
  for (std::size_t n = 0; n < 4; ++n)
    if (n != best) second = std::max(second, k[n][n]);
  constexpr double kGapTolerance = 256 * kEpsilon;
  if (!(k[best][best] - second > kGapTolerance * std::sqrt(norm2))) return std::nullopt;
  return matrix_of_quaternion({v[0][best], v[1][best], v[2][best], v[3][best]});
}

}  // namespace

Mat3 matrix_of_euler(const Euler& e) noexcept {
  const double cx = std::cos(e.x), sx = std::sin(e.x);
  const double cy = std::cos(e.y), sy = std::sin(e.y);
  const double cz = std::cos(e.z), sz = std::sin(e.z);
  return {cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx,
          sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx,
          -sy,     cy * sx,                cy * cx};
}

Mat3 matrix_of_quaternion(const Quat& q) noexcept {
  const double len = std::sqrt(q.w * q.w + q.i * q.i + q.j * q.j + q.k * q.k);
  const double w = q.w / len, i = q.i / len, j = q.j / len, k = q.k / len;
  return {w * w + i * i - j * j - k * k, 2 * (i * j - w * k),           2 * (i * k + w * j),
          2 * (i * j + w * k),           w * w - i * i + j * j - k * k, 2 * (j * k - w * i),
          2 * (i * k - w * j),           2 * (j * k + w * i),           w * w - i * i - j * j + k * k};
}

Mat3 multiply(const Mat3& a, const Mat3& b) noexcept {
  Mat3 out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      out[static_cast<std::size_t>(3 * r + c)] = at(a, r, 0) * at(b, 0, c) + at(a, r, 1) * at(b, 1, c) +
                                                  at(a, r, 2) * at(b, 2, c);
  return out;
}

Transform compose(const Transform& a, const Transform& b) noexcept {
  const Mat3& ra = a.r;
  const Vec3& pa = a.p;
  const Vec3& pb = b.p;
  return {multiply(ra, b.r),
          {ra[0] * pb[0] + ra[1] * pb[1] + ra[2] * pb[2] + pa[0], ra[3] * pb[0] + ra[4] * pb[1] + ra[5] * pb[2] + pa[1],
           ra[6] * pb[0] + ra[7] * pb[1] + ra[8] * pb[2] + pa[2]}};
}

Mat3 axis_angle(const std::array<double, 3>& u, double angle) noexcept {
  if (angle == 0) return kIdentity;
  const double c = std::cos(angle);
  return rotation_about(u, std::sin(angle), c, 1 - c);
}

Mat3 nearest_rotation(const Mat3& input) noexcept { return find_nearest_rotation(input).value_or(kIdentity); }

std::optional<Mat3> find_nearest_rotation(const Mat3& input) noexcept {
  double peak = 0;
  for (const double v : input) {
    if (!std::isfinite(v)) return std::nullopt;
    peak = std::max(peak, std::fabs(v));
  }
  if (peak == 0) return std::nullopt;
  // A proper rotation to rounding already is its own nearest rotation; the iteration would take some thirty
  // passes from the identity to find it again.
  if (is_proper_rotation(input)) return input;
  Mat3 m = input;
  // Scaling by a positive factor keeps the nearest rotation; a power of two keeps every digit. Only extreme
  // magnitudes are rescaled, so that the distances below neither overflow nor vanish.
  if (peak > 0x1p20 || peak < 0x1p-20) {
    int exponent = 0;
    (void)std::frexp(peak, &exponent);
    for (double& v : m) v = std::ldexp(v, -exponent);
  }

  Mat3 r = kIdentity;
  std::size_t axis = 0;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    Vec3 omega{0, 0, 0};
    double d = 0;
    for (int c = 0; c < 3; ++c) {
      const Vec3 rc{at(r, 0, c), at(r, 1, c), at(r, 2, c)};
      const Vec3 mc{at(m, 0, c), at(m, 1, c), at(m, 2, c)};
      omega[0] += rc[1] * mc[2] - rc[2] * mc[1];
      omega[1] += rc[2] * mc[0] - rc[0] * mc[2];
      omega[2] += rc[0] * mc[1] - rc[1] * mc[0];
      d += rc[0] * mc[0] + rc[1] * mc[1] + rc[2] * mc[2];
    }
    const double scale = 1 / (std::fabs(d) + kEpsilon);
    const Vec3 v{omega[0] * scale, omega[1] * scale, omega[2] * scale};
    const double norm2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    if (norm2 > kEpsilon2) {
      const double theta = std::sqrt(norm2);
      const Vec3 u{v[0] / theta, v[1] / theta, v[2] / theta};
      r = multiply(axis_angle(u, theta), r);
      continue;
    }
    // Stationary: the nearest rotation, or a saddle or a maximum of the distance (a half turn seen from the
    // identity is one). Probe the three axes; leave along the first one that descends.
    const double e0 = distance2(m, r);
    bool moved = false;
    for (std::size_t t = 0; t < 3 && !moved; ++t) {
      const std::size_t a = (axis + t) % 3;
      Mat3 p;
      if (test_axis(m, r, e0, kTestAxes[a], p) == Slope::Descending) {
        r = p;
        axis = (a + 1) % 3;
        moved = true;
      }
    }
    if (!moved) return r;
  }
  // Not settled within the bound: a badly conditioned matrix, whose nearest rotation the direct method gives, or
  // one without a unique nearest rotation, for which the estimate reached is as good an answer as any.
  if (const auto direct = nearest_rotation_direct(m)) return *direct;
  return r;
}

Euler euler_of_matrix(const Mat3& m) noexcept { return euler_of_rotation(nearest_rotation(m)); }

Quat quaternion_of_matrix(const Mat3& m) noexcept { return quaternion_of_rotation(nearest_rotation(m)); }

Euler euler_of_rotation(const Mat3& n) noexcept {
  const double n11 = n[0], n12 = n[1], n13 = n[2], n21 = n[3], n31 = n[6], n32 = n[7], n33 = n[8];
  // At gimbal lock the third row's and the first column's horizontal parts are rounding noise, and a lock
  // matrix often comes out of the nearest rotation an ulp inside |N31| = 1: taking x and z apart from noise
  // would give angles of another rotation, so below 2^-26 the lock formulas apply.
  const bool locked = std::hypot(n32, n33) < kGimbalLock && std::hypot(n11, n21) < kGimbalLock;
  if (std::fabs(n31) < 1.0 && !locked) {
    const double c = std::cos(std::asin(n31));
    return {std::atan2(n32 / c, n33 / c), -std::asin(n31), std::atan2(n21 / c, n11 / c)};
  }
  if (n31 < 0) return {std::atan2(n12, n13), std::numbers::pi / 2, 0.0};
  return {-std::atan2(n12, -n13), -std::numbers::pi / 2, 0.0};
}

Quat quaternion_of_rotation(const Mat3& n) noexcept {
  const double n11 = n[0], n12 = n[1], n13 = n[2], n21 = n[3], n22 = n[4], n23 = n[5], n31 = n[6], n32 = n[7],
               n33 = n[8];
  const double t = n11 + n22 + n33;
  if (t > 0) {
    const double s = 2 * std::sqrt(t + 1);
    return {s / 4, (n32 - n23) / s, (n13 - n31) / s, (n21 - n12) / s};
  }
  if (n11 > n22 && n11 > n33) {
    const double s = 2 * std::sqrt(1 + n11 - n22 - n33);
    return {(n32 - n23) / s, s / 4, (n12 + n21) / s, (n13 + n31) / s};
  }
  if (n22 > n33) {
    const double s = 2 * std::sqrt(1 + n22 - n11 - n33);
    return {(n13 - n31) / s, (n12 + n21) / s, s / 4, (n23 + n32) / s};
  }
  const double s = 2 * std::sqrt(1 + n33 - n11 - n22);
  return {(n21 - n12) / s, (n13 + n31) / s, (n23 + n32) / s, s / 4};
}

std::optional<Mat4> inverse(const Mat4& a) noexcept {
  auto e = [&](int r, int col) { return a[static_cast<std::size_t>(4 * r + col)]; };
  // cof(r, col): the signed minor that leaves out row r and column col.
  auto cofactor = [&](int r, int col) {
    double minor[9];
    int n = 0;
    for (int i = 0; i < 4; ++i) {
      if (i == r) continue;
      for (int j = 0; j < 4; ++j) {
        if (j == col) continue;
        minor[n++] = e(i, j);
      }
    }
    const double d = det3(minor[0], minor[1], minor[2], minor[3], minor[4], minor[5], minor[6], minor[7], minor[8]);
    return ((r + col) % 2 == 0) ? d : -d;
  };
  std::array<double, 16> cof{};
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 4; ++col) cof[static_cast<std::size_t>(4 * r + col)] = cofactor(r, col);
  const double det = e(0, 0) * cof[0] + e(0, 1) * cof[1] + e(0, 2) * cof[2] + e(0, 3) * cof[3];
  if (det == 0.0) return std::nullopt;
  Mat4 out;
  // The adjugate is the transposed cofactor matrix.
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 4; ++col)
      out[static_cast<std::size_t>(4 * r + col)] = cof[static_cast<std::size_t>(4 * col + r)] / det;
  return out;
}

}  // namespace proto::rotation
