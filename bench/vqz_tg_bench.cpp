// Per-cycle cost of vqz_tg_update (with the state write and set-point read around it) for each kind of
// move, and the activation of a singularity-robust line, which plans it inside the cycle.
//
// Every measured cycle runs a move: the next leg is queued (outside the timing) before the queue runs
// dry, so the generator never idles. Each cycle is timed on its own; the counters give p50, p99 and
// max (microseconds), the cycles measured, how many of them moved the set-point (moving_pct) and, for
// blends, how many blended two moves (blend_pct). A case that measures an idle cycle, enters the
// error state or cannot queue its moves stops with an error instead of reporting figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "kin_fixture.hpp"
#include "vqz/tg_limit.hpp"
#include "vqz/vqz_kin.h"
#include "vqz/vqz_tg.h"

namespace {

using Clock = std::chrono::steady_clock;
using Joints = std::array<double, 6>;

constexpr double kDt = 0.01;
constexpr Joints kStart = {0.1, 0.6, -1.2, 0.4, 0.7, 0.2};
// Tool pointing straight down: the Cartesian cases work in a region of the six-axis test arm where
// every pose on their paths has a solution near its neighbour's (checked at set-up).
constexpr vqz_euler_zyx kToolDown = {0.0, std::numbers::pi, 0.0};

vqz_transform pose(double x, double y, double z) { return {kToolDown, {x, y, z}}; }

struct Gen {
  vqz_test::Model model{0};
  vqz_tg* h = vqz_tg_new();
  std::array<vqz_joint_point, 16> q{};
  vqz_tg_runtime_data data{};

  Gen() {
    vqz_tg_config cfg{kDt, 32};
    vqz_tg_init(h, model.h, &cfg);
    const vqz::TgLimit l = vqz::TgLimit().joints(6, -6.0, 6.0, 1.0, 2.0).cartesian(0.5, 1.0, 1.0, 2.0);
    vqz_tg_set_limit(h, &l.record());
    reset(kStart);
  }
  ~Gen() { vqz_tg_delete(&h); }
  Gen(const Gen&) = delete;
  Gen& operator=(const Gen&) = delete;

  void reset(const Joints& start) {
    vqz_tg_cleanup(h);
    vqz_tg_set_group(h, COMMON);
    for (std::size_t j = 0; j < 6; ++j) q[j] = {start[j], 0, 0, 0};
    vqz_tg_set_joint_pos(h, q.data());
    vqz_tg_update(h);
  }
  // One controller cycle; the low half of vqz_tg_update's result (0 running, 1 idle, 2 error).
  uint32_t cycle() {
    vqz_tg_update_joint_state(h, q.data());
    const uint64_t r = vqz_tg_update(h);
    vqz_tg_get_updated_date(h, q.data(), &data);
    return static_cast<uint32_t>(r & 0xffffffffu);
  }
  // Joints of `p` near the seed, or false when `p` has no solution.
  bool ik(const vqz_transform& p, Joints& seed) { return vqz_kin_ik_pose(model.h, &p, seed.data()) == 0; }
  // Joints of `p` near kStart; every test pose has one, so a failure is a broken set-up.
  Joints joints_of(const vqz_transform& p) {
    Joints q = kStart;
    if (!ik(p, q)) std::abort();
    return q;
  }
};

vqz_tg_move_param move(double vel, double acc) {
  vqz_tg_move_param p{};
  p.vel = vel;
  p.acc = acc;
  return p;
}

struct Percentiles {
  explicit Percentiles(std::size_t capacity = std::size_t{1} << 20) { us.reserve(capacity); }
  std::vector<double> us;
  void add(Clock::time_point t0, Clock::time_point t1) {
    if (us.size() < us.capacity()) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  void report(benchmark::State& state, const char* prefix = "") {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    const std::string p(prefix);
    state.counters[p + "p50_us"] = us[us.size() / 2];
    state.counters[p + "p99_us"] = us[us.size() * 99 / 100];
    state.counters[p + "max_us"] = us.back();
  }
};

// Queues leg `leg` of a case's endless path; false when the generator refuses it.
using Queue = std::function<bool(Gen&, int leg)>;

// Times every cycle, keeping at least `depth` moves queued so that a move runs in every cycle.
void runCycles(benchmark::State& state, Gen& g, const Joints& start, int depth, const Queue& queue) {
  g.reset(start);
  int leg = 0;
  auto top_up = [&] {
    while (vqz_tg_get_buffer_size(g.h) < depth)
      if (!queue(g, leg++)) return false;
    return true;
  };
  if (!top_up()) {
    state.SkipWithError("move not queued");
    return;
  }
  Percentiles p;
  std::int64_t cycles = 0, moving = 0, blending = 0, idle = 0, errors = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const uint32_t r = g.cycle();
    const auto t1 = Clock::now();
    p.add(t0, t1);
    ++cycles;
    if (r == 1) ++idle;
    if (r == 2) ++errors;
    if (g.data.stopped == 0) ++moving;
    if (g.data.blending != 0) ++blending;
    if (vqz_tg_get_buffer_size(g.h) < depth) {
      state.PauseTiming();
      const bool ok = top_up();
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError("move not queued");
        break;
      }
    }
    if (r == 2) {
      state.SkipWithError("generator in the error state");
      break;
    }
  }
  if (idle > 0) state.SkipWithError("idle cycles measured");
  p.report(state);
  state.counters["cycles"] = static_cast<double>(cycles);
  state.counters["moving_pct"] = cycles ? 100.0 * static_cast<double>(moving) / static_cast<double>(cycles) : 0.0;
  if (blending > 0) state.counters["blend_pct"] = 100.0 * static_cast<double>(blending) / static_cast<double>(cycles);
}

// Joint move: back and forth between two poses.
void BM_CycleJointMove(benchmark::State& state) {
  Gen g;
  runCycles(state, g, kStart, 2, [](Gen& g, int leg) {
    Joints t = kStart;
    if (leg % 2 == 0) {
      t[0] += 0.8;
      t[2] += 0.4;
    }
    const auto p = move(0.8, 1.5);
    return vqz_tg_buffer_move_joint(g.h, static_cast<uint32_t>(leg + 1), t.data(), &p, nullptr) == BUFFER_RET_SUCCESS;
  });
}

// Line: back and forth over 0.16 m; one inverse kinematics per cycle.
void BM_CycleLine(benchmark::State& state) {
  Gen g;
  const vqz_transform a = pose(0.4, -0.1, 0.2), b = pose(0.55, -0.05, 0.15);
  runCycles(state, g, g.joints_of(a), 2, [&](Gen& g, int leg) {
    const vqz_transform t = leg % 2 == 0 ? b : a;
    const auto p = move(0.2, 1.0);
    return vqz_tg_buffer_move_line(g.h, static_cast<uint32_t>(leg + 1), &t, &p, nullptr) == BUFFER_RET_SUCCESS;
  });
}

// Circle: a half circle of radius 0.1 m through its far point, then back the same way.
void BM_CycleCircle(benchmark::State& state) {
  Gen g;
  const vqz_transform a = pose(0.4, -0.1, 0.2), b = pose(0.4, 0.1, 0.2);
  const vqz_translation via{0.5, 0.0, 0.2};
  runCycles(state, g, g.joints_of(a), 2, [&](Gen& g, int leg) {
    const vqz_transform t = leg % 2 == 0 ? b : a;
    const auto p = move(0.2, 1.0);
    return vqz_tg_buffer_move_circle(g.h, static_cast<uint32_t>(leg + 1), &via, &t, &p, nullptr) == BUFFER_RET_SUCCESS;
  });
}

// Blend of Cartesian moves: round a 0.15 m square, every line blending into the next.
void BM_CycleCartesianBlend(benchmark::State& state) {
  Gen g;
  const std::array<vqz_transform, 4> corners = {pose(0.4, -0.1, 0.2), pose(0.55, -0.1, 0.2), pose(0.55, 0.05, 0.2),
                                                pose(0.4, 0.05, 0.2)};
  runCycles(state, g, g.joints_of(corners[0]), 3, [&](Gen& g, int leg) {
    const vqz_transform& t = corners[static_cast<std::size_t>(leg + 1) % 4];
    auto p = move(0.2, 1.0);
    p.blend = 1;
    p.radius = 0.03;
    return vqz_tg_buffer_move_line(g.h, static_cast<uint32_t>(leg + 1), &t, &p, nullptr) == BUFFER_RET_SUCCESS;
  });
}

// Constrained Cartesian speed: 1 s at 5 cm/s along +x, then along -x; the limit guard solves two more
// inverse kinematics per cycle.
void BM_CycleConstrainedCartesianSpeed(benchmark::State& state) {
  Gen g;
  runCycles(state, g, g.joints_of(pose(0.45, -0.05, 0.2)), 2, [](Gen& g, int leg) {
    vqz_twist tw{};
    tw.trans.x = leg % 2 == 0 ? 0.05 : -0.05;
    tw.trans.z = leg % 2 == 0 ? -0.02 : 0.02;
    const vqz_tg_speed_param sp{0.5, 1.0, 1};
    return vqz_tg_buffer_speed_line(g.h, static_cast<uint32_t>(leg + 1), &tw, &sp) == BUFFER_RET_SUCCESS;
  });
}

// Toward move: a new joint target every 20 cycles (as a streaming client sends them), each far enough
// that the move never arrives. The update is timed per cycle; the re-plan of each new target is timed
// on its own (retarget_*).
void BM_CycleToward(benchmark::State& state) {
  Gen g;
  g.reset(kStart);
  vqz_tg_set_group(g.h, TOWARD);
  const vqz_tg_toward_param tp{0.8, 1.5};
  Percentiles cycle, retarget(std::size_t{1} << 16);
  std::int64_t cycles = 0, moving = 0, idle = 0;
  uint32_t id = 0;
  bool refused = false;
  auto next_target = [&] {
    Joints t = kStart;
    const double side = (id % 2 == 0) ? 1.0 : -1.0;
    for (std::size_t j = 0; j < 6; ++j) t[j] += side * (0.3 + 0.05 * static_cast<double>(j));
    const auto t0 = Clock::now();
    const bool ok = vqz_tg_set_toward_joint(g.h, ++id, t.data(), &tp) == BUFFER_RET_SUCCESS;
    retarget.add(t0, Clock::now());
    return ok;
  };
  if (!next_target()) {
    state.SkipWithError("target refused");
    return;
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const uint32_t r = g.cycle();
    cycle.add(t0, Clock::now());
    ++cycles;
    if (r != 0) ++idle;
    if (g.data.stopped == 0) ++moving;
    if (cycles % 20 == 0) {
      state.PauseTiming();
      refused = !next_target();
      state.ResumeTiming();
      if (refused) break;
    }
  }
  if (refused) state.SkipWithError("target refused");
  if (idle > 0) state.SkipWithError("idle cycles measured");
  cycle.report(state);
  retarget.report(state, "retarget_");
  state.counters["cycles"] = static_cast<double>(cycles);
  state.counters["moving_pct"] = cycles ? 100.0 * static_cast<double>(moving) / static_cast<double>(cycles) : 0.0;
}

// The first cycle of a 1 m singularity-robust line samples, solves and plans the whole line. The line
// runs across the front of the arm, tool down, from y = -0.5 m to y = +0.5 m at x = 0.4 m, z = 0.2 m;
// set-up checks that every millimetre of it has a solution near the previous one.
void BM_ActivateSingularityRobustLine(benchmark::State& state) {
  Gen g;
  const vqz_transform from = pose(0.4, -0.5, 0.2), to = pose(0.4, 0.5, 0.2);
  const Joints start = g.joints_of(from);
  {
    Joints q = start;
    for (int i = 1; i <= 1000; ++i) {
      const Joints prev = q;
      const vqz_transform p = pose(0.4, -0.5 + i / 1000.0, 0.2);
      if (!g.ik(p, q)) {
        state.SkipWithError("line not reachable");
        return;
      }
      for (std::size_t j = 0; j < 6; ++j)
        if (std::fabs(q[j] - prev[j]) > 0.05) {
          state.SkipWithError("line leaves the solution branch");
          return;
        }
    }
  }
  Percentiles p;
  std::int64_t activated = 0;
  const auto mp = move(0.2, 1.0);
  for (auto _ : state) {
    state.PauseTiming();
    g.reset(start);
    vqz_tg_set_group(g.h, SINGROBUST);
    if (vqz_tg_buffer_singularity_robust_move_line(g.h, 1, &to, &mp, nullptr) != BUFFER_RET_SUCCESS) {
      state.SkipWithError("line not queued");
      break;
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const uint32_t r = g.cycle();
    p.add(t0, Clock::now());
    state.PauseTiming();
    // Activated: running, the line at the head, its first set-point produced.
    const bool ok = r == 0 && vqz_tg_get_buffer_size(g.h) == 1 && g.data.id == 1 && g.data.group == SINGROBUST;
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("line not activated");
      break;
    }
    ++activated;
  }
  p.report(state);
  state.counters["activations"] = static_cast<double>(activated);
}

}  // namespace

BENCHMARK(BM_CycleJointMove);
BENCHMARK(BM_CycleLine);
BENCHMARK(BM_CycleCircle);
BENCHMARK(BM_CycleCartesianBlend);
BENCHMARK(BM_CycleConstrainedCartesianSpeed);
BENCHMARK(BM_CycleToward);
BENCHMARK(BM_ActivateSingularityRobustLine);
BENCHMARK_MAIN();
