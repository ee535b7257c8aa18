#pragma once
// The simulated robot as start-up builds it, for tests and benchmarks: the arm and box configuration of the
// source tree's assets, the simulated arm's controller on its two threads (without realtime priorities) and the
// robot instance on it.
#include <atomic>
#include <chrono>
#include <memory>

#include "config/config.hpp"
#include "controller/sim_arm/arm.hpp"
#include "rc/velmar.hpp"

namespace rc_test {

/// The configuration of robot 0 in the source tree's assets (its arm file merged with its box file).
orvik_rc_config::Config asset_config();

/// A running simulated robot. Its threads end once the `exiting` flag it was started with is raised; whoever owns
/// the threads joins them.
struct Simulated {
  std::unique_ptr<velmar::Velmar> rc;
  controller::SimuThreads threads;
};

/// Starts the simulated robot of `config`; its threads end once `*exiting` is raised. The first cycle runs after
/// `first_tick_delay`. With `joints`, the robot instance drives the simulated joints too (as the daemon's
/// simulated side does); without, it has no joint channel.
Simulated start_simulated(const orvik_rc_config::Config& config, const std::atomic<bool>* exiting,
                          std::chrono::nanoseconds first_tick_delay = std::chrono::milliseconds(10),
                          bool joints = true);

}  // namespace rc_test
