#pragma once
// The trajectory generator's limits the tests and benchmarks run under (no test framework needed).
#include "vqz/vqz_tg.h"

namespace tg_test {

inline vqz_tg_limit default_limit(int n, double vmax = 1.0, double amax = 2.0) {
  vqz_tg_limit l{};
  for (int j = 0; j < n; ++j) {
    l.max_vel[j] = vmax;
    l.max_acc[j] = amax;
    l.max_pos[j] = 6.0;
    l.min_pos[j] = -6.0;
    l.aux_limit_a[j] = 5.0;
    l.aux_limit_b[j] = 0.1;
  }
  l.max_trans_vel = 0.5;
  l.max_trans_acc = 1.0;
  l.max_rot_vel = 1.0;
  l.max_rot_acc = 2.0;
  l.smooth_cycles = 20;
  return l;
}

}  // namespace tg_test
