#include "sim_side.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "config/config.hpp"
#include "controller/sim_arm/arm.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "task/services.hpp"
#include "test_support/temp_root.hpp"

namespace bench_support {

namespace asio = boost::asio;

void start_simulated_side() {
  new test_support::TempRoot();
  auto* tool_io = new asio::io_context();
  auto tool = velmar::tool::Tool::open(*tool_io);
  velmar::tool::add_services(*tool);
  velmar::TOOL.set(std::move(tool));
  std::thread([tool_io] {
    auto guard = asio::make_work_guard(*tool_io);
    tool_io->run();
  }).detach();
  const std::filesystem::path assets = std::filesystem::path(ORVIK_SOURCE_DIR) / "assets";
  orvik_rc_config::Config config;
  config.merge(orvik_rc_config::arm_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
  config.merge(orvik_rc_config::box_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
  auto ctl = controller::controller::Controller::create(config, /*simu=*/true).value();
  auto channel = ctl->cmd_channel;
  auto eventer = ctl->eventer();
  auto watcher = ctl->get_status_watcher();
  controller::SimuOptions options;
  options.executor_priority = 0;
  options.simu_priority = 0;
  options.exiting = new std::atomic<bool>(false);
  auto threads = controller::start_simulation(std::move(ctl), options);
  velmar::RC_SIMU.set(std::make_unique<velmar::Velmar>(config, std::move(channel), std::move(eventer),
                                                       std::move(watcher), threads.ch));
}

}  // namespace bench_support
