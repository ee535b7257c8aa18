#pragma once
// Robot instances at start-up: init builds the real robot, the simulated robot or both, re-applies their stored
// settings, stores each in its slot (velmar::RC_REAL, velmar::RC_SIMU) and then opens the initialisation gate.
//   co_await velmar::init(config, /*simulated=*/true, /*real=*/false);   // simulation-only mode
// Log target "velmar".
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "config/config.hpp"
#include "rc/velmar.hpp"
#include "util/will_exit.hpp"

namespace velmar {

/// How a robot's threads start. The defaults are the daemon's; tests lower the priorities to 0 (scheduling
/// unchanged, no root needed) and give an exit flag of their own.
struct ExecutorOptions {
  std::uint8_t simu_priority = 89;           ///< "simu"
  std::uint8_t simu_executor_priority = 86;  ///< "executor-simu"
  std::uint8_t ecat_priority = 99;           ///< "ecat"
  std::chrono::nanoseconds first_tick_delay = std::chrono::seconds(1);  ///< before "simu" starts its period
  const std::atomic<bool>* exiting = &will_exit::EXITING;
};

/// The tick value a new controller is primed with, so that its first wait for a tick ends at once.
inline constexpr std::uint64_t kPrimedTick = 9'000'000;

/// Builds one robot: its controller, the threads that pace and run it, and the automatic power-on task (spawned
/// on the caller's executor; it waits for the initialisation gate, then powers the arm on when
/// `config.cfg.auto_arm_power` and enables the joints when `config.cfg.auto_enable_joint`, logging
/// "Failed to auto_arm_power." or "Failed to auto_enable_joint." at Error on failure).
/// The simulated robot (`simu`): "simu" and "executor-simu", and the sender of simulated joint poses.
/// The real robot: opens the EtherCAT master (6 attempts, each after 1 s) and takes the panic path with
/// "failed to init EtherCat" when it cannot.
/// A controller that cannot be built takes the panic path. Thread: the start-up coroutine; may block (real arm).
boost::asio::awaitable<std::unique_ptr<Velmar>> start_executor(orvik_rc_config::Config config, bool simu,
                                                                ExecutorOptions options = {});

/// Re-applies the stored settings to `rc` through the robot operations a client's change uses, writing nothing
/// (velmar::cmd::Robot::replays_store: what is stored is in force whatever the disk can take): unfinished task
/// records become Interrupt; from the arm configuration store the DH parameters and servo parameters; from the
/// user configuration store the virtual addresses of the machine's interfaces, the pin directions, LED styles,
/// velocity factor, TCP, payload, gravity and collision settings, then the limits (Robot::apply_stored_limits).
/// Each step is independent: an absent or undecodable value skips it, a failed operation is dropped, except the
/// limits: stored limits that cannot be put in force hold every motion of the robot, and the log says why. Logs
/// nothing else of its own.
boost::asio::awaitable<void> init_rc(const Velmar& rc);

/// Builds the robots asked for, real first: each is stored in its slot, has its settings re-applied and is
/// logged ("finish init real velmar", "finish init simu velmar"); then the gate opens ("finish init velmar").
/// A slot that is already filled takes the panic path.
boost::asio::awaitable<void> init(orvik_rc_config::Config config, bool simulated, bool real,
                                  ExecutorOptions options = {});

}  // namespace velmar
