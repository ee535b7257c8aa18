// The simulated controller's cycles while it executes move commands, in one process: the simulated arm
// (controller cycle on a tick thread of its own), the simulated side's JSON-RPC method table (its io on N worker
// threads, as the daemon runs it), and a client thread that issues joint moves one after the other as a client
// does: "move_joint" (through the robot handle and the controller's command queue), then "wait_move"; the moves
// go back and forth between two joint poses `amplitude` (default 0.05 rad) on either side of zero.
//
// Two phases: the arm at rest for S seconds, then the moves. Per phase:
// - late ticks: ticks that found the controller thread not waiting for them (the daemon's pacing thread logs
//   each as "tick fail: No Waker"), and refused ones;
// - tick lateness: when the tick thread woke, after the tick's deadline;
// - cycle lateness: when the controller finished the cycle the tick started, after the tick's deadline;
// both as p50 / p99 / max in microseconds; and the CPU time of the controller thread during the moves (its cycles
// and every command it executed), which the machine's load disturbs less than the lateness figures.
//
// Not a Google Benchmark: one run, printed figures.
//   move_load_bench [--moves N] [--amplitude RAD] [--seconds S] [--period-ms P] [--workers W] [--rt]
// --rt runs the tick and controller threads at the realtime priorities of the daemon (89 and 86; needs root).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

#include "jsonrpc_server/server.hpp"
#include "rc/velmar.hpp"

#include "controller/status/status.hpp"
#include "cycle_rig.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"

namespace {

using namespace cycle_rig;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void print_phase(const char* what, const Samples& s) {
  std::printf("%s: %llu late ticks (No Waker), %llu refused (Outdated)\n", what,
              static_cast<unsigned long long>(s.no_waker), static_cast<unsigned long long>(s.outdated));
  print_lateness("tick lateness", s.tick_us);
  print_lateness("cycle lateness", s.cycle_us);
}

}  // namespace

int main(int argc, char** argv) {
  // --moves is this program's own; the rest are the shared options.
  int moves = 1000;
  double amplitude = 0.05;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--moves" && i + 1 < argc) {
      moves = std::atoi(argv[++i]);
    } else if (std::string_view(argv[i]) == "--amplitude" && i + 1 < argc) {
      amplitude = std::atof(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  Options o = parse(static_cast<int>(rest.size()), rest.data(), 0);
  if (argc == static_cast<int>(rest.size())) o.seconds = 5;

  auto side = SimSide::open(o, "/tmp/move_load_XXXXXX");
  if (!side) return 1;
  asio::io_context& io = side->io;
  Arm& arm = *side->arm;
  const auto server = jsonrpc_server::RobotRpcServer::create(io, true);

  if (auto r = call(io, server, "start_sys"); !r) std::fprintf(stderr, "start_sys: %s\n", r.error().message.c_str());
  while (static_cast<int>(velmar::RC_SIMU.get()->get_status()->robot_state) != 5) std::this_thread::sleep_for(10ms);  // idle
  std::this_thread::sleep_for(1s);

  // Phase 1: at rest.
  arm.phase = &side->idle;
  arm.recording.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  arm.recording.store(false);

  // Phase 2: the moves, back and forth between two nearby joint poses; room for their cycles is reserved first.
  side->busy.reserve(static_cast<std::size_t>(moves) * 100 + 1000);
  arm.phase = &side->busy;
  auto target = [&](double a) {
    const std::string p = std::to_string(a), m = std::to_string(-a);
    return R"({"args":{"pose":{"kind":"JOINT","joint":{"joint":[)" + p + "," + m + "," + p + "," + p + "," + p + "," + m +
           R"(]}},"param":{"velocity":2,"acc":8}}})";
  };
  const std::string targets[2] = {target(amplitude), target(-amplitude)};
  int failed = 0;
  clockid_t controller_clock{};
  pthread_getcpuclockid(arm.cycle_thread.native_handle(), &controller_clock);
  const double cpu0 = cpu_seconds(controller_clock);
  arm.recording.store(true);
  const auto t0 = Clock::now();
  for (int k = 0; k < moves; ++k) {
    if (auto r = call(io, server, "move_joint", targets[k & 1]); !r) {
      if (++failed == 1) std::fprintf(stderr, "move_joint: %s\n", r.error().message.c_str());
      continue;
    }
    if (auto r = call(io, server, "wait_move"); !r && ++failed == 1) {
      std::fprintf(stderr, "wait_move: %s\n", r.error().message.c_str());
    }
  }
  const double moving_s = std::chrono::duration<double>(Clock::now() - t0).count();
  arm.recording.store(false);
  const double controller_cpu = cpu_seconds(controller_clock) - cpu0;

  std::printf("move_load: period %d ms, %d server workers, %s\n", o.period_ms, o.workers,
              o.rt ? "realtime priorities" : "normal priorities");
  print_phase(("at rest for " + std::to_string(static_cast<int>(o.seconds)) + " s").c_str(), side->idle);
  print_phase(("during " + std::to_string(moves) + " joint moves (" + std::to_string(failed) + " failed) in " +
               std::to_string(static_cast<int>(moving_s)) + " s")
                  .c_str(),
              side->busy);
  std::printf("controller thread CPU during the moves: %.3f s (%.1f us per cycle)\n", controller_cpu,
              side->busy.cycle_us.empty() ? 0.0 : 1e6 * controller_cpu / static_cast<double>(side->busy.cycle_us.size()));
  std::fflush(stdout);

  side->close();
  // The stores' threads run until the process ends.
  std::_Exit(0);
}
