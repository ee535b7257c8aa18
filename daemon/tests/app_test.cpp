// User apps: the program runner (app clients) and the app execution daemon, with shell scripts as programs, on
// the simulated robot over a temporary data root.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>
#include <variant>

#include "controller/sim_arm/arm.hpp"
#include "daemon/app.hpp"
#include "daemon/app_exec.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/task/exec.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "task/services.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_root.hpp"
#include "util/atomic_log.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"
#include "rc/testing/simulated.hpp"

namespace file_app_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

/// The process's services, its simulated robot in RC_SIMU, a runtime thread and the simulated side's app
/// execution daemon, built once per process (the slots are set once) and never torn down.
struct Process {
  // The order matters: the tool is in its slot before the runtime thread starts, and that thread
  // runs before the simulated robot is started and waited for.
  Process() {
    atomic_log::init(3);
    // A slot that is filled already is left alone, since it can be set only once; root then stays
    // null.
    if (velmar::get_tool() == nullptr) {
      root = new test_support::TempRoot();
      auto tool = velmar::tool::Tool::open(io);
      velmar::tool::add_services(*tool);
      velmar::TOOL.set(std::move(tool));
    }
    // The work guard keeps run() from returning while nothing is queued. The detached thread uses
    // this object's io to the end of the process, so the object must not be destroyed.
    std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    }).detach();
    if (velmar::RC_SIMU.get() == nullptr) {
      auto sim = rc_test::start_simulated(rc_test::asset_config(), &exiting);
      // Moved to the heap and not deleted, so the simulated robot's threads are not ended by a
      // destructor when this block is left.
      threads = new controller::SimuThreads(std::move(sim.threads));
      velmar::RC_SIMU.set(std::move(sim.rc));
      // Waits until the robot's status carries its parameters, so tests do not start on a
      // half-initialised instance. The result is not checked here.
      eventually([] { return !velmar::RC_SIMU.get()->get_status()->dh_params.empty(); });
    }
  }
  /// The simulated side's daemon, started on first use.
  void start_daemon() {
    // Tests call this in whatever order they run; call_once keeps it to one daemon, as a second
    // one would compete for the same tasks.
    std::call_once(daemon_once, [this] {
      daemon_started = true;
      auto exec = tavrin::exec::app::AppExec::create(true, io);
      asio::co_spawn(io, tavrin::exec::app::AppExec::deamon(std::move(exec)), asio::detached);
    });
  }
  asio::io_context io;
  test_support::TempRoot* root = nullptr;
  // The simulated robot gets this flag's address, so it has to live as long as the robot's
  // threads. Nothing in these tests sets it.
  std::atomic<bool> exiting{false};
  controller::SimuThreads* threads = nullptr;
  std::once_flag daemon_once;
  // Read by the one test that needs a daemon not yet started; it stays true once start_daemon()
  // has run.
  bool daemon_started = false;
};
Process& process() {
  static auto* p = new Process();  // outlives the detached threads
  return *p;
}

velmar::tool::task::TaskExec& store() { return velmar::get_tool()->task; }

/// Writes an executable shell script.
void script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement. That matters because Linux
  // refuses to execute a file still open for writing (ETXTBSY).
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

/// A fresh directory for a test's programs and marks.
fs::path scratch(const std::string& name) {
  const fs::path d = util::paths::sys("/data/user/file/.scratch") / name;
  // Marks left by an earlier use of the same name would make "did it run" checks pass or fail
  // wrongly, so the directory is emptied first.
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

/// A waiting APP task of the simulated side in the store; announced (and so taken by a running daemon) when
/// `notify`.
std::uint32_t new_app_task(bool notify, const std::string& dir = "", const std::string& name = "",
                           std::uint32_t loop_to = 1, bool parallel = false,
                           orvik::task::TaskKind kind = orvik::task::APP, bool simu = true) {
  orvik::task::Task t;
  t.set_state(orvik::task::WAIT);
  t.set_kind(kind);
  t.set_is_simu(simu);
  t.set_is_parallel(parallel);
  t.set_loop_to(loop_to);
  t.set_dir(dir);
  t.set_name(name);
  // Tests that drive a client themselves pass false for `notify`, so that a daemon already running
  // in this process is not told of the task and does not run it as well.
  return store().new_task(std::move(t), notify);
}

// The loaded task is dereferenced unchecked, so `id` must be one the store has handed out.
int state(std::uint32_t id) { return store().load_task(id)->state(); }
std::string output(std::uint32_t id) { return store().load_task(id)->stdout(); }
bool ended(std::uint32_t id) { return ::task::exec::is_final(state(id)); }

/// The state changes and loop records of one task, as announced.
struct Events {
  // The subscription starts here, so an Events has to be built before the task is run or
  // cancelled; otherwise its first records are missed.
  explicit Events(std::uint32_t id) : id(id), rx(store().subscribe()) {}
  std::vector<std::pair<std::uint32_t, std::string>> loops;
  std::vector<std::pair<int, std::string>> states;
  // Drains what has arrived without waiting, so call it after the task has ended. Events of other
  // tasks share the channel and are dropped by id.
  void take() {
    while (auto ev = rx.try_recv()) {
      if (const auto* l = std::get_if<::task::event::ev::LoopCount>(ev->get()); l && l->id == id)
        loops.emplace_back(l->loop_count, l->msg);
      if (const auto* s = std::get_if<::task::event::ev::StateChange>(ev->get()); s && s->id == id)
        states.emplace_back(s->state, s->msg);
    }
  }
  std::uint32_t id;
  ::task::event::Receiver rx;
};

/// Runs one task on a client of the simulated side to its end.
void run_task(app::task::Task t) {
  // The client runs on the runtime thread while get() blocks the caller, which keeps `client` and
  // `ch` alive throughout and rethrows what the coroutine throws. Called on the runtime thread
  // itself it would deadlock.
  auto [client, ch] = app::client::AppClient::create(true);
  asio::co_spawn(process().io, client.exec_task(std::move(t)), asio::use_future).get();
}

/// True when no process `pid` runs any more (gone, or a zombie left to another parent).
bool gone(pid_t pid) {
  auto stat = util::fs::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return true;
  // The line reads like "12 (sleep) S 1 ...", with the state letter two characters after the
  // closing parenthesis. The last ')' is searched because the program's name may itself contain
  // parentheses.
  const auto close = stat->rfind(')');
  return close != std::string::npos && stat->substr(close + 2, 1) == "Z";
}

TEST(AppClient, RunsTheProgramLoopToTimes) {
  (void)process();
  const auto dir = scratch("loop");
  script(dir / "a", "printf a\n");
  const auto id = new_app_task(false, "", "", 3);
  Events ev(id);
  run_task({id, 3, (dir / "a").string(), {}});
  // The script prints no newline, so the three runs join directly: output is appended from loop to
  // loop, not replaced.
  EXPECT_EQ(output(id), "aaa");
  EXPECT_EQ(state(id), orvik::task::SUCCESS);
  ev.take();
  // Loops are counted from 0, and each has a record before the program starts and another after it
  // ends.
  const std::vector<std::pair<std::uint32_t, std::string>> loops = {
      {0, "program"}, {0, "end"}, {1, "program"}, {1, "end"}, {2, "program"}, {2, "end"}};
  EXPECT_EQ(ev.loops, loops);
  ASSERT_FALSE(ev.states.empty());
  EXPECT_EQ(ev.states.back(), (std::pair<int, std::string>{orvik::task::SUCCESS, ""}));
}

TEST(AppClient, ParamsOutputInChunksAndInvalidText) {
  (void)process();
  const auto dir = scratch("params");
  // 3000 bytes, then arguments, then a lone continuation byte and a cut-off three-byte sequence.
  script(dir / "p", "head -c 3000 /dev/zero | tr '\\0' x\nprintf '%s|' \"$@\"\nprintf '\\200\\342\\202'\n");
  const auto id = new_app_task(false);
  run_task({id, 1, (dir / "p").string(), {"one", "two words"}});
  // The shell reuses the '%s|' format for each argument, so "two words" arriving as one piece
  // shows it was not split. The lone byte and the cut-off sequence each become one U+FFFD, the
  // latter for its two bytes together.
  EXPECT_EQ(output(id), std::string(3000, 'x') + "one|two words|\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(state(id), orvik::task::SUCCESS);
  // Valid three-byte and four-byte sequences pass unchanged. 0xC0 can never start a sequence, so
  // it and the 0xAF after it are replaced separately, giving two U+FFFD.
  EXPECT_EQ(util::utf8::lossy("a\xE2\x82\xAC\xF0\x9F\x98\x80\xC0\xAF"),
            "a\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(AppClient, ProgramThatCannotStartFailsTheTask) {
  (void)process();
  const auto dir = scratch("missing");
  // Created without execute permission, so starting it fails with error 13 although the file
  // exists; the other two cases fail with error 2.
  std::ofstream(dir / "plain") << "not a program\n";
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"", "No such file or directory (os error 2)\r\n"},
      {(dir / "none").string(), "No such file or directory (os error 2)\r\n"},
      {(dir / "plain").string(), "Permission denied (os error 13)\r\n"},
  };
  for (const auto& c : cases) {
    const auto id = new_app_task(false);
    Events ev(id);
    run_task({id, 1, c.path, {}});
    EXPECT_EQ(state(id), orvik::task::FAIL) << c.path;
    EXPECT_EQ(output(id), c.text) << c.path;
    ev.take();
    // The loop's start is recorded before the program is launched, and a failed launch adds no
    // "end".
    EXPECT_EQ(ev.loops, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "program"}})) << c.path;
    ASSERT_FALSE(ev.states.empty());
    EXPECT_EQ(ev.states.back(), (std::pair<int, std::string>{orvik::task::FAIL, c.text})) << c.path;
  }
}

TEST(AppClient, CancelKillsTheWholeGroupThenReportsStop) {
  (void)process();
  const auto dir = scratch("cancel");
  // A grandchild in the background, both ids on the output, then a long wait.
  script(dir / "c", "sleep 100 &\necho \"$$ $!\"\nwait\n");
  const auto id = new_app_task(false, "", "", 0);
  Events ev(id);
  auto [client, ch] = app::client::AppClient::create(true);
  auto done = asio::co_spawn(process().io, client.exec_task({id, 0, (dir / "c").string(), {}}), asio::use_future);
  // The newline shows that both ids have arrived in full; parsing earlier could read a truncated
  // number. It also shows that the program is running before the cancel.
  ASSERT_TRUE(eventually([&] { return output(id).find('\n') != std::string::npos; }));
  pid_t child = 0, grandchild = 0;
  ASSERT_EQ(std::sscanf(output(id).c_str(), "%d %d", &child, &grandchild), 2) << output(id);
  EXPECT_FALSE(gone(child));
  EXPECT_FALSE(gone(grandchild));

  // A pause changes nothing.
  store().set_task_state(id, orvik::task::PAUSE, "");
  // Only a timeout can show that nothing happened: the client must still be busy 200 ms after the
  // pause.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);

  store().set_task_state(id, orvik::task::INTERRUPTING, "");
  // The limit is far below the script's 100 seconds of sleep, so finishing in time means it was
  // killed and did not end by itself.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  // Reaped (no zombie of ours) and the grandchild killed too, by the time the task is reported stopped.
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(child)));
  // The grandchild is not this process's to reap: whoever adopts it does that, at its own pace.
  // Hence the polling, and a zombie counts as gone.
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }, 1min));
  EXPECT_EQ(state(id), orvik::task::INTERRUPT);
  ev.take();
  EXPECT_EQ(ev.states.back(), (std::pair<int, std::string>{orvik::task::INTERRUPT, "stop"}));
  // A killed run leaves its start record without an "end".
  EXPECT_EQ(ev.loops, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "program"}}));
}

TEST(AppClient, TaskAlreadyEndedIsSkipped) {
  (void)process();
  const auto dir = scratch("skipped");
  script(dir / "m", "touch " + (dir / "ran").string() + "\n");
  const auto id = new_app_task(false);
  store().set_task_state(id, orvik::task::INTERRUPTING, "");  // cancelled while waiting: Interrupt at once
  ASSERT_EQ(state(id), orvik::task::INTERRUPT);
  run_task({id, 1, (dir / "m").string(), {}});
  EXPECT_FALSE(fs::exists(dir / "ran"));
  // The skipped run must not overwrite the final state with a success or failure of its own.
  EXPECT_EQ(state(id), orvik::task::INTERRUPT);
}

TEST(AppExec, ProgramPath) {
  (void)process();
  const fs::path files = util::paths::sys("/data/user/file");
  // An app is either a directory holding "main" or a single file, and both forms are set up here.
  // The second sits in ".dir_", the directory that an empty `dir` maps to.
  script(files / ".dir_d/.app/tool/main", "echo main\n");
  script(files / ".dir_/.app/plain", "echo plain\n");
  orvik::task::Task t;
  const auto path = [&](const std::string& dir, const std::string& name) {
    t.set_dir(dir);
    t.set_name(name);
    return tavrin::exec::app::program_path(t);
  };
  EXPECT_EQ(path("d", "tool"), (files / ".dir_d/.app/tool/main").string());
  EXPECT_EQ(path("", "plain"), (files / ".dir_/.app/plain").string());
  // A missing app is no error at this stage: the path comes back empty, and starting it later
  // fails with "No such file or directory".
  EXPECT_EQ(path("d", "none"), "");
  // The last name is built with an explicit length of 3, since a plain literal would end at the
  // NUL and test only "a".
  for (const auto& [dir, name] : std::vector<std::pair<std::string, std::string>>{
           {"..", "x"}, {".", "x"}, {"a/b", "x"}, {"d", ".."}, {"d", "."}, {"d", "../../x"},
           {"d", std::string("a\0b", 3)}}) {
    EXPECT_FALSE(path(dir, name).has_value()) << dir << " " << name;
  }
  EXPECT_EQ(path("..", "x").error(), "invalid app dir \"..\"");
  EXPECT_EQ(path("d", "a/b").error(), "invalid app name \"a/b\"");
}

TEST(AppExec, TakesTasksCreatedBeforeItStarted) {
  auto& p = process();
  // The daemon cannot be stopped again, so this case can be tested only while no earlier test in
  // the process has started it.
  if (p.daemon_started) GTEST_SKIP() << "the daemon of this process has started already";
  script(util::paths::sys("/data/user/file/.dir_early/.app/e"), "echo early\n");
  // Stored without an announcement, the task can be found only by looking through the store.
  const auto id = new_app_task(/*notify=*/false, "early", "e");
  p.start_daemon();
  ASSERT_TRUE(eventually([&] { return ended(id); }));
  EXPECT_EQ(output(id), "early\n");
}

TEST(AppExec, RunsNewAppTasksOfItsSide) {
  auto& p = process();
  p.start_daemon();
  const fs::path files = util::paths::sys("/data/user/file");
  script(files / ".dir_e/.app/tool/main", "echo main\n");
  script(files / ".dir_e/.app/one", "echo one\n");

  const auto dir_task = new_app_task(true, "e", "tool");
  const auto file_task = new_app_task(true, "e", "one", 2);
  const auto missing = new_app_task(true, "e", "none");
  const auto lua = new_app_task(true, "e", "one", 1, false, orvik::task::LUA);
  const auto real = new_app_task(true, "e", "one", 1, false, orvik::task::APP, /*simu=*/false);
  // The other two tasks are left out of the wait, since they are expected to stay waiting for
  // good.
  ASSERT_TRUE(eventually([&] { return ended(dir_task) && ended(file_task) && ended(missing); }))
      << state(dir_task) << " " << state(file_task) << " " << state(missing) << " " << output(file_task);
  EXPECT_EQ(output(dir_task), "main\n");
  EXPECT_EQ(state(dir_task), orvik::task::SUCCESS);
  EXPECT_EQ(output(file_task), "one\none\n");
  EXPECT_EQ(output(missing), "No such file or directory (os error 2)\r\n");
  EXPECT_EQ(state(missing), orvik::task::FAIL);
  // Neither a script task nor a task of the other side is taken.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state(lua), orvik::task::WAIT);
  EXPECT_EQ(state(real), orvik::task::WAIT);
}

TEST(AppExec, RefusesNamesThatLeaveTheirDirectory) {
  auto& p = process();
  p.start_daemon();
  // Would be found by a name that climbs out of its directory.
  script(util::paths::sys("/data/user/file/.app/x"), "echo escaped\n");
  // The name "." would make ".dir_/.app" itself the app directory, whose "main" is this script.
  // Its creation also makes ".dir_" exist, so that "/../" could climb from there to the script
  // above.
  script(util::paths::sys("/data/user/file/.dir_/.app/main"), "echo escaped\n");
  struct Case {
    std::string dir, name, text;
  };
  const Case cases[] = {
      {"/../", "x", "invalid app dir \"/../\"\r\n"},
      {"", "../../.app/x", "invalid app name \"../../.app/x\"\r\n"},
      {"", ".", "invalid app name \".\"\r\n"},
      {"..", "x", "invalid app dir \"..\"\r\n"},
  };
  for (const auto& c : cases) {
    const auto id = new_app_task(true, c.dir, c.name);
    // A refused name must still end its task, with the reason as output; a task left waiting would
    // hang its creator.
    ASSERT_TRUE(eventually([&] { return ended(id); })) << c.name;
    EXPECT_EQ(state(id), orvik::task::FAIL) << c.name;
    EXPECT_EQ(output(id), c.text);
  }
}

TEST(AppExec, QueuesMainTasksAndRunsParallelOnesAtOnce) {
  auto& p = process();
  p.start_daemon();
  const fs::path files = util::paths::sys("/data/user/file");
  const auto marks = scratch("queue");
  // With exec the sleep takes the shell's place, so the task's own process keeps running until it
  // is cancelled.
  script(files / ".dir_q/.app/long", "echo long\nexec sleep 100\n");
  script(files / ".dir_q/.app/mark", "echo \"$0\" > " + (marks / "queued").string() + "\necho mark\n");
  script(files / ".dir_q/.app/quick", "echo quick\n");

  const auto first = new_app_task(true, "q", "long", 0);
  // Once this output is there the task holds the main queue, so the ones created next have to wait
  // behind it.
  ASSERT_TRUE(eventually([&] { return output(first) == "long\n"; }));
  // Behind the running main task: queued, then cancelled while it waits.
  const auto queued = new_app_task(true, "q", "mark");
  const auto after = new_app_task(true, "q", "quick");
  store().set_task_state(queued, orvik::task::INTERRUPTING, "");
  // A parallel task runs at once, beside the main one.
  const auto parallel = new_app_task(true, "q", "quick", 1, /*parallel=*/true);
  ASSERT_TRUE(eventually([&] { return ended(parallel); }));
  EXPECT_EQ(output(parallel), "quick\n");
  EXPECT_EQ(state(first), orvik::task::RUNNING);
  // Created before the parallel task, which has finished by now, yet still waiting: only the
  // running main task holds it back.
  EXPECT_EQ(state(after), orvik::task::WAIT);

  store().set_task_state(first, orvik::task::INTERRUPTING, "");
  // This task stands behind the cancelled one, so its end proves the queue has passed that one,
  // and the checks below cannot be too early.
  ASSERT_TRUE(eventually([&] { return ended(after); }));
  EXPECT_EQ(state(first), orvik::task::INTERRUPT);
  EXPECT_EQ(output(after), "quick\n");
  // The cancelled task never ran.
  EXPECT_EQ(state(queued), orvik::task::INTERRUPT);
  EXPECT_EQ(output(queued), "");
  EXPECT_FALSE(fs::exists(marks / "queued"));
}

TEST(AppExec, FindsTasksWhoseAnnouncementWasLost) {
  auto& p = process();
  p.start_daemon();
  script(util::paths::sys("/data/user/file/.dir_lag/.app/found"), "echo found\n");
  // Hold the runtime while far more events than the broadcast keeps are sent.
  std::latch hold(1);
  std::promise<void> held;
  // The runtime has a single thread, so blocking it in this handler stops the daemon from
  // receiving anything. Waiting for `held` makes sure it is blocked before the first event is
  // sent.
  asio::post(p.io, [&] {
    held.set_value();
    hold.wait();
  });
  held.get_future().wait();
  const auto id = new_app_task(true, "lag", "found");
  // Ten events more than the channel holds push the task's announcement out before the daemon can
  // read it. They name id 0, so the task under test keeps its state.
  for (std::size_t i = 0; i < ::task::event::Eventer::kCapacity + 10; ++i)
    store().with_exec([](::task::exec::Exec& e) { return e.set_task_state(0, orvik::task::RUNNING, ""); });
  hold.count_down();
  // With the announcement gone, the daemon can reach the task only by noticing the loss and
  // searching the store again.
  ASSERT_TRUE(eventually([&] { return ended(id); }));
  EXPECT_EQ(output(id), "found\n");
  EXPECT_EQ(state(id), orvik::task::SUCCESS);
}

}  // namespace
}  // namespace file_app_test
