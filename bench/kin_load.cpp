// The simulated controller's cycle lateness with and without a heavy kinematic data subscriber, in one process:
// the simulated arm (controller cycle on a tick thread of its own, moving back and forth all the time), the
// simulated side's JSON-RPC server on loopback (its io on N worker threads, as the daemon runs it), and one
// WebSocket client with 1024 "sub_kin_data" subscriptions at the fastest pacing (every new value).
//
// Phases of equal length: without the client, then with it. Per phase:
// - tick lateness: when the tick thread woke, after the tick's deadline;
// - cycle lateness: when the controller finished the cycle the tick started, after the tick's deadline;
// both as p50 / p99 / max in microseconds;
// - notifications received, and the process CPU time; with the client, the CPU time spent per notification
//   by everything but the client (the CPU above the phase without the client, less the client thread's own).
//
// Not a Google Benchmark: one run of a few seconds per phase.
//   kin_load_bench [--seconds S] [--period-ms P] [--subscribers N] [--workers W] [--rt]
// --rt runs the tick and controller threads at the realtime priorities of the daemon (89 and 86; needs root).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "test_support/net_client_async.hpp"
#include "util/clock.hpp"
#include "util/rt_thread.hpp"

#include "cycle_rig.hpp"
#include "rc/error.hpp"

namespace {

using namespace cycle_rig;

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// One WebSocket connection with `n` subscriptions; counts what it reads on a thread of its own.
struct Client {
  Client(std::uint16_t port, int n) : port(port), n(n) {}

  void start() {
    thread = std::thread([this] {
      name_thread("client");
      asio::co_spawn(io, run(), [this](std::exception_ptr e) {
        if (e && !stopping.load()) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            std::fprintf(stderr, "client: %s\n", x.what());
          }
        }
      });
      io.run();
      cpu_total = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    });
  }
  asio::awaitable<void> run() {
    test_support::AsyncWsClient ws(io.get_executor(), port);
    ws_ptr = &ws;
    for (int i = 0; i < n; ++i) {
      const std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
                              R"(,"method":"sub_kin_data","params":{"args":{"interval_min":0,"interval_max":0}}})";
      co_await ws.write(req);
    }
    for (;;) {
      const std::string_view text = co_await ws.read();
      if (text.starts_with(R"({"jsonrpc":"2.0","method":)")) {
        notifications.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(text.size(), std::memory_order_relaxed);
      } else if (text.find(R"("error")") != std::string_view::npos) {
        errors.fetch_add(1);
        if (errors.load() == 1) std::fprintf(stderr, "client: %.*s\n", static_cast<int>(text.size()), text.data());
      } else {
        answers.fetch_add(1);
      }
      if (mark_cpu.exchange(false)) cpu_at_mark = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    }
  }
  void stop() {
    stopping.store(true);
    asio::post(io, [this] {
      if (ws_ptr != nullptr) ws_ptr->shut();
    });
    thread.join();
  }

  std::uint16_t port;
  int n;
  asio::io_context io;
  std::thread thread;
  test_support::AsyncWsClient* ws_ptr = nullptr;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> notifications{0}, bytes{0}, answers{0}, errors{0};
  std::atomic<bool> mark_cpu{false};
  double cpu_at_mark = 0, cpu_total = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv, 1024);

  auto side = SimSide::open(o, "/tmp/kin_load_XXXXXX");
  if (!side) return 1;
  asio::io_context& io = side->io;
  Arm& arm = *side->arm;
  Samples& idle_phase = side->idle;
  Samples& busy_phase = side->busy;

  const auto server = jsonrpc_server::RobotRpcServer::create(io, true);
  auto handle = server.serve(io, 0);
  if (!handle) {
    std::fprintf(stderr, "serve: %s\n", handle.error().message().c_str());
    return 1;
  }

  // The arm moves back and forth for the whole run, so every cycle publishes a new kinematic value.
  Mover mover(io, server);
  std::this_thread::sleep_for(1s);

  const auto duration = std::chrono::duration<double>(o.seconds);
  // Phase 1: no client.
  arm.phase = &idle_phase;
  double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  arm.recording.store(true);
  std::this_thread::sleep_for(duration);
  arm.recording.store(false);
  const double idle_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;

  // Phase 2: the client subscribes; measured once every subscription has answered and the stream has settled.
  std::this_thread::sleep_for(50ms);
  arm.phase = &busy_phase;
  Client client(handle->port(), o.subscribers);
  client.start();
  const auto give_up = Clock::now() + 30s;
  while (client.answers.load() + client.errors.load() < static_cast<std::uint64_t>(o.subscribers) &&
         Clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  client.mark_cpu.store(true);
  while (client.mark_cpu.load()) std::this_thread::sleep_for(1ms);
  const double client_cpu0 = client.cpu_at_mark;
  const std::uint64_t n0 = client.notifications.load(), b0 = client.bytes.load();
  cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto threads0 = thread_ticks();
  const auto t0 = Clock::now();
  arm.recording.store(true);
  std::this_thread::sleep_for(duration);
  arm.recording.store(false);
  const double busy_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  const auto threads1 = thread_ticks();
  const double busy_s = std::chrono::duration<double>(Clock::now() - t0).count();
  client.mark_cpu.store(true);
  while (client.mark_cpu.load()) std::this_thread::sleep_for(1ms);
  const double client_cpu = client.cpu_at_mark - client_cpu0;
  const std::uint64_t notifications = client.notifications.load() - n0;
  const std::uint64_t bytes = client.bytes.load() - b0;

  client.stop();
  mover.stop();
  handle->stop();

  std::printf("kin_load: period %d ms, %d subscribers on one WebSocket connection, %d server workers, %s, %.0f s "
              "per phase\n",
              o.period_ms, o.subscribers, o.workers, o.rt ? "realtime priorities" : "normal priorities", o.seconds);
  std::printf("without subscribers (process CPU %.1f %%)\n", 100 * idle_cpu / o.seconds);
  print_lateness("tick lateness", idle_phase.tick_us);
  print_lateness("cycle lateness", idle_phase.cycle_us);
  std::printf("with subscribers: %llu answers, %llu errors, %.0f notifications/s, %.1f MB/s (process CPU %.1f %%, "
              "client thread %.1f %%)\n",
              static_cast<unsigned long long>(client.answers.load()),
              static_cast<unsigned long long>(client.errors.load()), static_cast<double>(notifications) / busy_s,
              static_cast<double>(bytes) / busy_s / 1e6, 100 * busy_cpu / busy_s, 100 * client_cpu / busy_s);
  print_lateness("tick lateness", busy_phase.tick_us);
  print_lateness("cycle lateness", busy_phase.cycle_us);
  if (notifications > 0) {
    const double server_cpu = busy_cpu - idle_cpu * busy_s / o.seconds - client_cpu;
    std::printf("CPU per notification: %.2f us server side (process less the client thread, above the phase "
                "without subscribers), %.2f us with the client's reading\n",
                1e6 * server_cpu / static_cast<double>(notifications),
                1e6 * (server_cpu + client_cpu) / static_cast<double>(notifications));
  }
  std::printf("CPU by thread with subscribers (%% of one core):");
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
