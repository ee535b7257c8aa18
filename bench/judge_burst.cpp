// The simulated controller's cycles while twenty moves whose paths take thousands of poses to judge are queued in
// one burst during a motion, in one process: the simulated arm (its cycle on a tick thread of its own, as
// move_load_bench runs it), started through the JSON-RPC method table, and the moves sent at once on the
// controller's command queue. Each move is a circle of 30 turns of 0.05 m beside the tool of x6p1 (the tool turning
// 2 rad on the way) with joint 1 held to its own swing: some 7,000 poses each, the searches near the limits included.
//
// Three phases: the arm at rest for S seconds; the burst, sent while a slow joint move runs and measured until every
// move of it is answered; then, the arm at rest, ten clients each sending a circle of 250 turns through the JSON-RPC
// method table (too long to judge), and another client's move_joint sent 0.1 s after them, measured until it is
// answered. Per phase of the first two: late ticks (ticks that found the controller thread not waiting: the daemon's
// "tick fail: No Waker") and refused ones, tick and cycle lateness (p50 / p99 / max, us); for the burst also the time
// until every move was answered, how many were taken, and the controller thread's CPU time meanwhile; for the last,
// the move_joint's wait and the circles' answers. Then the longest judging the controller thread did between two
// cycles, where the controller measures it.
//
// Not a Google Benchmark: one run, printed figures. The source builds against the parent landing too (where the
// controller does not measure its judging, that figure is left out), so both can be run side by side.
//   judge_burst_bench [--moves N] [--seconds S] [--period-ms P] [--workers W] [--rt]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

#include "controller/cmd/command.hpp"
#include "controller/cmd/motion.hpp"
#include "controller/common/kinematics.hpp"
#include "cycle_rig.hpp"
#include "jsonrpc_server/server.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"

namespace {

using namespace cycle_rig;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace cmd = controller::cmd;
namespace mc = cmd::motion::mc;
namespace mk = cmd::motion::move_kind;
namespace cp = cmd::pose;

void print_phase(const char* what, const Samples& s) {
  std::printf("%s: %llu late ticks (No Waker), %llu refused (Outdated)\n", what,
              static_cast<unsigned long long>(s.no_waker), static_cast<unsigned long long>(s.outdated));
  print_lateness("tick lateness", s.tick_us);
  print_lateness("cycle lateness", s.cycle_us);
}

cp::Pose joint_pose(std::vector<double> q) {
  cp::Pose p;
  p.kind = cp::pose_kind::JOINT;
  p.joint = cp::JointPose{std::move(q)};
  return p;
}

/// The controller thread's longest judging between two cycles (ms), where the judging's room keeps it or, before it
/// had one, the motion executor; below 0 where the controller does not measure it.
template <class Motion>
double longest_judging_ms(const Motion& motion) {
  if constexpr (requires { motion.judging.longest(); }) {
    return static_cast<double>(motion.judging.longest()) / 1e6;
  } else if constexpr (requires { motion.judge_longest.load(); }) {
    return static_cast<double>(motion.judge_longest.load()) / 1e6;
  } else {
    return -1.0;
  }
}

/// A pose as the JSON-RPC methods take it.
std::string pose_json(const cp::Pose& p) {
  char text[512];
  if (p.kind == cp::pose_kind::JOINT) {
    std::string joints;
    for (const double q : p.joint->joint) joints += (joints.empty() ? "" : ",") + std::to_string(q);
    return R"({"kind":"JOINT","joint":{"joint":[)" + joints + "]}}";
  }
  const cp::Position at = p.cart->position.value_or(cp::Position{});
  const cp::EulerZyx e =
      p.cart->rotation && p.cart->rotation->euler_zyx ? *p.cart->rotation->euler_zyx : cp::EulerZyx{};
  std::snprintf(text, sizeof text,
                R"({"kind":"CARTESIAN","cart":{"position":{"x":%.17g,"y":%.17g,"z":%.17g},)"
                R"("rotation":{"euler_zyx":{"x":%.17g,"y":%.17g,"z":%.17g}}}})",
                at.x, at.y, at.z, e.x, e.y, e.z);
  return text;
}

/// Sends `c` on `channel` and waits until the controller has answered it (left Init).
cmd::state::CmdState run(cmd::command::CmdChannel& channel, cmd::cmd::Cmd c, bool finish = true) {
  cmd::command::Command command(std::move(c));
  auto rx = command.get_state_receiver();
  channel.send(std::move(command));
  for (;;) {
    const auto s = rx.recv_for(60000);
    if (!s) return rx.cur_state();
    if (s->tag() == cmd::state::CmdState::Tag::Init) continue;
    if (!finish || s->is_final()) return *s;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int moves = 20;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--moves" && i + 1 < argc) {
      moves = std::atoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  Options o = parse(static_cast<int>(rest.size()), rest.data(), 0);
  if (argc == static_cast<int>(rest.size())) o.seconds = 3;

  auto side = SimSide::open(o, "/tmp/judge_burst_XXXXXX");
  if (!side) return 1;
  asio::io_context& io = side->io;
  Arm& arm = *side->arm;
  const auto server = jsonrpc_server::RobotRpcServer::create(io, true);
  if (auto r = call(io, server, "start_sys"); !r) std::fprintf(stderr, "start_sys: %s\n", r.error().message.c_str());
  while (static_cast<int>(velmar::RC_SIMU.get()->get_status()->robot_state) != 5) std::this_thread::sleep_for(10ms);
  auto channel = arm.sim.ctl().cmd_channel;

  // The start, and joint 1 held to the circle's own swing there.
  const std::vector<double> start{0.0, 0.3, 1.2, 0.0, 1.57, 0.0};
  {
    auto [tx, rx] = cmd::reply::oneshot<std::uint32_t>();
    run(channel, cmd::motion::MotionCmd{mc::Move{mk::MoveJ{joint_pose(start)}, {1.0, 2.0, 0, 0}, std::move(tx)}});
  }
  std::vector<orvik_rc_config::JointLimit> limits = side->config.cfg.jnt_limit;
  limits[0].min_position = -0.140426 - 2e-4;
  limits[0].max_position = 0.133113 + 2e-4;
  if (!run(channel, cmd::motion::MotionCmd{mc::JointLimit{limits}}).is_final()) std::fprintf(stderr, "limits\n");

  // The circle's points, with the kinematics of the controller's own model.
  auto& ctx = arm.sim.ctl().ctx();
  const auto tool = controller::common::kinematics::kinematics_forward(ctx, joint_pose(start));
  std::vector<double> turned = start;
  turned[5] += 2.0;
  const auto turned_tool = controller::common::kinematics::kinematics_forward(ctx, joint_pose(turned));
  if (!tool || !turned_tool) return 1;
  const auto on_circle = [&](double a, const cp::CartesianPose& rotated) {
    cp::Pose p;
    p.kind = cp::pose_kind::CARTESIAN;
    p.cart = rotated;
    p.cart->position = cp::Position{tool->position->x + 0.05 - 0.05 * std::cos(a),
                                    tool->position->y - 0.05 * std::sin(a), tool->position->z};
    return p;
  };
  const cp::Pose p1 = on_circle(1.0, *tool), p2 = on_circle(2.0, *turned_tool);

  // Phase 1: at rest.
  std::this_thread::sleep_for(1s);
  arm.phase = &side->idle;
  arm.recording.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  arm.recording.store(false);

  // Phase 2: a slow joint move (joint 6 by 0.5 rad), and the burst behind it.
  arm.phase = &side->busy;
  clockid_t controller_clock{};
  pthread_getcpuclockid(arm.cycle_thread.native_handle(), &controller_clock);
  arm.recording.store(true);
  const double cpu0 = cpu_seconds(controller_clock);
  const auto t0 = Clock::now();
  std::vector<double> slow = start;
  slow[5] += 0.5;
  auto [slow_tx, slow_rx] = cmd::reply::oneshot<std::uint32_t>();
  run(channel, cmd::motion::MotionCmd{mc::Move{mk::MoveJ{joint_pose(slow)}, {0.1, 1.0, 0, 0}, std::move(slow_tx)}},
      false);
  std::vector<cmd::state::CmdStateReceiver> answers;
  std::vector<cmd::reply::OneshotReceiver<std::uint32_t>> ids;
  for (int k = 0; k < moves; ++k) {
    auto [tx, rx] = cmd::reply::oneshot<std::uint32_t>();
    ids.push_back(std::move(rx));
    cmd::command::Command c(cmd::motion::MotionCmd{
        mc::Move{mk::MoveC{p1, p2, 30 * 2 * std::numbers::pi}, {0.2, 1.0, 0, 0}, std::move(tx)}});
    answers.push_back(c.get_state_receiver());
    channel.send(std::move(c));
  }
  int taken = 0, refused = 0;
  using controller::cmd::state::text;
  for (auto& a : answers) {
    for (;;) {
      const auto s = a.cur_state();
      if (s.tag() != cmd::state::CmdState::Tag::Init) {
        if (s.is_faild() && refused++ == 0) std::printf("refused: %s\n", std::string(text(s).view()).c_str());
        if (!s.is_faild()) ++taken;
        break;
      }
      (void)a.recv_for(1000);
    }
  }
  const double answered_s = std::chrono::duration<double>(Clock::now() - t0).count();
  arm.recording.store(false);
  const double controller_cpu = cpu_seconds(controller_clock) - cpu0;
  run(channel, cmd::motion::MotionCmd{mc::StopMove{}});

  // Phase 3: ten clients' circles too long to judge, and another client's joint move behind them.
  {
    auto [tx, rx] = cmd::reply::oneshot<std::uint32_t>();
    run(channel, cmd::motion::MotionCmd{mc::Move{mk::MoveJ{joint_pose(start)}, {1.0, 2.0, 0, 0}, std::move(tx)}});
  }
  const std::string long_circle = R"({"args":{"pose_via":)" + pose_json(p1) + R"(,"pose":)" + pose_json(p2) +
                                  R"(,"rad":)" + std::to_string(250 * 2 * std::numbers::pi) +
                                  R"(,"param":{"velocity":0.2,"acc":1.0}}})";
  std::vector<double> behind = start;
  behind[5] = 0.3;
  const std::string joint_move =
      R"({"args":{"pose":)" + pose_json(joint_pose(behind)) + R"(,"param":{"velocity":1,"acc":2}}})";
  constexpr int kLongCircles = 10;
  std::vector<std::string> circle_answers(kLongCircles);
  std::vector<std::thread> clients;
  for (int k = 0; k < kLongCircles; ++k) {
    clients.emplace_back([&, k] {
      const auto r = call(io, server, "move_circular", long_circle);
      circle_answers[static_cast<std::size_t>(k)] = r ? *r : r.error().message;
    });
  }
  std::this_thread::sleep_for(100ms);
  const auto sent = Clock::now();
  const auto moved = call(io, server, "move_joint", joint_move);
  const double waited_s = std::chrono::duration<double>(Clock::now() - sent).count();
  for (auto& c : clients) c.join();
  int too_long = 0;
  for (const auto& a : circle_answers) too_long += a.find("too long to judge") != std::string::npos ? 1 : 0;
  (void)call(io, server, "wait_move");

  std::printf("judge_burst: period %d ms, %d server workers, %s\n", o.period_ms, o.workers,
              o.rt ? "realtime priorities" : "normal priorities");
  print_phase(("at rest for " + std::to_string(static_cast<int>(o.seconds)) + " s").c_str(), side->idle);
  print_phase(("while " + std::to_string(moves) + " circles of 30 turns are judged behind a motion").c_str(),
              side->busy);
  std::printf("all answered after %.2f s (%d taken, %d refused); controller thread CPU meanwhile %.3f s\n", answered_s,
              taken, refused, controller_cpu);
  std::printf("a move_joint sent behind %d circles of 250 turns (%d refused as too long to judge): answered %s after "
              "%.2f s\n",
              kLongCircles, too_long, moved ? "(taken)" : ("(" + moved.error().message + ")").c_str(), waited_s);
  if (too_long != kLongCircles) std::printf("a circle's answer: %s\n", circle_answers[0].c_str());
  const double longest = longest_judging_ms(arm.sim.ctl().executors().motion);
  if (longest >= 0) std::printf("the controller thread's longest judging between two cycles: %.3f ms\n", longest);
  std::fflush(stdout);

  side->close();
  // The stores' threads run until the process ends.
  std::_Exit(0);
}
