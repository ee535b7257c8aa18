#pragma once
// The trajectory generator's limits the tests and benchmarks run under (no test framework needed).
#include "vqz/tg_limit.hpp"
#include "vqz/vqz_tg.h"

namespace tg_test {

inline vqz_tg_limit default_limit(int n, double vmax = 1.0, double amax = 2.0) {
  return vqz::TgLimit().joints(static_cast<std::size_t>(n), -6.0, 6.0, vmax, amax).cartesian(0.5, 1.0, 1.0, 2.0);
}

}  // namespace tg_test
