// The status feed of a side's table (robot state, physical data, kinematic data): a coroutine on the table's
// runtime, with no thread of its own, that follows the snapshots the robot publishes after the table was built
// and ends when the robot's status source goes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "area_helpers.hpp"
#include "config/config.hpp"
#include "controller/cmd/command.hpp"
#include "controller/event/event.hpp"
#include "controller/status/status.hpp"
#include "controller/status/watcher.hpp"
#include "jsonrpc_server/areas.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"
#include "test_support/run_coro.hpp"

namespace file_status_feeds_test {
namespace {

using controller::status::Status;

/// The names of the process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out.push_back(name);
  }
  return out;
}

std::string result(const jsonrpc_server::rpc::Methods& table, const std::string& name) {
  const auto* entry = table.find(name);
  if (entry == nullptr) return "no " + name;
  auto r = test_support::run(entry->method(std::nullopt));
  return r ? *r : "error " + r.error().message;
}

Status snapshot(std::uint64_t clock_ms, controller::status::RobotState state, std::vector<double> joints) {
  Status s;
  s.clock_ms = clock_ms;
  s.robot_state = state;
  s.joint_actual_pos = controller::status::JointList(std::span<const double>(joints));
  s.joint_temp = controller::status::JointList(std::span<const double>(joints));
  return s;
}

TEST(StatusFeeds, FollowTheRobotOnTheRuntimeAndEndWithItsStatusSource) {
  (void)areas_test::robot();  // the process's services, and the simulated side's table with its feed
  // The real side: a robot whose status the test publishes; nothing takes its commands.
  auto [producer, watcher] = controller::status::new_status_channel();
  auto commands = controller::cmd::command::new_cmd_channel();
  ASSERT_TRUE(velmar::RC_REAL.set(std::make_unique<velmar::Velmar>(
      orvik_rc_config::Config{}, std::move(commands.first), controller::event::Eventer::create(), std::move(watcher))));

  boost::asio::io_context io;
  static constexpr std::array kAreas{jsonrpc_server::Area{"system", &jsonrpc_server::system_methods},
                                     jsonrpc_server::Area{"kinematic", &jsonrpc_server::kinematic_methods}};
  auto table = jsonrpc_server::build_table(kAreas, jsonrpc_server::common::Cfg{false, &io});
  ASSERT_TRUE(table);
  std::atomic<bool> ran_out{false};
  std::thread runner([&] {  // no work guard: only the feed keeps it running
    io.run();
    ran_out = true;
  });

  // Nothing published yet: the cells' first values.
  EXPECT_EQ(result(*table, "get_robot_state"), R"({"state":"DISCONNECTED"})");

  producer.send(snapshot(1, controller::status::RobotState::Idle, {0.25, -0.5}));
  EXPECT_TRUE(areas_test::eventually([&] { return result(*table, "get_robot_state") == R"({"state":"IDLE"})"; }))
      << result(*table, "get_robot_state");
  // The feed fills its cells one after the other: each is waited for on its own.
  EXPECT_TRUE(areas_test::eventually([&] {
    return result(*table, "get_phy_data").find(R"("joint_temp":[0.25,-0.5])") != std::string::npos;
  })) << result(*table, "get_phy_data");
  EXPECT_TRUE(areas_test::eventually([&] {
    return result(*table, "get_kin_data").find(R"("actual_joint_pose":[0.25,-0.5])") != std::string::npos;
  })) << result(*table, "get_kin_data");

  producer.send(snapshot(2, controller::status::RobotState::Moving, {1.5}));
  EXPECT_TRUE(areas_test::eventually([&] { return result(*table, "get_robot_state") == R"({"state":"MOVING"})"; }))
      << result(*table, "get_robot_state");
  EXPECT_TRUE(areas_test::eventually([&] {
    return result(*table, "get_kin_data").find(R"("actual_joint_pose":[1.5])") != std::string::npos;
  })) << result(*table, "get_kin_data");

  for (const std::string& name : thread_names()) {
    EXPECT_NE(name.rfind("sys_state", 0), 0u) << name;
    EXPECT_NE(name.rfind("kin_data", 0), 0u) << name;
  }

  { auto gone = std::move(producer); }
  EXPECT_TRUE(areas_test::eventually([&] { return ran_out.load(); })) << "the feed still waits on the runtime";
  if (!ran_out) io.stop();
  runner.join();
  // The cells keep the last values.
  EXPECT_EQ(result(*table, "get_robot_state"), R"({"state":"MOVING"})");
}

}  // namespace
}  // namespace file_status_feeds_test
