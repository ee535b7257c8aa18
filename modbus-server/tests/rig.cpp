#include "rig.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config/config.hpp"
#include "controller/sim_arm/arm.hpp"
#include "orvik_modbus_server/server.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "task/services.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_root.hpp"
#include "test_support/source_dir.hpp"

namespace modbus_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Everything lives until the process ends: detached threads use it to the end.
struct Rig {
  Rig() {
    root = new test_support::TempRoot();
    auto* tool_io = new asio::io_context();
    auto tool = velmar::tool::Tool::open(*tool_io);
    velmar::tool::add_services(*tool);  // the numbered signals, the task store's services
    velmar::TOOL.set(std::move(tool));
    std::thread([tool_io] {
      auto guard = asio::make_work_guard(*tool_io);
      tool_io->run();
    }).detach();
    const std::filesystem::path assets = test_support::source_assets();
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
    options.first_tick_delay = 10ms;
    options.exiting = &exiting;
    auto threads = controller::start_simulation(std::move(ctl), options);
    velmar::RC_SIMU.set(std::make_unique<velmar::Velmar>(config, std::move(channel), std::move(eventer),
                                                         std::move(watcher), threads.ch));
    EXPECT_TRUE(test_support::eventually([] { return !velmar::RC_SIMU.get()->get_status()->dh_params.empty(); }));
    for (int i = 0; i < 2; ++i) {
      std::thread([this] {
        auto guard = asio::make_work_guard(io);
        io.run();
      }).detach();
    }
  }
  test_support::TempRoot* root = nullptr;
  std::atomic<bool> exiting{false};
  asio::io_context io;
};

}  // namespace

asio::io_context& io() {
  static Rig* r = new Rig();
  return r->io;
}

util::Reactors& homes() {
  static auto* h = new util::Reactors(orvik_modbus_server::make_homes());
  return *h;
}

}  // namespace modbus_test
