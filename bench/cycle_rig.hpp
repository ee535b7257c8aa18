#pragma once
// What the cycle-lateness measurement programs share: their options, the simulated arm on a tick thread and a
// cycle thread of their own with the lateness samples of each phase, per-thread CPU, percentiles, and calls of
// the JSON-RPC method table, the simulated side. Header of the programs in this folder only (they define
// ORVIK_SOURCE_DIR).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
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
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>

#include "config/config.hpp"
#include "controller/controller.hpp"
#include "controller/sim_arm/arm.hpp"
#include "jsonrpc_server/server.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "util/clock.hpp"
#include "util/rt_thread.hpp"

namespace cycle_rig {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  double seconds = 10;
  int period_ms = 10;
  int subscribers = 0;  // the program's own default unless given
  int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool rt = false;
};

inline Options parse(int argc, char** argv, int default_subscribers) {
  Options o;
  o.subscribers = default_subscribers;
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

inline double cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

inline void set_priority(bool rt, std::uint8_t priority) {
  if (!rt) return;
  auto t = rt_thread::RtThread::create(priority);
  if (!t) {
    std::fprintf(stderr, "realtime priority %u refused\n", priority);
    std::exit(1);
  }
}

/// Lateness samples of the running phase, written by one thread each; the ticks the controller thread was not
/// waiting for ("tick fail: No Waker" in the daemon) and refused ones, counted by the tick thread.
struct Samples {
  std::vector<double> tick_us, cycle_us;
  std::uint64_t no_waker = 0, outdated = 0;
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
        const bool rec = recording.load();
        if (rec) ticks().push_back(std::chrono::duration<double, std::micro>(woke - deadline).count());
        if (auto r = tick.tick(clock_source::now()); !r && rec) {
          ++(r.error() == util::tick::TickError::NoWaker ? phase.load()->no_waker : phase.load()->outdated);
        }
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
inline std::map<std::string, long> thread_ticks() {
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

inline double at(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

inline void print_lateness(const char* what, std::vector<double> v) {
  std::printf("  %-16s n=%-6zu p50=%8.1f us  p99=%8.1f us  max=%8.1f us\n", what, v.size(), at(v, 0.5), at(v, 0.99),
              v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

/// Calls a method of the table on `io` and waits for it.
inline jsonrpc_server::rpc::MethodResult call(asio::io_context& io, const jsonrpc_server::RobotRpcServer& server,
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

/// Starts the simulated arm's system, waits until it is idle, then moves it back and forth between two joint
/// poses through the JSON-RPC methods until stopped, so that every cycle has a motion to compute and a new state to
/// publish.
struct Mover {
  std::atomic<bool> moving{true};
  std::thread thread;

  Mover(asio::io_context& io, const jsonrpc_server::RobotRpcServer& server) {
    if (auto r = call(io, server, "start_sys"); !r) std::fprintf(stderr, "start_sys: %s\n", r.error().message.c_str());
    while (static_cast<int>(velmar::RC_SIMU.get()->get_status()->robot_state) != 5) std::this_thread::sleep_for(10ms);  // idle
    thread = std::thread([this, &io, &server] {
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
  }
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;
  ~Mover() { stop(); }

  /// Ends the motion loop once its current move has finished.
  void stop() {
    moving.store(false);
    if (thread.joinable()) thread.join();
  }
};

/// The simulated side of a measurement: a data root of its own, the io on `workers` threads, the process-wide
/// tool, and the simulated controller on its tick and cycle threads (sampling into `idle` until switched) behind
/// the robot handle RC_SIMU, started and with its DH parameters published.
struct SimSide {
  std::string root;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  orvik_rc_config::Config config;
  std::unique_ptr<Arm> arm;
  Samples idle, busy;

  /// Null (with a line on stderr) when the data root or the controller cannot be made. `root_template` ends
  /// in "XXXXXX".
  static std::unique_ptr<SimSide> open(const Options& o, std::string root_template) {
    auto s = std::make_unique<SimSide>();
    if (mkdtemp(root_template.data()) == nullptr) {
      std::fprintf(stderr, "no data root\n");
      return nullptr;
    }
    s->root = root_template;
    setenv("ORVIK_ROOT", s->root.c_str(), 1);
    for (int i = 0; i < o.workers; ++i) s->workers.emplace_back([io = &s->io] {
        name_thread("worker");
        io->run();
      });
    velmar::TOOL.set(velmar::tool::Tool::open(s->io));

    const std::filesystem::path assets = std::filesystem::path(ORVIK_SOURCE_DIR) / "assets";
    s->config.merge(orvik_rc_config::arm_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
    s->config.merge(orvik_rc_config::box_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
    auto ctl = controller::controller::Controller::create(s->config, /*simu=*/true);
    if (!ctl) {
      std::fprintf(stderr, "controller configuration refused\n");
      return nullptr;
    }
    auto channel = (*ctl)->cmd_channel;
    auto eventer = (*ctl)->eventer();
    auto watcher = (*ctl)->get_status_watcher();
    s->arm = std::make_unique<Arm>(std::move(*ctl), o);
    const auto expected = static_cast<std::size_t>(o.seconds * 1000.0 / o.period_ms * 2 + 1000);
    s->idle.reserve(expected);
    s->busy.reserve(expected);
    s->arm->phase = &s->idle;
    velmar::RC_SIMU.set(std::make_unique<velmar::Velmar>(s->config, std::move(channel), std::move(eventer),
                                                         std::move(watcher), s->arm->sim.get_ch()));
    s->arm->start(o.rt);
    while (velmar::RC_SIMU.get()->get_status()->dh_params.empty()) std::this_thread::sleep_for(5ms);
    return s;
  }

  /// Stops the arm and removes the data root (the servers' threads run until the process ends).
  void close() {
    arm->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

}  // namespace cycle_rig
