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
//   grpc_poll_load_bench [--seconds S] [--period-ms P] [--subscribers N] [--workers W] [--rt]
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
#include "controller/simulation.hpp"
#include "jsonrpc_server/server.hpp"
#include "orvik_grpc/services.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "util/clock.hpp"
#include "util/rt_thread.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  double seconds = 10;
  int period_ms = 10;
  int subscribers = 64;
  int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool rt = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      o.seconds = std::atof(next());
    } else if (a == "--period-ms") {
      o.period_ms = std::atoi(next());
    } else if (a == "--subscribers") {
      o.subscribers = std::atoi(next());
    } else if (a == "--workers") {
      o.workers = std::atoi(next());
    } else if (a == "--rt") {
      o.rt = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  return o;
}

double cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void set_priority(bool rt, std::uint8_t priority) {
  if (!rt) return;
  auto t = rt_thread::RtThread::create(priority);
  if (!t) {
    std::fprintf(stderr, "realtime priority %u refused\n", priority);
    std::exit(1);
  }
}

/// Lateness samples of the running phase, written by one thread each.
struct Samples {
  std::vector<double> tick_us, cycle_us;
  void reserve(std::size_t n) {
    tick_us.reserve(n);
    cycle_us.reserve(n);
  }
};

/// The simulated controller on two threads of its own: a tick every period (absolute deadlines) and the cycle.
struct Arm {
  Arm(std::unique_ptr<controller::controller::Controller> ctl, const Options& o)
      : tick(ctl->get_tick_ch()), sim(std::move(ctl)), period(std::chrono::milliseconds(o.period_ms)) {}

  void start(bool rt) {
    cycle_thread = std::thread([this, rt] {
      name_thread("cycle");
      set_priority(rt, 86);
      while (!exiting.load()) {
        if (!sim.step()) continue;
        const auto end = Clock::now();
        const auto deadline = Clock::time_point(Clock::duration(last_deadline.load()));
        if (recording.load()) cycle().push_back(std::chrono::duration<double, std::micro>(end - deadline).count());
      }
    });
    tick_thread = std::thread([this, rt] {
      name_thread("tick");
      set_priority(rt, 89);
      auto deadline = Clock::now() + 100ms;
      while (!exiting.load()) {
        std::this_thread::sleep_until(deadline);
        const auto woke = Clock::now();
        last_deadline.store(deadline.time_since_epoch().count());
        if (recording.load()) ticks().push_back(std::chrono::duration<double, std::micro>(woke - deadline).count());
        (void)tick.tick(clock_source::now());
        deadline += period;
        // A tick thread far behind starts again from now rather than ticking in a burst.
        if (deadline < Clock::now()) deadline = Clock::now() + period;
      }
      (void)tick.tick(clock_source::now());
    });
  }
  void stop() {
    exiting.store(true);
    tick_thread.join();
    cycle_thread.join();
  }
  std::vector<double>& ticks() { return phase.load()->tick_us; }
  std::vector<double>& cycle() { return phase.load()->cycle_us; }

  util::tick::Tick tick;
  controller::Simulation sim;
  std::chrono::nanoseconds period;
  std::atomic<bool> exiting{false};
  std::atomic<bool> recording{false};
  std::atomic<Clock::rep> last_deadline{0};
  std::atomic<Samples*> phase{nullptr};  // switched while not recording
  std::thread tick_thread, cycle_thread;
};

/// CPU ticks (user + system) per thread name of this process.
std::map<std::string, long> thread_ticks() {
  std::map<std::string, long> out;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm"), stat(t.path() / "stat");
    std::string name, line;
    std::getline(comm, name);
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    out[name] += utime + stime;
  }
  return out;
}

double at(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void print_lateness(const char* what, std::vector<double> v) {
  std::printf("  %-16s n=%-6zu p50=%8.1f us  p99=%8.1f us  max=%8.1f us\n", what, v.size(), at(v, 0.5), at(v, 0.99),
              v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

/// Calls a method of the table on `io` and waits for it.
jsonrpc_server::rpc::MethodResult call(asio::io_context& io, const jsonrpc_server::RobotRpcServer& server,
                                       const char* name, std::optional<std::string> params = {}) {
  const auto* entry = server.methods().find(name);
  if (entry == nullptr) return std::unexpected(jsonrpc_server::rpc::ErrorObject::internal_error());
  auto run = [](const jsonrpc_server::rpc::Entry* e,
                std::optional<std::string> p) -> asio::awaitable<jsonrpc_server::rpc::MethodResult> {
    std::optional<std::string_view> view;
    if (p) view = *p;
    co_return co_await e->method(view);
  };
  return asio::co_spawn(io, run(entry, std::move(params)), asio::use_future).get();
}


/// A port that was free a moment ago.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);

  // A data root of its own, removed at the end.
  char root_template[] = "/tmp/grpc_poll_load_XXXXXX";
  const char* root = mkdtemp(root_template);
  if (root == nullptr) return 1;
  setenv("ORVIK_ROOT", root, 1);

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < o.workers; ++i) workers.emplace_back([&io] {
      name_thread("worker");
      io.run();
    });
  velmar::TOOL.set(velmar::tool::Tool::open(io));

  const std::filesystem::path assets = std::filesystem::path(ORVIK_SOURCE_DIR) / "assets";
  orvik_rc_config::Config config;
  config.merge(orvik_rc_config::arm_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
  config.merge(orvik_rc_config::box_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
  auto ctl = controller::controller::Controller::create(config, /*simu=*/true);
  if (!ctl) {
    std::fprintf(stderr, "controller configuration refused\n");
    return 1;
  }
  auto channel = (*ctl)->cmd_channel;
  auto eventer = (*ctl)->eventer();
  auto watcher = (*ctl)->get_status_watcher();
  Arm arm(std::move(*ctl), o);
  Samples idle_phase, busy_phase;
  const auto expected = static_cast<std::size_t>(o.seconds * 1000.0 / o.period_ms * 2 + 1000);
  idle_phase.reserve(expected);
  busy_phase.reserve(expected);
  arm.phase = &idle_phase;
  velmar::RC_SIMU.set(std::make_unique<velmar::Velmar>(config, std::move(channel), std::move(eventer),
                                                       std::move(watcher), arm.sim.get_ch()));
  arm.start(o.rt);
  while (velmar::RC_SIMU.get()->get_status()->dh_params.empty()) std::this_thread::sleep_for(5ms);

  const auto server = jsonrpc_server::RobotRpcServer::create(true);
  const std::uint16_t grpc_port = free_port();
  if (auto r = orvik_grpc::serve(io, grpc_port, orvik_grpc::robot_controller_service(true)); !r) {
    std::fprintf(stderr, "gRPC serve: %s\n", r.error().message().c_str());
    return 1;
  }

  // The arm moves back and forth for the whole run, so every cycle publishes a new status.
  if (auto r = call(io, server, "start_sys"); !r) std::fprintf(stderr, "start_sys: %s\n", r.error().message.c_str());
  while (static_cast<int>(velmar::RC_SIMU.get()->get_status()->robot_state) != 5) std::this_thread::sleep_for(10ms);  // idle
  std::atomic<bool> moving{true};
  std::thread mover([&] {
    name_thread("mover");
    const char* targets[2] = {
        R"({"args":{"pose":{"kind":"JOINT","joint":{"joint":[0.6,-0.3,0.5,0.2,0.4,-0.2]}},"param":{"velocity":0.6,"acc":1}}})",
        R"({"args":{"pose":{"kind":"JOINT","joint":{"joint":[-0.6,0.3,-0.5,-0.2,-0.4,0.2]}},"param":{"velocity":0.6,"acc":1}}})"};
    for (int k = 0; moving.load(); ++k) {
      if (auto r = call(io, server, "move_joint", targets[k & 1]); !r) {
        std::fprintf(stderr, "move_joint: %s\n", r.error().message.c_str());
        std::this_thread::sleep_for(100ms);
      }
      (void)call(io, server, "wait_move");
    }
  });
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

  moving.store(false);
  mover.join();

  std::printf("grpc_poll_load: period %d ms, %d GetRobotBriefData streams at the fastest rate, %d server workers, "
              "%s, %.0f s per phase\n",
              o.period_ms, o.subscribers, o.workers, o.rt ? "realtime priorities" : "normal priorities", o.seconds);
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

  arm.stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  // The server's feeders and the stores' threads run until the process ends.
  std::_Exit(0);
}
