#pragma once
// Test fixtures of the task library: the process's services built by create_tool over a temporary data root
// (with the initialisation gate open), a runner for coroutines, an io_context on a thread of its own, and the
// simulated robot on its controller threads.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include "controller/event/event.hpp"
#include "controller/sim_arm/arm.hpp"
#include "rc/tool.hpp"
#include "test_support/eventually.hpp"
#include "test_support/run_coro.hpp"
#include "test_support/runtime.hpp"
#include "rc/velmar.hpp"

namespace task_test {

using test_support::run;

using test_support::Runtime;

/// The services of this test process, built once by create_tool and stored in velmar::TOOL; the
/// initialisation gate is open.
velmar::tool::Tool& services();
/// Records every unfinished task of the process's task store as Interrupt, so that a test starts without a
/// main task on either side.
void finish_all_tasks();

/// A simulated arm on its two controller threads (without realtime priorities), as start-up builds it. With
/// `simu` false the instance stands for the real robot (it carries no simulated-joint channel).
class SimRobot {
 public:
  explicit SimRobot(bool simu = true);
  ~SimRobot();
  SimRobot(const SimRobot&) = delete;
  SimRobot& operator=(const SimRobot&) = delete;

  /// Publishes a robot event as the controller does.
  void send_event(const controller::event::Event& e) { eventer_->send(e); }

  std::unique_ptr<velmar::Velmar> rc;

 private:
  std::atomic<bool> exiting_{false};
  std::optional<controller::event::Eventer> eventer_;
  std::optional<controller::SimuThreads> threads_;
};

using test_support::eventually;

}  // namespace task_test
