// Building the services record: the stores under the data root, the stored tasks loaded as they are, the
// services of the task library in their initial state.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>

#include "kvdb/dbs.hpp"
#include "task/devices.hpp"
#include "task/testing/services.hpp"
#include "task/interaction.hpp"
#include "task/services.hpp"
#include "task/signal.hpp"
#include "test_support/temp_root.hpp"
#include "util/paths.hpp"
#include "util/thread.hpp"

namespace file_services_test {
namespace {

TEST(Services, BuiltFromTheStoredTasks) {
  (void)task_test::services();  // the process's own services first, under their own data root
  test_support::TempRoot root;
  {
    auto tmp = orvik_kvdb::dbs::Dbs::open(util::paths::sys(orvik_kvdb::dbs::kTmpDb));
    orvik::task::Task t;
    t.set_state(orvik::task::RUNNING);
    ASSERT_TRUE(tmp->db("")->save_task(3, t));
    ASSERT_TRUE(tmp->db("")->save_task(10, t));
  }
  task_test::Runtime rt;
  auto tool = task_test::run(velmar::tool::create_tool(rt.io));
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->task.load_task_list(), (std::vector<std::uint32_t>{3, 10}));
  EXPECT_EQ(tool->task.load_task(10)->state(), orvik::task::RUNNING);  // no state is changed here
  const auto listener = tool->task.subscribe();
  EXPECT_EQ(tool->task.new_task(orvik::task::Task{}, false), 11u);
  ASSERT_TRUE(tool->signal);
  EXPECT_EQ(tool->signal->get_signals(0, 256).value(), std::vector<std::int32_t>(256, 0));
  ASSERT_TRUE(tool->interaction);
  EXPECT_EQ(tool->interaction->waiting(), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "data/user/db/0"));
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "data/user/cfg/0"));
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "data/data/rc/arm_cfg/0"));
  // Device work runs on the device executor's own thread (which the record's end stops and joins).
  ASSERT_TRUE(tool->devices);
  std::promise<std::string> runner;
  boost::asio::post(tool->devices->executor(), [&runner] { runner.set_value(util::thread::current_name()); });
  EXPECT_EQ(runner.get_future().get(), "devices");
}

}  // namespace
}  // namespace file_services_test
