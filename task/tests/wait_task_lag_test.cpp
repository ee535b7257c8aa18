// wait_task when the task event broadcast ran ahead of the waiter: the stored record decides.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rc/error.hpp"
#include "task/testing/services.hpp"
#include "task/commands.hpp"

namespace file_wait_task_lag_test {
namespace {

TEST(WaitTask, AfterLostEventsTheStoredRecordEndsTheWait) {
  static task_test::SimRobot* arm = new task_test::SimRobot(true);  // never torn down, like the other suites'
  auto& store = task_test::services().task;
  orvik::task::Task t;
  t.set_state(orvik::task::WAIT);
  t.set_is_simu(true);
  const auto id = store.new_task(t, false);
  store.set_task_state(id, orvik::task::RUNNING, "");
  store.add_task_stdout(id, std::make_shared<const std::string>("one\n"));

  boost::asio::io_context io;
  std::optional<velmar::Result<orvik::task::TaskStdout>> out;
  const velmar::cmd::Robot robot{*arm->rc, 0};
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await velmar::cmd::task::wait_task(robot, id); },
      boost::asio::detached);
  io.poll();  // subscribed, waiting for events
  ASSERT_FALSE(out);
  // More events than the broadcast keeps, then the end: its event is lost to the waiter.
  for (std::uint32_t k = 0; k < 2 * ::task::event::Eventer::kCapacity; ++k) store.set_task_loop(id, k, "x");
  store.add_task_stdout(id, std::make_shared<const std::string>("two\n"));
  store.set_task_state(id, orvik::task::SUCCESS, "");
  for (std::uint32_t k = 0; k < 2 * ::task::event::Eventer::kCapacity; ++k) store.set_task_loop(id, k, "x");
  io.run();
  ASSERT_TRUE(out && *out);
  EXPECT_TRUE((*out)->done());
  EXPECT_EQ((*out)->stdout(), "one\ntwo\n");  // the output written while the events were lost too
}

}  // namespace
}  // namespace file_wait_task_lag_test
