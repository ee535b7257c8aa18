#pragma once
// Test fixtures of the robot handle: a fake controller (a thread that takes commands from a real command queue
// and answers their states), robot instances on it, the process's global services over a temporary data root,
// and a runner for coroutines.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "controller/cmd/command.hpp"
#include "controller/cmd/pose.hpp"
#include "controller/event/event.hpp"
#include "controller/status/watcher.hpp"
#include "rc/velmar.hpp"
#include "rc/tool.hpp"
#include "test_support/eventually.hpp"
#include "test_support/run_coro.hpp"
#include "test_support/runtime.hpp"
#include "vqz/types.h"

namespace rc_test {

using test_support::run;

using test_support::Runtime;

/// The global services of this test process (set once into velmar::TOOL) over a temporary data root, with a
/// thread running the task table's block runner.
velmar::tool::Tool& tool();

/// A controller stand-in: takes commands from the queue on its own thread, logs their text forms and answers
/// them. Without a handler for a command: Sleep and every other command end Success at once; moves, point
/// streams and speed moves first send their serial number as the motion id and become Running.
class FakeController {
 public:
  using Command = controller::cmd::command::Command;
  /// Returns true when it answered `c` itself (it may keep `c` with hold()).
  using Handler = std::function<bool(Command& c)>;

  FakeController();
  ~FakeController();

  controller::cmd::command::CmdChannel channel() const { return channel_; }
  void set_handler(Handler h);
  /// Keeps a command unanswered until release_held (or the fake's end, which makes it Ignored).
  void hold(Command c);
  /// Finishes every held command with `s`.
  void release_held(const controller::cmd::state::CmdState& s);
  /// Commands kept unanswered now.
  std::size_t held() const;
  /// The text forms of the commands taken so far, in order.
  std::vector<std::string> texts() const;
  /// As texts(), without the zero Sleeps.
  std::vector<std::string> texts_without_sleeps() const;
  /// The sub-command names ("ArmPower", "Move", ...) of the commands taken so far, without the zero Sleeps.
  std::vector<std::string> names() const;
  /// Serial numbers of the commands taken so far.
  std::vector<std::uint32_t> serials() const;
  void clear();
  /// Drops the controller's end of the queue (as a stopped controller does); later sends fail.
  void close();

 private:
  explicit FakeController(
      std::pair<controller::cmd::command::CmdChannel, controller::cmd::command::CmdReceiver> queue);
  void loop();
  void answer(Command c);

  std::shared_ptr<util::wake::Doorbell> bell_;
  std::unique_ptr<controller::cmd::command::CmdReceiver> rx_;
  controller::cmd::command::CmdChannel channel_;
  mutable std::mutex mutex_;
  Handler handler_;                                        // guarded by mutex_
  std::vector<std::string> texts_;                         // guarded by mutex_
  std::vector<std::string> names_;                         // guarded by mutex_
  std::vector<std::uint32_t> serials_;                     // guarded by mutex_
  std::vector<Command> held_;                              // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::atomic<bool> close_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

/// Handlers answering the controller's model queries with given values, in place of the fake's defaults (GetKdl
/// and KinematicsInverse answer nothing, which the handle reports as Ignored; KinematicsForward answers the pose's
/// own Cartesian part). Each answers its own command kind, ending it Success, and leaves every other command to
/// the defaults.
///   robot.controller.set_handler(rc_test::answer_inverse({{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}}));
FakeController::Handler answer_kdl(std::vector<vqz_link_dh_config> links);
FakeController::Handler answer_forward(controller::cmd::pose::CartesianPose pose);
FakeController::Handler answer_inverse(controller::cmd::pose::JointPose joints);

/// A robot instance on a fake controller, with a status channel the test publishes into.
struct FakeRobot {
  /// A six-joint arm.
  FakeRobot();
  /// With this configuration (joint count, ...).
  explicit FakeRobot(orvik_rc_config::Config config);
  /// A six-joint arm whose status thread runs `status_start` before it forwards anything (a test holds it there
  /// to see what a caller reads while the status cell lags behind the controller).
  explicit FakeRobot(std::move_only_function<void()> status_start);
  /// Publishes `s` and waits until the instance's status cell holds it.
  void publish(const controller::status::Status& s);

  FakeController controller;
  controller::status::StatusProducer producer;
  std::unique_ptr<velmar::Velmar> rc;

 private:
  FakeRobot(std::pair<controller::status::StatusProducer, controller::status::StatusWatcher> status,
            orvik_rc_config::Config config);
};

/// The text form of a command (as the fake logs it).
std::string text(const controller::cmd::cmd::Cmd& c);

using test_support::eventually;

}  // namespace rc_test
