// The task table: ids, the state machine and its timestamps, the loop guard, eviction, output, and the block
// runner's grouping of recorded command lines.
#include <gtest/gtest.h>


#include <thread>

#include <fmt/format.h>

#include "rc/task/exec.hpp"
#include "rc/testing/fake_robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_task_exec_test {
namespace {

using namespace std::chrono_literals;
using controller::cmd::state::CmdState;
using task::exec::Exec;
using task::exec::Task;
namespace ev = task::event::ev;
using proto::timestamp::UtcTime;

using rc_test::Runtime;

// Time stands still until a test moves `now`. The table reads it through the callback set in
// `make`, so a step such as `clock.now += 1500ms` takes effect at the next call, without sleeping.
struct Clock {
  UtcTime now = UtcTime{} + 1'700'000'000s;
};

Task with_state(orvik::task::TaskState s) {
  Task t;
  t.set_state(s);
  return t;
}

// Waits up to `wait` for one event and copies it out; a timeout gives nullopt. A check that
// nothing arrives therefore costs the whole wait, which is why such checks pass 100ms instead of
// the default.
std::optional<task::event::Event> next(task::event::Receiver& rx, std::chrono::milliseconds wait = 2s) {
  auto r = rx.recv_until(std::chrono::steady_clock::now() + wait);
  if (!r) return std::nullopt;
  return **r;
}

class ExecTest : public ::testing::Test {
 protected:
  // Replaces the table and its receiver, so a reference from an earlier call in the same test
  // dangles afterwards. The clock is set before a test can change a task, and the subscription
  // sees only what happens after loading.
  Exec& make(std::map<std::uint32_t, Task> tasks = {}) {
    exec = std::make_unique<Exec>(std::move(tasks), rt.io);
    exec->set_clock([this] { return clock.now; });
    rx = std::make_unique<task::event::Receiver>(exec->subscribe());
    return *exec;
  }
  // The receiver goes before the table it subscribed to, and both go while `rt` and `clock`, which
  // the table was given, still exist.
  void TearDown() override {
    rx.reset();
    exec.reset();
  }
  Runtime rt;
  Clock clock;
  std::unique_ptr<Exec> exec;
  std::unique_ptr<task::event::Receiver> rx;
};

TEST_F(ExecTest, IdsFollowTheLargestLoadedId) {
  EXPECT_EQ(make().next_id(), 1u);
  std::map<std::uint32_t, Task> loaded{{3, Task{}}, {9, Task{}}};
  Exec& e = make(loaded);
  // The largest loaded id counts, not the number of tasks: 9 + 1 = 10, and the gap between 3 and 9
  // is not filled.
  EXPECT_EQ(e.next_id(), 10u);
  Task t;
  // An id the caller sets is overwritten: this task is stored as 10, not 77.
  t.set_id(77);
  EXPECT_EQ(e.new_task(t, false), 10u);
  EXPECT_FALSE(rx->try_recv().has_value());  // no notification asked
  EXPECT_EQ(e.new_task(t, true), 11u);
  auto got = next(*rx);
  ASSERT_TRUE(got && std::holds_alternative<ev::NewTask>(*got));
  EXPECT_EQ(std::get<ev::NewTask>(*got).task.id(), 11u);
  EXPECT_EQ(e.find(10)->id(), 10u);
}

TEST_F(ExecTest, StateTransitions) {
  using namespace orvik::task;
  struct Case {
    TaskState from, to;
    bool accepted;
    TaskState stored;
  };
  // Each row gives the state before, the request, whether it is accepted and what is then stored.
  // BEGIN is stored as RUNNING, and INTERRUPTING asked of a waiting task ends it at once as
  // INTERRUPT. Finished tasks refuse a change, as does a request for the state already held, and
  // INTERRUPTING refuses RUNNING but takes INTERRUPT. The value 7 has no name in the enum, yet can
  // be left for RUNNING.
  const Case cases[] = {
      {WAIT, RUNNING, true, RUNNING},          {WAIT, BEGIN, true, RUNNING},
      {WAIT, INTERRUPTING, true, INTERRUPT},   {RUNNING, WAIT, true, WAIT},
      {RUNNING, RUNNING, false, RUNNING},      {NONE, NONE, false, NONE},
      {SUCCESS, RUNNING, false, SUCCESS},      {INTERRUPT, FAIL, false, INTERRUPT},
      {FAIL, WAIT, false, FAIL},               {INTERRUPTING, RUNNING, false, INTERRUPTING},
      {INTERRUPTING, INTERRUPT, true, INTERRUPT}, {PAUSE, RUNNING, true, RUNNING},
      {BEGIN, PAUSE, true, PAUSE},             {static_cast<TaskState>(7), NONE, false, static_cast<TaskState>(7)},
      {static_cast<TaskState>(7), RUNNING, true, RUNNING},
  };
  Exec& e = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    const auto id = e.new_task(with_state(c.from), false);
    EXPECT_EQ(e.set_task_state(id, c.to, "m"), c.accepted);
    EXPECT_EQ(e.find(id)->state(), c.stored);
    // No wait is needed: the event is queued before `set_task_state` returns. Reading it here also
    // leaves the queue empty for the next row.
    auto got = rx->try_recv();
    EXPECT_EQ(got.has_value(), c.accepted);
    if (got) {
      const auto& sc = std::get<ev::StateChange>(**got);
      EXPECT_EQ(sc.state, c.to);  // the requested state, before it is mapped
      EXPECT_EQ(sc.msg, "m");
      EXPECT_EQ(sc.id, id);
    }
    // The stored state decides, not the requested one: WAIT to INTERRUPTING gets an end time
    // because it is stored as INTERRUPT. A refused change stamps nothing, even on a task already
    // in a final state.
    EXPECT_EQ(e.find(id)->has_ended_at(), c.accepted && task::exec::is_final(c.stored));
    // Leaving WAIT stamps the start, whatever state follows, so a task interrupted while waiting
    // has both a start and an end.
    EXPECT_EQ(e.find(id)->has_started_at(), c.accepted && c.from == WAIT);
  }
}

TEST_F(ExecTest, PauseTimeIsAccumulated) {
  Exec& e = make();
  const auto id = e.new_task(with_state(orvik::task::RUNNING), false);
  ASSERT_TRUE(e.set_task_state(id, orvik::task::PAUSE, ""));
  EXPECT_TRUE(e.find(id)->has_pause_at());
  clock.now += 1500ms;
  ASSERT_TRUE(e.set_task_state(id, orvik::task::RUNNING, ""));
  EXPECT_EQ(e.find(id)->pre_pause(), 1500u);
  EXPECT_FALSE(e.find(id)->has_pause_at());
  ASSERT_TRUE(e.set_task_state(id, orvik::task::PAUSE, ""));
  clock.now += 250ms;
  // Ending a paused task closes the open pause as well: 1500 ms from the first pause plus 250 ms
  // from this one make 1750.
  ASSERT_TRUE(e.set_task_state(id, orvik::task::SUCCESS, ""));
  EXPECT_EQ(e.find(id)->pre_pause(), 1750u);
  EXPECT_TRUE(e.find(id)->has_ended_at());
}

TEST_F(ExecTest, PauseStartThatIsNoTimeAddsNothing) {
  Task t = with_state(orvik::task::PAUSE);
  // A protobuf timestamp allows nanos up to 999,999,999, so this start cannot be converted to a
  // time. The resume must still succeed, add 0 ms and clear the field.
  t.mutable_pause_at()->set_nanos(2'000'000'000);
  Exec& e = make({{1, t}});
  EXPECT_TRUE(e.set_task_state(1, orvik::task::RUNNING, ""));
  EXPECT_EQ(e.find(1)->pre_pause(), 0u);
  EXPECT_FALSE(e.find(1)->has_pause_at());
}

TEST_F(ExecTest, UnknownIdAnnouncesWithEventIdZero) {
  Exec& e = make();
  Task t;
  // The other task's event id 5 shows that the 0 announced for id 42 is not borrowed from a task
  // in the table.
  t.set_event_id(5);
  e.new_task(t, false);
  EXPECT_FALSE(e.set_task_state(42, orvik::task::RUNNING, "x"));
  auto got = next(*rx);
  ASSERT_TRUE(got);
  const auto& sc = std::get<ev::StateChange>(*got);
  EXPECT_EQ(sc.id, 42u);
  EXPECT_EQ(sc.event_id, 0u);
  // Only the state change is announced for an unknown id; loop, block and output calls drop it
  // silently.
  e.set_task_loop(42, 1, "");
  e.set_task_block(42, "a");
  e.add_task_stdout(42, std::make_shared<const std::string>("x"));
  EXPECT_FALSE(rx->try_recv().has_value());
}

TEST_F(ExecTest, LoopGuardAsksFastLoopsToStop) {
  struct Case {
    std::uint32_t count;
    std::chrono::milliseconds after_start;
    bool fast;
  };
  // The guard fires at a count of exactly 20 reached in under a second. At 19 or 21 it stays quiet
  // even after 400 ms, so a loop is asked once and not on each later turn; 20 turns in 1000 ms are
  // slow enough.
  const Case cases[] = {{20, 400ms, true}, {19, 400ms, false}, {21, 400ms, false}, {20, 1000ms, false}};
  Exec& e = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    Task t = with_state(orvik::task::WAIT);
    t.set_event_id(3);
    const auto id = e.new_task(t, false);
    ASSERT_TRUE(e.set_task_state(id, orvik::task::RUNNING, ""));
    (void)rx->try_recv();
    // Moved after the task started, so this is the running time the guard measures from the start
    // stamp.
    clock.now += c.after_start;
    e.set_task_loop(id, c.count, "loop");
    EXPECT_EQ(e.find(id)->loop_count(), c.count);
    EXPECT_EQ(e.find(id)->state(), orvik::task::RUNNING);  // the guard only asks
    auto first = next(*rx);
    ASSERT_TRUE(first);
    if (c.fast) {
      // The request to stop comes before the loop count that caused it, so a fast loop yields two
      // events and the others one.
      const auto& sc = std::get<ev::StateChange>(*first);
      EXPECT_EQ(sc.msg, "fast");
      EXPECT_EQ(sc.state, orvik::task::INTERRUPTING);
      EXPECT_EQ(sc.event_id, 3u);
      first = next(*rx);
      ASSERT_TRUE(first);
    }
    const auto& lc = std::get<ev::LoopCount>(*first);
    EXPECT_EQ(lc.loop_count, c.count);
    EXPECT_EQ(lc.msg, "loop");
    EXPECT_FALSE(rx->try_recv().has_value());
  }
}

TEST_F(ExecTest, EvictsTheLowestFinishedTaskBeyondForty) {
  std::map<std::uint32_t, Task> tasks;
  // Ids 5, 10, up to 40 are finished, the rest running. With 41 tasks a single eviction is due,
  // and it takes 5, the lowest finished id, though 1 to 4 are lower.
  for (std::uint32_t id = 1; id <= 41; ++id) tasks[id] = with_state(id >= 5 && id % 5 == 0 ? orvik::task::FAIL : orvik::task::RUNNING);
  Exec& e = make(tasks);
  EXPECT_EQ(e.del_task(), std::optional<std::uint32_t>(5));
  EXPECT_EQ(e.del_task(), std::nullopt);  // 40 left
  EXPECT_EQ(e.tasks().size(), 40u);

  // Running tasks are not evicted, so the table may hold more than forty.
  std::map<std::uint32_t, Task> busy;
  for (std::uint32_t id = 1; id <= 45; ++id) busy[id] = with_state(orvik::task::RUNNING);
  EXPECT_EQ(make(busy).del_task(), std::nullopt);
}

TEST_F(ExecTest, OutputIsAppendedAndAnnounced) {
  Exec& e = make();
  const auto id = e.new_task(Task{}, false);
  e.add_task_stdout(id, std::make_shared<const std::string>("ab"));
  e.add_task_stdout(id, std::make_shared<const std::string>("c\n"));
  EXPECT_EQ(e.find(id)->stdout(), "abc\n");
  auto got = next(*rx);
  ASSERT_TRUE(got);
  // The event carries just the piece added by its call, not the text gathered so far.
  EXPECT_EQ(*std::get<ev::Stdout>(*got).text, "ab");
}

// A task keeps the newest megabyte of its output at most, with a first line that counts what it dropped: the
// window moves a chunk at a time, however the output comes, and never begins within a UTF-8 character.
TEST_F(ExecTest, OutputKeepsItsNewestMegabyteAndCountsWhatItDropped) {
  constexpr std::size_t kKept = Exec::kOutputKept;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  std::vector<Case> cases;
  cases.push_back({"lines of 1000 bytes", {}});
  // Each line is padded to 999 characters plus the newline, 3,200,000 bytes in all, so the window
  // has to move many times.
  for (int k = 0; k < 3200; ++k) cases.back().pieces.push_back(fmt::format("{:<999}\n", k));
  cases.push_back({"one piece of 3 MiB", {std::string(3 * kKept, 'y')}});
  cases.push_back({"one byte past the window", {std::string(kKept, 'a'), "b"}});
  // After the one-byte "x", characters start at offsets 1, 4, 7 and so on. The loop stops at
  // 2,097,154 bytes; dropping down to a megabyte, rounded up to a 65,536-byte chunk, gives offset
  // 1,114,112, which is the second byte of a character.
  std::string euros = "x";  // the window's first chunk begins within a character
  while (euros.size() < 2 * kKept) euros += "\u20AC";
  cases.push_back({"three-byte characters", {euros}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec& e = make();
    const auto id = e.new_task(Task{}, false);
    std::string all;
    for (const auto& p : c.pieces) {
      e.add_task_stdout(id, std::make_shared<const std::string>(p));
      all += p;
    }
    const auto w = e.output_window(id);
    ASSERT_TRUE(w);
    // Window positions count from the first byte ever printed, so `end` keeps growing while the
    // text kept stays bounded.
    EXPECT_EQ(w->end, all.size());
    EXPECT_GT(w->begin, 0u);
    const std::size_t kept = all.size() - w->begin;
    EXPECT_LE(kept, kKept);
    // Dropping whole chunks can leave up to one chunk less than the full window, and stepping off
    // a split character costs a few bytes more; the 3 allows for that.
    EXPECT_GE(kept + Exec::kOutputChunk + 3, kKept);
    EXPECT_EQ(e.find(id)->stdout(), Exec::output_note(w->begin) + all.substr(w->begin));
    // UTF-8 continuation bytes have 10 as their top two bits, which masking with 0xC0 leaves as
    // 0x80.
    EXPECT_NE(static_cast<unsigned char>(all[w->begin]) & 0xC0, 0x80) << "the window begins within a character";
    std::string chunks;
    // Chunks are numbered from the start of all output, not of the window. `end - 1` is the last
    // byte, so output ending on a chunk boundary asks for no empty chunk; the first chunk must
    // come back trimmed to `begin`.
    for (std::uint64_t k = w->begin / Exec::kOutputChunk; k <= (w->end - 1) / Exec::kOutputChunk; ++k) {
      chunks += e.output_chunk(id, k);
    }
    EXPECT_EQ(chunks, all.substr(w->begin));
  }
  Exec& e = make();
  const auto id = e.new_task(Task{}, false);
  e.add_task_stdout(id, std::make_shared<const std::string>(3 * kKept, 'z'));
  EXPECT_TRUE(e.find(id)->stdout().starts_with("[2097152 bytes of earlier output dropped]\nzzz"));
  EXPECT_EQ(std::get<ev::Stdout>(*next(*rx)).text->size(), 3 * kKept);  // announced whole
}

// A record loaded with more output than a task keeps keeps its newest part; one whose output begins with the
// note goes on counting from the bytes it names.
TEST_F(ExecTest, LoadedOutputIsBoundedAndItsNoteCounted) {
  Task big = with_state(orvik::task::SUCCESS);
  big.set_stdout(std::string(3 * Exec::kOutputKept, 'o'));
  Task noted = with_state(orvik::task::RUNNING);
  noted.set_stdout(Exec::output_note(5000) + std::string(100, 'n'));
  Exec& e = make({{1, big}, {2, noted}});
  // 3 MiB less the 1 MiB kept is 2 MiB dropped, already a chunk boundary, so the window is full.
  EXPECT_EQ(e.find(1)->stdout(), Exec::output_note(2 * Exec::kOutputKept) + std::string(Exec::kOutputKept, 'o'));
  EXPECT_EQ(e.output_window(2)->begin, 5000u);
  EXPECT_EQ(e.output_window(2)->end, 5100u);
  const std::string more(Exec::kOutputKept, 'm');
  e.add_task_stdout(2, std::make_shared<const std::string>(more));
  const std::string all = std::string(100, 'n') + more;  // from byte 5000 on
  // The output now ends at 5100 + 1,048,576, which is 5100 bytes over the window; rounded up to a
  // whole chunk, the drop reaches the first chunk boundary.
  EXPECT_EQ(e.output_window(2)->begin, Exec::kOutputChunk);
  // `all` starts at byte 5000 of the task's output, so positions are shifted by 5000 to index it.
  // The note replaces the loaded one instead of adding a second.
  EXPECT_EQ(e.find(2)->stdout(), Exec::output_note(Exec::kOutputChunk) + all.substr(Exec::kOutputChunk - 5000));
}

/// A recorded line and the controller's end of its command's state.
struct TestLine {
  TestLine() {
    auto [tx, rx] = controller::cmd::state::new_state_cell();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  task::code::Line line() { return task::code::Line(*receiver); }
  // Optional so that a test can destroy it with `reset()`, which stands for a command dropped
  // without a result.
  std::optional<controller::cmd::state::CmdStateSender> sender;
  std::optional<controller::cmd::state::CmdStateReceiver> receiver;
};

TEST_F(ExecTest, BlocksAnnounceTheirResultWhenTheTaskMovesOn) {
  Exec& e = make();
  Task t;
  t.set_event_id(9);
  const auto id = e.new_task(t, false);
  TestLine unrecorded;
  e.add_task_line(id, unrecorded.line());  // no block yet: dropped

  e.set_task_block(id, "a");
  TestLine ok, failed;
  e.add_task_line(id, ok.line());
  e.add_task_line(id, failed.line());
  EXPECT_FALSE(next(*rx, 100ms));  // the first block announces nothing

  // Moving on closes block a but its result waits for its lines; b's RUNNING is held back too, so
  // events keep the order of the blocks.
  e.set_task_block(id, "b");
  TestLine in_b;
  e.add_task_line(id, in_b.line());
  EXPECT_FALSE(next(*rx, 100ms));  // block a's lines are still pending
  ok.sender->set_state(CmdState::success());
  failed.sender->set_state(CmdState::faild(controller::cmd::state::CmdError::Kind::Moving));
  auto a = next(*rx);
  ASSERT_TRUE(a);
  const auto& sa = std::get<ev::BlockState>(*a);
  EXPECT_EQ(*sa.block, "a");
  // One failed line fails the whole block, although the other succeeded.
  EXPECT_EQ(sa.state, orvik::task::FAIL);
  EXPECT_EQ(sa.id, id);
  EXPECT_EQ(sa.event_id, 9u);
  auto b = next(*rx);
  ASSERT_TRUE(b);
  EXPECT_EQ(*std::get<ev::BlockState>(*b).block, "b");
  EXPECT_EQ(std::get<ev::BlockState>(*b).state, orvik::task::RUNNING);

  // A line whose command is dropped unfinished (Ignored) fails its block too; one that succeeded passes.
  e.set_task_block(id, "c");
  in_b.sender.reset();
  TestLine in_c;
  e.add_task_line(id, in_c.line());
  auto b_done = next(*rx);
  ASSERT_TRUE(b_done);
  EXPECT_EQ(std::get<ev::BlockState>(*b_done).state, orvik::task::FAIL);
  (void)next(*rx);
  e.set_task_block(id, "d");
  in_c.sender->set_state(CmdState::success());
  TestLine in_d;
  e.add_task_line(id, in_d.line());
  auto c_done = next(*rx);
  ASSERT_TRUE(c_done);
  EXPECT_EQ(*std::get<ev::BlockState>(*c_done).block, "c");
  EXPECT_EQ(std::get<ev::BlockState>(*c_done).state, orvik::task::SUCCESS);
}

TEST_F(ExecTest, SeventeenthLineOfABlockIsDropped) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  // Loaded with a fixed id so that the expected log text can name task 7.
  Exec& e = make({{7, Task{}}});
  e.set_task_block(7, "a");
  // The vector keeps the senders alive, so no line finishes and all stay pending: sixteen are
  // recorded and the seventeenth brings the warning.
  std::vector<TestLine> lines(17);
  for (auto& l : lines) e.add_task_line(7, l.line());
  EXPECT_TRUE(log.wait_for("WARN task::code - task(7) code(a) len: 16"));
}

TEST_F(ExecTest, TheBlockRunnerForgetsEndedTasks) {
  Exec& e = make();
  std::vector<TestLine> lines(10);
  // Waits for the count, then returns what is really there, so a failed check prints the actual
  // number.
  const auto held = [&](std::size_t n) {
    test_support::eventually([&] { return e.code_tasks_held() == n; });
    return e.code_tasks_held();
  };
  std::vector<std::uint32_t> ids;
  for (auto& line : lines) {
    ids.push_back(e.new_task(with_state(orvik::task::WAIT), false));
    e.set_task_block(ids.back(), "a");
    e.add_task_line(ids.back(), line.line());
  }
  EXPECT_EQ(held(ids.size()), ids.size());  // one entry per task with a pending line
  // Each end, in whichever final state, drops the task's entry and its pending lines.
  const orvik::task::TaskState ends[] = {orvik::task::SUCCESS, orvik::task::FAIL, orvik::task::INTERRUPT};
  // The index modulo 3 cycles through the final states: of ten tasks four succeed, three fail and
  // three are interrupted. Their lines' commands have no result yet, so only the end of the task
  // can clear the entries.
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(e.set_task_state(ids[i], ends[i % 3], ""));
  EXPECT_EQ(held(0), 0u);
  TestLine late;
  e.add_task_line(ids.back(), late.line());  // an ended task records nothing
  // The count is already 0, so polling for it would pass at once; the pause gives a wrongly
  // recorded line time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(e.code_tasks_held(), 0u);
}

}  // namespace
}  // namespace file_task_exec_test
