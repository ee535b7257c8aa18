/*
 * Gives the tests one set of tool services per process, built on first use, and simulated arms
 * that run beside them. A SimRobot calls services() first, then starts two controller threads that
 * are handed its exit flag. Its destructor raises that flag and joins both, so neither outlives
 * the flag.
 */
#include "task/testing/services.hpp"

#include <filesystem>

#include "rc/error.hpp"
#include "rc/init.hpp"
#include "rc/instance.hpp"
#include "rc/testing/simulated.hpp"
#include "task/services.hpp"
#include "test_support/temp_root.hpp"
#include "util/atomic_log.hpp"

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
        // Without the guard run() would return as soon as the context had no work left.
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

SimRobot::SimRobot(bool simu) {
  (void)services();
  auto sim = rc_test::start_simulated(rc_test::asset_config(), &exiting_, std::chrono::milliseconds(10), simu);
  rc = std::move(sim.rc);
  eventer_.emplace(rc->eventer);
  threads_.emplace(std::move(sim.threads));
  // The controller threads fill the status in their own time, so wait until it carries the DH
  // parameters.
  eventually([&] { return !rc->get_status()->dh_params.empty(); });
}

SimRobot::~SimRobot() {
  exiting_ = true;
  threads_->simu.join();
  threads_->executor.join();
}

}  // namespace task_test
