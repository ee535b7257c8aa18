#pragma once
// Black-box checks of a planned trajectory, shared by the generator's tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "vqz/otg/otg.hpp"

namespace otg_test {

using vqz::otg::Input;
using vqz::otg::Trajectory;

struct Sample {
  std::array<double, vqz::otg::kMaxDofs> p{}, v{}, a{};
};

inline Sample sample(const Trajectory& tr, double t) {
  Sample s;
  tr.at_time(t, s.p, s.v, s.a);
  return s;
}

/// Settles when the state can be held inside the velocity and acceleration limits from here on.
inline bool within_limits(const Input& in, std::size_t i, double v, double a, double slack) {
  const double vm = in.max_velocity[i] * (1 + slack) + slack, am = in.max_acceleration[i] * (1 + slack) + slack;
  return std::fabs(a) <= am && std::fabs(v) <= vm && std::fabs(v + a * std::fabs(a) / (2 * in.max_jerk[i])) <= vm;
}

inline bool starts_within_limits(const Input& in) {
  for (std::size_t i = 0; i < in.dofs; ++i)
    if (!within_limits(in, i, in.current_velocity[i], in.current_acceleration[i], 0.0)) return false;
  return true;
}

/// Velocity and acceleration within their limits, though the velocity may be about to pass its limit
/// (the plan then brakes at full jerk until it can be held, which is part of the optimum).
inline bool starts_inside_limits(const Input& in) {
  for (std::size_t i = 0; i < in.dofs; ++i)
    if (std::fabs(in.current_velocity[i]) > in.max_velocity[i] ||
        std::fabs(in.current_acceleration[i]) > in.max_acceleration[i])
      return false;
  return true;
}

/// Checks `tr` against `in` at `steps` evenly spaced times (plus the ends). Returns the number of failed
/// checks (reported through gtest with `what` as context), so loops can stop after the first bad case.
inline int check_trajectory(const Input& in, const Trajectory& tr, int steps, const char* what) {
  int failures = 0;
  auto fail = [&](const char* msg, std::size_t i, double t, double got, double bound) {
    if (failures++ < 3)
      ADD_FAILURE() << what << ": " << msg << " joint " << i << " t=" << t << " value " << got << " bound " << bound
                    << " duration " << tr.duration();
  };
  const double T = tr.duration();
  if (!std::isfinite(T) || T < 0) {
    ADD_FAILURE() << what << ": bad duration " << T;
    return 1;
  }
  const std::size_t n = in.dofs;
  const Sample s0 = sample(tr, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double scale = 1 + std::fabs(in.current_position[i]) + std::fabs(in.target_position[i]);
    if (std::fabs(s0.p[i] - in.current_position[i]) > 1e-12 * scale) fail("start position", i, 0, s0.p[i], 0);
    if (std::fabs(s0.v[i] - in.current_velocity[i]) > 1e-12) fail("start velocity", i, 0, s0.v[i], 0);
    if (std::fabs(s0.a[i] - in.current_acceleration[i]) > 1e-12) fail("start acceleration", i, 0, s0.a[i], 0);
    if (tr.joint(i).end > T) fail("joint ends after the trajectory", i, T, tr.joint(i).end, T);
  }
  const Sample se = sample(tr, T);
  for (std::size_t i = 0; i < n; ++i)
    if (se.p[i] != in.target_position[i] || se.v[i] != 0 || se.a[i] != 0) fail("final state", i, T, se.p[i], 0);

  std::array<bool, vqz::otg::kMaxDofs> settled{};
  Sample prev = s0;
  double tprev = 0.0;
  for (int k = 0; k <= steps + 1; ++k) {
    // One sample just before the end too, so the approach to the target is checked at fine scale.
    const double t = k <= steps ? T * k / steps : T;
    const double tk = k == steps ? T * (1 - 1e-7) : t;
    const Sample s = sample(tr, tk);
    const double h = tk - tprev;
    for (std::size_t i = 0; i < n; ++i) {
      const double J = in.max_jerk[i];
      const double scale = 1 + std::fabs(in.current_position[i]) + std::fabs(in.target_position[i]) +
                           std::fabs(in.current_velocity[i]) * T;
      if (!std::isfinite(s.p[i]) || !std::isfinite(s.v[i]) || !std::isfinite(s.a[i])) fail("not finite", i, tk, 0, 0);
      // A jerk-bounded, continuous trajectory satisfies these Taylor bounds between any two samples.
      const double da = std::fabs(s.a[i] - prev.a[i]);
      const double dv = std::fabs(s.v[i] - prev.v[i] - prev.a[i] * h);
      const double dp = std::fabs(s.p[i] - prev.p[i] - prev.v[i] * h - 0.5 * prev.a[i] * h * h);
      const double tol = 1e-9;
      if (da > J * h * (1 + 1e-9) + tol) fail("acceleration jump / jerk", i, tk, da, J * h);
      if (dv > J * h * h / 2 * (1 + 1e-9) + tol) fail("velocity jump / jerk", i, tk, dv, J * h * h / 2);
      if (dp > J * h * h * h / 6 * (1 + 1e-9) + tol * scale) fail("position jump / jerk", i, tk, dp, J * h * h * h / 6);
      if (!settled[i]) settled[i] = within_limits(in, i, s.v[i], s.a[i], 1e-9);
      if (settled[i]) {
        if (std::fabs(s.v[i]) > in.max_velocity[i] * (1 + 1e-9) + 1e-9) fail("velocity limit", i, tk, s.v[i], in.max_velocity[i]);
        if (std::fabs(s.a[i]) > in.max_acceleration[i] * (1 + 1e-9) + 1e-9)
          fail("acceleration limit", i, tk, s.a[i], in.max_acceleration[i]);
      }
    }
    prev = s;
    tprev = tk;
  }
  return failures;
}

/// Random limits and states; about a third of the start states lie beyond the limits.
struct CaseGen {
  std::mt19937_64 rng;
  explicit CaseGen(std::uint64_t seed) : rng(seed) {}
  double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
  double logu(double lo, double hi) { return std::exp(uni(std::log(lo), std::log(hi))); }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  Input make(std::size_t dofs) {
    Input in;
    in.dofs = dofs;
    for (std::size_t i = 0; i < dofs; ++i) {
      const double V = logu(0.05, 5), A = logu(0.1, 30), J = logu(0.5, 1000);
      in.max_velocity[i] = V;
      in.max_acceleration[i] = A;
      in.max_jerk[i] = J;
      in.current_position[i] = uni(-4, 4);
      switch (pick(0, 9)) {
        case 0: in.target_position[i] = in.current_position[i]; break;
        case 1: in.target_position[i] = in.current_position[i] + uni(-1, 1) * std::pow(10.0, -pick(3, 11)); break;
        default: in.target_position[i] = uni(-4, 4);
      }
      switch (pick(0, 9)) {
        case 0: case 1: break;  // at rest
        case 2: case 3: in.current_velocity[i] = uni(-2.5, 2.5) * V; break;
        default: in.current_velocity[i] = uni(-1, 1) * V;
      }
      switch (pick(0, 9)) {
        case 0: case 1: break;
        case 2: case 3: in.current_acceleration[i] = uni(-2.5, 2.5) * A; break;
        default: in.current_acceleration[i] = uni(-1, 1) * A;
      }
    }
    return in;
  }
};

}  // namespace otg_test
