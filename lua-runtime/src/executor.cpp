// The Lua state of a client: its set-up, the endless-loop guard and the execution of one task.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lua.hpp>

#include <deque>
#include <new>
#include <variant>

#include <fmt/format.h>

#include "commands.hpp"
#include "controller/event/event_async.hpp"
#include "internal.hpp"
#include "io_support.hpp"
#include "rc/instance.hpp"
#include "rc/task/exec.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "sdk/module.hpp"
#include "task/commands.hpp"
#include "util/broadcast_async.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/paths.hpp"

namespace lua::exec {

namespace asio = boost::asio;
using lua::task::LuaTask;
using orvik::task::TaskState;

namespace {

// One Lua state is set up here and then runs one queued program per exec call. The program, its
// closing sync and its pause chunk are Lua coroutines; a yield hands over Pending objects whose
// wakers poke a Wake that the exec loop sleeps on. Two forwarders put task state changes and robot
// events into an Inbox, which the loop empties before it resumes the script, so stops and pauses
// take effect between resumes. A pause swaps the running coroutine with a parked one, and a resume
// swaps them back.
constexpr std::string_view kTarget = "lua::exec";
constexpr const char* kCfgMeta = "orvik.LuaCfg";
constexpr std::string_view kPauseCode = "on_task_pause()sleep_forever()";

std::string pose_chunk() {
  return "dofile('" + util::paths::sys(kSceneDir).string() + "/pose.lua')";
}

// ---- cfg and lua_stdout ------------------------------------------------------------------------------------

int cfg_index(lua_State* L) {
  const bool* simu = static_cast<bool*>(luaL_checkudata(L, 1, kCfgMeta));
  // The type is tested first because lua_tostring would convert a number key in place.
  if (lua_type(L, 2) == LUA_TSTRING && std::string_view(lua_tostring(L, 2)) == "simu") {
    lua_pushboolean(L, *simu ? 1 : 0);
    return 1;
  }
  lua_pushnil(L);
  return 1;
}

int cfg_newindex(lua_State* L) {
  bool* simu = static_cast<bool*>(luaL_checkudata(L, 1, kCfgMeta));
  if (lua_type(L, 2) == LUA_TSTRING && std::string_view(lua_tostring(L, 2)) == "simu") {
    *simu = lua_toboolean(L, 3) != 0;
    return 0;
  }
  // Writing an unknown field raises, whereas reading one gives nil.
  return luaL_error(L, "LuaCfg has no field %s", luaL_tolstring(L, 2, nullptr));
}

int stdout_gc(lua_State* L) {
  // The object was built in Lua's memory by placement new, so only its destructor runs here and
  // Lua frees the block.
  if (auto* o = static_cast<LuaStdOut*>(luaL_testudata(L, 1, kStdOutMeta))) o->~LuaStdOut();
  return 0;
}

struct GlobalsArgs {
  bool simu;
  const LuaStdOut* out;
};

// Runs under a protected call, as creating userdata and metatables can raise; the arguments come
// in through a light userdata.
int set_globals(lua_State* L) {
  auto* a = static_cast<GlobalsArgs*>(lua_touserdata(L, 1));
  auto* cfg = static_cast<bool*>(lua_newuserdatauv(L, sizeof(bool), 0));
  *cfg = a->simu;
  // Zero means the registry already has this metatable, which is then pushed as it is and needs no
  // filling.
  if (luaL_newmetatable(L, kCfgMeta) != 0) {
    lua_pushcfunction(L, cfg_index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, cfg_newindex);
    lua_setfield(L, -2, "__newindex");
  }
  lua_setmetatable(L, -2);
  lua_setglobal(L, "cfg");
  void* mem = lua_newuserdatauv(L, sizeof(LuaStdOut), 0);
  // The metatable is ready before the copy is built: a raise up to here leaves a block without
  // __gc, so stdout_gc cannot run on an object that does not exist.
  if (luaL_newmetatable(L, kStdOutMeta) != 0) {
    lua_pushcfunction(L, stdout_gc);
    lua_setfield(L, -2, "__gc");
  }
  new (mem) LuaStdOut(*a->out);  // nothing raises between the copy and the metatable
  lua_setmetatable(L, -2);
  lua_setglobal(L, "lua_stdout");
  lua_pushboolean(L, 1);
  lua_setglobal(L, "need_auto_sync");
  // The robot selection evaluates this expression in the state.
  if (luaL_loadbufferx(L, "return cfg.simu", 15, "=cfg.simu", "t") != LUA_OK) return lua_error(L);
  // Kept compiled in the registry; each evaluation reads the cfg global as it is at that moment.
  lua_setfield(L, LUA_REGISTRYINDEX, "orvik.cfg_simu");
  return 0;
}

// ---- coroutines driven by the task execution ------------------------------------------------------------------

struct Co {
  // The registry reference keeps the thread from being collected. LUA_NOREF marks an empty Co,
  // which drop_co leaves alone.
  int ref = LUA_NOREF;
  // Borrowed: valid only as long as ref holds the thread.
  lua_State* th = nullptr;
  // Before the first resume the thread's stack holds the function and its one argument.
  bool started = false;
  // What the last yield waits for; one finished entry is enough to resume.
  std::vector<std::shared_ptr<lua::rt::Pending>> waits;
};

struct ParamsArgs {
  int fn_ref;
  const std::vector<std::string>* params;
  lua_State** th;
  int* ref;
};

// Prepares a thread with the function below a single table argument. Parameters "a" and "b" reach
// the chunk as one table {"a", "b"} in its varargs, not as two values.
int make_co_entry(lua_State* L) {
  auto* a = static_cast<ParamsArgs*>(lua_touserdata(L, 1));
  lua_State* th = lua_newthread(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, a->fn_ref);
  // Moves the function from the main stack to the thread, leaving the thread itself on top of L
  // for luaL_ref.
  lua_xmove(L, th, 1);
  lua_createtable(th, static_cast<int>(a->params->size()), 0);
  lua_Integer k = 1;
  for (const auto& p : *a->params) {
    lua_pushlstring(th, p.data(), p.size());
    lua_rawseti(th, -2, k++);
  }
  *a->th = th;
  *a->ref = luaL_ref(L, LUA_REGISTRYINDEX);  // pops the thread
  return 0;
}

std::expected<Co, lua::Error> make_co(lua_State* L, int fn_ref, const std::vector<std::string>& params) {
  Co co;
  // The entry writes the thread and its reference straight into co, since a protected C function
  // cannot return them as C++ values.
  ParamsArgs a{fn_ref, &params, &co.th, &co.ref};
  lua_pushcfunction(L, make_co_entry);
  lua_pushlightuserdata(L, &a);
  if (auto r = lua::pcall(L, 1, 0); !r) return std::unexpected(std::move(r.error()));
  return co;
}

void drop_co(lua_State* L, Co& co) {
  if (co.ref == LUA_NOREF) return;
  // A Pending can outlive the coroutine, so its waker is removed before the coroutine goes.
  for (auto& p : co.waits) p->waker = nullptr;
  co.waits.clear();
  (void)lua_resetthread(co.th);
  luaL_unref(L, LUA_REGISTRYINDEX, co.ref);
  // Back to the empty state, which makes a second drop harmless.
  co = Co{};
}

bool ready(const Co& co) {
  // A coroutine that has not started, or that yielded without a Pending, can go on at once.
  if (!co.started || co.waits.empty()) return true;
  for (const auto& p : co.waits) {
    if (p->done) return true;
  }
  return false;
}

enum class Step { Yielded, Done, Failed };

Step resume(lua_State* L, Co& co, std::string& error) {
  int nres = 0;
  // The first resume passes the parameter table already on the stack; later ones pass nothing.
  const int nargs = co.started ? 0 : 1;
  co.started = true;
  // The old waits are finished with as soon as the script goes on, even those still open when
  // another one completed.
  for (auto& p : co.waits) p->waker = nullptr;
  co.waits.clear();
  int st = LUA_OK;
  {
    // The inner scope limits the guard to the resume itself.
    lua::rt::GuardRun run(L, co.th);
    st = lua_resume(co.th, L, nargs, &nres);
  }
  if (st == LUA_YIELD) {
    // Walks the yielded values from the top of the stack down and skips those that are not
    // markers. With two values it looks at -1 and then -2.
    for (int i = 1; i <= nres; ++i) {
      if (auto p = lua::rt::pending_at(co.th, -i)) co.waits.push_back(std::move(p));
    }
    // Yielded values must leave the stack before the next resume, which would otherwise find them
    // there.
    lua_pop(co.th, nres);
    return Step::Yielded;
  }
  if (st == LUA_OK) {
    lua_pop(co.th, nres);
    return Step::Done;
  }
  error = lua::error_text(co.th);
  lua_pop(co.th, 1);
  return Step::Failed;
}

// Wakes the task execution: an operation ended, an event arrived.
struct Wake {
  explicit Wake(asio::any_io_executor ex) : timer(ex) {}
  // Cancelling with no wait in progress has no effect, so callers check their condition before
  // they wait.
  void poke() { timer.cancel(); }
  // Comes back normally when poked, because as_tuple delivers the cancellation as a value instead
  // of an exception.
  asio::awaitable<void> wait() {
    // An expiry at the end of time leaves cancellation as the practical way to end the wait.
    timer.expires_at(asio::steady_timer::time_point::max());
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  asio::steady_timer timer;
};

void arm(Co& co, const std::shared_ptr<Wake>& w) {
  for (auto& p : co.waits) {
    // The waker shares ownership of the Wake, so an operation that ends late still has a valid
    // object to poke.
    p->waker = [w] { w->poke(); };
  }
}

// What the event forwarders hand to the task execution.
struct Inbox {
  std::deque<std::pair<TaskState, std::string>> states;  // state changes of the task
  bool lagged = false;                                    // task events were lost
  std::deque<std::string> handlers;                       // handler texts of robot events
  std::shared_ptr<Wake> wake;
  // One signal per forwarder, emitted when the task is over so that neither stays waiting for
  // events.
  asio::cancellation_signal stop_tasks, stop_robot;
};

asio::awaitable<void> forward_tasks(::task::event::Receiver rx, std::uint32_t id, std::shared_ptr<Inbox> in) {
  for (;;) {
    auto ev = co_await util::broadcast::recv(rx);
    if (!ev) {
      if (ev.error().kind != util::broadcast::RecvError::Kind::Lagged) co_return;  // closed or cancelled
      // Lost events cannot be read again, so the flag makes the main loop consult the stored
      // record instead.
      in->lagged = true;
      in->wake->poke();
      continue;
    }
    const auto* sc = std::get_if<::task::event::ev::StateChange>(ev->get());
    // The channel carries the events of other tasks too; only state changes of this id pass.
    if (sc == nullptr || sc->id != id) continue;
    in->states.emplace_back(sc->state, sc->msg);
    in->wake->poke();
  }
}

asio::awaitable<void> forward_robot(controller::event::EventReceiver rx, std::shared_ptr<Inbox> in) {
  namespace ev = controller::event::ev;
  for (;;) {
    auto e = co_await controller::event::recv(rx);
    if (!e) {
      if (e.error().kind != controller::event::RecvError::Kind::Lagged) co_return;
      // Lost robot events are passed over, as there is no stored record to make them good.
      continue;
    }
    std::string text;
    // Events become Lua source that eval compiles later. An emergency stop of either kind passes
    // true and an ordinary stop false; a state with the value 5 becomes on_robot_state(5).
    if (std::holds_alternative<ev::Estop>(**e) || std::holds_alternative<ev::HardEstop>(**e)) {
      text = "on_robot_stop(true)";
    } else if (std::holds_alternative<ev::Stop>(**e)) {
      text = "on_robot_stop(false)";
    } else if (const auto* sc = std::get_if<ev::RobotStateChange>(e->get())) {
      text = fmt::format("on_robot_state({})", static_cast<std::int32_t>(sc->state));
    } else {
      continue;
    }
    in->handlers.push_back(std::move(text));
    in->wake->poke();
  }
}

constexpr std::string_view kPreamble =
    "\n            json = require(\"json\")\n            orvik = orvik_sdk.connect(\"127.0.0.1\", cfg.simu)\n            ";

// Runs the preamble as a coroutine to its end, running `io` (the state's operations) meanwhile on this thread.
// Its connection is the state's own: it presents the daemon's token and takes a place kept for the states.
std::expected<void, lua::Error> run_preamble(lua_State* L, asio::io_context& io) {
  // Lives until the function returns, so it covers the connection made inside the preamble.
  const orvik_sdk::OwnConnect own;
  if (luaL_loadbufferx(L, kPreamble.data(), kPreamble.size(), "=preamble", "t") != LUA_OK) {
    lua::Error e{lua::error_text(L)};
    lua_pop(L, 1);
    return std::unexpected(std::move(e));
  }
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  auto co = make_co(L, ref, {});
  // The thread now holds the function itself, so the registry entry can go whether or not make_co
  // succeeded.
  luaL_unref(L, LUA_REGISTRYINDEX, ref);
  if (!co) return std::unexpected(std::move(co.error()));
  io.restart();
  std::string error;
  Step step = Step::Yielded;
  while (step == Step::Yielded) {
    while (!ready(*co)) {
      // Zero means the context has stopped, and it would keep returning zero until restarted.
      if (io.run_one() == 0) io.restart();
    }
    step = resume(L, *co, error);
  }
  drop_co(L, *co);
  io.restart();
  if (step == Step::Failed) return std::unexpected(lua::Error{std::move(error)});
  return {};
}

velmar::tool::Tool& tool() {
  velmar::tool::Tool* t = velmar::get_tool();
  // Tasks are recorded through these services, so running without them is treated as a broken
  // process.
  if (t == nullptr) util::panic("lua exec: the process-wide services are missing");
  return *t;
}

}  // namespace

LuaExecutor::LuaExecutor(lua::State L, LuaStdOut out, bool simu) : out_(std::move(out)), L_(std::move(L)), simu_(simu) {}

LuaExecutor::~LuaExecutor() {
  // The state goes before its host: closing it collects the markers of calls still waiting.
  lua::State closing(std::move(L_));
}

void LuaExecutor::set_guard(bool on) { lua::rt::set_guard(L_, on); }

std::expected<std::unique_ptr<LuaExecutor>, lua::Error> LuaExecutor::create(LuaStdOut out, bool simu,
                                                                            asio::io_context& io) {
  auto st = lua::State::create();
  if (!st) return std::unexpected(std::move(st.error()));
  std::unique_ptr<LuaExecutor> ex(new LuaExecutor(std::move(*st), out, simu));
  lua_State* L = ex->L_;
  // The host is attached before the first chunk runs and before any library is registered.
  ex->host_ = std::make_unique<Host>(io, out, simu);
  lua::rt::set_host(L, ex->host_.get());
  lua_gc(L, LUA_GCGEN, 20, 100);
  // The added folders come last in the search path, so a module found in the standard places wins.
  // They are relative to the working directory.
  if (auto r = ex->L_.run(
          "package.path = package.path .. ';./assets/common/lua/common/?.lua;./assets/common/lua/common/?/?.lua'",
          0, "=package.path");
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = ex->L_.run(
          "package.cpath = package.cpath .. ';./assets/common/lua/x86_64/?.so;./assets/common/lua/x86_64/?/?.so'",
          0, "=package.cpath");
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  (void)ex->L_.run(pose_chunk(), 0, "=pose");
  GlobalsArgs ga{simu, &ex->out_};
  lua_pushcfunction(L, set_globals);
  lua_pushlightuserdata(L, &ga);
  if (auto r = lua::pcall(L, 1, 0); !r) return std::unexpected(std::move(r.error()));
  // The command libraries in their fixed order; the tables `serial` and `modbus` come before the motor library.
  for (auto reg : {
           register_common,
           register_auto,
           lua::cmd::posture::register_functions,
           register_task,
           register_event,
           lua::cmd::system::register_functions,
           lua::cmd::status::register_functions,
           register_io,
           lua::cmd::arm::register_functions,
           lua::cmd::motion::register_functions,
           register_led,
           register_claw,
           lua::cmd::safety::register_functions,
           register_signal,
           register_interaction,
           register_serial,
           register_modbus,
           lua::cmd::motor::register_functions,
       }) {
    // The first library that fails ends the set-up, and ex takes the half-built state with it.
    if (auto r = reg(L); !r) return std::unexpected(lua::Error{std::move(r.error())});
  }

  // The client library last, then the preamble that connects the state back to its side's JSON-RPC server.
  if (auto r = register_sdk(L); !r) return std::unexpected(lua::Error{std::move(r.error())});
  // Needs the cfg global, the search paths and the client library, all of which are in place by
  // now.
  if (auto r = run_preamble(L, io); !r) return std::unexpected(std::move(r.error()));
  ex->set_guard(true);
  return ex;
}

asio::awaitable<void> LuaExecutor::exec(LuaTask task) {
  lua_State* L = L_;
  Host& h = *host_;
  h.lines = 0;
  auto& store = tool().task;

  // Ends the task in Fail: the message goes to the output and the record, then the task ends, so that whoever
  // sees the task ended finds the message in its output.
  const auto run_error = [&](std::string e) {
    std::string msg = std::move(e) + "\r\n";
    out_.send(msg);
    // With a robot the end goes through program_end; without one the record is set directly, so
    // the task still reaches a final state.
    if (auto rc = velmar::get(simu_)) {
      (void)velmar::cmd::task::program_end(velmar::cmd::Robot{**rc, task.id}, orvik::task::FAIL, std::move(msg));
    } else {
      (void)store.set_task_state(task.id, orvik::task::FAIL, std::move(msg));
    }
  };

  // Raw: a metatable a script gave the globals must not see (or refuse) this.
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushliteral(L, "task_id");
  lua_pushinteger(L, task.id);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  // A plain text search: naming either table anywhere, even in a comment, makes the pose file load
  // again before the program. An error in that file does not stop the task.
  if (task.code.find("J_POSES") != std::string::npos || task.code.find("C_POSES") != std::string::npos) {
    (void)L_.run(pose_chunk(), 0, "=pose");
  }

  // The three functions of the task, kept in the registry while it runs.
  int refs[3] = {LUA_NOREF, LUA_NOREF, LUA_NOREF};
  const auto unref_all = [&] {
    for (int& r : refs) {
      luaL_unref(L, LUA_REGISTRYINDEX, r);
      r = LUA_NOREF;
    }
  };
  {
    // All three chunks are compiled before anything starts, so a syntax error fails the task
    // before program_begin. Mode "t" accepts source text only, not precompiled chunks.
    const std::string_view sources[3] = {task.code, "sync()", kPauseCode};
    const char* names[3] = {"=main", "=finish_task", "=pause_task"};
    for (int k = 0; k < 3; ++k) {
      if (luaL_loadbufferx(L, sources[k].data(), sources[k].size(), names[k], "t") != LUA_OK) {
        std::string e = lua::error_text(L);
        lua_pop(L, 1);
        unref_all();
        run_error(std::move(e));
        co_return;
      }
      refs[k] = luaL_ref(L, LUA_REGISTRYINDEX);
    }
  }

  auto rc = velmar::get(simu_);
  if (!rc) {
    unref_all();
    run_error(std::string(kNoRobot));
    co_return;
  }
  const velmar::cmd::Robot robot{**rc, task.id};

  // Subscribe first, then look at the record: a task cancelled while it was queued has already ended.
  auto in = std::make_shared<Inbox>();
  in->wake = std::make_shared<Wake>(h.executor());
  ::task::event::Receiver task_rx = store.subscribe();
  controller::event::EventReceiver robot_rx = (*rc)->listen_event();
  if (const auto stored = store.load_task(task.id); stored && ::task::exec::is_final(stored->state())) {
    util::log::info(kTarget, "lua task {} ended before it ran", task.id);
    unref_all();
    co_return;
  }
  (void)velmar::cmd::task::program_begin(robot);
  // Looks again after the start, since a pause or stop recorded before the subscription arrives by
  // no event. If the same pause also comes as an event, on_state ignores the second one.
  if (const auto stored = store.load_task(task.id)) {
    const auto s = stored->state();
    if (s == orvik::task::PAUSE || s == orvik::task::INTERRUPTING || ::task::exec::is_final(s)) {
      in->states.emplace_back(s, "");
    }
  }
  asio::co_spawn(h.executor(), forward_tasks(std::move(task_rx), task.id, in),
                 asio::bind_cancellation_slot(in->stop_tasks.slot(), asio::detached));
  asio::co_spawn(h.executor(), forward_robot(std::move(robot_rx), in),
                 asio::bind_cancellation_slot(in->stop_robot.slot(), asio::detached));

  // The loop resumes only current. In normal running parked holds the pause chunk; during a pause
  // it holds the interrupted program.
  Co current, parked;
  const std::vector<std::string> no_params;
  // Runs a handler chunk to its end; its errors are ignored.
  const auto eval = [&](std::string_view text) -> asio::awaitable<void> {
    // The handler text doubles as the chunk name.
    const std::string name = "=" + std::string(text);
    if (luaL_loadbufferx(L, text.data(), text.size(), name.c_str(), "t") != LUA_OK) {
      lua_pop(L, 1);
      co_return;
    }
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    auto co = make_co(L, ref, no_params);
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    if (!co) co_return;
    std::string ignored;
    for (;;) {
      // While a handler waits, the program is not resumed, and new states and events collect in
      // the inbox until the handler is through.
      if (!ready(*co)) {
        arm(*co, in->wake);
        co_await in->wake->wait();
        continue;
      }
      if (resume(L, *co, ignored) != Step::Yielded) break;
    }
    drop_co(L, *co);
  };

  enum class End { Done, Stopped, Failed, Ended };
  End end = End::Done;
  std::string failure;
  bool paused = false;
  bool finishing = false;

  // A state change of the task; true when the task is over.
  const auto on_state = [&](TaskState s) -> asio::awaitable<bool> {
    // RUNNING counts only after a pause; at other times it changes nothing.
    if (s == orvik::task::RUNNING && paused) {
      paused = false;
      util::log::info(kTarget, "lua on_task_resume");
      // The program becomes current again with its waits untouched, then the resume handler runs
      // to its end before the program goes on.
      std::swap(current, parked);
      co_await eval("on_task_resume()");
    } else if (s == orvik::task::PAUSE && !paused) {
      paused = true;
      util::log::info(kTarget, "lua on_task_pause");
      // An earlier pause may have left this coroutine partway through its sleep, so each pause
      // starts with a fresh one.
      drop_co(L, parked);
      auto p = make_co(L, refs[2], no_params);
      if (!p) {
        failure = p.error().text;
        end = End::Failed;
        co_return true;
      }
      parked = std::move(*p);
      // The program is parked as it stands: its operations can still finish meanwhile, and their
      // done flags are seen after the resume.
      std::swap(current, parked);
    } else if (s == orvik::task::INTERRUPTING) {
      // The exit handler runs first, so the task is not reported as interrupted while its script
      // is still cleaning up.
      co_await eval("on_task_exit(false)");
      (void)velmar::cmd::task::program_end(robot, orvik::task::INTERRUPT, "stop");
      end = End::Stopped;
      co_return true;
    } else if (s == orvik::task::INTERRUPT || s == orvik::task::FAIL || s == orvik::task::SUCCESS) {
      util::log::warn(kTarget, "unreachable: lua event");
      end = End::Ended;
      co_return true;
    }
    co_return false;
  };

  bool over = false;
  for (std::uint32_t pass = 1; !over; ++pass) {
    // With loop_to 2, passes 1 and 2 run and pass 3 leaves the loop with end still Done; 0 never
    // leaves here.
    if (task.loop_to != 0 && pass > task.loop_to) break;
    store.set_task_loop(task.id, pass, "program");
    // Two collections, because an object with a finalizer survives the cycle that calls it and is
    // freed by the next one.
    lua_gc(L, LUA_GCCOLLECT);
    lua_gc(L, LUA_GCCOLLECT);
    // After a completed pass, current still holds the finished sync coroutine.
    drop_co(L, current);
    drop_co(L, parked);
    auto m = make_co(L, refs[0], task.params);
    // When the program's coroutine fails, its error is copied here and the pause coroutine is not
    // attempted.
    auto p = m ? make_co(L, refs[2], no_params) : std::expected<Co, lua::Error>(std::unexpected(m.error()));
    if (!m || !p) {
      // The program's coroutine has not been handed to current yet, so the clean-up after the loop
      // would miss it.
      if (m) drop_co(L, *m);
      failure = (!m ? m.error() : p.error()).text;
      end = End::Failed;
      break;
    }
    current = std::move(*m);
    parked = std::move(*p);
    finishing = false;
    paused = false;
    h.lines = 0;

    for (;;) {
      if (in->lagged) {
        // Events were lost: the stored record tells whether a stop or pause was among them.
        in->lagged = false;
        if (const auto stored = store.load_task(task.id)) in->states.emplace_back(stored->state(), "");
      }
      // State changes come before handlers, and handlers before the program. One entry is taken
      // per round, so a stop that arrives during a handler is seen before the next handler starts.
      if (!in->states.empty()) {
        const TaskState s = in->states.front().first;
        in->states.pop_front();
        if (co_await on_state(s)) {
          over = true;
          break;
        }
        continue;
      }
      if (!in->handlers.empty()) {
        std::string text = std::move(in->handlers.front());
        in->handlers.pop_front();
        co_await eval(text);
        continue;
      }
      if (!ready(current)) {
        arm(current, in->wake);
        co_await in->wake->wait();
        continue;
      }
      std::string err;
      const Step step = resume(L, current, err);
      // Goes round again instead of waiting here, so the inbox is checked between any two resumes.
      if (step == Step::Yielded) continue;
      if (step == Step::Failed) {
        co_await eval("on_task_exit(false)");
        failure = std::move(err);
        end = End::Failed;
        over = true;
        break;
      }
      // A pass ends in two steps: when the program returns, "sync()" takes its place as current,
      // and only when that returns too is the pass marked "end". Pause and stop keep working
      // during the sync, as it runs in the same loop.
      if (!finishing) {
        finishing = true;
        drop_co(L, current);
        auto f = make_co(L, refs[1], no_params);
        if (!f) {
          failure = f.error().text;
          end = End::Failed;
          over = true;
          break;
        }
        current = std::move(*f);
        continue;
      }
      store.set_task_loop(task.id, pass, "end");
      break;  // the next pass
    }
  }

  drop_co(L, current);
  drop_co(L, parked);
  // Without this the forwarders would go on listening for a task that is over.
  in->stop_tasks.emit(asio::cancellation_type::terminal);
  in->stop_robot.emit(asio::cancellation_type::terminal);
  unref_all();
  switch (end) {
    case End::Done:
      // The success handler runs once after the last pass, not after each one, and before the task
      // is reported as ended.
      co_await eval("on_task_exit(true)");
      (void)velmar::cmd::task::program_end(robot, orvik::task::SUCCESS, "");
      break;
    case End::Failed: run_error(std::move(failure)); break;
    // Nothing to report: on_state has already ended the task, or found it ended.
    case End::Stopped:
    case End::Ended: break;
  }
  // Operations of dropped coroutines are cancelled when their markers are collected.
  lua_gc(L, LUA_GCCOLLECT);
}

}  // namespace lua::exec
