#pragma once
// A bound trajectory generator on the six-axis test arm, with helpers to run cycles.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "kin_arm_files.hpp"
#include "kin_fixture.hpp"
#include "tg_limits.hpp"
#include "vqz/vqz_kin.h"
#include "vqz/vqz_tg.h"

namespace tg_test {

constexpr double kDt = 0.01;

inline vqz_tg_move_param move(double vel, double acc, double time = 0.0) {
  vqz_tg_move_param p{};
  p.vel = vel;
  p.acc = acc;
  p.time = time;
  return p;
}

struct Step {
  uint64_t ret = 0;
  std::array<vqz_joint_point, 16> q{};
  vqz_tg_runtime_data data{};
  uint32_t low() const { return static_cast<uint32_t>(ret & 0xffffffffu); }
  int32_t high() const { return static_cast<int32_t>(ret >> 32); }
};

class Tg {
 public:
  explicit Tg(int type = 0, unsigned capacity = 32, std::vector<double> start = {0.1, 0.6, -1.2, 0.4, 0.7, 0.2})
      : model(type), h(vqz_tg_new()) {
    vqz_tg_config cfg{kDt, capacity};
    EXPECT_TRUE(model.ok);
    EXPECT_EQ(vqz_tg_init(h, model.h, &cfg), 0);
    n = model.n();
    vqz_tg_limit l = default_limit(n);
    EXPECT_EQ(vqz_tg_set_limit(h, &l), 0);
    start.resize(static_cast<std::size_t>(n), 0.0);
    set_pos(start);
  }
  /// A generator on the arm of an arm file, under its configured limits (the controller's: smoothing over 20
  /// cycles, rotational rates from eq_radius), the joints at `start`.
  Tg(const vqz_test::ArmFile& arm, const std::vector<double>& start) : model(*arm.config, arm.type), h(vqz_tg_new()) {
    vqz_tg_config cfg{kDt, 32};
    EXPECT_TRUE(model.ok);
    EXPECT_EQ(vqz_tg_init(h, model.h, &cfg), 0);
    n = model.n();
    limit = configured_limit(arm);
    EXPECT_EQ(vqz_tg_set_limit(h, &limit), 0);
    set_pos(start);
  }
  ~Tg() { vqz_tg_delete(&h); }
  /// The limits of `arm` as the controller hands them to the generator.
  static vqz_tg_limit configured_limit(const vqz_test::ArmFile& arm) {
    vqz::TgLimit l;
    for (std::size_t j = 0; j < arm.limits.size(); ++j) {
      l.joint(j, arm.limits[j].first, arm.limits[j].second, arm.rates[j].first, arm.rates[j].second);
    }
    return l.cartesian(arm.cart_max_v, arm.cart_max_a, arm.cart_max_v / arm.eq_radius, arm.cart_max_a / arm.eq_radius);
  }
  Tg(const Tg&) = delete;
  Tg& operator=(const Tg&) = delete;

  void set_pos(const std::vector<double>& q) {
    std::array<vqz_joint_point, 16> pts{};
    for (int i = 0; i < n; ++i) pts[static_cast<std::size_t>(i)].pos = q[static_cast<std::size_t>(i)];
    vqz_tg_set_joint_pos(h, pts.data());
    measured = pts;
    last.q = pts;
  }
  // One cycle as the controller runs it; the measured state follows the setpoint.
  Step step() {
    vqz_tg_update_joint_state(h, measured.data());
    Step s;
    s.ret = vqz_tg_update(h);
    vqz_tg_get_updated_date(h, s.q.data(), &s.data);
    measured = s.q;
    last = s;
    return s;
  }
  // Runs until idle (low half 1) or `max` cycles; returns the cycles run.
  int run_to_idle(int max = 5000) {
    for (int i = 1; i <= max; ++i)
      if (step().low() != 0) return i;
    return max;
  }
  std::vector<double> pos() const {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(last.q[static_cast<std::size_t>(i)].pos);
    return v;
  }
  vqz_transform fk(const std::vector<double>& q) const {
    vqz_transform t{};
    vqz_kin_fk_pose(model.h, q.data(), &t);
    return t;
  }

  vqz_test::Model model;
  vqz_tg* h;
  int n = 0;
  vqz_tg_limit limit{};  ///< in force for a generator of an arm file
  std::array<vqz_joint_point, 16> measured{};
  /// Where a test's queueing and judging calls put their verdict.
  vqz_tg_verdict verdict{};
  Step last{};
};

}  // namespace tg_test
