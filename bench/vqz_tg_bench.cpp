// Per-cycle cost of vqz_tg_update (with the state write and set-point read around it) for each kind of
// move, and the activation of a singularity-robust line, which plans it inside the cycle.
// Each cycle is timed on its own; p50, p99 and max (microseconds) are reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <vector>

#include "kin_fixture.hpp"
#include "vqz/vqz_kin.h"
#include "vqz/vqz_tg.h"

namespace {

constexpr double kDt = 0.01;
const double kStart[6] = {0.1, 0.6, -1.2, 0.4, 0.7, 0.2};

struct Gen {
  vqz_test::Model model{0};
  vqz_tg* h = vqz_tg_new();
  std::array<vqz_joint_point, 16> q{};
  vqz_tg_runtime_data data{};

  Gen() {
    vqz_tg_config cfg{kDt, 32};
    vqz_tg_init(h, model.h, &cfg);
    vqz_tg_limit l{};
    for (int j = 0; j < 6; ++j) {
      l.max_vel[j] = 1.0;
      l.max_acc[j] = 2.0;
      l.max_pos[j] = 6.0;
      l.min_pos[j] = -6.0;
    }
    l.max_trans_vel = 0.5;
    l.max_trans_acc = 1.0;
    l.max_rot_vel = 1.0;
    l.max_rot_acc = 2.0;
    l.smooth_cycles = 20;
    vqz_tg_set_limit(h, &l);
    reset();
  }
  ~Gen() { vqz_tg_delete(&h); }
  void reset() {
    vqz_tg_cleanup(h);
    for (int j = 0; j < 6; ++j) q[static_cast<std::size_t>(j)] = {kStart[j], 0, 0, 0};
    vqz_tg_set_joint_pos(h, q.data());
    vqz_tg_update(h);
  }
  bool cycle() {
    vqz_tg_update_joint_state(h, q.data());
    const uint64_t r = vqz_tg_update(h);
    vqz_tg_get_updated_date(h, q.data(), &data);
    return (r & 0xffffffffu) == 0;
  }
  vqz_transform start_pose() {
    vqz_transform t{};
    vqz_kin_fk_pose(model.h, kStart, &t);
    return t;
  }
};

vqz_tg_move_param move(double vel, double acc) {
  vqz_tg_move_param p{};
  p.vel = vel;
  p.acc = acc;
  return p;
}

// Times every cycle of the moves `queue` puts in, queueing again whenever the generator is idle.
void runCycles(benchmark::State& state, Gen& g, const std::function<void(Gen&)>& queue) {
  std::vector<double> us;
  us.reserve(1 << 20);
  g.reset();
  queue(g);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool running = g.cycle();
    const auto t1 = std::chrono::steady_clock::now();
    if (us.size() < us.capacity()) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (!running) {
      state.PauseTiming();
      g.reset();
      queue(g);
      state.ResumeTiming();
    }
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
  }
}

void BM_CycleJointMove(benchmark::State& state) {
  Gen g;
  runCycles(state, g, [](Gen& g) {
    double t[6];
    std::copy(kStart, kStart + 6, t);
    t[0] += 0.8;
    t[2] += 0.4;
    const auto p = move(0.8, 1.5);
    vqz_tg_buffer_move_joint(g.h, 1, t, &p);
  });
}

void BM_CycleLine(benchmark::State& state) {
  Gen g;
  runCycles(state, g, [](Gen& g) {
    vqz_transform t = g.start_pose();
    t.pose.x += 0.15;
    t.pose.z -= 0.05;
    const auto p = move(0.2, 1.0);
    vqz_tg_buffer_move_line(g.h, 1, &t, &p);
  });
}

void BM_CycleCircle(benchmark::State& state) {
  Gen g;
  runCycles(state, g, [](Gen& g) {
    const vqz_transform s = g.start_pose();
    vqz_transform t = s;
    t.pose.x += 0.1;
    t.pose.y += 0.1;
    vqz_translation via = s.pose;
    via.x += 0.1 - 0.0707;
    via.y += 0.0707;
    const auto p = move(0.2, 1.0);
    vqz_tg_buffer_move_circle(g.h, 1, &via, &t, &p);
  });
}

void BM_CycleCartesianBlend(benchmark::State& state) {
  Gen g;
  runCycles(state, g, [](Gen& g) {
    vqz_transform a = g.start_pose();
    a.pose.x += 0.1;
    vqz_transform b = a;
    b.pose.z -= 0.1;
    auto p = move(0.2, 1.0);
    p.blend = 1;
    p.radius = 0.03;
    vqz_tg_buffer_move_line(g.h, 1, &a, &p);
    const auto q = move(0.2, 1.0);
    vqz_tg_buffer_move_line(g.h, 2, &b, &q);
  });
}

void BM_CycleConstrainedCartesianSpeed(benchmark::State& state) {
  Gen g;
  runCycles(state, g, [](Gen& g) {
    vqz_twist tw{};
    tw.trans.x = 0.05;
    tw.trans.z = -0.02;
    const vqz_tg_speed_param sp{0.5, 1.0, 1};
    vqz_tg_buffer_speed_line(g.h, 1, &tw, &sp);
  });
}

// The first cycle of a 1 m singularity-robust line samples, solves and plans the whole line.
void BM_ActivateSingularityRobustLine(benchmark::State& state) {
  Gen g;
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    g.reset();
    vqz_tg_set_group(g.h, SINGROBUST);
    vqz_transform t = g.start_pose();
    t.pose.y += 1.0;
    const auto p = move(0.2, 1.0);
    const int32_t r = vqz_tg_buffer_singularity_robust_move_line(g.h, 1, &t, &p);
    if (r != BUFFER_RET_SUCCESS) {
      state.SkipWithError("line not queued");
      break;
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    g.cycle();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    vqz_tg_cleanup(g.h);
    vqz_tg_set_group(g.h, COMMON);
    state.ResumeTiming();
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}

}  // namespace

BENCHMARK(BM_CycleJointMove);
BENCHMARK(BM_CycleLine);
BENCHMARK(BM_CycleCircle);
BENCHMARK(BM_CycleCartesianBlend);
BENCHMARK(BM_CycleConstrainedCartesianSpeed);
BENCHMARK(BM_ActivateSingularityRobustLine);
BENCHMARK_MAIN();
