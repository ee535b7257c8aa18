#pragma once
// The simulated robot's back end: its controller and the simulated bus, run by two threads.
//   auto threads = controller::start_simulation(std::move(ctl));   // "executor-simu" and "simu"
//   robot instance keeps threads.ch to set the simulated pose; threads.executor.detach(); threads.simu.detach();
// "simu" (realtime priority 89) sleeps 1 s, then ticks the controller every 10 ms; "executor-simu" (priority 86)
// waits on the controller and, on every tick, solves the simulated arm and runs the cycle. Both leave when the
// exit flag is raised.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "controller/controller.hpp"
#include "controller/sim_arm/bus.hpp"
#include "util/thread.hpp"
#include "util/tick.hpp"
#include "util/will_exit.hpp"

namespace controller {

class Simulation {
 public:
  /// The back end of `ctl`: the simulated bus is always up (connected).
  explicit Simulation(std::unique_ptr<controller::Controller> ctl);

  /// A sending end of the pose queue, for the robot instance.
  net::simulation::SimuSender get_ch() const { return net_.get_ch(); }
  controller::Controller& ctl() noexcept { return *ctl_; }
  net::simulation::Simulation& net() noexcept { return net_; }

  /// One round of the loop: waits for a tick or a command; on a tick solves the arm and runs the cycle (true),
  /// after a command does nothing more (false).
  bool step();
  /// Steps until `exiting` is raised (checked before every wait).
  void run(const std::atomic<bool>& exiting);

 private:
  std::unique_ptr<controller::Controller> ctl_;
  net::simulation::Simulation net_;
};

/// How the simulation threads start.
struct SimuOptions {
  /// Realtime priorities; 0 leaves the thread's scheduling unchanged (which needs no root).
  std::uint8_t executor_priority = 86;
  std::uint8_t simu_priority = 89;
  std::chrono::nanoseconds first_tick_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds period = std::chrono::milliseconds(10);
  /// Raised once to end both threads.
  const std::atomic<bool>* exiting = &will_exit::EXITING;
};

/// The running simulated robot.
struct SimuThreads {
  net::simulation::SimuSender ch;
  util::thread::JoinHandle<void> executor;  ///< "executor-simu"; owns the back end and drops it when leaving
  util::thread::JoinHandle<void> simu;      ///< "simu"
};

/// Wraps `ctl` in its back end and starts "executor-simu" and "simu". A realtime priority that cannot be set
/// (the process is not root) ends the program through the panic path. When the exit flag is raised, "simu"
/// ticks once more so that a waiting "executor-simu" sees it. Allocates.
SimuThreads start_simulation(std::unique_ptr<controller::Controller> ctl, SimuOptions options = {});

}  // namespace controller
