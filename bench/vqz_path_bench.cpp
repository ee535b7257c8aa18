// What judging a Cartesian path costs the controller thread: the generator walks the joint positions its cycles
// will command along a line, a circle and the corner where a move blends into the next before it takes the move
// (tg/path_reach.hpp). For each path, the whole judging (every call the controller makes for it, the iteration's
// time) and the longest of those calls (`longest_us`, the median over the iterations): the controller thread's
// longest uninterrupted judging work between two cycles, which a cycle due meanwhile waits for. Times are the
// thread's CPU time, so that a loaded machine's preemptions do not count as work.
//  - <path>/Whole: the walk made within the queueing call;
//  - <path>/Sliced (where the generator judges in slices, VQZ_TG_JUDGE_SLICE): the queueing call, then one call of
//    VQZ_TG_JUDGE_SLICE poses a gap, as the controller makes them.
// The paths: a line of 0.9 m across the front of the six-axis test arm from the exact solution of its start; a line
// on x6p1 beside the elbow's full stretch, where the path has no solution part of the way; a circle of 30 turns on
// x6p1 (0.05 m, the tool turning 2 rad) with joint 1 held to its own swing, where the searches near its limits make
// some 7,000 poses; 40 short lines, each blending into the next. The same source builds against a generator without
// slices (the Whole figures only), to compare side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <vector>

#include "kin_arm_files.hpp"
#include "kin_fixture.hpp"
#include "tg_limits.hpp"
#include "vqz/vqz_kin.h"
#include "vqz/vqz_robot_model.h"
#include "vqz/vqz_tg.h"

namespace {

using Joints = std::array<double, 6>;

/// The calling thread's CPU time (s).
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr double kDt = 0.01;
constexpr Joints kStart = {0.1, 0.6, -1.2, 0.4, 0.7, 0.2};
// Tool pointing straight down, where every pose on the paths below has a solution near its neighbour's.
constexpr vqz_euler_zyx kToolDown = {0.0, std::numbers::pi, 0.0};
constexpr int kBlended = 40;

vqz_transform pose(double x, double y, double z) { return {kToolDown, {x, y, z}}; }

/// A long line: 0.9 m across the front of the six-axis test arm, the base turning some 2.4 rad.
constexpr std::array<vqz_transform, 2> kLongLine = {vqz_transform{kToolDown, {0.15, -0.55, 0.15}},
                                                    vqz_transform{kToolDown, {0.15, 0.35, 0.15}}};

/// The corners of a zigzag of 40 lines of 0.1 to 0.13 m, each turning sharply into the next.
std::vector<vqz_transform> zigzag() {
  std::vector<vqz_transform> corners;
  for (int i = 0; i <= kBlended; ++i) {
    const double x = 0.35 + 0.1 * (i % 2);
    const double y = -0.2 + 0.01 * i;
    corners.push_back(pose(x, y, 0.2 - 0.08 * ((i / 2) % 2)));
  }
  return corners;
}

vqz_tg_move_param param(double vel, double radius = 0) {
  vqz_tg_move_param p{};
  p.vel = vel;
  p.acc = 1.0;
  p.blend = radius > 0 ? 1 : 0;
  p.radius = radius;
  return p;
}

/// A generator on the six-axis test arm (`arm` null) or on an arm file, under its limits.
struct Gen {
  vqz_robot_model* rm = vqz_rm_new();
  vqz_tg* h = vqz_tg_new();
  vqz_tg_limit limit{};
  explicit Gen(const vqz_test::ArmFile* arm = nullptr) {
    if (vqz_rm_init(rm, arm ? arm->config.get() : vqz_test::six_axis_config().get(), arm ? arm->type : 0) != 0) std::abort();
    vqz_tg_config cfg{kDt, 64};
    vqz_tg_init(h, rm, &cfg);
    // The joints at the real arm's speeds: every path below is taken.
    limit = tg_test::default_limit(6, 3.14, 6.28);
    if (arm != nullptr) {
      // x6p1's configuration: 3.14 rad/s and 6.28 rad/s^2 each joint, 1 m/s and 2 m/s^2 with an equivalent radius
      // of 0.05 m.
      for (std::size_t j = 0; j < 6; ++j) {
        limit.min_pos[j] = arm->limits[j].first;
        limit.max_pos[j] = arm->limits[j].second;
        limit.max_vel[j] = 3.14;
        limit.max_acc[j] = 6.28;
      }
      limit.max_trans_vel = 1.0;
      limit.max_trans_acc = 2.0;
      limit.max_rot_vel = 1.0 / 0.05;
      limit.max_rot_acc = 2.0 / 0.05;
    }
    vqz_tg_set_limit(h, &limit);
  }
  ~Gen() {
    vqz_tg_delete(&h);
    vqz_rm_delete(&rm);
  }
  Gen(const Gen&) = delete;
  Gen& operator=(const Gen&) = delete;
  Joints solve(const vqz_transform& p, Joints seed = kStart) {
    if (vqz_kin_ik_pose(rm, &p, seed.data()) != 0) std::abort();
    return seed;
  }
  void reset(const Joints& start) {
    vqz_tg_cleanup(h);
    std::array<vqz_joint_point, 16> q{};
    for (std::size_t j = 0; j < 6; ++j) q[j] = {start[j], 0, 0, 0};
    vqz_tg_set_joint_pos(h, q.data());
  }
  vqz_transform fk(const Joints& q) {
    vqz_transform t{};
    vqz_kin_fk_pose(rm, q.data(), &t);
    return t;
  }
};

const vqz_test::ArmFile& x6p1() {
  static const vqz_test::ArmFile arm = vqz_test::read_arm_file(vqz_test::arm_assets() / "x6p1" / "config.yml");
  return arm;
}

/// The queueing calls, their verdict not asked, whether the generator built against takes an argument for it or not.
template <class... A>
int32_t queue_line(A... a) {
  if constexpr (requires { vqz_tg_buffer_move_line(a..., nullptr); }) {
    return vqz_tg_buffer_move_line(a..., nullptr);
  } else {
    return vqz_tg_buffer_move_line(a...);
  }
}
template <class... A>
int32_t queue_arc(A... a) {
  if constexpr (requires { vqz_tg_buffer_move_circle_by_angle(a..., nullptr); }) {
    return vqz_tg_buffer_move_circle_by_angle(a..., nullptr);
  } else {
    return vqz_tg_buffer_move_circle_by_angle(a...);
  }
}

/// Judging one move as the controller makes it: the queueing call, then (sliced) one call a gap until it is
/// decided. Adds every call's time to `total` and keeps the longest in `longest` (s).
int32_t judge_move(Gen& g, const std::function<int32_t()>& queue, bool sliced, double& total, double& longest) {
  const double t0 = cpu_now();
  int32_t r = queue();
  double call = cpu_now() - t0;
  total += call;
  longest = std::max(longest, call);
#ifdef VQZ_TG_JUDGE_SLICE
  while (sliced && r == BUFFER_RET_JUDGING) {
    const double t1 = cpu_now();
    r = vqz_tg_judge(g.h, VQZ_TG_JUDGE_SLICE, nullptr, nullptr);
    call = cpu_now() - t1;
    total += call;
    longest = std::max(longest, call);
  }
#else
  (void)g;
  (void)sliced;
#endif
  return r;
}

/// Runs `moves` (queued one after the other from `start`, each judged to its end before the next) for each
/// iteration; reports the median over the iterations of the longest single call.
void run(benchmark::State& state, Gen& g, const Joints& start, const std::vector<std::function<int32_t()>>& moves,
         bool sliced) {
#ifdef VQZ_TG_JUDGE_SLICE
  vqz_tg_set_sliced_judging(g.h, sliced ? 1 : 0);
#endif
  std::vector<double> longest;
  int taken = 0;
  for (auto _ : state) {
    g.reset(start);
    double total = 0, widest = 0;
    taken = 0;
    for (const auto& m : moves) taken += judge_move(g, m, sliced, total, widest) == BUFFER_RET_SUCCESS ? 1 : 0;
    longest.push_back(widest);
    state.SetIterationTime(total);
  }
  std::sort(longest.begin(), longest.end());
  state.counters["longest_us"] = longest.empty() ? 0.0 : longest[longest.size() / 2] * 1e6;
  state.counters["taken"] = taken;
}

void long_line(benchmark::State& state, bool sliced) {
  Gen g;
  const auto p = param(0.2);
  run(state, g, g.solve(kLongLine[0]), {[&] { return queue_line(g.h, 1u, &kLongLine[1], &p); }}, sliced);
}

void stretch_line(benchmark::State& state, bool sliced) {
  Gen g(&x6p1());
  const Joints start = {-0.5, 0.0, 0.15, -0.15, 1.57, 0.0};
  const vqz_transform to = g.fk({0.5, 0.0, 0.15, -0.15, 1.57, 0.0});
  const auto p = param(0.2);
  run(state, g, start, {[&] { return queue_line(g.h, 1u, &to, &p); }}, sliced);
}

/// A circle of `turns` turns of 0.05 m beside the tool at [0, 0.3, 1.2, 0, 1.57, 0] of x6p1, the tool turning 2 rad
/// on the way, joint 1 held to its own swing (0.2 mrad of room each side): 30 turns take some 7,000 poses to judge,
/// 250 turns more than a judgement solves.
void circle(benchmark::State& state, bool sliced, double turns) {
  Gen g(&x6p1());
  const Joints start = {0.0, 0.3, 1.2, 0.0, 1.57, 0.0};
  const vqz_transform s = g.fk(start);
  const auto at = [&](double a) {
    return vqz_translation{s.pose.x + 0.05 - 0.05 * std::cos(a), s.pose.y - 0.05 * std::sin(a), s.pose.z};
  };
  const vqz_translation p1 = at(1.0), p2 = at(2.0);
  Joints turned = start;
  turned[5] += 2.0;
  const vqz_euler_zyx end = g.fk(turned).rotation;
  const auto p = param(0.2);
  // Joint 1 held to its own swing along the circle (0.2 mrad of room each side).
  g.limit.min_pos[0] = -0.140426 - 2e-4;
  g.limit.max_pos[0] = 0.133113 + 2e-4;
  vqz_tg_set_limit(g.h, &g.limit);
  run(state, g, start,
      {[&] { return queue_arc(g.h, 1u, &p1, &p2, &end, &p, turns * 2 * std::numbers::pi); }},
      sliced);
}

void circle30(benchmark::State& state, bool sliced) { circle(state, sliced, 30); }
/// Refused as too long to judge.
void circle250(benchmark::State& state, bool sliced) { circle(state, sliced, 250); }

void blend40(benchmark::State& state, bool sliced) {
  Gen g;
  static const auto corners = zigzag();
  const auto p = param(0.2, 0.03);
  std::vector<std::function<int32_t()>> moves;
  for (int i = 1; i <= kBlended; ++i) {
    moves.push_back([&, i] {
      return queue_line(g.h, static_cast<uint32_t>(i), &corners[static_cast<std::size_t>(i)], &p);
    });
  }
  run(state, g, g.solve(corners[0]), moves, sliced);
}

BENCHMARK_CAPTURE(long_line, Whole, false)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(stretch_line, Whole, false)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(circle30, Whole, false)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(blend40, Whole, false)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(circle250, Whole, false)->UseManualTime()->Unit(benchmark::kMicrosecond);
#ifdef VQZ_TG_JUDGE_SLICE
BENCHMARK_CAPTURE(long_line, Sliced, true)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(stretch_line, Sliced, true)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(circle30, Sliced, true)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(blend40, Sliced, true)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(circle250, Sliced, true)->UseManualTime()->Unit(benchmark::kMicrosecond);
#endif

/// One pose of the long line solved from a neighbour's solution: the unit a walk is made of.
void BM_SolvePose(benchmark::State& state) {
  Gen g;
  const Joints a = g.solve(kLongLine[0]);
  const vqz_transform mid = pose(0.15, -0.1, 0.15);
  Joints seed = g.solve(mid, a);
  seed[0] += 0.01;
  for (auto _ : state) {
    Joints q = seed;
    benchmark::DoNotOptimize(vqz_kin_ik_pose(g.rm, &mid, q.data()));
  }
}
BENCHMARK(BM_SolvePose)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
