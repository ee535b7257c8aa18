#pragma once
// Two small command families: the timed wait that a task queues between other controller commands (ordered with
// them and measured on the controller's clock), and the control box's self test (the box test), which powers
// the arm and asks the communication board to test the box, waiting for its answer.
#include <cstdint>

#include "controller/cmd/command.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"

namespace controller::executor {

namespace common_exec {
struct CommonExecutor {
  /// Sleep(d): Running; done at the first monitor check whose clock_ms has reached the time of execution plus
  /// d (an absolute end: a pause does not stretch it); deadline d + 1000 ms. A command of another family is
  /// dropped unanswered.
  static void exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor);
};
}  // namespace common_exec

namespace test_exec {
/// How long the box test may take (ms).
inline constexpr std::uint64_t kBoxTimeout = 60000;

struct TestExecutor {
  /// Box: Running. With the hard-estop lock set: event HardEstopLock and Faild(HardEstop), nothing else changes.
  /// Otherwise test_value becomes absent (the board link requests the test while it is), the power gates open
  /// now and close kBoxTimeout later, any pause ends and the arm power is wanted; done when the board's answer
  /// has filled test_value (both power gates then at the time of completion); at the deadline test_value holds
  /// all ones and the command ends Faild(Timeout). The arm power stays wanted afterwards. A command of another
  /// family is dropped unanswered.
  static void exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor);
};
}  // namespace test_exec

}  // namespace controller::executor
