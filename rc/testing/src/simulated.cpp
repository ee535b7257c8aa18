/*
 * Assembles a complete simulated robot in one call: a controller in simulation mode, its running
 * threads and a robot instance wired to its channels. The configuration can come from the asset
 * files, with the box file merged over the arm file.
 */
#include "rc/testing/simulated.hpp"

#include <optional>
#include <utility>

#include "controller/controller.hpp"
#include "rc/instance.hpp"
#include "test_support/source_dir.hpp"

namespace rc_test {

orvik_rc_config::Config asset_config() {
  const auto assets = test_support::source_assets();
  orvik_rc_config::Config config;
  (void)config.merge(orvik_rc_config::arm_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
  (void)config.merge(orvik_rc_config::box_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
  return config;
}

Simulated start_simulated(const orvik_rc_config::Config& config, const std::atomic<bool>* exiting,
                          std::chrono::nanoseconds first_tick_delay, bool joints) {
  auto ctl = controller::controller::Controller::create(config, /*simu=*/true).value();
  // The channel, eventer and watcher must be taken here, because the controller is moved into its
  // threads below.
  auto channel = ctl->cmd_channel;
  auto eventer = ctl->eventer();
  auto watcher = ctl->get_status_watcher();
  controller::SimuOptions options;
  options.executor_priority = 0;
  options.simu_priority = 0;
  options.first_tick_delay = first_tick_delay;
  // Only the pointer is passed on, so the flag must outlive the threads.
  options.exiting = exiting;
  auto threads = controller::start_simulation(std::move(ctl), options);
  std::optional<controller::net::simulation::SimuSender> channel_of_joints;
  // Copies the sender, so the returned threads keep theirs too.
  if (joints) channel_of_joints = threads.ch;
  auto rc = std::make_unique<velmar::Velmar>(config, std::move(channel), std::move(eventer), std::move(watcher),
                                             std::move(channel_of_joints));
  return Simulated{std::move(rc), std::move(threads)};
}

}  // namespace rc_test
