// The simulated controller's cycle lateness with and without status polling streams of the public gRPC service,
// in one process: the simulated arm (controller cycle on a tick thread of its own, moving back and forth all the
// time), the simulated side's JSON-RPC server (to move the arm) and robotc.RobotController on loopback (their io
// on N worker threads, as the daemon runs them), and a grpcio client process (bench/grpc_poll_client.py) with N
// GetRobotBriefData streams at the fastest rate: each sends its next request as soon as its reply arrived, so
// every stream takes one item from every status publication.
//
// Phases of equal length: without the streams, then with them. Per phase:
// - tick lateness: when the tick thread woke, after the tick's deadline;
// - cycle lateness: when the controller finished the cycle the tick started, after the tick's deadline;
// both as p50 / p99 / max in microseconds; with the streams, the items received per second and the CPU by thread.
//
// Not a Google Benchmark: one run of a few seconds per phase.
//   grpc_poll_load_bench [--seconds S] [--period-ms P] [--subscribers N] [--workers W] [--rt] [--h2-shared]
// The gRPC connections run on W threads of their own, as the daemon runs them; --h2-shared runs them on the
// workers instead (as the daemon did before).
// --rt runs the tick and controller threads at the realtime priorities of the daemon (89 and 86; needs root).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "config/config.hpp"
#include "controller/controller.hpp"
#include "controller/sim_arm/arm.hpp"
#include "jsonrpc_server/server.hpp"
#include "orvik_grpc/services.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "util/clock.hpp"
#include "util/reactors.hpp"
#include "util/rt_thread.hpp"

#include "cycle_rig.hpp"
#include "rc/error.hpp"

namespace {

using namespace cycle_rig;

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// A port that was free a moment ago.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  bool h2_shared = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--h2-shared") {
      h2_shared = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  const Options o = parse(static_cast<int>(args.size()), args.data(), 64);
  // As the daemon places the connections (kept to the end: the process exits with them running).
  orvik_grpc::Limits limits;
  if (!h2_shared) {
    limits.threads = new util::Reactors("orvik-h2", static_cast<unsigned>(std::max(1, o.workers)),
                                        util::Reactors::Names::Numbered);
  }

  auto side = SimSide::open(o, "/tmp/grpc_poll_load_XXXXXX");
  if (!side) return 1;
  asio::io_context& io = side->io;
  Arm& arm = *side->arm;
  Samples& idle_phase = side->idle;
  Samples& busy_phase = side->busy;

  const auto server = jsonrpc_server::RobotRpcServer::create(io, true);
  const std::uint16_t grpc_port = free_port();
  if (auto r = orvik_grpc::serve(io, grpc_port, orvik_grpc::robot_controller_service(true), limits); !r) {
    std::fprintf(stderr, "gRPC serve: %s\n", r.error().message().c_str());
    return 1;
  }

  // The arm moves back and forth for the whole run, so every cycle publishes a new status.
  Mover mover(io, server);
  std::this_thread::sleep_for(1s);

  const auto duration = std::chrono::duration<double>(o.seconds);
  // Phase 1: no streams.
  arm.phase = &idle_phase;
  double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  arm.recording.store(true);
  std::this_thread::sleep_for(duration);
  arm.recording.store(false);
  const double idle_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;

  // Phase 2: the client process opens its streams, says "ready" once each has had an item, polls for the phase
  // (plus a margin), then prints the items it received during the phase.
  arm.phase = &busy_phase;
  const std::string command = "/usr/bin/python3 " + (std::filesystem::path(ORVIK_SOURCE_DIR) / "bench" / "grpc_poll_client.py").string() +
                              " " + std::to_string(grpc_port) + " " + std::to_string(o.subscribers) + " " +
                              std::to_string(o.seconds);
  FILE* client = popen(command.c_str(), "r");
  if (client == nullptr) {
    std::fprintf(stderr, "cannot start %s\n", command.c_str());
    return 1;
  }
  char line[256];
  bool ready = false;
  while (std::fgets(line, sizeof line, client) != nullptr) {
    if (std::string_view(line).starts_with("ready")) {
      ready = true;
      break;
    }
    std::fputs(line, stderr);
  }
  if (!ready) {
    std::fprintf(stderr, "the client did not get ready\n");
    return 1;
  }
  cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto threads0 = thread_ticks();
  const auto t0 = Clock::now();
  arm.recording.store(true);
  std::this_thread::sleep_for(duration);
  arm.recording.store(false);
  const double busy_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  const auto threads1 = thread_ticks();
  const double busy_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string report;
  while (std::fgets(line, sizeof line, client) != nullptr) report += line;
  pclose(client);
  while (!report.empty() && report.back() == '\n') report.pop_back();

  mover.stop();

  std::printf("grpc_poll_load: period %d ms, %d GetRobotBriefData streams at the fastest rate, %d server workers, "
              "connections %s, %s, %.0f s per phase\n",
              o.period_ms, o.subscribers, o.workers, h2_shared ? "on the workers" : "on threads of their own",
              o.rt ? "realtime priorities" : "normal priorities", o.seconds);
  std::printf("without streams (process CPU %.1f %%)\n", 100 * idle_cpu / o.seconds);
  print_lateness("tick lateness", idle_phase.tick_us);
  print_lateness("cycle lateness", idle_phase.cycle_us);
  std::printf("with streams: client %s (process CPU %.1f %%)\n",
              report.empty() ? "reported nothing" : report.c_str(), 100 * busy_cpu / busy_s);
  print_lateness("tick lateness", busy_phase.tick_us);
  print_lateness("cycle lateness", busy_phase.cycle_us);
  std::printf("CPU by thread with streams (%% of one core):");
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& [name, ticks] : threads1) {
    const auto before = threads0.find(name);
    const double used = static_cast<double>(ticks - (before == threads0.end() ? 0 : before->second)) / hz / busy_s;
    if (used >= 0.005) std::printf(" %s %.0f", name.c_str(), 100 * used);
  }
  std::printf("\n");
  std::fflush(stdout);

  side->close();
  // The server's feeders and the stores' threads run until the process ends.
  std::_Exit(0);
}
