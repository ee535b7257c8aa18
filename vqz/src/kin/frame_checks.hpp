/*
 * Checks frames and ranges of doubles for NaN and infinity, stopping at the first such value; an
 * empty range passes.
 */
#pragma once
#include <kdl/frames.hpp>

#include <cmath>

namespace orvik {

inline bool finite_frame(const KDL::Frame& f) noexcept {
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(f.p(i))) return false;
    for (int j = 0; j < 3; ++j) {
      if (!std::isfinite(f.M(i, j))) return false;
    }
  }
  return true;
}

template <class Range>
bool all_finite(const Range& r) noexcept {
  for (double v : r) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace orvik
