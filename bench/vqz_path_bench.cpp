// What judging a Cartesian path costs where a move is taken: the generator walks the joint positions its cycles
// will command along a line, and along the corner where a move blends into the next, before it queues the move
// (tg/path_reach.hpp). Side by side in one run, for a long line and for 40 lines each blending into the next:
//  - Queue*: the whole queueing call as the controller makes it when it takes a move (planning, the blend with the
//    move before, the walk), through the flat interface;
//  - Walk*: the walk alone, on the same paths planned the same way: the part of the queueing that judging adds;
//  - SolvePose: one pose solved from a neighbour's solution, the unit a walk is made of.
// The queueing before paths were judged is the first less the second.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "kin_fixture.hpp"
#include "model/robot_model_handle.hpp"
#include "tg/path_reach.hpp"
#include "tg/tg_kinematics.hpp"
#include "tg_limits.hpp"
#include "vqz/traj/limit_param.hpp"
#include "vqz/traj/tp_trajectory_cartesian.hpp"
#include "vqz/traj/tp_trajectory_pre_processor.hpp"
#include "vqz/vqz_kin.h"
#include "vqz/vqz_tg.h"

namespace {

using Clock = std::chrono::steady_clock;
using Joints = std::array<double, 6>;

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

vqz_tg_move_param param(double radius) {
  vqz_tg_move_param p{};
  p.vel = 0.2;
  p.acc = 1.0;
  p.blend = radius > 0 ? 1 : 0;
  p.radius = radius;
  return p;
}

struct Gen {
  vqz_test::Model model{0};
  vqz_tg* h = vqz_tg_new();
  Gen() {
    vqz_tg_config cfg{kDt, 64};
    vqz_tg_init(h, model.h, &cfg);
    const vqz_tg_limit l = tg_test::default_limit(6);
    vqz_tg_set_limit(h, &l);
  }
  ~Gen() { vqz_tg_delete(&h); }
  Gen(const Gen&) = delete;
  Gen& operator=(const Gen&) = delete;
  Joints joints_of(const vqz_transform& p) {
    Joints q = kStart;
    if (vqz_kin_ik_pose(model.h, &p, q.data()) != 0) std::abort();
    return q;
  }
  void reset(const Joints& start) {
    vqz_tg_cleanup(h);
    std::array<vqz_joint_point, 16> q{};
    for (std::size_t j = 0; j < 6; ++j) q[j] = {start[j], 0, 0, 0};
    vqz_tg_set_joint_pos(h, q.data());
  }
};

/// Queueing a long line on an idle generator.
void BM_QueueLongLine(benchmark::State& state) {
  Gen g;
  const Joints start = g.joints_of(kLongLine[0]);
  const auto p = param(0);
  for (auto _ : state) {
    g.reset(start);
    const auto t0 = Clock::now();
    const int32_t r = vqz_tg_buffer_move_line(g.h, 1, &kLongLine[1], &p);
    const auto t1 = Clock::now();
    if (r != BUFFER_RET_SUCCESS) {
      state.SkipWithError("line refused");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_QueueLongLine)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// Queueing 40 lines, each blending into the next (the time of all 40).
void BM_QueueBlend40(benchmark::State& state) {
  Gen g;
  const auto corners = zigzag();
  const Joints start = g.joints_of(corners[0]);
  const auto p = param(0.03);
  for (auto _ : state) {
    g.reset(start);
    const auto t0 = Clock::now();
    for (int i = 1; i <= kBlended; ++i) {
      if (vqz_tg_buffer_move_line(g.h, static_cast<uint32_t>(i), &corners[static_cast<std::size_t>(i)], &p) !=
          BUFFER_RET_SUCCESS) {
        state.SkipWithError("line refused");
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_QueueBlend40)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// The generator's own planning of the moves, made here as queueing makes it, for the walk alone.
struct Planned {
  Gen g;
  std::shared_ptr<orvik::RobotModelInterface> model = g.model.h->model;
  orvik::TgKinematics kin{model};
  orvik::LimitParam lim;
  orvik::TPTrajectoryPreProcessor pre;
  std::vector<std::unique_ptr<orvik::TPTrajectoryCartesianLine>> lines;
  std::vector<orvik::JointArray> ends;  ///< the joints where each line starts (0) and ends
  orvik::JointArray start;

  Planned() {
    const vqz_tg_limit l = tg_test::default_limit(6);
    lim.resize(6);
    for (std::size_t j = 0; j < 6; ++j) {
      lim.jnt[orvik::LimitParam::kMaxVel][j] = l.max_vel[j];
      lim.jnt[orvik::LimitParam::kMaxAcc][j] = l.max_acc[j];
      lim.jnt[orvik::LimitParam::kUpperPos][j] = l.max_pos[j];
      lim.jnt[orvik::LimitParam::kLowerPos][j] = l.min_pos[j];
    }
    lim.smooth_cycles = l.smooth_cycles;
    lim.max_trans_vel = l.max_trans_vel;
    lim.max_trans_acc = l.max_trans_acc;
    lim.max_rot_vel = l.max_rot_vel;
    lim.max_rot_acc = l.max_rot_acc;
  }
  orvik::Frame frame(const vqz_transform& t) {
    orvik::JointArray q(6);
    const Joints j = g.joints_of(t);
    for (std::size_t i = 0; i < 6; ++i) q[i] = j[i];
    orvik::Frame f;
    if (!kin.computeFKPose(q, f)) std::abort();
    return f;
  }
  orvik::JointArray joints(const vqz_transform& t) {
    const Joints j = g.joints_of(t);
    orvik::JointArray q(6);
    for (std::size_t i = 0; i < 6; ++i) q[i] = j[i];
    return q;
  }
  /// Plans lines through `corners`, each blending into the next by `radius`.
  void plan(const std::vector<vqz_transform>& corners, double radius) {
    orvik::TPTrajectoryCartesian::Param p;
    p.trans_vel = p.rot_vel = 0.2;
    p.trans_acc = p.rot_acc = 1.0;
    p.blend.enable = radius > 0;
    p.blend.radius = radius;
    start = joints(corners[0]);
    ends.push_back(start);
    for (std::size_t i = 1; i < corners.size(); ++i) {
      lines.push_back(
          std::make_unique<orvik::TPTrajectoryCartesianLine>(frame(corners[i - 1]), frame(corners[i]), p, 0));
      orvik::Trajectory* before = lines.size() > 1 ? lines[lines.size() - 2].get() : nullptr;
      if (!pre.processTPTrajectory(kDt, lim, &kin, *lines.back(), before)) std::abort();
      ends.push_back(joints(corners[i]));
    }
  }
  /// The walk queueing makes for line `i`; what it found in `reach`.
  bool walk(std::size_t i, orvik::PathReach& reach) {
    orvik::PathJudge judge(kin);
    const orvik::TPDestTrajectory* before = i > 0 ? lines[i - 1].get() : nullptr;
    judge.begin(lim, ends[i], *lines[i], before, kDt, std::numeric_limits<double>::quiet_NaN());
    while (judge.pending()) judge.step(orvik::PathJudge::kMaxSolves);
    reach = judge.reach();
    return reach.fault == orvik::PathReach::Fault::None;
  }
};

/// One pose of the long line solved from a neighbour's solution: the unit a walk is made of.
void BM_SolvePose(benchmark::State& state) {
  Planned p;
  p.plan({kLongLine[0], kLongLine[1]}, 0);
  const auto& line = *p.lines[0];
  orvik::Frame f;
  line.computeFrameByS(line.getTotalS() / 2, f);
  orvik::JointArray seed = p.ends[0], q;
  if (!p.kin.computeIKPose(seed, f, q)) std::abort();
  seed = q;
  seed[0] += 0.01;
  for (auto _ : state) {
    orvik::Frame g;
    line.computeFrameByS(line.getTotalS() / 2, g);
    benchmark::DoNotOptimize(p.kin.computeIKPose(seed, g, q));
  }
}
BENCHMARK(BM_SolvePose)->Unit(benchmark::kMicrosecond);

/// The walk along the long line alone.
void BM_WalkLongLine(benchmark::State& state) {
  Planned p;
  p.plan({kLongLine[0], kLongLine[1]}, 0);
  orvik::PathReach reach;
  for (auto _ : state) {
    if (!p.walk(0, reach)) {
      state.SkipWithError("line beyond the limits");
      break;
    }
    benchmark::DoNotOptimize(reach);
  }
}
BENCHMARK(BM_WalkLongLine)->Unit(benchmark::kMicrosecond);

/// The walks of the 40 blended lines alone (each line and the corner into it).
void BM_WalkBlend40(benchmark::State& state) {
  Planned p;
  p.plan(zigzag(), 0.03);
  orvik::PathReach reach;
  for (auto _ : state) {
    for (std::size_t i = 0; i < p.lines.size(); ++i) {
      if (!p.walk(i, reach)) {
        state.SkipWithError("line beyond the limits");
        return;
      }
    }
    benchmark::DoNotOptimize(reach);
  }
}
BENCHMARK(BM_WalkBlend40)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
