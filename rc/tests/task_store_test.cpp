// The task store: loading stored tasks, storing every change, eviction, the main task and the interruption of
// unfinished tasks at start-up.
#include <gtest/gtest.h>

#include "kvdb/dbs.hpp"
#include "orvik/task.pb.h"
#include "rc/tool.hpp"
#include "rc/testing/fake_robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_task_store_test {
namespace {

using velmar::tool::task::TaskExec;
using task::exec::Task;

Task task(orvik::task::TaskState s, bool simu = false, bool parallel = false) {
  Task t;
  t.set_state(s);
  t.set_is_simu(simu);
  t.set_is_parallel(parallel);
  return t;
}

class TaskStoreTest : public ::testing::Test {
 protected:
  TaskStoreTest() : dbs(orvik_kvdb::dbs::Dbs::open(root.path() / "tmp_db")), db(dbs->db("")) {}
  std::map<std::uint32_t, Task> stored() const {
    std::map<std::uint32_t, Task> out;
    for (auto& [id, t] : db->load_all_tasks()) out[id] = t;
    return out;
  }
  test_support::TempRoot root;
  std::shared_ptr<orvik_kvdb::dbs::Dbs> dbs;
  std::shared_ptr<orvik_kvdb::db::Db> db;
  rc_test::Runtime rt;
};

TEST_F(TaskStoreTest, LoadsStoredTasksAndContinuesTheirIds) {
  ASSERT_TRUE(db->save_task(3, task(orvik::task::SUCCESS)));
  ASSERT_TRUE(db->save_task(10, task(orvik::task::RUNNING)));
  db->set("task_zz", orvik_kvdb::Bytes::copy_of("x"));
  db->set("task_00000004", orvik_kvdb::Bytes::copy_of(std::string_view("\xff\xff\xff", 3)));
  TaskExec store(dbs, rt.io);
  EXPECT_EQ(store.load_task_list(), (std::vector<std::uint32_t>{3, 10}));
  EXPECT_EQ(store.load_task(10)->state(), orvik::task::RUNNING);  // taken as stored
  EXPECT_EQ(store.new_task(task(orvik::task::WAIT), false), 11u);
  EXPECT_EQ(stored().at(11).state(), orvik::task::WAIT);
  EXPECT_EQ(stored().at(11).id(), 11u);
}

TEST_F(TaskStoreTest, EveryChangeIsStored) {
  TaskExec store(dbs, rt.io);
  const auto id = store.new_task(task(orvik::task::WAIT), false);
  EXPECT_TRUE(store.set_task_state(id, orvik::task::RUNNING, ""));
  EXPECT_EQ(stored().at(id).state(), orvik::task::RUNNING);
  store.set_task_block(id, "blk");
  EXPECT_EQ(stored().at(id).block_id(), "blk");
  store.set_task_loop(id, 3, "");
  EXPECT_EQ(stored().at(id).loop_count(), 3u);
  store.add_task_stdout(id, std::make_shared<const std::string>("out"));
  EXPECT_EQ(stored().at(id).stdout(), "out");
  // A refused change rewrites the record unchanged; an unknown id removes its key.
  db->delete_task(id);
  EXPECT_FALSE(store.set_task_state(id, orvik::task::RUNNING, ""));
  EXPECT_EQ(stored().at(id).state(), orvik::task::RUNNING);
  ASSERT_TRUE(db->save_task(99, task(orvik::task::RUNNING)));
  EXPECT_FALSE(store.set_task_state(99, orvik::task::FAIL, ""));
  EXPECT_EQ(stored().count(99), 0u);
}

TEST_F(TaskStoreTest, RecordThatCannotBeStoredIsLogged) {
  test_support::LogCapture log(root.path() / "log.txt");
  TaskExec store(dbs, rt.io);
  const auto id = store.new_task(task(orvik::task::WAIT), false);
  store.set_task_block(id, "blk");
  store.set_task_block(id, std::string("\xff\xfe", 2));  // not UTF-8: the record would not read back
  EXPECT_EQ(stored().at(id).block_id(), "blk");             // the stored copy keeps its last good state
  EXPECT_TRUE(log.wait_for(fmt::format("task {} not saved: ", id))) << log.text();
}

TEST_F(TaskStoreTest, NewTaskEvictsFinishedTasksAndTheirKeys) {
  for (std::uint32_t id = 1; id <= 40; ++id) {
    ASSERT_TRUE(db->save_task(id, task(id == 2 ? orvik::task::SUCCESS : orvik::task::RUNNING)));
  }
  TaskExec store(dbs, rt.io);
  EXPECT_EQ(store.new_task(task(orvik::task::WAIT), false), 41u);
  EXPECT_FALSE(store.load_task(2));
  EXPECT_EQ(stored().count(2), 0u);
  EXPECT_EQ(store.load_task_list().size(), 40u);
}

TEST_F(TaskStoreTest, MainTaskAndRunningTasksOfOneSide) {
  const Task records[] = {task(orvik::task::SUCCESS, false), task(orvik::task::RUNNING, false, true),
                          task(orvik::task::RUNNING, true), task(orvik::task::PAUSE, false),
                          task(static_cast<orvik::task::TaskState>(7), false)};
  std::uint32_t id = 1;
  for (Task t : records) {
    t.set_id(id);
    ASSERT_TRUE(db->save_task(id++, t));
  }
  TaskExec store(dbs, rt.io);
  EXPECT_EQ(store.load_main_task(false)->id(), 4u);
  EXPECT_EQ(store.load_main_task(true)->id(), 3u);
  std::vector<std::uint32_t> running;
  for (const auto& t : store.load_running_tasks(false)) running.push_back(t.id());
  EXPECT_EQ(running, (std::vector<std::uint32_t>{2, 4, 5}));
}

TEST_F(TaskStoreTest, ClearAllTasksInterruptsUnfinishedOnes) {
  const orvik::task::TaskState states[] = {orvik::task::RUNNING, orvik::task::PAUSE, orvik::task::WAIT,
                                           orvik::task::BEGIN, orvik::task::INTERRUPTING, orvik::task::SUCCESS,
                                           orvik::task::FAIL};
  std::uint32_t id = 1;
  for (auto s : states) ASSERT_TRUE(db->save_task(id++, task(s)));
  TaskExec store(dbs, rt.io);
  auto rx = store.subscribe();
  store.clear_all_tasks();
  const auto after = stored();
  for (std::uint32_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(after.at(i).state(), orvik::task::INTERRUPT);
    EXPECT_FALSE(after.at(i).has_ended_at());
  }
  EXPECT_EQ(after.at(6).state(), orvik::task::SUCCESS);
  EXPECT_EQ(after.at(7).state(), orvik::task::FAIL);
  EXPECT_FALSE(rx.try_recv().has_value());  // no events
}

}  // namespace
}  // namespace file_task_store_test
