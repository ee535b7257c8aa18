#include "task/testing/services.hpp"

#include <filesystem>

#include "rc/error.hpp"
#include "rc/init.hpp"
#include "rc/instance.hpp"
#include "task/services.hpp"
#include "test_support/temp_root.hpp"
#include "util/atomic_log.hpp"
#include "test_support/source_dir.hpp"

namespace task_test {

using namespace std::chrono_literals;

velmar::tool::Tool& services() {
  struct Services {
    Services() {
      atomic_log::init(3);
      // Leaked on purpose: the services outlive every test and every thread of the process.
      root = new test_support::TempRoot();
      io = new boost::asio::io_context();
      auto tool = run(velmar::tool::create_tool(*io));
      velmar::TOOL.set(std::move(tool));
      velmar::INITED.add_permits(velmar::kInitPermits);
      std::thread([io = io] {
        auto guard = boost::asio::make_work_guard(*io);
        io->run();
      }).detach();
    }
    test_support::TempRoot* root = nullptr;
    boost::asio::io_context* io = nullptr;
  };
  static Services s;
  return *velmar::TOOL.get();
}

void finish_all_tasks() { services().task.clear_all_tasks(); }

namespace {

orvik_rc_config::Config arm_config() {
  const std::filesystem::path assets = test_support::source_assets();
  orvik_rc_config::Config c;
  c.merge(orvik_rc_config::arm_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
  c.merge(orvik_rc_config::box_config_file(assets, 0), orvik_rc_config::MERGE_ALL);
  return c;
}

}  // namespace

SimRobot::SimRobot(bool simu) {
  (void)services();
  const auto config = arm_config();
  auto ctl = controller::controller::Controller::create(config, /*simu=*/true).value();
  auto channel = ctl->cmd_channel;
  auto eventer = ctl->eventer();
  eventer_.emplace(eventer);
  auto watcher = ctl->get_status_watcher();
  controller::SimuOptions options;
  options.executor_priority = 0;
  options.simu_priority = 0;
  options.first_tick_delay = 10ms;
  options.exiting = &exiting_;
  threads_.emplace(controller::start_simulation(std::move(ctl), options));
  std::optional<controller::net::simulation::SimuSender> joints;
  if (simu) joints = threads_->ch;
  rc = std::make_unique<velmar::Velmar>(config, std::move(channel), std::move(eventer), std::move(watcher),
                                        std::move(joints));
  eventually([&] { return !rc->get_status()->dh_params.empty(); });
}

SimRobot::~SimRobot() {
  exiting_ = true;
  threads_->simu.join();
  threads_->executor.join();
}

}  // namespace task_test
