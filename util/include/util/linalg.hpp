#pragma once
// Small numerical routines.
#include <optional>
#include <span>
#include <utility>

namespace util::linalg {

/// Fits the line y(i) ≈ slope · (i·dt) + intercept to equally spaced samples by least squares, through a
/// singular value decomposition of the design matrix in which singular values not above 1e-5 count as zero
/// (the minimum-norm solution when the fit is not determined, e.g. one sample).
/// Returns (slope, intercept), or nullopt for an empty sample list or a dt that is not finite.
/// A NaN sample gives NaN results. Thread: any. No allocation for up to 32 samples.
std::optional<std::pair<double, double>> lstsq(std::span<const double> y, double dt) noexcept;

}  // namespace util::linalg
