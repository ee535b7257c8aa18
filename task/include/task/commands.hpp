#pragma once
// The robot handle's task, signal and short-task commands, as free functions on a velmar::cmd::Robot. They act
// on the process-wide services (velmar::TOOL): the task store, the signal table, the user data store. None
// sends a controller command; a task's state changes are requests to the task store, and the runtime executing
// the task reacts to the task events they announce.
//   velmar::cmd::Robot robot{**velmar::get(simu), 0};
//   auto id = co_await velmar::cmd::task::start_task(robot, "main", false, 1, "demo", orvik::task::LUA, {});
//   velmar::cmd::task::cancel_task(robot, std::nullopt);    // the robot's main task
//
// An absent task id means the robot's main task: the first task, by ascending id, that is unfinished, not
// parallel and of the robot's side. Every command yields the core error Custom "services not ready" when the
// services are not built yet; no other error unless stated.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvik/shortcut.pb.h"
#include "orvik/task.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"
#include "rc/task/event.hpp"
#include "rc/tool.hpp"

namespace velmar::cmd {

/// True for the simulated robot (the instance that sets simulated joints).
inline bool is_simu(const Robot& robot) noexcept { return robot.rc.simu_channel.has_value(); }

namespace task {

using orvik::task::Task;
using orvik::task::TaskKind;
using orvik::task::TaskState;
using orvik::task::TaskStdout;

/// A resolved task reference: the task id (0: none) and whether it is the robot's main task.
struct TaskRef {
  std::uint32_t id = 0;
  bool main = false;
  friend bool operator==(const TaskRef&, const TaskRef&) = default;
};

/// A copy of the robot's main task.
Result<std::optional<Task>> load_main_task(const Robot& robot);
/// The given id, or the main task's (0 without one); `main` when that is the main task (or no main task and
/// id 0). Whether a task has the id is not checked.
Result<TaskRef> resolve_task_id(const Robot& robot, std::optional<std::uint32_t> id);
/// A copy of the referenced record.
Result<std::optional<Task>> load_task(const Robot& robot, std::optional<std::uint32_t> id);
/// The ids of every stored task of both robots, ascending.
Result<std::vector<std::uint32_t>> load_task_list(const Robot& robot);
/// Copies of the robot's unfinished tasks (parallel ones included), ascending by id.
Result<std::vector<Task>> load_running_tasks(const Robot& robot);

/// Creates a task of the robot in Wait and announces it (NewTask), then waits until its runtime has taken it up
/// (Begin or Running requested) or it has ended; returns its id. It also returns when the task was cancelled
/// before it began (the store records it as Interrupt at once) and when the event broadcast closes; after a lag
/// it reads the stored record and returns unless the task still waits. No time limit. A Lua task whose program
/// the start check refuses (set_lua_start_check) is not created: the error is Custom with the check's text.
/// Logs "start_task((<name>, <is_parallel>, <loop_to>, <dir>, <kind>, <params>))" (Info, "velmar::cmd::task").
boost::asio::awaitable<Result<std::uint32_t>> start_task(const Robot& robot, std::string name, bool is_parallel,
                                                         std::uint32_t loop_to, std::string dir, TaskKind kind,
                                                         std::vector<std::string> params);
/// What start_task asks before it creates a Lua task: why the program `name` of the directory `dir` is known not
/// to run (the start is refused with it), or none. Set at start-up by the one who runs the Lua tasks (the daemon
/// sets the script runtime's: a received program whose file was removed to keep within their bound); without
/// one, every start is created. Called on start_task's thread; it may look at files, never wait for other work.
using LuaStartCheck = std::optional<std::string> (*)(const std::string& dir, const std::string& name);
void set_lua_start_check(LuaStartCheck check) noexcept;
/// Requests Begin for the handle's task (stored as Running when it leaves Wait); true whatever the store
/// decided. Logs "program_begin(())".
Result<bool> program_begin(const Robot& robot);
/// Requests `state` with `msg` for the handle's task; the store's decision is not examined. Logs
/// "program_end((<state>, <msg>))".
Result<void> program_end(const Robot& robot, TaskState state, std::string msg);
/// The referenced task's output, whether it has finished and its id; without a record: "", done, id 0.
Result<TaskStdout> get_task_stdout(const Robot& robot, std::optional<std::uint32_t> id);
/// get_task_stdout, and when the task has not finished: waits for its end, then answers the task's whole
/// recorded output (what it wrote while the call waited included) followed by the messages of the state changes
/// received meanwhile (an error text last). After lost events the stored record is read again: a task that has
/// ended meanwhile (or is gone) ends the wait, done. A closed event broadcast ends the wait with `done` false and
/// the output read at the start followed by the messages received.
boost::asio::awaitable<Result<TaskStdout>> wait_task(const Robot& robot, std::optional<std::uint32_t> id);
/// A listener of the task events together with the referenced task's output (as get_task_stdout gives it) and
/// the position after that output in all the task printed, taken in one step of the task store: the listener
/// receives every output and state change made after the answer was read, and none that the answer already holds.
struct Followed {
  ::task::event::Receiver rx;
  TaskStdout out;
  std::uint64_t end = 0;
};
Result<Followed> follow_task_stdout(const Robot& robot, std::optional<std::uint32_t> id);
/// What task `id` printed from byte `from` of all its output on (velmar::tool::task::TaskExec::output_since);
/// none for no such task.
Result<std::optional<velmar::tool::task::TaskExec::OutputSince>> task_output_since(const Robot& robot,
                                                                                  std::uint32_t id,
                                                                                  std::uint64_t from);
/// State requests for the referenced task (Pause, Running, Interrupting); a refused change still succeeds.
/// Log "pause_task(<id>)", "resume_task(<id>)", "cancel_task(<id>)" with the optional id (None, Some(7)).
Result<void> pause_task(const Robot& robot, std::optional<std::uint32_t> id);
Result<void> resume_task(const Robot& robot, std::optional<std::uint32_t> id);
Result<TaskRef> cancel_task(const Robot& robot, std::optional<std::uint32_t> id);
/// Records every unfinished task as Interrupt (start-up, once per robot, before any task can run). Logs
/// "clear_all_tasks(())".
Result<void> clear_all_tasks(const Robot& robot);

/// "None", "Some(<id>)".
std::string debug_id(std::optional<std::uint32_t> id);

}  // namespace task

namespace signal {

/// The numbered signals (task/signal.hpp). None logs. Run operations fail with Custom "overflow" when the run
/// would pass signal 255.
Result<void> set_signal(const Robot& robot, std::uint8_t n, std::int32_t value);
Result<void> set_signals(const Robot& robot, std::uint8_t first, std::span<const std::int32_t> values);
Result<std::int32_t> get_signal(const Robot& robot, std::uint8_t n);
Result<std::vector<std::int32_t>> get_signals(const Robot& robot, std::uint8_t first, std::size_t count);
Result<std::int32_t> add_signal(const Robot& robot, std::uint8_t n, std::int32_t delta);
/// Returns once a value set after the call satisfies `relation` (orvik.cmp.Relation) with `target`. Errors:
/// Custom "invalid relation" for a number that names no relation (such a wait could never end).
boost::asio::awaitable<Result<void>> wait_signal(const Robot& robot, std::uint8_t n, int relation,
                                                 std::int32_t target);

}  // namespace signal

namespace hook {

/// The short task stored under number `n` ("short_scene_<n>" of the user data store's default database);
/// none when the database, the record or its decoding is missing.
std::optional<orvik::shortcut::Shortcut> get_short_task(const Robot& robot, std::uint32_t n);
/// Starts short task `n` as a Lua task (not parallel, one loop): the stored program, or without one the program
/// named `n` in the empty directory; answers start_task's id. Logs nothing of its own.
boost::asio::awaitable<Result<std::uint32_t>> exec_short_task(const Robot& robot, std::uint32_t n);

}  // namespace hook

}  // namespace velmar::cmd
