// Task execution in a Lua state against the simulated robot: output, passes, failures, the endless-loop
// guard, pause, resume and stop, and the common and task libraries' waits.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "lua_runtime/runtime.hpp"
#include "rc/instance.hpp"
#include "rc/task/exec.hpp"
#include "task/testing/services.hpp"
#include "util/paths.hpp"

namespace file_runtime_test {
namespace {

using lua::client::LuaCh;
using lua::client::LuaClient;
using lua::task::LuaTask;
using namespace std::chrono_literals;

velmar::tool::task::TaskExec& store() { return task_test::services().task; }

void robot_once() {
  static const bool once = [] {
    auto* sim = new task_test::SimRobot(true);  // lives as long as the process, like the slot it fills
    velmar::RC_SIMU.set(std::move(sim->rc));
    return true;
  }();
  (void)once;
}

/// A client of the simulated side on a thread of its own.
struct Client {
  Client() {
    robot_once();
    auto [c, ch_] = LuaClient::create(true);
    if (!c) throw std::runtime_error(c.error().text);
    ch.emplace(std::move(*ch_));
    thread = std::thread([c = std::move(*c)]() mutable { c.deamon(); });
  }
  ~Client() {
    ch.reset();
    thread.join();
  }
  std::uint32_t start(std::string code, std::uint32_t loop_to = 1) {
    orvik::task::Task t;
    t.set_state(orvik::task::WAIT);
    t.set_is_simu(true);
    t.set_loop_to(loop_to);
    const std::uint32_t id = store().new_task(t, false);
    ch->send(LuaTask{id, loop_to, std::move(code), {}});
    return id;
  }
  std::optional<LuaCh> ch;
  std::thread thread;
};

orvik::task::Task record(std::uint32_t id) { return store().load_task(id).value(); }

orvik::task::Task finished(std::uint32_t id) {
  EXPECT_TRUE(task_test::eventually([&] { return task::exec::is_final(record(id).state()); }, 1min));
  return record(id);
}

// ThreadSanitizer holds back a signal sent by another thread until the receiving thread calls into its runtime
// (a lock, an allocation, a system call), which Lua code that loops without calling anything never does: the
// guard's signal never arrives, so an endless loop runs on and its state's thread never takes the next task.
#if defined(ORVIK_THREAD_SANITIZER)
constexpr bool kGuardFires = false;
#else
constexpr bool kGuardFires = true;
#endif

class Runtime : public ::testing::Test {
 protected:
  Client client;
};

TEST_F(Runtime, OutputGoesToTheRecordAndTheChannel) {
  auto id = client.start(R"(print(nil, true, 3, 2.5, 10/2, 0.1 + 0.2, 2^63) stdout("a") stdout("b")
print({1, 2, {3, {4}}}, {b = 1, a = "x"}, {}, {_G = {}}) print())");
  const auto t = finished(id);
  EXPECT_EQ(t.state(), orvik::task::SUCCESS);
  EXPECT_EQ(t.stdout(),
            "nil\ttrue\t3\t2.5\t5\t0.30000000000000004\t9223372036854775808\t\nab"
            "{1,2,{3,Table}}\t{a=x,b=1}\t{}\t{}\t\n\n");
  auto first = client.ch->out.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "nil\ttrue\t3\t2.5\t5\t0.30000000000000004\t9223372036854775808\t\n");
}

TEST_F(Runtime, PassesRunLoopToTimesWithTheirFinishingSync) {
  auto id = client.start("n = (n or 0) + 1 stdout(tostring(n)) stdout(select('#', ...) .. type(...))", 3);
  const auto t = finished(id);
  EXPECT_EQ(t.state(), orvik::task::SUCCESS);
  EXPECT_EQ(t.stdout(), "11table21table31table");
  EXPECT_EQ(t.loop_count(), 3u);
}

TEST_F(Runtime, FailuresEndInFailWithTheMessage) {
  struct Case {
    const char* code;
    const char* text;  // the start of the stored output
  } cases[] = {
      {"print(", "main:1: unexpected symbol near <eof>\r\n"},
      {"error('boom')", "main:1: boom\r\n"},
      {"while true do end", "endless loop\r\n"},
      {"sleep(-1)", "bad argument #1: error converting Lua integer to u64 (out of range)\r\n"},
      {"sleep('x')", "bad argument #1: error converting Lua string to u64 (expected number or string coercible to number)\r\n"},
      {"cfg.simu = false sync()", "robot side not available\r\n"},
  };
  for (const auto& c : cases) {
    if (!kGuardFires && std::string_view(c.text) == "endless loop\r\n") continue;  // see kGuardFires
    auto id = client.start(c.code);
    EXPECT_EQ(finished(id).state(), orvik::task::FAIL) << c.code;
    // The message is recorded as output right after the state.
    EXPECT_TRUE(task_test::eventually([&] { return record(id).stdout() == c.text; })) << c.code << ": "
                                                                                       << record(id).stdout();
  }
}

TEST_F(Runtime, TheGuardCountsPerRunAndResetsOnWaits) {
  if (!kGuardFires) GTEST_SKIP() << "the endless-loop guard's signal is held back under ThreadSanitizer";
  // 30000 lines, with a wait every few hundred: never an endless loop.
  auto waits = client.start("for i = 1, 30000 do if i % 1000 == 0 then sleep(0) end end stdout('ok')");
  EXPECT_EQ(finished(waits).stdout(), "ok");
  // A caught "endless loop" starts the count again.
  auto caught = client.start(R"(local ok, e = pcall(function() while true do end end) stdout(e)
local n = 0 for i = 1, 3000 do n = n + 1 end stdout(" " .. n))");
  EXPECT_EQ(finished(caught).stdout(), "endless loop 3000");
  // Short chunk names reset the count on every line.
  auto short_name = client.start("local f = load('for i = 1, 50000 do end', '=x') f() stdout('ok')");
  EXPECT_EQ(finished(short_name).stdout(), "ok");
}

TEST_F(Runtime, PauseResumeAndStopCallTheHandlers) {
  auto id = client.start(R"(
on_task_pause = function() stdout("P") end
on_task_resume = function() stdout("R") end
on_task_exit = function(done) stdout(done and "X" or "E") end
stdout("a") sleep(1000000) stdout("never"))");
  ASSERT_TRUE(task_test::eventually([&] { return record(id).stdout() == "a"; }));
  store().set_task_state(id, orvik::task::PAUSE, "");
  ASSERT_TRUE(task_test::eventually([&] { return record(id).stdout() == "aP"; }));
  store().set_task_state(id, orvik::task::PAUSE, "");  // a second pause is ignored
  store().set_task_state(id, orvik::task::RUNNING, "");
  ASSERT_TRUE(task_test::eventually([&] { return record(id).stdout() == "aPR"; }));
  store().set_task_state(id, orvik::task::INTERRUPTING, "");
  const auto t = finished(id);
  EXPECT_EQ(t.state(), orvik::task::INTERRUPT);
  EXPECT_EQ(t.stdout(), "aPRE");
  // The handlers stay in the state: reset them for the next tests of this client.
  auto reset = client.start("on_task_pause, on_task_resume, on_task_exit = nil, nil, nil");
  EXPECT_EQ(finished(reset).state(), orvik::task::SUCCESS);
}

TEST_F(Runtime, APauseLostInALagIsFoundInTheRecord) {
  orvik::task::Task other;
  other.set_state(orvik::task::WAIT);
  const auto noise = store().new_task(other, false);
  // The task's thread is held by a blocking call while the broadcast runs ahead of it.
  auto id = client.start(R"(on_task_pause = function() stdout("P") end
stdout("a") os.execute("sleep 1") stdout("b") sleep(1000000))");
  ASSERT_TRUE(task_test::eventually([&] { return record(id).stdout() == "a"; }));
  for (std::uint32_t k = 0; k < 300; ++k) store().set_task_loop(noise, k, "x");
  store().set_task_state(id, orvik::task::PAUSE, "");
  for (std::uint32_t k = 0; k < 300; ++k) store().set_task_loop(noise, k, "x");
  EXPECT_TRUE(task_test::eventually([&] { return record(id).stdout() == "abP"; }));
  store().set_task_state(id, orvik::task::INTERRUPTING, "");
  EXPECT_EQ(finished(id).state(), orvik::task::INTERRUPT);
}

TEST_F(Runtime, ATaskCancelledWhileQueuedIsSkipped) {
  // The first task holds the client while the second is cancelled in the queue.
  auto busy = client.start("sleep(300)");
  auto queued = client.start("stdout('ran')");
  store().set_task_state(queued, orvik::task::INTERRUPTING, "");
  EXPECT_EQ(record(queued).state(), orvik::task::INTERRUPT);
  EXPECT_EQ(finished(busy).state(), orvik::task::SUCCESS);
  auto after = client.start("stdout('next')");
  EXPECT_EQ(finished(after).stdout(), "next");
  EXPECT_EQ(record(queued).stdout(), "");
  EXPECT_EQ(record(queued).state(), orvik::task::INTERRUPT);
}

TEST_F(Runtime, CoroutineHelpersInterleaveWaits) {
  auto id = client.start(R"(
local a = async_task(function(x) sleep(30) return x end, 1)
local b = async_task(function(x) sleep(10) return x end, 2)
local r1, r2 = wait_all(a, b)
local v, pos = wait_any(5, async_task(function() sleep(50) return "slow" end), async_task(function() return "fast" end))
local c = async_task(function() return 5 end)
local s1, s2 = async_result(c)
local s3 = async_result(c)
local n = 0
wait_until(function() n = n + 1 return n >= 3 end)
need_auto_sync = nil
local x = sync_run(function() return need_auto_sync end)
stdout(table.concat({r1, r2, v, pos, s1, s2, s3, n, tostring(x), tostring(need_auto_sync), select('#', wait_all(1, "x")), tostring(wait_any())}, ","))
local ok, e = pcall(wait_all, async_task(function() sleep(20) stdout("a") end), async_task(function() error("b", 0) end))
stdout(" " .. e))");
  const auto t = finished(id);
  EXPECT_EQ(t.state(), orvik::task::SUCCESS) << t.stdout();
  EXPECT_EQ(t.stdout(), "1,2,fast,2,finish,5,dead,3,true,false,0,nila b");
}

TEST_F(Runtime, WaitAllRaisesTheErrorOfTheFirstFailedCoroutineInArgumentOrder) {
  // The second coroutine fails at once, the first later: the first one's error is raised, once both have ended.
  auto id = client.start(R"(
local ok, e = pcall(wait_all, 7, async_task(function() sleep(30) stdout("late ") error("first", 0) end),
                    async_task(function() error("second", 0) end), async_task(function() sleep(10) return 1 end))
stdout(e .. " ")
ok, e = pcall(wait_all, async_task(function() sleep(20) return 1 end), async_task(function() sleep(5) error("only", 0) end))
stdout(e))");
  const auto t = finished(id);
  EXPECT_EQ(t.state(), orvik::task::SUCCESS) << t.stdout();
  EXPECT_EQ(t.stdout(), "late first only");
}

TEST_F(Runtime, AliasesAreOneFunction) {
  auto id = client.start(R"(
stdout(tostring(pause == pause_task) .. tostring(resume == resume_task) .. tostring(pause ~= resume) ..
       tostring(set_do == set_dio) .. tostring(signal_wait == wait_signal) .. tostring(get_flange_di == get_tcp_dio)))");
  const auto t = finished(id);
  EXPECT_EQ(t.stdout(), "truetruetruetruetruetrue");
}

TEST_F(Runtime, TaskLibraryStartsAndWaitsForTasks) {
  auto id = client.start(R"(
stdout(get_task_id() == task_id and "own " or "other ")
stdout(get_task_state(123456) .. " " .. wait_task(123456) .. "|")
stdout(tostring(cancel_task(123456))))");
  const auto t = finished(id);
  EXPECT_EQ(t.state(), orvik::task::SUCCESS) << t.stdout();
  EXPECT_EQ(t.stdout(), "own NONE |true");
}

std::filesystem::path plugin(const std::string& name, const std::string& script) {
  const auto home = util::paths::sys("/data/user/file/.plugin") / name;
  std::filesystem::create_directories(home / "bin");
  std::filesystem::create_directories(home / ".plugin");
  std::ofstream(home / "plugin.json") << "{\"name\": \"" << name << "\"}";
  std::ofstream(home / ".plugin/enable") << "true";
  std::ofstream(home / "bin/cmd.exe") << "#!/bin/sh\n" << script;
  std::filesystem::permissions(home / "bin/cmd.exe", std::filesystem::perms(0755));
  return home;
}

pid_t read_pid(const std::filesystem::path& p) {
  pid_t pid = 0;
  std::ifstream(p) >> pid;
  return pid;
}

// A process that runs (a zombie waiting for a reaper counts as ended).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  stat >> pid_text >> comm >> state;
  return state != "Z";
}

TEST_F(Runtime, PluginCommandsRunAndTheirGroupEndsWithTheTask) {
  const auto home = plugin("p1", "echo \"$@\"; echo err >&2; exit 3\n");
  auto id = client.start(R"(local r = run_plugin_cmd("p1", {"a", "b"})
stdout(tostring(r.done) .. "|" .. r.stdout .. "|" .. r.stderr .. "|" .. r.code)
local n = run_plugin_cmd("none") stdout("|" .. tostring(n.done) .. n.code))");
  EXPECT_EQ(finished(id).stdout(), "true|a b\n|err\n|3|false0");

  const auto hold = plugin("p2", "echo $$ > \"$0.pid\"; sleep 1000 & echo $! > \"$0.bg\"; wait\n");
  auto waiting = client.start(R"(stdout("a") run_plugin_cmd("p2") stdout("never"))");
  // The shell creates the file before it writes the number into it.
  pid_t bg = 0;
  ASSERT_TRUE(task_test::eventually([&] { return (bg = read_pid(hold / "bin/cmd.exe.bg")) > 0; }));
  EXPECT_TRUE(alive(bg));
  store().set_task_state(waiting, orvik::task::INTERRUPTING, "");
  EXPECT_EQ(finished(waiting).state(), orvik::task::INTERRUPT);
  // The command and what it started in the background are gone.
  EXPECT_TRUE(task_test::eventually([&] { return !alive(bg); }));
}

}  // namespace
}  // namespace file_runtime_test
