// The task store: loading stored tasks, each with the output its own record names, storing every change,
// eviction, the main task and the interruption of unfinished tasks at start-up, and the records stored without
// holding the table's lock while the disk is behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "kvdb/dbs.hpp"
#include "kvdb/room.hpp"
#include "kvdb/testing/disk.hpp"
#include "kvdb/writers.hpp"
#include "orvik/task.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/tool.hpp"
#include "rc/testing/fake_robot.hpp"
#include "rc/testing/stalled_disk.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_task_store_test {
namespace {

using rc_test::eventually;
using task::exec::Exec;
using task::exec::Task;
using velmar::tool::task::TaskExec;

Task task(orvik::task::TaskState s, bool simu = false, bool parallel = false) {
  Task t;
  t.set_state(s);
  t.set_is_simu(simu);
  t.set_is_parallel(parallel);
  return t;
}

/// How often `line` is in `text`.
int refusals(const std::string& text, const std::string& line) {
  int n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

class TaskStoreTest : public ::testing::Test {
 protected:
  TaskStoreTest() : dbs(orvik_kvdb::dbs::Dbs::open(root.path() / "tmp_db")), db(dbs->db("")) {}
  std::map<std::uint32_t, Task> stored() const { return velmar::tool::task::stored_tasks(*dbs); }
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
  ASSERT_TRUE(eventually([&] { return stored().count(11) == 1; }));
  EXPECT_EQ(stored().at(11).state(), orvik::task::WAIT);
  EXPECT_EQ(stored().at(11).id(), 11u);
}

// Each change is stored (by the store's writer, soon after the call).
TEST_F(TaskStoreTest, EveryChangeIsStored) {
  TaskExec store(dbs, rt.io);
  const auto id = store.new_task(task(orvik::task::WAIT), false);
  const auto stored_as = [&](auto&& holds) {
    return eventually([&] {
      const auto all = stored();
      return all.count(id) == 1 && holds(all.at(id));
    });
  };
  EXPECT_TRUE(store.set_task_state(id, orvik::task::RUNNING, ""));
  EXPECT_TRUE(stored_as([](const Task& t) { return t.state() == orvik::task::RUNNING; }));
  store.set_task_block(id, "blk");
  EXPECT_TRUE(stored_as([](const Task& t) { return t.block_id() == "blk"; }));
  store.set_task_loop(id, 3, "");
  EXPECT_TRUE(stored_as([](const Task& t) { return t.loop_count() == 3u; }));
  store.add_task_stdout(id, std::make_shared<const std::string>("out"));
  EXPECT_TRUE(stored_as([](const Task& t) { return t.stdout() == "out"; }));
  // A refused change rewrites the record unchanged; an unknown id removes its key.
  db->delete_task(id);
  EXPECT_FALSE(store.set_task_state(id, orvik::task::RUNNING, ""));
  EXPECT_TRUE(stored_as([](const Task& t) { return t.state() == orvik::task::RUNNING; }));
  ASSERT_TRUE(db->save_task(99, task(orvik::task::RUNNING)));
  EXPECT_FALSE(store.set_task_state(99, orvik::task::FAIL, ""));
  EXPECT_TRUE(eventually([&] { return stored().count(99) == 0; }));
}

TEST_F(TaskStoreTest, RecordThatCannotBeStoredIsLogged) {
  test_support::LogCapture log(root.path() / "log.txt");
  TaskExec store(dbs, rt.io);
  const auto id = store.new_task(task(orvik::task::WAIT), false);
  store.set_task_block(id, "blk");
  ASSERT_TRUE(eventually([&] { return stored().count(id) == 1 && stored().at(id).block_id() == "blk"; }));
  store.set_task_block(id, std::string("\xff\xfe", 2));  // not UTF-8: the record would not read back
  EXPECT_TRUE(log.wait_for(fmt::format("WARN velmar::tool::task - task_{:08X} not stored: ", id))) << log.text();
  EXPECT_EQ(stored().at(id).block_id(), "blk");  // the stored copy keeps its last good state
}

// A record the store refuses (the stores held for a restore) is kept, and written once the stores take changes
// again, with no further change of the task: the copy written is the newest, made while the first was refused.
TEST_F(TaskStoreTest, ARefusedRecordIsWrittenOnceTheStoresTakeIt) {
  test_support::LogCapture log(root.path() / "log.txt");
  TaskExec store(dbs, rt.io);
  orvik_kvdb::HeldWriters held;
  ASSERT_TRUE(held.wrote_everything());
  const auto id = store.new_task(task(orvik::task::WAIT), false);
  const std::string refused =
      fmt::format("WARN velmar::tool::task - task {} not saved: error: the stores are being restored", id);
  EXPECT_TRUE(log.wait_for(refused)) << log.text();
  store.set_task_block(id, "newer");  // tried at once, and refused as well
  EXPECT_TRUE(eventually([&] { return refusals(log.text(), refused) >= 2; })) << log.text();
  EXPECT_EQ(stored().count(id), 0u);
  held.resume();
  EXPECT_TRUE(eventually([&] { return stored().count(id) == 1; })) << "the refused record was never written";
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(stored().at(id).block_id(), "newer");
  EXPECT_TRUE(log.wait_for(fmt::format("INFO velmar::tool::task - task {} saved after ", id))) << log.text();
}

TEST_F(TaskStoreTest, NewTaskEvictsFinishedTasksAndTheirKeys) {
  for (std::uint32_t id = 1; id <= 40; ++id) {
    ASSERT_TRUE(db->save_task(id, task(id == 2 ? orvik::task::SUCCESS : orvik::task::RUNNING)));
  }
  TaskExec store(dbs, rt.io);
  EXPECT_EQ(store.new_task(task(orvik::task::WAIT), false), 41u);
  EXPECT_FALSE(store.load_task(2));
  EXPECT_TRUE(eventually([&] { return stored().count(2) == 0; }));
  EXPECT_EQ(store.load_task_list().size(), 40u);
}

/// The stored chunks of task `id`'s output: key and value.
std::map<std::string, orvik_kvdb::Bytes> output_chunks(const orvik_kvdb::db::Db& db, std::uint32_t id) {
  const std::string prefix = fmt::format("stdout_{:08X}_", id);
  std::map<std::string, orvik_kvdb::Bytes> out;
  for (const auto& key : db.scan_keys([&](std::string_view k) { return k.starts_with(prefix); })) {
    if (auto v = db.get(key)) out.emplace(key, std::move(*v));
  }
  return out;
}

// A task that prints on and on costs a bounded slot in the store: its record holds no output, and its output is
// stored as the task keeps it (the newest megabyte and the note), in chunks of which only those that changed are
// written again.
TEST_F(TaskStoreTest, APrintingTaskIsStoredWithinItsWindow) {
  TaskExec store(dbs, rt.io);
  const auto id = store.new_task(task(orvik::task::RUNNING), false);
  for (int k = 0; k < 3000; ++k) {
    store.add_task_stdout(id, std::make_shared<const std::string>(fmt::format("{:<999}\n", k)));
  }
  const auto written = [&] {
    return eventually([&] {
      const auto all = stored();
      return all.count(id) == 1 && all.at(id).stdout() == store.load_task(id)->stdout();
    });
  };
  ASSERT_TRUE(written()) << "the output stored is not the output kept";
  EXPECT_TRUE(store.load_task(id)->stdout().starts_with("[1966080 bytes of earlier output dropped]\n"));
  EXPECT_LT(db->get(fmt::format("task_{:08X}", id))->size(), 100u) << "the record holds the output";
  auto chunks = output_chunks(*db, id);
  std::size_t bytes = 0;
  for (const auto& [key, value] : chunks) bytes += value.size();
  EXPECT_LE(chunks.size(), Exec::kOutputKept / Exec::kOutputChunk);
  EXPECT_LE(bytes, Exec::kOutputKept);

  // One more line, within the last chunk: the chunks before it are not written again.
  store.add_task_stdout(id, std::make_shared<const std::string>("one more\n"));
  ASSERT_TRUE(written());
  const auto after = output_chunks(*db, id);
  ASSERT_EQ(after.size(), chunks.size());
  for (auto a = after.begin(), b = std::as_const(chunks).begin(); std::next(a) != after.end(); ++a, ++b) {
    EXPECT_TRUE(a->second.same_buffer(b->second)) << a->first << " was written again";
  }
  EXPECT_TRUE(after.rbegin()->second.view().ends_with("one more\n"));
}

// Output the stores refuse (held for a restore) is kept and written once they take changes again: a refused turn
// is tried again after the writer's back-off, not at once, and hands over no next turn meanwhile.
TEST_F(TaskStoreTest, RefusedOutputIsWrittenOnceTheStoresTakeIt) {
  test_support::LogCapture log(root.path() / "log.txt");
  TaskExec store(dbs, rt.io);
  const auto id = store.new_task(task(orvik::task::RUNNING), false);
  ASSERT_TRUE(eventually([&] { return stored().count(id) == 1; }));
  orvik_kvdb::HeldWriters held;
  ASSERT_TRUE(held.wrote_everything());
  store.add_task_stdout(id, std::make_shared<const std::string>(3 * Exec::kOutputChunk, 'r'));  // three chunks
  const std::string refused =
      fmt::format("WARN velmar::tool::task - task {} output not saved: error: the stores are being restored", id);
  ASSERT_TRUE(eventually([&] { return refusals(log.text(), refused) >= 2; })) << log.text();
  EXPECT_LT(refusals(log.text(), refused), 20) << "a refused turn is tried again at once";
  held.resume();
  EXPECT_TRUE(eventually([&] { return stored().at(id).stdout() == store.load_task(id)->stdout(); }));
}

// What a task printed since a position of all its output, for a reader that follows it: the bytes the task no
// longer keeps are counted in a note before what it keeps.
TEST_F(TaskStoreTest, OutputSinceAPositionNotesWhatTheTaskNoLongerKeeps) {
  TaskExec store(dbs, rt.io);
  const auto id = store.new_task(task(orvik::task::RUNNING), false);
  std::string all;
  for (int k = 0; k < 3000; ++k) {
    all += fmt::format("{:<999}\n", k);
    store.add_task_stdout(id, std::make_shared<const std::string>(all.substr(all.size() - 1000)));
  }
  const std::uint64_t begin = 1966080;  // the first byte kept
  ASSERT_EQ(store.load_task(id)->stdout(), Exec::output_note(begin) + all.substr(begin));
  struct Case {
    std::uint64_t from;
    std::string text;
  };
  const Case cases[] = {
      {0, Exec::output_note(begin) + all.substr(begin)},
      {begin - 100, Exec::output_note(100) + all.substr(begin)},
      {begin, all.substr(begin)},
      {begin + Exec::kOutputChunk + 5, all.substr(begin + Exec::kOutputChunk + 5)},
      {all.size() - 10, all.substr(all.size() - 10)},
      {all.size(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const auto since = store.output_since(id, c.from);
    ASSERT_TRUE(since);
    EXPECT_EQ(since->text, c.text);
    EXPECT_EQ(since->end, all.size());
    EXPECT_FALSE(since->ended);
  }
  EXPECT_TRUE(store.set_task_state(id, orvik::task::SUCCESS, ""));
  EXPECT_TRUE(store.output_since(id, all.size())->ended);
  EXPECT_FALSE(store.output_since(id + 1, 0));
}

// A task's stored output goes with it when it is evicted; and a record stored with its output in it (before
// output had chunks of its own) is read with it, bounded, and keeps it until the task prints again.
TEST_F(TaskStoreTest, StoredOutputLeavesWithItsTaskAndEarlierRecordsAreRead) {
  Task earlier = task(orvik::task::RUNNING);
  earlier.set_stdout(std::string(2 * Exec::kOutputKept, 'e'));
  ASSERT_TRUE(db->save_task(1, earlier));
  TaskExec store(dbs, rt.io);
  const std::string bounded = Exec::output_note(Exec::kOutputKept) + std::string(Exec::kOutputKept, 'e');
  EXPECT_EQ(store.load_task(1)->stdout(), bounded);
  store.clear_all_tasks();  // writes the record, with the output it keeps
  ASSERT_TRUE(eventually([&] { return stored().at(1).state() == orvik::task::INTERRUPT; }));
  EXPECT_EQ(stored().at(1).stdout(), bounded);
  EXPECT_TRUE(output_chunks(*db, 1).empty());

  const auto id = store.new_task(task(orvik::task::RUNNING), false);
  store.add_task_stdout(id, std::make_shared<const std::string>("printed\n"));
  store.add_task_stdout(1, std::make_shared<const std::string>("more\n"));  // in chunks from now on
  const std::string kept = store.load_task(1)->stdout();
  EXPECT_TRUE(kept.ends_with("eeemore\n"));
  ASSERT_TRUE(eventually([&] {
    const auto all = stored();
    return all.at(1).stdout() == kept && all.at(id).stdout() == "printed\n";
  }));
  EXPECT_FALSE(output_chunks(*db, 1).empty());
  EXPECT_TRUE(store.set_task_state(id, orvik::task::SUCCESS, ""));
  for (int k = 0; k < 40; ++k) store.new_task(task(orvik::task::RUNNING), false);  // evicts the finished task
  EXPECT_FALSE(store.load_task(id));
  EXPECT_TRUE(eventually([&] { return output_chunks(*db, id).empty() && stored().count(id) == 0; }));
}

/// Whether `got` is `want`; else how they differ (sizes, and where they part), not the whole texts.
::testing::AssertionResult same_output(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  return ::testing::AssertionFailure() << got.size() << " bytes, not " << want.size() << ", differing from byte "
                                       << at << ": " << ::testing::PrintToString(got.substr(at, 40)) << " for "
                                       << ::testing::PrintToString(want.substr(at, 40));
}

/// Every key of the store with its value.
std::map<std::string, orvik_kvdb::Bytes> everything(const orvik_kvdb::db::Db& db) {
  std::map<std::string, orvik_kvdb::Bytes> out;
  for (const auto& key : db.scan_keys([](std::string_view) { return true; })) {
    if (auto v = db.get(key)) out.emplace(key, std::move(*v));
  }
  return out;
}

/// Two tasks of a store of their own, printing `lines` lines of 1300 bytes each (`first` and `second`) and
/// ended; once all of it is stored, what each kept.
std::map<std::uint32_t, std::string> two_tasks(std::shared_ptr<orvik_kvdb::dbs::Dbs> dbs, rc_test::Runtime& rt,
                                               int first, int second, char mark) {
  TaskExec store(dbs, rt.io);
  std::map<std::uint32_t, std::string> kept;
  for (const int lines : {first, second}) {
    const auto id = store.new_task(task(orvik::task::RUNNING), false);
    for (int k = 0; k < lines; ++k) {
      store.add_task_stdout(id, std::make_shared<const std::string>(fmt::format("{} {:<1297}\n", mark, k)));
    }
    EXPECT_TRUE(store.set_task_state(id, orvik::task::SUCCESS, ""));
    kept[id] = store.load_task(id)->stdout();
  }
  EXPECT_TRUE(eventually([&] {
    const auto all = velmar::tool::task::stored_tasks(*dbs);
    return std::ranges::all_of(kept, [&](const auto& kv) {
      return all.contains(kv.first) && all.at(kv.first).stdout() == kv.second;
    });
  }));
  return kept;
}

// Task 1 prints three chunks of output and task 2 two lines; the store is copied and emptied, and two new tasks
// take the same ids and print more; the copy is then laid over the store without taking the newer keys away (a
// restore of a store that holds keys of its own): each task reads exactly what it printed, never the chunks the
// newer task of its id left, and those are removed.
TEST_F(TaskStoreTest, ATaskReadsTheChunksOfItsOwnRecordOnly) {
  const auto printed = two_tasks(dbs, rt, 150, 2, 'a');
  ASSERT_EQ(printed.at(1).size(), 150u * 1300u);
  EXPECT_EQ(output_chunks(*db, 1).size(), 3u);
  const auto copy = everything(*db);
  for (const auto& [key, value] : copy) ASSERT_TRUE(db->remove(key));
  const auto newer = two_tasks(dbs, rt, 300, 100, 'b');
  ASSERT_EQ(newer.size(), 2u);
  ASSERT_TRUE(newer.contains(1) && newer.contains(2));
  for (const auto& [key, value] : copy) ASSERT_TRUE(db->set(key, value));

  TaskExec store(dbs, rt.io);
  EXPECT_TRUE(same_output(store.load_task(1)->stdout(), printed.at(1)));
  EXPECT_TRUE(same_output(store.load_task(2)->stdout(), printed.at(2)));
  EXPECT_TRUE(eventually([&] { return output_chunks(*db, 1).size() == 3 && output_chunks(*db, 2).size() == 1; }))
      << output_chunks(*db, 1).size() << " chunks of task 1 stored";
  std::map<std::string, orvik_kvdb::Bytes> own;
  for (const auto& [key, value] : copy) {
    if (key.starts_with("stdout_00000001_")) own.emplace(key, value);
  }
  EXPECT_TRUE(output_chunks(*db, 1) == own) << "the chunks stored are not the task's own";
}

// Records of the earlier versions laid over a store whose newer tasks of the same ids left their chunks: one that
// holds its output is read with it, one of the version whose chunks had no tag with those chunks; the newer
// chunks are never read, and are removed.
TEST_F(TaskStoreTest, RecordsOfEarlierVersionsReadTheirOwnOutput) {
  ASSERT_EQ(two_tasks(dbs, rt, 300, 100, 'b').size(), 2u);
  Task within = task(orvik::task::SUCCESS);  // as the version before chunks stored it
  within.set_id(1);
  within.set_stdout("the output within the record\n");
  ASSERT_TRUE(db->save_task(1, within));
  Task beside = task(orvik::task::SUCCESS);  // as the version of chunks without a tag stored it
  beside.set_id(2);
  ASSERT_TRUE(db->save_task(2, beside));
  const std::string first(Exec::kOutputChunk, 'x');
  ASSERT_TRUE(db->set("stdout_00000002_0000000000000000", orvik_kvdb::Bytes::copy_of(first)));
  ASSERT_TRUE(db->set("stdout_00000002_0000000000000001", orvik_kvdb::Bytes::copy_of("the rest\n")));

  TaskExec store(dbs, rt.io);
  EXPECT_TRUE(same_output(store.load_task(1)->stdout(), "the output within the record\n"));
  EXPECT_TRUE(same_output(store.load_task(2)->stdout(), first + "the rest\n"));
  EXPECT_TRUE(eventually([&] { return output_chunks(*db, 1).empty() && output_chunks(*db, 2).size() == 2; }))
      << output_chunks(*db, 1).size() << " and " << output_chunks(*db, 2).size() << " chunks stored";
  const auto again = stored();
  EXPECT_TRUE(same_output(again.at(1).stdout(), "the output within the record\n"));
  EXPECT_TRUE(same_output(again.at(2).stdout(), first + "the rest\n"));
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
  ASSERT_TRUE(eventually([&] {
    const auto all = stored();
    return all.count(5) == 1 && all.at(5).state() == orvik::task::INTERRUPT;
  }));
  const auto after = stored();
  for (std::uint32_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(after.at(i).state(), orvik::task::INTERRUPT);
    EXPECT_FALSE(after.at(i).has_ended_at());
  }
  EXPECT_EQ(after.at(6).state(), orvik::task::SUCCESS);
  EXPECT_EQ(after.at(7).state(), orvik::task::FAIL);
  EXPECT_FALSE(rx.try_recv().has_value());  // no events
}

// A change whose record waits for room in a full backlog holds no lock: the table is read, and a command the task
// records is sent and answered, while the disk takes nothing. The record stored once it does is the one the last
// change left, though the changes after the first came while it waited.
TEST(TaskRecords, ARecordWaitingForRoomHoldsNoLock) {
  rc_test::FakeRobot f;
  TaskExec& store = rc_test::tool().task;
  const auto db = rc_test::tool().tmp_db->db("");
  const auto stored = [&](std::uint32_t id) -> std::optional<Task> {
    for (auto& [k, t] : velmar::tool::task::stored_tasks(*rc_test::tool().tmp_db)) {
      if (k == id) return t;
    }
    return std::nullopt;
  };
  Task record = task(orvik::task::WAIT);
  record.set_block_id("blk");
  const auto id = store.new_task(record, false);
  ASSERT_TRUE(rc_test::eventually([&] { return stored(id).has_value(); }));

  rc_test::StalledDisk disk;
  EXPECT_TRUE(store.set_task_state(id, orvik::task::RUNNING, ""));
  const bool waited = rc_test::eventually([] { return orvik_kvdb::testing::room_waiters() == 1; });
  EXPECT_TRUE(waited) << "the record never waited for room";
  EXPECT_EQ(store.load_task(id)->state(), orvik::task::RUNNING);
  EXPECT_THAT(store.load_task_list(), ::testing::Contains(id));
  f.controller.clear();
  const velmar::cmd::Robot robot{*f.rc, id};
  EXPECT_TRUE(rc_test::run(robot.stop_move()));
  EXPECT_EQ(f.controller.texts_without_sleeps(), std::vector<std::string>{"MotionCmd(StopMove)"});
  store.set_task_block(id, "blk2");
  store.add_task_stdout(id, std::make_shared<const std::string>("out"));
  if (waited) {
    EXPECT_EQ(stored(id)->state(), orvik::task::WAIT) << "stored before there was room";
  }

  disk.release();
  EXPECT_TRUE(rc_test::eventually([&] {
    const auto s = stored(id);
    return s && s->stdout() == "out";
  }));
  EXPECT_TRUE(rc_test::eventually([] { return orvik_kvdb::testing::room_waiters() == 0; }));
  ASSERT_TRUE(db->flush());
  const auto last = stored(id);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state(), orvik::task::RUNNING);
  EXPECT_EQ(last->block_id(), "blk2");
  EXPECT_EQ(last->stdout(), "out");
}

}  // namespace
}  // namespace file_task_store_test
