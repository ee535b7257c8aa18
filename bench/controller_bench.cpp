// The controller's cycle on the simulated six-axis arm (x6p1): the cost of Controller::tick while a joint move
// runs and 32 commands wait in the monitor, and the latency of a status snapshot from the cycle to a reader on
// another thread. Goal: tick p99 at most 100 us.
//
// The process clock is the benchmark's own (10 ms a cycle), so the monitor's deadlines and the moves advance as
// on the arm. Only the tick is timed: the work between cycles (the after-cycle motion work, commands, the
// simulated arm's emulation step, queueing the next leg of the endless move) runs outside the measurement.
// Counters: p50, p99 and max in microseconds; moving_pct, the share of measured cycles with a move running.
// Beside them, the kinematics services a Cartesian target takes between cycles.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "controller/common/kinematics.hpp"
#include "controller/common/motion_checks.hpp"
#include "controller/controller.hpp"
#include "controller/executor/motion_ops.hpp"
#include "controller/sim_arm/bus.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace motion = controller::executor::motion;

std::atomic<std::uint64_t> g_ns{1'000'000'000};
std::uint64_t fake_clock() noexcept { return g_ns.load(std::memory_order_relaxed); }

/// A fresh data root for the controller's files, removed at exit.
struct DataRoot {
  std::filesystem::path path;
  DataRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
    ::setenv("ORVIK_ROOT", tmpl.c_str(), 1);
  }
  ~DataRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

orvik_rc_config::Config arm_config() {
  const std::filesystem::path assets = std::filesystem::path(ORVIK_SOURCE_DIR) / "assets";
  orvik_rc_config::Config c;
  c.merge(orvik_rc_config::arm_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
  c.merge(orvik_rc_config::box_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
  return c;
}

/// A ready simulated arm with 32 commands pending in the monitor.
struct Arm {
  DataRoot root;
  std::unique_ptr<controller::controller::Controller> ctl =
      controller::controller::Controller::create(arm_config(), /*simu=*/true, &fake_clock).value();
  controller::net::simulation::Simulation sim;
  std::vector<controller::cmd::state::CmdStateReceiver> pending;
  int leg = 0;
  bool legs = true;  ///< the endless move goes on

  Arm() {
    auto& st = ctl->ctx().st();
    st.connected = true;
    st.arm_power_wanted = true;
    step();
    st.joint_enable_cmd.assign(st.joint_enable_cmd.size(), true);
    st.joint_brake_cmd.assign(st.joint_brake_cmd.size(), false);
    step();
    for (int i = 0; i < 32; ++i) {
      controller::cmd::command::Command c(controller::cmd::CommonCmd{controller::cmd::common::Sleep{std::chrono::hours(1)}});
      pending.push_back(c.get_state_receiver());
      ctl->cmd_channel.send(std::move(c));
    }
    between();
    if (ctl->monitor().size() < 32 || !motion::arm_ready_to_move(ctl->ctx())) {
      fprintf(stderr, "set-up failed: %zu pending, ready %d\n", ctl->monitor().size(), motion::arm_ready_to_move(ctl->ctx()));
      std::abort();
    }
  }
  /// The work between two cycles: the clock moves on 10 ms, the work after the previous cycle and the queued
  /// commands run, the next leg of the endless move is queued when the generator runs dry, the arm is solved.
  void between() {
    g_ns.fetch_add(10'000'000, std::memory_order_relaxed);
    while (ctl->try_wait() == std::optional<bool>(false)) {
    }
    if (legs && ctl->ctx().kdl.mc().get_buffer_size() == 0) queue_leg();
    sim.solve(ctl->ctx());
  }
  void step() {
    between();
    ctl->tick();
  }
  void queue_leg() {
    auto [tx, rx] = controller::cmd::reply::oneshot<std::uint32_t>();
    controller::cmd::pose::Pose pose;
    pose.kind = controller::cmd::pose::pose_kind::JOINT;
    const double s = (leg++ % 2 == 0) ? 1.0 : -1.0;
    pose.joint = controller::cmd::pose::JointPose{{0.4 * s, -0.3 * s, 0.5 * s, 0.2 * s, 0.3 * s, -0.2 * s}};
    const controller::cmd::motion::MoveParam param{1.0, 2.0, 0, 0};
    ctl->exec_cmd(controller::cmd::command::Command(
        controller::cmd::motion::MotionCmd{controller::cmd::motion::mc::Move{controller::cmd::motion::move_kind::MoveJ{pose}, param, std::move(tx)}}));
  }
};

struct Percentiles {
  std::vector<double> us;
  Percentiles() { us.reserve(std::size_t{1} << 20); }
  void add(double v) {
    if (us.size() < us.capacity()) us.push_back(v);
  }
  void report(benchmark::State& state, const std::string& prefix = "") {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters[prefix + "p50_us"] = us[us.size() / 2];
    state.counters[prefix + "p99_us"] = us[us.size() * 99 / 100];
    state.counters[prefix + "max_us"] = us.back();
  }
};

void BM_ControllerTickWithAMoveRunning(benchmark::State& state) {
  Arm arm;
  for (int i = 0; i < 5; ++i) arm.step();  // the first leg runs
  Percentiles p;
  std::size_t moving = 0;
  std::size_t cycles = 0;
  for (auto _ : state) {
    arm.between();
    const auto t0 = Clock::now();
    arm.ctl->tick();
    const auto t1 = Clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(s);
    p.add(s * 1e6);
    moving += arm.ctl->ctx().st().moving ? 1 : 0;
    ++cycles;
  }
  // The 32 sleeping commands and the running move's completion.
  if (arm.ctl->monitor().size() != 33) state.SkipWithError("the pending commands did not stay pending");
  state.counters["monitor_items"] = static_cast<double>(arm.ctl->monitor().size());
  p.report(state);
  state.counters["moving_pct"] = cycles ? 100.0 * static_cast<double>(moving) / static_cast<double>(cycles) : 0;
}
BENCHMARK(BM_ControllerTickWithAMoveRunning)->UseManualTime()->Iterations(20000);

/// The largest replay the handle takes (98,900 samples: the 10 MiB request limit), 10 ms apart, joint 1 swinging
/// 0.05 rad either way of `q` every 2 s, the others where they are.
controller::cmd::motion::Trajectory largest_replay(const std::vector<double>& q) {
  controller::cmd::motion::Trajectory t;
  t.kind = 0;
  t.data.resize(98'900);
  for (std::size_t k = 0; k < t.data.size(); ++k) {
    auto& s = t.data[k];
    s.duration = 0.01;
    for (std::size_t j = 0; j < q.size(); ++j) s.joints.push_back({j == 0 ? q[j] + 0.05 * std::sin(static_cast<double>(k) * 3.141592653589793 / 100) : q[j], {}, {}});
  }
  return t;
}

// The take of the largest replay by the controller thread, and the cycles after it: Arg 0 takes it without a
// summary, so the controller judges every sample and step in its thread (as a take without the handle's summary
// does), Arg 1 with the summary made where it was received (the robot handle's check), judged by its 387 blocks.
// Per iteration: the take (exec of the command between cycles) is timed, then the replay is stopped and 100 cycles
// run with the work of the controller thread per cycle (the work between cycles, the freeing of spent samples
// among it, and the tick) timed. Counters: take_ms (p50, max) and late_cycles, the cycles whose thread work (the
// take included in its cycle) passed the 10 ms period.
void BM_TakeOfTheLargestReplay(benchmark::State& state) {
  const bool summarised = state.range(0) == 1;
  Arm arm;
  auto& ctx = arm.ctl->ctx();
  const auto set_group = [&](vqz_tg_group_type g) {
    arm.ctl->exec_cmd(controller::cmd::command::Command(
        controller::cmd::motion::MotionCmd{controller::cmd::motion::mc::SetTgGroup{g}}));
    for (int i = 0; i < 5; ++i) arm.step();
  };
  const auto stop = [&] {
    arm.ctl->exec_cmd(controller::cmd::command::Command(controller::cmd::motion::MotionCmd{controller::cmd::motion::mc::StopMove{}}));
  };
  arm.legs = false;
  stop();
  for (int i = 0; i < 300; ++i) arm.step();
  std::vector<double> q(ctx.st().joint_actual_pos.begin(), ctx.st().joint_actual_pos.end());
  const auto replay = largest_replay(q);
  controller::cmd::motion::ReplaySummary summary;
  if (controller::common::motion_checks::summarise_replay(replay.data, ctx.cycle_time, summary)) {
    state.SkipWithError("the replay cannot be summarised");
    return;
  }
  Percentiles take;
  std::size_t late = 0;
  for (auto _ : state) {
    set_group(PIECEWISE);
    auto [tx, rx] = controller::cmd::reply::oneshot<std::uint32_t>();
    controller::cmd::command::Command c(controller::cmd::motion::MotionCmd{controller::cmd::motion::mc::MoveTrajectory{
        replay, std::move(tx), summarised ? summary : controller::cmd::motion::ReplaySummary{}}});
    auto taken = c.get_state_receiver();
    const auto t0 = Clock::now();
    arm.ctl->exec_cmd(std::move(c));
    const double take_s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(take_s);
    take.add(take_s * 1e3);
    if (taken.cur_state().is_faild()) {
      const std::string why = "the replay was refused: " + std::string(controller::cmd::state::text(taken.cur_state()).view());
      state.SkipWithError(why.c_str());
      return;
    }
    double carried = take_s;  // the take runs in the room of the cycle that follows it
    for (int i = 0; i < 100; ++i) {
      if (i == 20) stop();
      const auto c0 = Clock::now();
      arm.between();
      arm.ctl->tick();
      const double cycle_s = std::chrono::duration<double>(Clock::now() - c0).count() + carried;
      carried = 0;
      if (cycle_s > 0.010) ++late;
    }
    for (int i = 0; i < 300; ++i) arm.step();
    set_group(COMMON);
  }
  state.counters["take_p50_ms"] = take.us.empty() ? 0 : (std::sort(take.us.begin(), take.us.end()), take.us[take.us.size() / 2]);
  state.counters["take_max_ms"] = take.us.empty() ? 0 : take.us.back();
  state.counters["late_cycles"] = static_cast<double>(late);
}
BENCHMARK(BM_TakeOfTheLargestReplay)->Arg(0)->Arg(1)->ArgNames({"summarised"})->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// One round: the reader sleeps in wait_status; the cycle runs; the reader wakes with that cycle's snapshot
// (the cycle hands it to "ch_status", which publishes it into the watcher's cell). Latency from the start of
// the cycle to the reader holding the snapshot; the cycle's own share is reported beside it.
void BM_StatusSnapshotToReader(benchmark::State& state) {
  constexpr int kRounds = 3000;
  Arm arm;
  for (int i = 0; i < 5; ++i) arm.step();
  for (auto _ : state) {
    auto watcher = arm.ctl->get_status_watcher();
    std::atomic<int> ready{-1};
    std::atomic<std::int64_t> t0{0};
    std::atomic<std::uint64_t> expect_ms{0};
    Percentiles latency;
    Percentiles cycle;
    std::thread reader([&] {
      auto w = watcher;
      for (int r = 0; r < kRounds; ++r) {
        ready.store(r);
        for (;;) {
          auto s = w.wait_status();
          if (!s) return;
          if (s->clock_ms == expect_ms.load()) break;
        }
        const auto t1 = Clock::now().time_since_epoch().count();
        latency.add(static_cast<double>(t1 - t0.load()) / 1000.0);
      }
    });
    for (int r = 0; r < kRounds; ++r) {
      arm.between();
      while (ready.load() != r) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(100));  // the reader is asleep
      expect_ms.store(fake_clock() / 1'000'000);
      const auto start = Clock::now();
      t0.store(start.time_since_epoch().count());
      arm.ctl->tick();
      cycle.add(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    reader.join();
    latency.report(state);
    cycle.report(state, "cycle_");
  }
}
BENCHMARK(BM_StatusSnapshotToReader)->Iterations(1)->Unit(benchmark::kMillisecond);

// The kinematics services a Cartesian move or query runs between cycles, on a target 2 cm from the TCP in the
// TCP's frame: 0 its pose in base coordinates (kinematics_forward), 1 an offset re-expressed in that frame
// (pose_delta), 2 a move's target (calc_cached_pose: inverse kinematics and the two caches).
void BM_KinematicsOfACartesianTarget(benchmark::State& state) {
  namespace kin = controller::common::kinematics;
  namespace cp = controller::cmd::pose;
  Arm arm;
  auto& ctx = arm.ctl->ctx();
  const std::vector<double> q{0.3, -0.4, 0.8, 0.2, 0.5, 0.1};
  kin::cache_joint_pose(ctx, q);
  ctx.st().tcp_pose = ctx.st().last_tcp_pose;
  cp::Pose target;
  target.kind = cp::pose_kind::CARTESIAN;
  target.cart = cp::CartesianPose{cp::Position{0, 0, 0.02}, cp::Rotation{cp::EulerZyx{0.01, 0, 0}, {}, {}}};
  target.cart_frame = cp::CartesianFrame{cp::frame_kind::TCP, {}, cp::frame_kind::TCP, {}};
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(kin::kinematics_forward(ctx, target)); break;
      case 1: benchmark::DoNotOptimize(kin::pose_delta(ctx, target, false)); break;
      default:
        ctx.st().joint_cached_pos.assign(std::span<const double>(q));
        benchmark::DoNotOptimize(kin::calc_cached_pose(ctx, target));
        break;
    }
  }
}
BENCHMARK(BM_KinematicsOfACartesianTarget)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"service"});

}  // namespace

BENCHMARK_MAIN();
