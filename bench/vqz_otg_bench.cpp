// Planning a 6-joint jerk-limited trajectory from a moving state, and sampling one point of it.
// Goals: planning median below 10 us and 99th percentile below 50 us; sampling below 0.5 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "vqz/otg/otg.hpp"

namespace {

using vqz::otg::Input;
using vqz::otg::Trajectory;

// Random moving states within the limits of a 6-joint arm, with random targets. With `holdable` only
// states whose velocity can be kept within its limit; otherwise also those where it would pass it
// before the acceleration is taken away.
std::vector<Input> make_inputs(std::size_t count, bool holdable) {
  std::mt19937_64 rng(42);
  auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  std::vector<Input> out;
  while (out.size() < count) {
    Input in;
    in.dofs = 6;
    bool ok = true;
    for (std::size_t i = 0; i < 6; ++i) {
      const double V = uni(0.5, 3.0), A = uni(1.0, 10.0), J = uni(10.0, 200.0);
      in.max_velocity[i] = V;
      in.max_acceleration[i] = A;
      in.max_jerk[i] = J;
      in.current_position[i] = uni(-3, 3);
      in.target_position[i] = uni(-3, 3);
      in.current_velocity[i] = uni(-V, V);
      in.current_acceleration[i] = uni(-A, A);
      const double v = in.current_velocity[i], a = in.current_acceleration[i];
      ok = ok && (!holdable || std::fabs(v + a * std::fabs(a) / (2 * J)) <= V);
    }
    if (ok) out.push_back(in);
  }
  return out;
}

const std::vector<Input>& inputs() {
  static const std::vector<Input> pool = make_inputs(4096, true);
  return pool;
}

const std::vector<Input>& inputs_inside_limits() {
  static const std::vector<Input> pool = make_inputs(4096, false);
  return pool;
}

void BM_Calculate6(benchmark::State& state) {
  const auto& pool = inputs();
  Trajectory tr;
  std::size_t k = 0;
  for (auto _ : state) {
    auto r = vqz::otg::calculate(pool[k++ & 4095], tr);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(tr);
  }
}
BENCHMARK(BM_Calculate6);

// Times each calculation on its own and reports the median and the 99th percentile (microseconds).
void calculate_percentiles(benchmark::State& state, const std::vector<Input>& pool) {
  Trajectory tr;
  std::vector<double> us;
  us.reserve(1 << 20);
  std::size_t k = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = vqz::otg::calculate(pool[k++ & 4095], tr);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(tr);
    const auto t1 = std::chrono::steady_clock::now();
    if (us.size() < us.capacity()) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
  }
}

void BM_Calculate6Percentiles(benchmark::State& state) { calculate_percentiles(state, inputs()); }
BENCHMARK(BM_Calculate6Percentiles)->Iterations(200000);

// Any state within the acceleration and velocity limits, also one about to pass the velocity limit.
void BM_Calculate6InsideLimitsPercentiles(benchmark::State& state) {
  calculate_percentiles(state, inputs_inside_limits());
}
BENCHMARK(BM_Calculate6InsideLimitsPercentiles)->Iterations(200000);

void BM_AtTime6(benchmark::State& state) {
  const auto& pool = inputs();
  std::vector<Trajectory> trs(64);
  for (std::size_t i = 0; i < trs.size(); ++i) (void)vqz::otg::calculate(pool[i], trs[i]);
  std::array<double, vqz::otg::kMaxDofs> p{}, v{}, a{};
  std::size_t k = 0;
  for (auto _ : state) {
    const Trajectory& tr = trs[k & 63];
    tr.at_time(tr.duration() * static_cast<double>(k % 97) / 97.0, p, v, a);
    ++k;
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_AtTime6);

}  // namespace

BENCHMARK_MAIN();
