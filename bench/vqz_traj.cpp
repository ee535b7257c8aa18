// Planning and sampling costs of the trajectory planner against the 10 ms control cycle:
// planning a move should take below 2 % of the cycle (200 us), sampling one set-point below 20 us at p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>
#include <memory>
#include <vector>

#include "traj/kdl_bridge.hpp"
#include "vqz/tg_limit.hpp"
#include "vqz/traj/path_cartesian_circle.hpp"
#include "vqz/traj/tp_dir_trajectory.hpp"
#include "vqz/traj/tp_trajectory_cartesian.hpp"
#include "vqz/traj/tp_trajectory_joint.hpp"
#include "vqz/traj/tp_trajectory_pre_processor.hpp"

namespace {

using namespace orvik;

// In seconds. The planner and the samplers get the same value, so k steps of updateState stand for
// k * kCycle of motion time.
constexpr double kCycle = 0.01;

// A six-axis arm of typical proportions (modified DH), for the blend radius of joint moves.
class ArmKinematics final : public ForwardKinematics {
 public:
  ArmKinematics() : q_(6) {
    const double a[6] = {0, 0, 0.425, 0.392, 0, 0}, alpha[6] = {0, M_PI / 2, 0, 0, M_PI / 2, -M_PI / 2};
    const double d[6] = {0.089, 0, 0, 0.109, 0.095, 0.082};
    for (int i = 0; i < 6; ++i)
      chain_.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ), KDL::Frame::DH_Craig1989(a[i], alpha[i], d[i], 0.0)));
    // Made last, when all six segments are in the chain, so that the solver covers the arm up to
    // its last link.
    solver_ = std::make_unique<KDL::ChainFkSolverPos_recursive>(chain_);
  }
  // Reads q[0] to q[5], so q needs at least six values. When the solver reports an error, the
  // result is false and out keeps its old content.
  bool computeFKPose(const JointArray& q, Frame& out) const noexcept override {
    for (unsigned i = 0; i < 6; ++i) q_(i) = q[i];
    KDL::Frame f;
    if (solver_->JntToCart(q_, f) < 0) return false;
    out = detail::fromKdl(f);
    return true;
  }

 private:
  // Declared before solver_ and therefore destroyed after it, so a reference the solver may hold
  // to the chain stays valid.
  KDL::Chain chain_;
  std::unique_ptr<KDL::ChainFkSolverPos_recursive> solver_;
  // Scratch copy of the joint values, sized once in the constructor so that a call needs no new
  // array. The const computeFKPose writes it, so one instance serves one thread at a time.
  mutable KDL::JntArray q_;
};

// Every benchmark here plans against this one set, so their results differ by the kind of move and
// not by the limits.
LimitParam limits() {
  // No position limits (a range of none).
  return LimitParam::of(vqz::TgLimit().joints(6, 0.0, 0.0, 3.0, 10.0).cartesian(1.0, 2.0, 2.0, 4.0), 6);
}

// The array gets as many joints as the list has values. limits() is built for six, so callers pass
// six.
JointArray joints(std::initializer_list<double> v) {
  JointArray a(v.size());
  std::size_t i = 0;
  for (double x : v) a[i++] = x;
  return a;
}

// The angles are rotations about the fixed x, y and z axes, in that order. With r = M_PI and the
// others 0, the frame's z axis becomes (0, 0, -1), a tool facing down.
Frame frame(double x, double y, double z, double r, double p, double yw) {
  return detail::fromKdl(KDL::Frame(KDL::Rotation::RPY(r, p, yw), KDL::Vector(x, y, z)));
}


// Planning: build the move, time it against the limits and blend the previous move into it.

void BM_PlanJointMoveWithBlend(benchmark::State& state) {
  const LimitParam lim = limits();
  const ArmKinematics kin;
  TPTrajectoryPreProcessor pre;
  TPTrajectoryJoint::Param bp;
  // The blend is a parameter of the move being left: prev carries it, while the timed move is
  // built with a default Param.
  bp.blend = {true, 0.05};
  const JointArray q0 = joints({0, -1.2, 1.5, -0.3, 1.57, 0}), q1 = joints({0.8, -1.0, 1.2, -0.2, 1.57, 0.4});
  const JointArray q2 = joints({1.2, -0.6, 0.9, -0.3, 1.2, 0.1});
  // Planned once, before the timed loop, so that only the second move is measured. It ends at q1,
  // where each new move starts.
  TPTrajectoryJoint prev(q0, q1, bp);
  (void)pre.processTPTrajectory(kCycle, lim, &kin, prev, nullptr);
  for (auto _ : state) {
    // A fresh move per pass. Its allocation, construction and destruction all fall inside the loop
    // body and so count towards the measured time.
    auto move = std::make_unique<TPTrajectoryJoint>(q1, q2, TPTrajectoryJoint::Param{});
    benchmark::DoNotOptimize(pre.processTPTrajectory(kCycle, lim, &kin, *move, &prev));
    benchmark::DoNotOptimize(move);
  }
}
BENCHMARK(BM_PlanJointMoveWithBlend)->Unit(benchmark::kMicrosecond);

void BM_PlanLineWithBlend(benchmark::State& state) {
  const LimitParam lim = limits();
  TPTrajectoryPreProcessor pre;
  TPTrajectoryCartesian::Param bp;
  bp.blend = {true, 0.05};
  // The lines meet at f1 in a right angle: (0.1, -0.2, 0) is followed by (0, 0, -0.2). They are
  // about 0.22 and 0.2 long, and the orientation changes along both.
  const Frame f0 = frame(0.4, 0.1, 0.3, M_PI, 0, 0), f1 = frame(0.5, -0.1, 0.3, M_PI, 0.2, 0.3), f2 = frame(0.5, -0.1, 0.1, M_PI, 0, 0.5);
  TPTrajectoryCartesianLine prev(f0, f1, bp, kRotInterpSingleAxis);
  (void)pre.processTPTrajectory(kCycle, lim, nullptr, prev, nullptr);
  for (auto _ : state) {
    auto move = std::make_unique<TPTrajectoryCartesianLine>(f1, f2, TPTrajectoryCartesian::Param{}, kRotInterpSingleAxis);
    benchmark::DoNotOptimize(pre.processTPTrajectory(kCycle, lim, nullptr, *move, &prev));
    benchmark::DoNotOptimize(move);
  }
}
BENCHMARK(BM_PlanLineWithBlend)->Unit(benchmark::kMicrosecond);

void BM_PlanCircleWithBlend(benchmark::State& state) {
  const LimitParam lim = limits();
  TPTrajectoryPreProcessor pre;
  TPTrajectoryCartesian::Param bp;
  bp.blend = {true, 0.05};
  const Frame f0 = frame(0.4, 0.1, 0.3, M_PI, 0, 0), f1 = frame(0.5, -0.1, 0.3, M_PI, 0.2, 0.3), f2 = frame(0.3, -0.2, 0.3, M_PI, 0, 0.5);
  // All three points lie at z = 0.3, and the angle at via is a right angle, so the arc is a half
  // circle about (0.4, -0.15, 0.3) with a radius of about 0.112.
  const Vector3 via{0.45, -0.25, 0.3};
  TPTrajectoryCartesianLine prev(f0, f1, bp, kRotInterpSingleAxis);
  (void)pre.processTPTrajectory(kCycle, lim, nullptr, prev, nullptr);
  for (auto _ : state) {
    Vector3 centre, normal;
    double radius = 0, angle = 0;
    // Inside the loop on purpose: finding the circle from its points is counted as part of
    // planning the move.
    benchmark::DoNotOptimize(CircleHelper::createCircleByThreePoints(f1.p, via, f2.p, centre, normal, radius, angle));
    auto move = std::make_unique<TPTrajectoryCartesianCircle>(f1, f2, centre, normal, angle, TPTrajectoryCartesian::Param{},
                                                               kRotInterpSingleAxis);
    benchmark::DoNotOptimize(pre.processTPTrajectory(kCycle, lim, nullptr, *move, &prev));
    benchmark::DoNotOptimize(move);
  }
}
BENCHMARK(BM_PlanCircleWithBlend)->Unit(benchmark::kMicrosecond);

// Sampling: one set-point per call, timed individually for the tail.

template <class Step>
void sampleLoop(benchmark::State& state, Step&& step) {
  std::vector<double> ns;
  // Space for 1048576 samples is taken before the loop, so that no push_back reallocates between
  // measurements.
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    step();
    const auto t1 = std::chrono::steady_clock::now();
    // Once the reserved space is full, later samples are dropped rather than growing the vector,
    // and the percentiles then describe the first calls only. This line runs after t1, so it adds
    // to the framework's own time per iteration but not to the sample.
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["p50_us"] = ns[ns.size() / 2] / 1e3;
    // The index stays below the size for any non-empty run: 1000 samples give index 990. Dividing
    // by 1e3 turns nanoseconds into microseconds.
    state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1e3;
    state.counters["max_us"] = ns.back() / 1e3;
  }
}

void BM_SampleJointMove(benchmark::State& state) {
  TPTrajectoryPreProcessor pre;
  const LimitParam lim = limits();
  TPTrajectoryJoint m(joints({0, -1.2, 1.5, -0.3, 1.57, 0}), joints({0.8, -1.0, 1.2, -0.2, 1.57, 0.4}), {});
  (void)pre.processTPTrajectory(kCycle, lim, nullptr, m, nullptr);
  // Read after planning, because the planner is what times the move against the limits.
  const double T = m.getTotalTime();
  // Cycles since the move began. With T = 0.995 s, the first 99 calls only advance the move and
  // the 100th (1.00 > T) restarts it first.
  int k = 0;
  JointArray q;
  sampleLoop(state, [&] {
    // Restart the move when it ends so every phase of the profile is sampled.
    if (++k * kCycle > T) {
      // The restart runs inside the timed step, so its cost lands in single samples and can show
      // up in max_us.
      m.setPath(m.getJntStartPose(), m.getJntEndPose());
      k = 0;
    }
    benchmark::DoNotOptimize(m.updateState(kCycle, 1.0).q);
  });
}
BENCHMARK(BM_SampleJointMove);

void BM_SampleLine(benchmark::State& state) {
  TPTrajectoryPreProcessor pre;
  const LimitParam lim = limits();
  const Frame f0 = frame(0.4, 0.1, 0.3, M_PI, 0, 0), f1 = frame(0.5, -0.1, 0.3, M_PI, 0.2, 0.3);
  TPTrajectoryCartesianLine m(f0, f1, {}, kRotInterpSingleAxis);
  (void)pre.processTPTrajectory(kCycle, lim, nullptr, m, nullptr);
  const double T = m.getTotalTime();
  int k = 0;
  sampleLoop(state, [&] {
    if (++k * kCycle > T) {
      m.setPath(f0, f1);
      k = 0;
    }
    benchmark::DoNotOptimize(m.updateState(kCycle, 1.0).frame);
  });
}
BENCHMARK(BM_SampleLine);

void BM_SampleCircle(benchmark::State& state) {
  TPTrajectoryPreProcessor pre;
  const LimitParam lim = limits();
  const Frame f1 = frame(0.5, -0.1, 0.3, M_PI, 0.2, 0.3), f2 = frame(0.3, -0.2, 0.3, M_PI, 0, 0.5);
  Vector3 centre, normal;
  double radius = 0, angle = 0;
  (void)CircleHelper::createCircleByThreePoints(f1.p, {0.45, -0.25, 0.3}, f2.p, centre, normal, radius, angle);
  TPTrajectoryCartesianCircle m(f1, f2, centre, normal, angle, {}, kRotInterpSingleAxis);
  (void)pre.processTPTrajectory(kCycle, lim, nullptr, m, nullptr);
  const double T = m.getTotalTime();
  double t = 0.0;
  Frame f;
  sampleLoop(state, [&] {
    // The circle is evaluated at a time kept here, not stepped with updateState, so going back to
    // the start only means setting t to 0. With T = 0.995, the sample after 0.99 is at 0.
    t = t + kCycle > T ? 0.0 : t + kCycle;
    m.computeFrameByTime(t, f);
    benchmark::DoNotOptimize(f);
  });
}
BENCHMARK(BM_SampleCircle);

void BM_SampleJointSpeed(benchmark::State& state) {
  TPTrajectoryPreProcessor pre;
  const LimitParam lim = limits();
  TPDirTrajectoryJoint::Param p;
  p.velocities = joints({0.1, 0.2, -0.1, 0, 0.3, 0});
  TPDirTrajectoryJoint m(joints({0, 0, 0, 0, 0, 0}), p);
  (void)pre.processTPTrajectory(kCycle, lim, nullptr, m, nullptr);
  // The move is given by joint velocities and has no end pose, so there is no total time to watch
  // and no restart in the samples.
  sampleLoop(state, [&] { benchmark::DoNotOptimize(m.updateState(kCycle, 1.0).q); });
}
BENCHMARK(BM_SampleJointSpeed);

void BM_SampleCartesianSpeed(benchmark::State& state) {
  TPTrajectoryPreProcessor pre;
  const LimitParam lim = limits();
  TPDirTrajectoryCartesian::Param p;
  p.twist = {{0.05, 0, 0.02}, {0, 0, 0.2}};
  TPDirTrajectoryCartesian m(frame(0.4, 0.1, 0.3, M_PI, 0, 0), p, kRotInterpSingleAxis);
  (void)pre.processTPTrajectory(kCycle, lim, nullptr, m, nullptr);
  sampleLoop(state, [&] { benchmark::DoNotOptimize(m.updateState(kCycle, 1.0).frame); });
}
BENCHMARK(BM_SampleCartesianSpeed);

}  // namespace

BENCHMARK_MAIN();
