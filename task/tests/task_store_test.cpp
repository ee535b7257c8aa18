// The task store across a restart of the process (ids continue, unfinished tasks become Interrupt, damaged keys
// and values are left out, lower-case keys of earlier versions are read and replaced), and the order of the
// stored snapshots when changes race, and records the stores refused.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "kvdb/dbs.hpp"
#include "kvdb/writers.hpp"
#include "orvik/task.pb.h"
#include "rc/tool.hpp"
#include "task/testing/services.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_task_store_test {
namespace {

using task::exec::Task;
using velmar::tool::task::TaskExec;

Task task(orvik::task::TaskState s, std::string name = "") {
  Task t;
  t.set_state(s);
  t.set_name(std::move(name));
  return t;
}

std::map<std::uint32_t, Task> stored(const orvik_kvdb::dbs::Dbs& dbs) { return velmar::tool::task::stored_tasks(dbs); }

TEST(TaskStoreRestart, IdsContinueAndUnfinishedTasksBecomeInterrupt) {
  test_support::TempRoot root;
  const auto dir = root.path() / "tmp_db";
  task_test::Runtime rt;
  std::uint32_t running = 0, done = 0, waiting = 0;
  {
    auto dbs = orvik_kvdb::dbs::Dbs::open(dir);
    TaskExec store(dbs, rt.io);
    const auto listener = store.subscribe();
    running = store.new_task(task(orvik::task::WAIT, "a"), false);
    done = store.new_task(task(orvik::task::WAIT, "b"), false);
    waiting = store.new_task(task(orvik::task::WAIT, "c"), false);
    ASSERT_TRUE(store.set_task_state(running, orvik::task::BEGIN, ""));
    ASSERT_TRUE(store.set_task_state(done, orvik::task::RUNNING, ""));
    ASSERT_TRUE(store.set_task_state(done, orvik::task::SUCCESS, ""));
    store.add_task_stdout(running, std::make_shared<const std::string>("hello"));
    auto db = dbs->db("");
    db->set("task_zz", orvik_kvdb::Bytes::copy_of(std::string_view("x")));                // damaged key
    db->set("task_00000030", orvik_kvdb::Bytes::copy_of(std::string_view("\xff\xff\xff", 3)));  // damaged value
    Task old = task(orvik::task::PAUSE, "old");
    db->set("task_0000002a", orvik_kvdb::Bytes::copy_of(old.SerializeAsString()));  // an earlier version's key
    EXPECT_TRUE(task_test::eventually([&] { return db->get("task_00000001").has_value(); }));  // upper case, 8 digits
  }  // closing the task store and the stores writes every pending change

  {
    auto dbs = orvik_kvdb::dbs::Dbs::open(dir);
    TaskExec store(dbs, rt.io);
    EXPECT_EQ(store.load_task_list(), (std::vector<std::uint32_t>{running, done, waiting, 0x2a}));
    EXPECT_EQ(store.load_task(running)->state(), orvik::task::RUNNING);  // taken as stored
    EXPECT_EQ(store.load_task(running)->stdout(), "hello");
    EXPECT_EQ(store.load_task(0x2a)->name(), "old");

    store.clear_all_tasks();  // what each robot's initialisation does
    EXPECT_EQ(store.load_task(running)->state(), orvik::task::INTERRUPT);
    EXPECT_EQ(store.load_task(waiting)->state(), orvik::task::INTERRUPT);
    EXPECT_EQ(store.load_task(0x2a)->state(), orvik::task::INTERRUPT);
    EXPECT_EQ(store.load_task(done)->state(), orvik::task::SUCCESS);
    EXPECT_FALSE(store.load_task(running)->has_ended_at());  // set directly, without timestamps

    EXPECT_EQ(store.new_task(task(orvik::task::WAIT), false), 0x2bu);  // above the largest stored id
  }

  auto dbs = orvik_kvdb::dbs::Dbs::open(dir);
  const auto after = stored(*dbs);
  EXPECT_EQ(after.at(running).state(), orvik::task::INTERRUPT);
  EXPECT_EQ(after.at(0x2a).state(), orvik::task::INTERRUPT);
  EXPECT_EQ(after.at(0x2b).state(), orvik::task::WAIT);
  const auto db = dbs->db("");
  EXPECT_TRUE(db->get("task_0000002A"));
  EXPECT_FALSE(db->get("task_0000002a"));  // replaced by the upper-case key
  EXPECT_TRUE(db->get("task_zz"));         // left alone, never loaded
}

// Changes of one task from several threads: whatever order they run in, the stored record is the record as the
// last change left it, never an older snapshot, once the store's writer has written what was waiting.
TEST(TaskStoreRestart, StoredRecordIsTheLastChange) {
  test_support::TempRoot root;
  task_test::Runtime rt;
  auto dbs = orvik_kvdb::dbs::Dbs::open(root.path() / "tmp_db");
  std::map<std::uint32_t, std::string> last;  // id -> stdout as the last change left it
  {
    TaskExec store(dbs, rt.io);
    const auto listener = store.subscribe();  // the events find a receiver
    for (int round = 0; round < 20; ++round) {
      const auto id = store.new_task(task(orvik::task::WAIT), false);
      std::vector<std::thread> writers;
      for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&store, id, w] {
          for (int i = 0; i < 25; ++i) {
            store.add_task_stdout(id, std::make_shared<const std::string>(std::to_string(w)));
          }
        });
      }
      for (auto& t : writers) t.join();
      const auto in_memory = store.load_task(id);
      ASSERT_TRUE(in_memory);
      ASSERT_EQ(in_memory->stdout().size(), 100u);
      last[id] = in_memory->stdout();
      EXPECT_TRUE(task_test::eventually([&] {
        const auto all = stored(*dbs);
        return all.count(id) == 1 && all.at(id).stdout() == last[id];
      }))
          << "round " << round;
    }
  }  // the store's end waits for its writer
  const auto after = stored(*dbs);
  for (const auto& [id, out] : last) EXPECT_EQ(after.at(id).stdout(), out) << "task " << id;
}


// A task whose record the stores refused (held for a restore) is there after the process closes its task store
// and starts again, as its last change left it, though nothing changed it once the stores took changes again.
TEST(TaskStoreRestart, ARecordTheStoresRefusedIsThereAfterTheRestart) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  const auto dir = root.path() / "tmp_db";
  task_test::Runtime rt;
  std::uint32_t id = 0;
  {
    auto dbs = orvik_kvdb::dbs::Dbs::open(dir);
    TaskExec store(dbs, rt.io);
    orvik_kvdb::HeldWriters held;
    ASSERT_TRUE(held.wrote_everything());
    id = store.new_task(task(orvik::task::WAIT, "held"), false);
    const std::string refused = fmt::format("task {} not saved: error: the stores are being restored", id);
    EXPECT_TRUE(log.wait_for(refused)) << log.text();
    store.set_task_block(id, "blk");  // refused as well
    EXPECT_TRUE(task_test::eventually([&] {
      const std::string text = log.text();
      return text.find(refused) != text.rfind(refused);
    })) << log.text();
  }
  auto dbs = orvik_kvdb::dbs::Dbs::open(dir);
  TaskExec store(dbs, rt.io);
  EXPECT_EQ(store.load_task_list(), std::vector<std::uint32_t>{id});
  const auto record = store.load_task(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name(), "held");
  EXPECT_EQ(record->block_id(), "blk");
}

}  // namespace
}  // namespace file_task_store_test
