/*
 * Fits a straight line to evenly spaced samples by least squares and returns slope and intercept.
 * The entry point rejects empty input or a non-finite step and picks a matrix type by sample
 * count; the fit then solves the rows (i * dt, 1) through a singular value decomposition.
 */
#include "util/linalg.hpp"

#include <Eigen/Dense>
#include <cmath>

#include "util/eigen_svd.hpp"

namespace util::linalg {
namespace {

constexpr double kCutoff = 1e-5;
constexpr int kFixedRows = 32;

template <class Matrix>
std::optional<std::pair<double, double>> fit(std::span<const double> y, double dt) {
  const auto n = static_cast<Eigen::Index>(y.size());
  Matrix a(n, 2);
  using Vector = Eigen::Matrix<double, Matrix::RowsAtCompileTime, 1, Eigen::ColMajor, Matrix::MaxRowsAtCompileTime, 1>;
  Vector b(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    a(i, 0) = static_cast<double>(i) * dt;
    a(i, 1) = 1.0;
    b(i) = y[static_cast<std::size_t>(i)];
  }
  Eigen::JacobiSVD<Matrix> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (!svd.computeU() || !svd.computeV()) return std::nullopt;
  // x = V · Σ⁺ · Uᵀ · y, with singular values at or below the cut-off treated as zero.
  Eigen::Vector2d x = Eigen::Vector2d::Zero();
  const auto& s = svd.singularValues();
  for (Eigen::Index k = 0; k < s.size(); ++k) {
    // The negated test also skips NaN. A single sample of 4 gives the row (0, 1) with singular
    // value 1, hence slope 0 and intercept 4.
    if (!(s(k) > kCutoff)) continue;
    const double coeff = svd.matrixU().col(k).dot(b) / s(k);
    x += coeff * svd.matrixV().col(k);
  }
  return std::make_pair(x(0), x(1));
}

}  // namespace

std::optional<std::pair<double, double>> lstsq(std::span<const double> y, double dt) noexcept {
  if (y.empty() || !std::isfinite(dt)) return std::nullopt;
  // Up to 32 rows the bounded matrix type keeps its elements inline; larger input takes heap
  // memory, which can throw.
  if (y.size() <= static_cast<std::size_t>(kFixedRows)) {
    return fit<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, kFixedRows, 2>>(y, dt);
  }
  try {
    return fit<Eigen::MatrixXd>(y, dt);
  } catch (...) {
    return std::nullopt;  // out of memory
  }
}

}  // namespace util::linalg
