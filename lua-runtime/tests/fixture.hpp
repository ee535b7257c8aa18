#pragma once
// Scripts run on a Lua client of the simulated side whose robot is the robot handle's fake controller (six
// joints), with a second fake standing for the real robot. Tests read what the scripts print and what the
// controllers were sent.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "lua_runtime/runtime.hpp"
#include "rc/task/exec.hpp"
#include "rc/testing/fake_robot.hpp"

namespace cmd_test {

using namespace std::chrono_literals;
using Command = controller::cmd::command::Command;

/// The two fake robots, in the slots for the whole process.
struct Arms {
  Arms();
  bool first_;
  rc_test::FakeRobot simu;
  rc_test::FakeRobot real;
  /// Publishes `s` on the simulated side and waits until its instance holds it.
  void publish(controller::status::Status s);
  std::uint64_t stamp = 1;
};
Arms& arms();
rc_test::FakeController& ctl();

/// A client of the simulated side on a thread of its own.
struct Client {
  Client();
  ~Client();
  /// Runs `code` as a task and returns its output once it has ended; `state` gets its final state.
  std::string run(std::string code, orvik::task::TaskState* state = nullptr);
  std::optional<lua::client::LuaCh> ch;
  std::thread thread;
};

/// A fixture with a fresh client and a controller that answers everything Success, its log cleared.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  /// The output of a script that must succeed.
  std::string ok(std::string code);
  /// The failure text of a script that must fail (without the trailing "\r\n").
  std::string fails(std::string code);
  /// The commands sent, without the zero sleeps.
  std::vector<std::string> sent() const { return ctl().texts_without_sleeps(); }
  Client client;
};

}  // namespace cmd_test
