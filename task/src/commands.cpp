/*
 * Carries out commands on tasks, signals and shortcuts by passing them to the shared services.
 * Task and signal calls first go through services() and return an error while those are not ready.
 * Where a task id is optional, resolve_task_id replaces a missing one with the main task's id.
 * Calls that wait for a task subscribe to its events before they create or read the record, then
 * follow the events and fall back on the stored record when some were lost.
 */
#include "task/commands.hpp"

#include <atomic>
#include <variant>

#include "rc/instance.hpp"
#include "rc/task/exec.hpp"
#include "rc/tool.hpp"
#include "task/signal.hpp"
#include "util/broadcast_async.hpp"
#include "util/log.hpp"

namespace velmar::cmd {

namespace {

constexpr std::string_view kTaskTarget = "velmar::cmd::task";

Result<tool::Tool*> services() {
  // A tool whose signal member is still unset counts as not ready, so callers can use t->signal
  // without testing it.
  if (tool::Tool* t = get_tool(); t != nullptr && t->signal) return t;
  return std::unexpected(Error::custom("services not ready"));
}

std::string quote_text(std::string_view s) {
  std::string out;
  error::append_quoted(out, s);
  return out;
}

}  // namespace

namespace task {

namespace event = ::task::event;
using ::task::exec::is_final;
using ::task::exec::state_name;

std::string debug_id(std::optional<std::uint32_t> id) {
  return id ? "Some(" + std::to_string(*id) + ")" : std::string("None");
}

// An error means the services are not ready; an empty optional inside a good result means there is
// no main task.
Result<std::optional<Task>> load_main_task(const Robot& robot) {
  auto t = services();
  if (!t) return std::unexpected(std::move(t.error()));
  return (*t)->task.load_main_task(is_simu(robot));
}

Result<TaskRef> resolve_task_id(const Robot& robot, std::optional<std::uint32_t> id) {
  auto main = load_main_task(robot);
  if (!main) return std::unexpected(std::move(main.error()));
  TaskRef ref;
  // With main task 12, no id gives 12 and main true, while id 5 gives 5 and main false. Without a
  // main task, no id gives 0, which also counts as main, and id 5 again gives main false.
  ref.id = id ? *id : (*main ? (*main)->id() : 0);
  ref.main = *main ? ref.id == (*main)->id() : ref.id == 0;
  return ref;
}

Result<std::optional<Task>> load_task(const Robot& robot, std::optional<std::uint32_t> id) {
  auto ref = resolve_task_id(robot, id);
  if (!ref) return std::unexpected(std::move(ref.error()));
  // services() is dereferenced without a test because resolve_task_id has just succeeded through
  // the same check; this relies on the services staying ready once they are.
  return (*services())->task.load_task(ref->id);
}

Result<std::vector<std::uint32_t>> load_task_list(const Robot&) {
  auto t = services();
  if (!t) return std::unexpected(std::move(t.error()));
  return (*t)->task.load_task_list();
}

Result<std::vector<Task>> load_running_tasks(const Robot& robot) {
  auto t = services();
  if (!t) return std::unexpected(std::move(t.error()));
  return (*t)->task.load_running_tasks(is_simu(robot));
}

namespace {

/// Whether start_task's wait is over after a StateChange event for its task.
bool taken_up(int requested, const tool::task::TaskExec& store, std::uint32_t id) {
  switch (requested) {
    case orvik::task::RUNNING:
    case orvik::task::BEGIN:
    case orvik::task::SUCCESS:
    case orvik::task::INTERRUPT:
    case orvik::task::FAIL:
      return true;
    case orvik::task::INTERRUPTING: {
      // Cancelled while still waiting: the store has recorded Interrupt and no further state will follow.
      const auto stored = store.load_task(id);
      // A record that is gone also ends the wait. A task that was already running is not final
      // yet, so the wait goes on until its next state.
      return !stored || is_final(stored->state());
    }
    // Other states, such as WAIT or PAUSE, do not show that the task was taken up.
    default:
      return false;
  }
}

}  // namespace

namespace {
// Null means that no check is installed. Constant initialisation puts the null in place before
// dynamic initialisers run, so a check set by one of them is not overwritten.
constinit std::atomic<LuaStartCheck> g_lua_start_check{nullptr};
}  // namespace

void set_lua_start_check(LuaStartCheck check) noexcept { g_lua_start_check.store(check); }

// Returns the new id once the task has left its waiting state, not when it has finished. An id is
// no sign of success: a task that failed or was interrupted yields one too.
boost::asio::awaitable<Result<std::uint32_t>> start_task(const Robot& robot, std::string name, bool is_parallel,
                                                         std::uint32_t loop_to, std::string dir, TaskKind kind,
                                                         std::vector<std::string> params) {
  {
    // The log text has to be built here, before name, dir and params are moved into the record.
    std::string args = "(" + quote_text(name) + ", " + (is_parallel ? "true" : "false") + ", " +
                       std::to_string(loop_to) + ", " + quote_text(dir) + ", " +
                       (kind == orvik::task::LUA ? "Lua" : "App") + ", [";
    for (std::size_t i = 0; i < params.size(); ++i) args += (i == 0 ? "" : ", ") + quote_text(params[i]);
    args += "])";
    util::log::info(kTaskTarget, "start_task({})", args);
  }
  auto t = services();
  if (!t) co_return std::unexpected(std::move(t.error()));
  tool::task::TaskExec& store = (*t)->task;
  // The pointer is loaded once, so the null test and the call see the same value even if the check
  // is replaced meanwhile. A refusal returns before a record is created and therefore leaves no
  // task behind.
  if (const LuaStartCheck check = g_lua_start_check.load(); check != nullptr && kind == orvik::task::LUA) {
    if (auto why = check(dir, name)) co_return std::unexpected(Error::custom(std::move(*why)));
  }

  Task record;
  record.set_state(orvik::task::WAIT);
  record.set_loop_to(loop_to);
  record.set_is_parallel(is_parallel);
  record.set_is_simu(is_simu(robot));
  record.set_kind(kind);
  record.set_dir(std::move(dir));
  record.set_name(std::move(name));
  for (auto& p : params) record.add_params(std::move(p));

  // Subscribed before the record exists, so that no event about it is missed.
  event::Receiver rx = store.subscribe();
  const std::uint32_t id = store.new_task(std::move(record), /*notify=*/true);
  for (;;) {
    auto ev = co_await util::broadcast::recv(rx);
    if (!ev) {
      // A closed channel can bring no further events, so the wait ends and the id is still
      // returned.
      if (ev.error().kind != util::broadcast::RecvError::Kind::Lagged) break;
      // Events were lost: the stored record tells whether the task is still waiting.
      const auto stored = store.load_task(id);
      if (!stored || stored->state() != orvik::task::WAIT) break;
      continue;
    }
    const auto* change = std::get_if<event::ev::StateChange>(ev->get());
    // The receiver also delivers events about other tasks, hence the comparison of ids.
    if (change != nullptr && change->id == id && taken_up(change->state, store, id)) break;
  }
  co_return id;
}

// Acts on the task named by robot.task_id, not on the main task. The outcome of the state change
// is dropped, so true says only that the services were ready.
Result<bool> program_begin(const Robot& robot) {
  util::log::info(kTaskTarget, "program_begin(())");
  auto t = services();
  if (!t) return std::unexpected(std::move(t.error()));
  (void)(*t)->task.set_task_state(robot.task_id, orvik::task::BEGIN, "");
  return true;
}

Result<void> program_end(const Robot& robot, TaskState state, std::string msg) {
  // Logged before msg is moved into the store below.
  util::log::info(kTaskTarget, "program_end(({}, {}))", state_name(state), quote_text(msg));
  auto t = services();
  if (!t) return std::unexpected(std::move(t.error()));
  (void)(*t)->task.set_task_state(robot.task_id, state, std::move(msg));
  return {};
}

Result<TaskStdout> get_task_stdout(const Robot& robot, std::optional<std::uint32_t> id) {
  auto task = load_task(robot, id);
  if (!task) return std::unexpected(std::move(task.error()));
  TaskStdout out;
  if (!*task) {
    // Having no such task counts as done, so that a caller polling for the end stops; the output
    // stays empty and the id 0.
    out.set_done(true);
    return out;
  }
  out.set_stdout((*task)->stdout());
  out.set_done(is_final((*task)->state()));
  out.set_id((*task)->id());
  return out;
}

boost::asio::awaitable<Result<TaskStdout>> wait_task(const Robot& robot, std::optional<std::uint32_t> id) {
  auto t = services();
  if (!t) co_return std::unexpected(std::move(t.error()));
  const tool::task::TaskExec& store = (*t)->task;
  // Subscribing before the record is read closes a gap: a task ending between the two steps would
  // otherwise send its last event unseen, and the loop below would wait for it in vain.
  event::Receiver rx = store.subscribe();
  // The id is resolved once here. The loop then uses out.id(), so a later change of the main task
  // does not switch the wait to another task.
  auto first = get_task_stdout(robot, id);
  if (!first) co_return first;
  TaskStdout out = std::move(*first);
  if (out.done()) co_return out;
  std::string messages;  // of the state changes received: they are not part of the record's output
  while (!out.done()) {
    auto ev = co_await util::broadcast::recv(rx);
    if (!ev) {
      if (ev.error().kind != util::broadcast::RecvError::Kind::Lagged) break;  // closed: what it has, not done
      // Events were lost: the stored record tells whether the task has ended meanwhile.
      const auto stored = store.load_task(out.id());
      // A record that no longer exists is treated as ended, since nothing more can be learned
      // about it.
      if (!stored || is_final(stored->state())) out.set_done(true);
      continue;
    }
    const auto* change = std::get_if<event::ev::StateChange>(ev->get());
    if (change == nullptr || change->id != out.id()) continue;
    // This interim text is returned if the channel closes early or the record is gone at the end.
    out.mutable_stdout()->append(change->msg);
    messages.append(change->msg);
    if (is_final(change->state)) {
      out.set_done(true);
    } else if (change->state == orvik::task::INTERRUPTING) {
      // A task cancelled while still waiting is recorded as Interrupt at once, without a further event.
      const auto stored = store.load_task(out.id());
      if (!stored || is_final(stored->state())) out.set_done(true);
    }
  }
  // The task has ended: the caller gets everything it wrote, also what it wrote while this call waited.
  if (out.done()) {
    // The stored output replaces the interim text, with the messages put after it. If the first
    // copy was "a", a message "m" arrived and the record now holds "ab", the interim "am" becomes
    // "abm".
    if (const auto stored = store.load_task(out.id())) out.set_stdout(stored->stdout() + messages);
  }
  co_return out;
}

// Returns a copy of the output so far together with a receiver for what follows, so a caller can
// continue without a gap or a repeat.
Result<Followed> follow_task_stdout(const Robot& robot, std::optional<std::uint32_t> id) {
  auto ref = resolve_task_id(robot, id);
  if (!ref) return std::unexpected(std::move(ref.error()));
  // Events are sent under the store's lock: nothing can come between the listener and the copy.
  return (*services())->task.with_exec([&](::task::exec::Exec& exec) {
    Followed f{exec.subscribe(), {}, 0};
    if (const Task* t = exec.find(ref->id)) {
      f.out.set_stdout(t->stdout());
      f.out.set_done(is_final(t->state()));
      f.out.set_id(t->id());
      // The window can be dereferenced because find has just found the task under the same lock.
      // Its end marks the position up to which output existed when the copy was made.
      f.end = exec.output_window(ref->id)->end;
    } else {
      f.out.set_done(true);
    }
    return f;
  });
}

Result<std::optional<velmar::tool::task::TaskExec::OutputSince>> task_output_since(const Robot&, std::uint32_t id,
                                                                                  std::uint64_t from) {
  auto t = services();
  if (!t) return std::unexpected(std::move(t.error()));
  return (*t)->task.output_since(id, from);
}

namespace {

// Shared path of pause, resume and cancel. The outcome of set_task_state is dropped, so success
// means that the id was resolved and the request passed on, not that the task has changed state.
Result<TaskRef> request_state(const Robot& robot, std::string_view name, std::optional<std::uint32_t> id,
                              TaskState state) {
  util::log::info(kTaskTarget, "{}({})", name, debug_id(id));
  auto ref = resolve_task_id(robot, id);
  if (!ref) return ref;
  (void)(*services())->task.set_task_state(ref->id, state, "");
  return ref;
}

}  // namespace

Result<void> pause_task(const Robot& robot, std::optional<std::uint32_t> id) {
  auto r = request_state(robot, "pause_task", id, orvik::task::PAUSE);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<void> resume_task(const Robot& robot, std::optional<std::uint32_t> id) {
  auto r = request_state(robot, "resume_task", id, orvik::task::RUNNING);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Asks for INTERRUPTING, not the final INTERRUPT, so a running task may still be winding down when
// this returns. The TaskRef tells the caller which task was meant and whether it was the main one.
Result<TaskRef> cancel_task(const Robot& robot, std::optional<std::uint32_t> id) {
  return request_state(robot, "cancel_task", id, orvik::task::INTERRUPTING);
}

Result<void> clear_all_tasks(const Robot&) {
  util::log::info(kTaskTarget, "clear_all_tasks(())");
  auto t = services();
  if (!t) return std::unexpected(std::move(t.error()));
  (*t)->task.clear_all_tasks();
  return {};
}

}  // namespace task

namespace signal {

Result<void> set_signal(const Robot&, std::uint8_t n, std::int32_t value) {
  auto t = services();
  if (!t) return std::unexpected(std::move(t.error()));
  (*t)->signal->set_signal(n, value);
  return {};
}

Result<void> set_signals(const Robot&, std::uint8_t first, std::span<const std::int32_t> values) {
  auto t = services();
  if (!t) return std::unexpected(std::move(t.error()));
  // The store's own result is passed on, so this can fail even when the services are ready.
  return (*t)->signal->set_signals(first, values);
}

Result<std::int32_t> get_signal(const Robot&, std::uint8_t n) {
  auto t = services();
  if (!t) return std::unexpected(std::move(t.error()));
  return (*t)->signal->get_signal(n);
}

Result<std::vector<std::int32_t>> get_signals(const Robot&, std::uint8_t first, std::size_t count) {
  auto t = services();
  if (!t) return std::unexpected(std::move(t.error()));
  return (*t)->signal->get_signals(first, count);
}

Result<std::int32_t> add_signal(const Robot&, std::uint8_t n, std::int32_t delta) {
  auto t = services();
  if (!t) return std::unexpected(std::move(t.error()));
  return (*t)->signal->add_signal(n, delta);
}

boost::asio::awaitable<Result<void>> wait_signal(const Robot&, std::uint8_t n, int relation, std::int32_t target) {
  auto t = services();
  if (!t) co_return std::unexpected(std::move(t.error()));
  // The relation arrives as a plain int, so a number outside the enum is refused here, before the
  // wait begins.
  if (!orvik::cmp::Relation_IsValid(relation)) co_return std::unexpected(Error::custom("invalid relation"));
  // No time limit is applied here; the coroutine resumes when the signal service ends the wait.
  co_await (*t)->signal->wait_signal(n, relation, target);
  co_return Result<void>{};
}

}  // namespace signal

namespace hook {

std::optional<orvik::shortcut::Shortcut> get_short_task(const Robot& robot, std::uint32_t n) {
  auto db = robot.rc.kvdb("");
  // A database that cannot be opened gives the same empty result as a shortcut that is not found.
  if (!db) return std::nullopt;
  return (*db)->load_short_task(n);
}

boost::asio::awaitable<Result<std::uint32_t>> exec_short_task(const Robot& robot, std::uint32_t n) {
  // The number itself is the fallback name: without a stored shortcut, 3 starts the Lua task "3"
  // with an empty dir. A stored one replaces both name and dir.
  std::string name = std::to_string(n);
  std::string dir;
  if (auto shortcut = get_short_task(robot, n)) {
    name = shortcut->name();
    dir = shortcut->dir();
  }
  std::vector<std::string> no_params;
  co_return co_await task::start_task(robot, std::move(name), false, 1, std::move(dir), orvik::task::LUA,
                                      std::move(no_params));
}

}  // namespace hook

}  // namespace velmar::cmd
