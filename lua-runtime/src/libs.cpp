// The runtime's own command libraries: common (output, synchronisation, waits, sleeps, scenes), task and
// event. Each host function reads its arguments, then answers or waits in an operation (host.hpp).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lua.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "controller/cmd/cmd.hpp"
#include "internal.hpp"
#include "orvik/plugin.pb.h"
#include "proto/parsers.hpp"
#include "rc/error.hpp"
#include "rc/task/exec.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "task/commands.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace lua::exec {

namespace asio = boost::asio;
using lua::rt::Call;
using lua::rt::Pending;
using lua::rt::Value;
using velmar::cmd::Robot;

namespace {

constexpr std::string_view kCommonTarget = "lua::cmd::common";

velmar::tool::task::TaskExec& store() { return velmar::get_tool()->task; }

// Reads the global raw from the registry's globals table, so no metamethod set on _G by a script
// runs here. An unset global is nil and counts as false, while 0 and "" count as true in Lua.
bool global_truth(lua_State* L, const char* name) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(L, name);
  lua_rawget(L, -2);
  const bool v = lua_toboolean(L, -1) != 0;
  lua_pop(L, 2);
  return v;
}

// The output channel of the global `lua_stdout`.
std::expected<LuaStdOut, std::string> global_stdout(lua_State* L) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(L, "lua_stdout");
  lua_rawget(L, -2);
  // luaL_testudata gives null instead of raising an error when a script has put something else in
  // `lua_stdout`. The kind's name is copied before the pop for use in the message. The global
  // still holds the object, so it can be copied out after the pop.
  auto* o = static_cast<LuaStdOut*>(luaL_testudata(L, -1, kStdOutMeta));
  std::string kind(lua::kind_name(L, -1));
  lua_pop(L, 2);
  if (o == nullptr) return std::unexpected("error converting Lua " + kind + " to LuaStdOut");
  return *o;
}

// Keeps the cast to a signed count from turning negative: 2^64-1 becomes 3,153,600,000,000 ms.
// That is about 3.15e18 ns, which also fits a signed 64-bit count of nanoseconds (up to about
// 9.22e18).
std::chrono::milliseconds clamp_ms(std::uint64_t ms) {
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600 * 1000;  // a century stands for "never"
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

// ---- operations ---------------------------------------------------------------------------------------------

asio::awaitable<void> op_wait_for(Robot robot, std::shared_ptr<Pending> /*p*/) { co_await wait_for(robot); }

// Like the other operations it takes its arguments by value: a coroutine keeps them in its frame,
// where they outlive the host function that started it. The text goes out after wait_for returns,
// whether or not that wait succeeded.
asio::awaitable<void> op_sync_then_send(std::optional<Robot> robot, LuaStdOut out, std::string text,
                                        std::shared_ptr<Pending> /*p*/) {
  if (robot) co_await wait_for(*robot);
  out.send(std::move(text));
}

asio::awaitable<void> op_sleep(std::chrono::milliseconds d, std::shared_ptr<Pending> /*p*/) {
  // as_tuple delivers a cancelled wait as an error code, not as an exception. The code is dropped,
  // so the operation simply ends.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> op_rt_sleep(std::optional<Robot> sync_first, Robot robot, std::chrono::milliseconds d,
                                  std::shared_ptr<Pending> /*p*/) {
  if (sync_first) co_await wait_for(*sync_first);
  // The pause is handed to the robot as a command, where op_sleep uses a timer of this process.
  // The outcome is discarded, so the script gets no error from it.
  controller::cmd::cmd::Cmd c = controller::cmd::CommonCmd{controller::cmd::common::Sleep{d}};
  (void)co_await robot.exec_finished(std::move(c));
}

asio::awaitable<void> op_scene(std::optional<Robot> robot, std::string dir, std::string name,
                               std::vector<std::string> args, std::shared_ptr<Pending> p) {
  // The program is read after the wait, so a file changed while the robot still moves is picked up
  // in its new form. F.scene in kCommonLua receives the two results, compiles the code and calls
  // it with the argument list. A read error sets p->error and no results.
  if (robot) co_await wait_for(*robot);
  auto code = lua::task::read_program(dir, name);
  if (!code) {
    p->error = std::move(code.error());
    co_return;
  }
  Value list;
  list.kind = Value::Kind::List;
  for (auto& a : args) list.list.push_back(Value::text(std::move(a)));
  p->results = {Value::text(std::move(*code)), std::move(list)};
}

asio::awaitable<void> op_robot(Robot robot, int which, std::shared_ptr<Pending> /*p*/) {
  // `which` is the template argument of f_robot_motion. The outcome of the motion call is dropped,
  // so the script's call ends without an error from it.
  switch (which) {
    case 0: (void)co_await robot.stop_move(); break;
    case 1: (void)co_await robot.pause_move(); break;
    default: (void)co_await robot.resume_move(); break;
  }
}

asio::awaitable<void> op_start_task(Robot robot, std::string name, bool parallel, std::uint32_t loop_to,
                                    std::string dir, std::vector<std::string> params, std::shared_ptr<Pending> p) {
  auto id = co_await velmar::cmd::task::start_task(robot, std::move(name), parallel, loop_to, std::move(dir),
                                                   orvik::task::LUA, std::move(params));
  if (!id) p->error = id.error().display();
  else p->results = {Value::integer(*id)};
}

asio::awaitable<void> op_wait_task(Robot robot, std::optional<std::uint32_t> id, std::shared_ptr<Pending> p) {
  auto r = co_await velmar::cmd::task::wait_task(robot, id);
  // A failed wait is answered with an empty text rather than an error, so to the script it looks
  // like a task that printed nothing.
  p->results = {Value::text(r ? r->stdout() : std::string())};
}

// Reads a pipe to its end into `out` (a read error ends it too).
asio::awaitable<void> read_pipe(asio::posix::stream_descriptor& d, std::string& out) {
  if (!d.is_open()) co_return;
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appended before `ec` is looked at, so bytes reported together with an error are kept. End of
    // file arrives as an error code too and is what normally ends the loop.
    out.append(buf.data(), n);
    if (ec) co_return;
  }
}

Value command_stdout(bool done, std::string out, std::string err, std::int32_t code) {
  Value r;
  r.kind = Value::Kind::Record;
  r.record = {{"done", Value::boolean(done)},
              {"stdout", Value::text(std::move(out))},
              {"stderr", Value::text(std::move(err))},
              {"code", Value::integer(code)}};
  return r;
}

// The plugin's command, run in a process group of its own: when the waiting coroutine is dropped, the operation
// is cancelled and the Child it owns kills the whole group and reaps it.
asio::awaitable<void> op_plugin_cmd(std::string name, std::vector<std::string> params, std::shared_ptr<Pending> p) {
  // Set first, so an early return leaves the script a complete record with `done` false. A plugin
  // that is unknown, disabled or without a command ends that way, with no error raised.
  p->results = {command_stdout(false, "", "", 0)};
  const auto info = proto::parsers::plugin_from_name(name);
  if (!info || !info->enable() || !info->cmd()) co_return;
  util::process::Options o;
  o.program = (util::paths::sys(proto::parsers::kPluginRoot) / name / "bin/cmd.exe").native();
  o.args = std::move(params);
  o.capture_stdout = true;
  o.capture_stderr = true;
  o.null_stdin = true;
  o.own_group = true;
  auto child = util::process::spawn(o);
  if (!child) {
    p->results = {command_stdout(false, "", child.error().message(), 0)};
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  // Standard error is read beside standard output (one after the other would stall a child that fills the
  // other pipe), by a reader that owns what it reads into.
  struct Pipe {
    explicit Pipe(asio::any_io_executor ex) : d(ex) {}
    asio::posix::stream_descriptor d;
    std::string text;
    bool done = false;
  };
  // Shared with the detached reader, so whichever ends last frees it. `done` is how the reader
  // reports its end; the loop below waits for it before `text` is used.
  auto err = std::make_shared<Pipe>(ex);
  asio::posix::stream_descriptor out(ex);
  // A stream_descriptor closes what it was assigned, so the descriptors are released by the child
  // first; each then has one owner.
  if (child->stdout_fd() >= 0) out.assign(child->release_stdout());
  if (child->stderr_fd() >= 0) err->d.assign(child->release_stderr());
  // The lambda takes `pipe` as a parameter and captures nothing. A coroutine keeps its parameters
  // in its frame, whereas captures would die with the temporary lambda object while the detached
  // coroutine still runs.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<Pipe> pipe) -> asio::awaitable<void> {
        co_await read_pipe(pipe->d, pipe->text);
        pipe->done = true;
      }(err),
      asio::detached);
  std::string out_text;
  co_await read_pipe(out, out_text);
  asio::steady_timer t(ex);
  auto pause = std::chrono::milliseconds(1);
  std::optional<util::process::Exit> e;
  // The short circuit matters: try_wait is asked only after the reader has finished, so when the
  // loop ends normally `e` is set and `err->text` is complete. The pauses grow 1, 2, 4, 8, 16, 32
  // and then stay at 50 ms, so short commands are answered quickly and long ones cost few
  // wake-ups.
  while (!err->done || !(e = child->try_wait())) {
    t.expires_after(pause);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {  // cancelled: the child's group goes with `child`
      boost::system::error_code ignored;
      // Closing the descriptor makes the detached reader's pending read end with an error, so that
      // coroutine finishes and gives up its share of the Pipe.
      err->d.close(ignored);
      co_return;
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  std::string err_text = std::move(err->text);
  // A command ended by a signal is reported as -999, whichever signal it was; otherwise the script
  // gets the command's own exit code.
  const std::int32_t code = e->signal != 0 ? -999 : e->code;
  auto text = [](std::string s) { return util::utf8::check(s).value_or(std::move(s)); };
  p->results = {command_stdout(true, text(std::move(out_text)), text(std::move(err_text)), code)};
}

// ---- common ---------------------------------------------------------------------------------------------------

void f_stdout(lua_State* L, Call& c) {
  // Sent at once, even while the robot moves, and without an added newline; f_print is the one
  // that may wait first.
  auto text = lua::rt::arg_text(L, 1);
  if (!text) return c.fail(std::move(text.error()));
  auto out = global_stdout(L);
  if (!out) return c.fail(std::move(out.error()));
  out->send(std::move(*text));
  c.answer();
}

void f_print(lua_State* L, Call& c) {
  std::string text;
  // Each argument is followed by a tab, the last one too: the texts "a" and "b" give "a\tb\t\n",
  // and a call without arguments sends just the newline. The text is complete before any wait
  // begins, so a table changed later does not alter it.
  for (int k = 1; k <= c.nargs(); ++k) {
    lua::rt::value_text(L, k, text, 3);
    text += '\t';
  }
  text += '\n';
  auto robot = auto_sync_robot(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto out = global_stdout(L);
  if (!out) return c.fail(std::move(out.error()));
  if (!*robot) {
    out->send(std::move(text));
    return c.answer();
  }
  c.spawn(op_sync_then_send(std::move(*robot), std::move(*out), std::move(text), c.pending()));
}

void f_sync(lua_State* L, Call& c) {
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_wait_for(std::move(*robot), c.pending()));
}

void f_auto_sync(lua_State* L, Call& c) {
  auto robot = auto_sync_robot(L);
  if (!robot) return c.fail(std::move(robot.error()));
  // Three outcomes are nested here: an error, no robot because synchronisation is off, or a robot
  // to wait for. `**robot` is valid only past both tests.
  if (!*robot) return c.answer();
  c.spawn(op_wait_for(std::move(**robot), c.pending()));
}

void f_loop_index(lua_State* L, Call& c) {
  auto name = lua::rt::arg_text(L, 1);
  if (!name) return c.fail(std::move(name.error()));
  auto index = lua::rt::arg_i32(L, 2);
  if (!index) return c.fail(std::move(index.error()));
  auto id = lua::rt::global_u32(L, "task_id");
  if (!id) return c.fail(std::move(id.error()));
  store().set_task_loop(*id, static_cast<std::uint32_t>(*index), std::move(*name));
  c.answer({Value::boolean(true)});
}

void f_echo(lua_State* L, Call& c) {
  auto text = lua::rt::arg_text(L, 1);
  if (!text) return c.fail(std::move(text.error()));
  auto id = lua::rt::global_u32(L, "task_id");
  if (!id) return c.fail(std::move(id.error()));
  store().set_task_block(*id, std::move(*text));
  c.answer();
}

void f_timestamp(lua_State*, Call& c) {
  // Wall-clock milliseconds since 1970, so the difference of two stamps also contains any change
  // made to the system clock in between.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  c.answer({Value::integer(std::chrono::duration_cast<std::chrono::milliseconds>(now).count())});
}

void f_sleep_forever(lua_State*, Call& c) { c.forever(); }

void f_sleep(lua_State* L, Call& c) {
  auto ms = lua::rt::arg_u64(L, 1);
  if (!ms) return c.fail(std::move(ms.error()));
  // Runs on a local timer and needs no robot, unlike rt_sleep. F.wait_until uses it for its 10 ms
  // pauses.
  c.spawn(op_sleep(clamp_ms(*ms), c.pending()));
}

void rt_sleep_start(lua_State* L, Call& c, bool sync_first) {
  auto ms = lua::rt::arg_u64(L, 1);
  if (!ms) return c.fail(std::move(ms.error()));
  // A default-built std::expected holds a value, here an empty optional, so rt_sleep passes the
  // next test with nothing to wait for. The second lookup below is still needed, because the sleep
  // itself is a robot command.
  auto first = sync_first ? auto_sync_robot(L) : std::expected<std::optional<Robot>, std::string>();
  if (!first) return c.fail(std::move(first.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_rt_sleep(std::move(*first), std::move(*robot), clamp_ms(*ms), c.pending()));
}
void f_rt_sleep(lua_State* L, Call& c) { rt_sleep_start(L, c, false); }
void f_wait(lua_State* L, Call& c) { rt_sleep_start(L, c, true); }

void f_scene_code(lua_State* L, Call& c) {
  auto name = lua::rt::arg_text(L, 1);
  if (!name) return c.fail(std::move(name.error()));
  auto args = lua::rt::arg_opt_texts(L, 2);
  if (!args) return c.fail(std::move(args.error()));
  auto dir = lua::rt::arg_opt_text(L, 3);
  if (!dir) return c.fail(std::move(dir.error()));
  auto robot = auto_sync_robot(L);
  if (!robot) return c.fail(std::move(robot.error()));
  // Absent arguments become an empty list and an absent directory becomes "". With an empty
  // directory read_program tries unwritten programs first and the scene directory last.
  c.spawn(op_scene(std::move(*robot), dir->value_or(""), std::move(*name), args->value_or(std::vector<std::string>{}),
                   c.pending()));
}

// The common library's functions written in Lua. Its argument is the table of the internal host functions;
// it returns the functions by name.
constexpr std::string_view kCommonLua = R"lua(
local I = ...
local G = _G
local resume, status, yield, create = coroutine.resume, coroutine.status, coroutine.yield, coroutine.create
local pack, unpack, select, type, error, pcall, load = table.pack, table.unpack, select, type, error, pcall, load
local auto_sync, scene_code, sleep = I.auto_sync, I.scene_code, I.sleep

-- Runs a coroutine to its end; its waits are handed on to whoever drives the caller.
local function drive(co, ...)
  local r = pack(resume(co, ...))
  while true do
    if not r[1] then error(r[2], 0) end
    if status(co) == "dead" then return unpack(r, 2, r.n) end
    r = pack(resume(co, yield(unpack(r, 2, r.n))))
  end
end

local function threads(...)
  local cos = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    if type(v) == "thread" then cos[#cos + 1] = v end
  end
  return cos
end

local F = {}

function F.disable_auto_sync() G.need_auto_sync = false end
function F.enable_auto_sync() G.need_auto_sync = true end

function F.sync_run(f, s)
  local old = G.need_auto_sync and true or false
  if s == nil then s = true end
  G.need_auto_sync = s and true or false
  local r = pack(pcall(drive, create(f)))
  G.need_auto_sync = old
  if not r[1] then error(r[2], 0) end
  return unpack(r, 2, r.n)
end

function F.wait_all(...)
  local cos = threads(...)
  local n = #cos
  if n == 0 then return end
  local res, alive, left, errs = {}, {}, n, {}
  for i = 1, n do alive[i] = true end
  while true do
    local waits = {}
    for i = 1, n do
      if alive[i] then
        local r = pack(resume(cos[i]))
        if not r[1] then
          alive[i], left = false, left - 1
          errs[i] = {r[2]}
        elseif status(cos[i]) == "dead" then
          alive[i], left = false, left - 1
          res[i] = r[2]
        else
          for k = 2, r.n do waits[#waits + 1] = r[k] end
        end
      end
    end
    if left == 0 then break end
    yield(unpack(waits))
  end
  -- The error of the first coroutine in argument order that failed, whenever it failed.
  for i = 1, n do
    if errs[i] then error(errs[i][1], 0) end
  end
  return unpack(res, 1, n)
end

function F.wait_any(...)
  local cos = threads(...)
  local n = #cos
  if n == 0 then return nil, -1 end
  while true do
    local waits = {}
    for i = 1, n do
      local r = pack(resume(cos[i]))
      if not r[1] then error(r[2], 0) end
      if status(cos[i]) == "dead" then return r[2], i end
      for k = 2, r.n do waits[#waits + 1] = r[k] end
    end
    yield(unpack(waits))
  end
end

function F.wait_until(cond)
  auto_sync()
  while true do
    if drive(create(cond)) then return end
    sleep(10)
  end
end

function F.scene(name, args, dir)
  local code, list = scene_code(name, args, dir)
  local f, e = load(code, "scene: " .. name, "t")
  if not f then error(e, 0) end
  return drive(create(f), list)
end

function F.on_event(name, handler) G["on_" .. name] = handler end

F.async_task = load("return " .. [[
            function(fun, ...)
                local args = {...}
                return coroutine.create(function() return fun(table.unpack(args)) end)
            end
        ]], "=async_task")()

F.async_result = load([[
            local task = ...
            local r_co, r_task = coroutine.resume(task)
            if(r_co == false)
            then
                return "dead"
            end
            if(coroutine.status(task) == "dead")
            then
                return "finish", r_task
            end
            return "running"
        ]], "=async_result")

return F
)lua";

// ---- task -------------------------------------------------------------------------------------------------------

void f_start_task(lua_State* L, Call& c) {
  auto name = lua::rt::arg_text(L, 1);
  if (!name) return c.fail(std::move(name.error()));
  auto params = lua::rt::arg_opt_texts(L, 2);
  if (!params) return c.fail(std::move(params.error()));
  auto dir = lua::rt::arg_opt_text(L, 3);
  if (!dir) return c.fail(std::move(dir.error()));
  const bool parallel = lua::rt::arg_bool(L, 4);
  auto loop_to = lua::rt::arg_opt_u32(L, 5);
  if (!loop_to) return c.fail(std::move(loop_to.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_start_task(std::move(*robot), std::move(*name), parallel, loop_to->value_or(1), dir->value_or(""),
                        params->value_or(std::vector<std::string>{}), c.pending()));
}

void f_run_plugin_cmd(lua_State* L, Call& c) {
  auto name = lua::rt::arg_text(L, 1);
  if (!name) return c.fail(std::move(name.error()));
  auto params = lua::rt::arg_opt_texts(L, 2);
  if (!params) return c.fail(std::move(params.error()));
  c.spawn(op_plugin_cmd(std::move(*name), params->value_or(std::vector<std::string>{}), c.pending()));
}

void f_get_task_id(lua_State* L, Call& c) {
  auto id = lua::rt::global_u32(L, "task_id");
  if (!id) return c.fail(std::move(id.error()));
  c.answer({Value::integer(*id)});
}

void f_get_main_task_id(lua_State* L, Call& c) {
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto t = velmar::cmd::task::load_main_task(*robot);
  // A failed lookup and a successful one that finds no main task both give nil, so `t` is tested
  // before what it holds.
  c.answer({t && *t ? Value::integer((*t)->id()) : Value::nil()});
}

void f_get_task_list(lua_State* L, Call& c) {
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  Value list;
  list.kind = Value::Kind::List;
  for (const auto& t : store().load_running_tasks(velmar::cmd::is_simu(*robot))) {
    list.list.push_back(Value::integer(t.id()));
  }
  c.answer({std::move(list)});
}

void f_wait_task(lua_State* L, Call& c) {
  auto id = lua::rt::arg_opt_u32(L, 1);
  if (!id) return c.fail(std::move(id.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_wait_task(std::move(*robot), *id, c.pending()));
}

std::string_view state_text(int s) {
  switch (s) {
    case 1: return "RUNNING";
    case 2: return "PAUSE";
    case 3: return "SUCCESS";
    case 4: return "INTERRUPT";
    case 5: return "FAIL";
    case 10: return "WAIT";
    case 11: return "BEGIN";
    case 14: return "INTERRUPTING";
    default: return "NONE";
  }
}

void f_get_task_state(lua_State* L, Call& c) {
  auto id = lua::rt::arg_opt_u32(L, 1);
  if (!id) return c.fail(std::move(id.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto t = velmar::cmd::task::load_task(*robot, *id);
  // A lookup that fails or finds no task counts as state 0, so the script reads "NONE" instead of
  // getting an error.
  c.answer({Value::text(std::string(state_text(t && *t ? (*t)->state() : 0)))});
}

// `Which` picks the action at compile time: 0 cancels, 1 pauses, any other value resumes. Each
// value makes a separate function, and `pause` and `pause_task` are registered with the same one,
// which lets set_all see them as aliases. An action that fails answers false; a bad id or an
// unavailable robot raises an error.
template <int Which>
void f_task_state(lua_State* L, Call& c) {
  auto id = lua::rt::arg_opt_u32(L, 1);
  if (!id) return c.fail(std::move(id.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  bool ok = false;
  if constexpr (Which == 0) ok = velmar::cmd::task::cancel_task(*robot, *id).has_value();
  else if constexpr (Which == 1) ok = velmar::cmd::task::pause_task(*robot, *id).has_value();
  else ok = velmar::cmd::task::resume_task(*robot, *id).has_value();
  c.answer({Value::boolean(ok)});
}

// ---- event --------------------------------------------------------------------------------------------------

void f_on_robot_state(lua_State* L, Call& c) {
  if (auto s = lua::rt::arg_i32(L, 1); !s) return c.fail(std::move(s.error()));
  c.answer();
}

void f_on_robot_stop(lua_State* L, Call& c) {
  auto id = lua::rt::global_u32(L, "task_id");
  if (!id) return c.fail(std::move(id.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  (void)velmar::cmd::task::cancel_task(*robot, *id);
  c.answer();
}

// register_event binds 0, 1 and 2 to the exit, pause and resume handlers; op_robot turns them into
// stop, pause and resume of the motion.
template <int Which>
void f_robot_motion(lua_State* L, Call& c) {
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_robot(std::move(*robot), Which, c.pending()));
}

// Runs the Lua part of the common library and sets its functions as globals in the given order.
int common_lua_entry(lua_State* L) {
  // A failure here or in the call below leaves by a Lua error, which jumps out of this function,
  // so it has to run under a protected call, as register_common does. It keeps no local object
  // whose destructor such a jump could skip.
  if (luaL_loadbufferx(L, kCommonLua.data(), kCommonLua.size(), "=common", "t") != LUA_OK) return lua_error(L);
  lua_createtable(L, 0, 3);
  // The three reach the Lua part through its argument, not as globals, so a script that replaces
  // the global `sleep` does not change wait_until. auto_sync and scene_code get no global name.
  lua::rt::push_host_function(L, f_auto_sync, true);
  lua_setfield(L, -2, "auto_sync");
  lua::rt::push_host_function(L, f_scene_code, true);
  lua_setfield(L, -2, "scene_code");
  lua::rt::push_host_function(L, f_sleep, true);
  lua_setfield(L, -2, "sleep");
  // The chunk returns its table F, whose functions wait by yielding. drive passes each yield of an
  // inner coroutine to its own caller and resumes the inner one with the reply. wait_all resumes
  // every live coroutine once a round and yields their waits together; it holds errors back until
  // all have ended, then raises the first in argument order. wait_any returns at the first
  // coroutine that ends, with its first result and its position: the second of three gives 2.
  lua_call(L, 1, 1);
  // Kept in the registry so that set_lua can copy single functions out to globals. A script that
  // later replaces such a global leaves this table as it was.
  lua_setfield(L, LUA_REGISTRYINDEX, "orvik.common");
  return 0;
}

std::expected<void, std::string> set_lua(lua_State* L, const char* name) {
  return set_global_from_registry(L, "orvik.common", name);
}

}  // namespace

std::expected<void, std::string> set_global_from_registry(lua_State* L, const char* table, const char* name) {
  // Field reads and the global write can raise Lua errors, so they run protected and an error
  // comes back as text. An absent table raises one, since nil cannot be indexed; an absent name
  // does not, and sets the global to nil.
  auto r = lua::protect(L, [table, name](lua_State* s) {
    lua_getfield(s, LUA_REGISTRYINDEX, table);
    lua_getfield(s, -1, name);
    lua_setglobal(s, name);
    lua_pop(s, 1);
    return 0;
  });
  if (!r) return std::unexpected(r.error().text);
  return {};
}

std::expected<Robot, std::string> get_rc_cmd(lua_State* L) {
  // The registry holds a function that is called anew each time, so the choice between real and
  // simulated follows its current answer, judged by Lua truth. On failure lua_pcall leaves one
  // error value, popped once its text is taken, so the stack is balanced both ways.
  lua_getfield(L, LUA_REGISTRYINDEX, "orvik.cfg_simu");
  if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
    std::string e = lua::error_text(L);
    lua_pop(L, 1);
    return std::unexpected(std::move(e));
  }
  const bool simu = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  auto rc = velmar::get(simu);
  if (!rc) return std::unexpected(std::string(kNoRobot));
  // The Robot carries the id of the script's task, so a `task_id` that cannot be read fails the
  // lookup even when a robot is present.
  auto id = lua::rt::global_u32(L, "task_id");
  if (!id) return std::unexpected(std::move(id.error()));
  return Robot{**rc, *id};
}

std::expected<std::optional<Robot>, std::string> auto_sync_robot(lua_State* L) {
  // With automatic synchronisation off no robot is looked up, so print and scene work where none
  // is available. With it on, an unavailable robot is an error, not an empty optional.
  if (!global_truth(L, "need_auto_sync")) return std::optional<Robot>();
  auto r = get_rc_cmd(L);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<Robot>(std::move(*r));
}

asio::awaitable<void> wait_for(Robot robot) {
  // A failed wait is logged and goes no further: what follows it, such as sending printed text or
  // reading a scene, still happens.
  auto r = co_await robot.wait_move(0);
  if (!r) util::log::error(kCommonTarget, "wait for move err: {}", r.error().debug());
}

std::expected<void, std::string> set_all(lua_State* L, std::span<const Fn> fns) {
  for (auto it = fns.begin(); it != fns.end(); ++it) {
    const Fn& f = *it;
    // A start that an earlier name of the library has: the same function under another name.
    const auto first =
        std::find_if(fns.begin(), it, [&f](const Fn& g) { return g.start == f.start && g.async == f.async; });
    // The search covers the entries before `it` and returns `it` when none matches. In
    // register_task "pause" is set first; "pause_task" then finds it and becomes its alias, so the
    // earlier name has to exist by then. The first failure ends the loop and leaves the names
    // already set in place.
    auto r = first != it ? lua::rt::set_alias(L, f.name, first->name)
                         : f.async ? lua::rt::set_async(L, f.name, f.start) : lua::rt::set_plain(L, f.name, f.start);
    if (!r) return r;
  }
  return {};
}

}  // namespace lua::exec

namespace lua::task {

namespace {

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected(fmt::format("cannot read program {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  // Inserting an empty file sets failbit on `ss`, not on `f`, so an empty program counts as read
  // and gives "".
  ss << f.rdbuf();
  if (f.bad()) return std::unexpected(fmt::format("cannot read program {}: read failed", path));
  std::string s = std::move(ss).str();
  if (!util::utf8::valid(s)) return std::unexpected(fmt::format("cannot read program {}: not UTF-8 text", path));
  return s;
}

// A name that would leave its directory.
bool refused(std::string_view name) {
  // Directory and program names each become part of one path component, so a slash is refused, and
  // so is a NUL, which would end the path early in a system call. Dots are refused only as the
  // whole name: "a..b" passes. An empty text passes too, because an empty directory has a meaning.
  return name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

std::string user_program(const std::string& dir, const std::string& name) {
  return util::paths::sys("/data/user/file").string() + "/.dir_" + dir + "/.lua/" + name + ".lua";
}
std::string scene_program(const std::string& name) {
  return util::paths::sys(lua::exec::kSceneDir).string() + "/" + name + ".lua";
}

// Why the received program at `path` is missing.
std::string removed_text(const std::string& path) {
  return fmt::format("cannot read program {}: it was removed, as only the newest {} received programs within {} "
                     "MiB are kept",
                     path, kKeptPrograms, kKeptProgramBytes >> 20);
}

}  // namespace


std::expected<std::string, std::string> read_program(const std::string& dir, const std::string& name) {
  // Checked before any path is built. The message quotes the directory if that is the refused
  // part, otherwise the name, which may be empty.
  if (refused(dir) || refused(name) || name.empty()) {
    std::string q;
    velmar::error::append_quoted(q, refused(dir) ? dir : name);
    return std::unexpected("invalid program name " + q);
  }
  if (dir.empty()) {
    if (const auto text = unwritten_program(name)) return *text;
  }
  const std::string user = user_program(dir, name);
  auto r = read_file(user);
  // A given directory is final: no other place is tried. Without one, a name whose user program
  // cannot be read falls back to the scene of that name.
  if (r || !dir.empty()) return r;
  auto scene = read_file(scene_program(name));
  // A received program's file is in the programs' directory: its failure, not the scene's, says why it is missing.
  if (scene || !is_received_name(name)) return scene;
  // The removal text is used only when the file is known to be absent: `exists` is false and
  // reported no error. A file that is there but cannot be read keeps its own message in `r`.
  if (std::error_code ec; !std::filesystem::exists(user, ec) && !ec && removed_program(name)) {
    return std::unexpected(removed_text(user));
  }
  return r;
}

std::optional<std::string> removed_at_start(const std::string& dir, const std::string& name) {
  // Follows the lookup order of read_program without reading a file, and reports only a received
  // program that has no copy left and whose removal is recorded. nullopt does not promise that the
  // program can be read; other failures, a failed `exists` among them, are left for read_program
  // to report.
  if (!dir.empty() || !is_received_name(name) || unwritten_program(name)) return std::nullopt;
  const std::string user = user_program(dir, name);
  std::error_code ec;
  if (std::filesystem::exists(user, ec) || ec) return std::nullopt;
  if (std::filesystem::exists(scene_program(name), ec) || ec) return std::nullopt;
  if (!removed_program(name)) return std::nullopt;
  return removed_text(user);
}

}  // namespace lua::task

namespace lua::exec {

std::expected<void, std::string> register_common(lua_State* L) {
  {
    // Has to come first: the set_lua calls below take their functions from the table this entry
    // stores.
    lua_pushcfunction(L, common_lua_entry);
    if (auto r = lua::pcall(L, 0, 0); !r) return std::unexpected(std::move(r.error().text));
  }
  const Fn host[] = {
      {"stdout", f_stdout, true},   {"print", f_print, true},          {"sync", f_sync, true},
      {"loop_index", f_loop_index, true}, {"echo", f_echo, true},     {"timestamp", f_timestamp, false},
      {"sleep_forever", f_sleep_forever, true}, {"sleep", f_sleep, true}, {"rt_sleep", f_rt_sleep, true},
      {"wait", f_wait, true},
  };
  const auto by_name = [&](std::string_view n) -> const Fn* {
    for (const Fn& f : host) {
      if (n == f.name) return &f;
    }
    return nullptr;
  };
  // One list fixes the order in which the globals are set, whichever side a name comes from. A
  // name found in `host` is bound to its C++ start; any other is taken from the Lua table, so a
  // misspelt one would become a nil global without an error.
  for (const char* name : {"stdout", "print", "disable_auto_sync", "enable_auto_sync", "sync_run", "sync",
                           "loop_index", "echo", "wait_all", "wait_any", "timestamp", "sleep_forever", "sleep",
                           "rt_sleep", "wait", "wait_until", "scene", "async_task", "async_result"}) {
    const Fn* f = by_name(name);
    auto r = f != nullptr ? (f->async ? lua::rt::set_async(L, f->name, f->start) : lua::rt::set_plain(L, f->name, f->start))
                          : set_lua(L, name);
    if (!r) return r;
  }
  return {};
}

std::expected<void, std::string> register_task(lua_State* L) {
  return set_all(L, {{"run_plugin_cmd", f_run_plugin_cmd, true},
                     {"start_task", f_start_task, true},
                     {"get_task_id", f_get_task_id, true},
                     {"get_main_task_id", f_get_main_task_id, true},
                     {"get_task_list", f_get_task_list, true},
                     {"wait_task", f_wait_task, true},
                     {"get_task_state", f_get_task_state, true},
                     {"cancel_task", f_task_state<0>, true},
                     {"pause", f_task_state<1>, true},
                     {"pause_task", f_task_state<1>, true},
                     {"resume", f_task_state<2>, true},
                     {"resume_task", f_task_state<2>, true}});
}

std::expected<void, std::string> register_event(lua_State* L) {
  // These act as defaults: on_event writes the global "on_" .. name, so on_event("task_pause", h)
  // replaces the on_task_pause set here.
  auto r = set_all(L, {{"on_robot_state", f_on_robot_state, true},
                       {"on_robot_stop", f_on_robot_stop, true},
                       {"on_task_exit", f_robot_motion<0>, true},
                       {"on_task_pause", f_robot_motion<1>, true},
                       {"on_task_resume", f_robot_motion<2>, true}});
  if (!r) return r;
  // Needs the table stored by register_common, which therefore has to run earlier; otherwise an
  // error is returned.
  return set_lua(L, "on_event");
}

}  // namespace lua::exec
