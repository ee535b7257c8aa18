// The robot's task commands on the process's task store: the main task of each robot side, task references,
// starting a task and the runtime's framing, waiting for a task, state requests; the short tasks; the signal
// commands' errors.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <string>
#include <tuple>

#include "kvdb/dbs.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "task/testing/services.hpp"
#include "task/commands.hpp"
#include "util/broadcast_async.hpp"

namespace file_commands_test {
namespace {

namespace tc = velmar::cmd::task;
using task_test::run;
using velmar::cmd::Robot;

/// Both robot sides (each a simulated arm; the first stands for the real robot).
class TaskCommands : public ::testing::Test {
 protected:
  TaskCommands() { task_test::finish_all_tasks(); }

  /// A task of one side in `state`, created directly in the store.
  std::uint32_t add(bool simu, orvik::task::TaskState state, bool parallel = false) {
    orvik::task::Task t;
    t.set_state(orvik::task::WAIT);
    t.set_is_simu(simu);
    t.set_is_parallel(parallel);
    const auto id = store().new_task(t, false);
    if (state != orvik::task::WAIT) store().set_task_state(id, state, "");
    return id;
  }
  static velmar::tool::task::TaskExec& store() { return task_test::services().task; }
  orvik::task::TaskState state(std::uint32_t id) { return store().load_task(id)->state(); }

  static task_test::SimRobot& real_arm() {
    static task_test::SimRobot* arm = new task_test::SimRobot(false);  // shared by the tests, never torn down
    return *arm;
  }
  static task_test::SimRobot& simu_arm() {
    static task_test::SimRobot* arm = new task_test::SimRobot(true);
    return *arm;
  }
  Robot real{*real_arm().rc, 0};
  Robot simu{*simu_arm().rc, 0};
};

TEST_F(TaskCommands, WithoutTasksTheReferenceIsIdZero) {
  EXPECT_EQ(tc::resolve_task_id(real, std::nullopt).value(), (tc::TaskRef{0, true}));
  EXPECT_FALSE(tc::load_task(real, std::nullopt).value());
  const auto out = tc::get_task_stdout(real, std::nullopt).value();
  EXPECT_EQ(out.stdout(), "");
  EXPECT_TRUE(out.done());
  EXPECT_EQ(out.id(), 0u);
  const auto waited = run(tc::wait_task(real, std::nullopt)).value();
  EXPECT_TRUE(waited.done());
  EXPECT_EQ(waited.id(), 0u);
  EXPECT_TRUE(tc::program_begin(Robot{*real_arm().rc, 0}).value());  // no record has id 0
}

TEST_F(TaskCommands, MainTaskOfEachSide) {
  const auto parallel = add(false, orvik::task::RUNNING, true);
  const auto finished = add(false, orvik::task::SUCCESS);
  const auto main = add(false, orvik::task::RUNNING);
  const auto simu_main = add(true, orvik::task::RUNNING);
  const auto waiting = add(false, orvik::task::WAIT);
  (void)finished;

  EXPECT_EQ(tc::load_main_task(real).value()->id(), main);
  EXPECT_EQ(tc::load_main_task(simu).value()->id(), simu_main);
  EXPECT_EQ(tc::resolve_task_id(real, waiting).value(), (tc::TaskRef{waiting, false}));
  EXPECT_EQ(tc::resolve_task_id(real, std::nullopt).value(), (tc::TaskRef{main, true}));
  EXPECT_EQ(tc::resolve_task_id(real, main).value(), (tc::TaskRef{main, true}));

  std::vector<std::uint32_t> running;
  const auto running_tasks = tc::load_running_tasks(real).value();
  for (const auto& t : running_tasks) running.push_back(t.id());
  EXPECT_EQ(running, (std::vector<std::uint32_t>{parallel, main, waiting}));
  const auto all = tc::load_task_list(real).value();
  EXPECT_NE(std::find(all.begin(), all.end(), simu_main), all.end());  // both sides

  // Pause and resume act on the main task; cancelling twice changes nothing the second time.
  ASSERT_TRUE(tc::pause_task(real, std::nullopt));
  EXPECT_EQ(state(main), orvik::task::PAUSE);
  EXPECT_EQ(tc::load_main_task(real).value()->id(), main);  // a paused task stays the main task
  ASSERT_TRUE(tc::resume_task(real, std::nullopt));
  EXPECT_EQ(state(main), orvik::task::RUNNING);
  EXPECT_EQ(tc::cancel_task(real, std::nullopt).value(), (tc::TaskRef{main, true}));
  EXPECT_EQ(state(main), orvik::task::INTERRUPTING);
  EXPECT_EQ(tc::cancel_task(real, std::nullopt).value(), (tc::TaskRef{main, true}));
  EXPECT_EQ(state(main), orvik::task::INTERRUPTING);
  EXPECT_EQ(state(simu_main), orvik::task::RUNNING);  // the other side is not touched

  // The runtime ends it; the next unfinished task of the side becomes the main task.
  ASSERT_TRUE(tc::program_end(Robot{*real_arm().rc, main}, orvik::task::INTERRUPT, ""));
  EXPECT_EQ(tc::load_main_task(real).value()->id(), waiting);
  ASSERT_TRUE(tc::cancel_task(real, std::nullopt));
  EXPECT_EQ(state(waiting), orvik::task::INTERRUPT);  // cancelled while waiting: stored as Interrupt at once
  ASSERT_TRUE(tc::resume_task(real, waiting));
  EXPECT_EQ(state(waiting), orvik::task::INTERRUPT);
}

/// A runtime stand-in: takes NewTask events of one side and frames the program (program_begin, then
/// program_end with `end` unless it is NONE).
boost::asio::awaitable<void> runtime(const velmar::Velmar& rc, ::task::event::Receiver rx, orvik::task::TaskState end,
                                     std::string msg) {
  for (;;) {
    auto ev = co_await util::broadcast::recv(rx);
    if (!ev) continue;
    const auto* created = std::get_if<::task::event::ev::NewTask>(ev->get());
    if (created == nullptr) continue;
    const Robot in_task{rc, created->task.id()};
    EXPECT_TRUE(tc::program_begin(in_task).value());
    if (end != orvik::task::NONE) (void)tc::program_end(in_task, end, msg);
    co_return;
  }
}

TEST_F(TaskCommands, StartTaskReturnsOnceTheRuntimeBegins) {
  task_test::Runtime rt;
  boost::asio::co_spawn(rt.io, runtime(*real_arm().rc, store().subscribe(), orvik::task::NONE, ""),
                        boost::asio::detached);
  const auto id = run(tc::start_task(real, "pick", false, 3, "demo", orvik::task::LUA, {"a", "b"})).value();
  const auto t = store().load_task(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->state(), orvik::task::RUNNING);  // Begin out of Wait is stored as Running
  EXPECT_TRUE(t->has_started_at());
  EXPECT_EQ(t->name(), "pick");
  EXPECT_EQ(t->dir(), "demo");
  EXPECT_EQ(t->loop_to(), 3u);
  EXPECT_FALSE(t->is_simu());
  EXPECT_EQ(t->params_size(), 2);
  EXPECT_EQ(tc::load_main_task(real).value()->id(), id);
}

// A Lua start whose program the start check knows not to run is refused with the check's words and creates no
// task; other names, and App tasks, are created as before.
TEST_F(TaskCommands, StartTaskRefusesWhatTheLuaStartCheckRefuses) {
  tc::set_lua_start_check([](const std::string& dir, const std::string& name) -> std::optional<std::string> {
    if (dir.empty() && name == "gone") return "cannot read program gone: it was removed";
    return std::nullopt;
  });
  struct Reset {
    ~Reset() { tc::set_lua_start_check(nullptr); }
  } reset;
  const auto before = store().load_task_list();
  const auto refused = run(tc::start_task(real, "gone", false, 1, "", orvik::task::LUA, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "error: cannot read program gone: it was removed");
  EXPECT_EQ(refused.error().refusal(), velmar::error::error::Error::Refusal::OnItsMerits);
  EXPECT_EQ(store().load_task_list(), before);

  task_test::Runtime rt;
  for (const auto& [name, dir, kind] : {std::tuple{"kept", "", orvik::task::LUA},
                                        std::tuple{"gone", "demo", orvik::task::LUA},
                                        std::tuple{"gone", "", orvik::task::APP}}) {
    SCOPED_TRACE(std::string(name) + " in '" + dir + "', kind " + std::to_string(kind));
    boost::asio::co_spawn(rt.io, runtime(*real_arm().rc, store().subscribe(), orvik::task::SUCCESS, ""),
                          boost::asio::detached);
    const auto id = run(tc::start_task(real, name, false, 1, dir, kind, {}));
    ASSERT_TRUE(id);
    ASSERT_TRUE(store().load_task(*id));
    EXPECT_EQ(store().load_task(*id)->name(), name);
  }
}

TEST_F(TaskCommands, WaitTaskAnswersTheWholeOutputAndTheEndMessage) {
  const auto id = add(false, orvik::task::RUNNING);
  store().add_task_stdout(id, std::make_shared<const std::string>("line\n"));
  boost::asio::io_context io;
  std::optional<orvik::task::TaskStdout> answer;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { answer = (co_await tc::wait_task(real, id)).value(); },
      boost::asio::detached);
  io.poll();  // subscribed, read, waiting
  ASSERT_FALSE(answer);
  store().add_task_stdout(id, std::make_shared<const std::string>("later\n"));  // written while the call waits
  io.poll();
  ASSERT_FALSE(answer);
  ASSERT_TRUE(tc::program_end(Robot{*real_arm().rc, id}, orvik::task::FAIL, "boom"));
  io.poll();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->stdout(), "line\nlater\nboom");
  EXPECT_EQ(answer->stdout(), tc::get_task_stdout(real, id).value().stdout() + "boom");
  EXPECT_TRUE(answer->done());
  EXPECT_EQ(answer->id(), id);
}

TEST_F(TaskCommands, WaitTaskEndsWhenAWaitingTaskIsCancelled) {
  const auto id = add(false, orvik::task::WAIT);
  boost::asio::io_context io;
  std::optional<orvik::task::TaskStdout> answer;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { answer = (co_await tc::wait_task(real, id)).value(); },
      boost::asio::detached);
  io.poll();
  ASSERT_FALSE(answer);
  ASSERT_TRUE(tc::cancel_task(real, id));
  io.poll();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->done());
}

// start_task on an io_context that the test drives step by step.
class StartTaskSteps : public TaskCommands {
 protected:
  void start() {
    boost::asio::co_spawn(
        io,
        [this]() -> boost::asio::awaitable<void> {
          id = (co_await tc::start_task(real, "steps", false, 1, "", orvik::task::LUA, {})).value();
        },
        boost::asio::detached);
    io.poll();  // runs until start_task waits for events
    ASSERT_FALSE(id);
    created = tc::load_main_task(real).value()->id();
  }
  boost::asio::io_context io;
  std::optional<std::uint32_t> id;
  std::uint32_t created = 0;
};

TEST_F(StartTaskSteps, CancelledWhileWaiting) {
  start();
  ASSERT_TRUE(tc::cancel_task(real, created));
  EXPECT_EQ(state(created), orvik::task::INTERRUPT);
  io.poll();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, created);
}

TEST_F(StartTaskSteps, AfterLostEventsTheStoredRecordDecides) {
  start();
  const auto other = add(false, orvik::task::RUNNING, true);
  const auto flood = [&] {
    for (int i = 0; i < 200; ++i) store().set_task_loop(other, static_cast<std::uint32_t>(i), "");
  };
  flood();  // the task still waits: start_task goes on waiting
  io.poll();
  EXPECT_FALSE(id);
  ASSERT_TRUE(tc::program_begin(Robot{*real_arm().rc, created}).value());
  flood();  // its Begin is among the lost events
  io.poll();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, created);
}

TEST_F(TaskCommands, ShortTasks) {
  auto db = real.rc.kvdb("");
  ASSERT_TRUE(db);
  orvik::shortcut::Shortcut s;
  s.set_name("pick");
  s.set_dir("demo");
  ASSERT_TRUE((*db)->save_short_task(3, s));
  (*db)->delete_short_task(4);

  task_test::Runtime rt;
  const auto started = [&](std::uint32_t n) {
    boost::asio::co_spawn(rt.io, runtime(*real_arm().rc, store().subscribe(), orvik::task::SUCCESS, ""),
                          boost::asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the runtime subscribes
    const auto id = run(velmar::cmd::hook::exec_short_task(real, n)).value();
    return *store().load_task(id);
  };
  const auto stored = started(3);
  EXPECT_EQ(stored.name(), "pick");
  EXPECT_EQ(stored.dir(), "demo");
  EXPECT_EQ(stored.loop_to(), 1u);
  EXPECT_FALSE(stored.is_parallel());
  EXPECT_EQ(stored.kind(), orvik::task::LUA);
  const auto unnamed = started(4);
  EXPECT_EQ(unnamed.name(), "4");
  EXPECT_EQ(unnamed.dir(), "");
}

TEST_F(TaskCommands, SignalCommandErrors) {
  const std::vector<std::int32_t> seven(7, 1);
  const auto over = velmar::cmd::signal::set_signals(real, 250, seven);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "error: overflow");
  EXPECT_EQ(velmar::cmd::signal::get_signals(real, 255, 2).error().display(), "error: overflow");
  const auto bad = run(velmar::cmd::signal::wait_signal(real, 1, 1, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "error: invalid relation");
}

}  // namespace
}  // namespace file_commands_test
