/*
 * Builds one simulated robot on the first io() call and hands out the io_context that tests run
 * on. The constructor fills TOOL, then RC_SIMU, waits for a status, and only then starts the
 * threads for io. Code that reads those slots must call io() first; homes() builds its reactors
 * separately and does not create the robot.
 */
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
#include "rc/testing/simulated.hpp"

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
    // The pointer is captured by value because the thread outlives this constructor. The work
    // guard keeps run() from returning when nothing is queued.
    std::thread([tool_io] {
      auto guard = asio::make_work_guard(*tool_io);
      tool_io->run();
    }).detach();
    auto sim = rc_test::start_simulated(rc_test::asset_config(), &exiting);
    velmar::RC_SIMU.set(std::move(sim.rc));
    EXPECT_TRUE(test_support::eventually([] { return !velmar::RC_SIMU.get()->get_status()->dh_params.empty(); }));
    // With two threads, handlers on io can run in parallel.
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
  // Initialised once, even under concurrent first calls, and never deleted, so no destructor runs
  // at exit beneath the detached threads.
  static Rig* r = new Rig();
  return r->io;
}

util::Reactors& homes() {
  static auto* h = new util::Reactors(orvik_modbus_server::make_homes());
  return *h;
}

}  // namespace modbus_test
