/*
 * Lets Lua scripts call C++ starters that may finish later, stops scripts that loop without end,
 * and turns C++ values into Lua values and Lua values into text. A host call puts a Pending into a
 * userdata marker; if the starter leaves work running, the marker is yielded, and each resume
 * looks again until the Pending is done and gives its results or error. set_host has to come
 * first, since calls and guard find their Host through the state's extra space. In a guarded state
 * a GuardRun announces the run to a watchdog thread, which signals a run that lasts too long; the
 * signal handler then installs a line-counting hook.
 */
#include "lua_runtime/host.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <lua.hpp>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "lua/state.hpp"
#include "util/utf8.hpp"

namespace lua::rt {

namespace asio = boost::asio;

namespace {

constexpr const char* kPendingMeta = "orvik.pending";
// Arguments up to this position read as nil when missing (the call's marker sits above them).
constexpr int kMaxArgs = 8;

// The marker's payload. Lua owns the memory and box_gc runs the destructor; the shared pointer
// lets a spawned operation keep the Pending after the marker has been collected.
struct Box {
  std::shared_ptr<Pending> p;
};

int box_gc(lua_State* L) {
  auto* b = static_cast<Box*>(lua_touserdata(L, 1));
  if (b != nullptr && b->p) {
    // Collected while still waiting: the script has dropped the call. The waker is cleared before
    // the cancellation is emitted, so an operation that ends because of it finds no waker to call.
    if (!b->p->done) {
      b->p->waker = nullptr;
      b->p->cancel.emit(asio::cancellation_type::terminal);
    }
    b->~Box();
  }
  return 0;
}

// Pushes the results or raises the error of an ended call. Owns nothing: the texts belong to the box.
int finish_call(lua_State* L, Box* b) {
  // A push function takes precedence over `results`. If it fails, its message is stored in the box
  // first, because lua_error leaves this frame without returning and a local string might not be
  // destroyed.
  if (!b->p->error && b->p->push) {
    if (auto r = b->p->push(L)) return *r;
    else b->p->error = std::move(r.error());
  }
  if (b->p->error) {
    lua_pushlstring(L, b->p->error->data(), b->p->error->size());
    return lua_error(L);
  }
  const int n = static_cast<int>(b->p->results.size());
  luaL_checkstack(L, n + LUA_MINSTACK, "too many results");
  for (const Value& v : b->p->results) push_value(L, v);
  return n;
}

int resume_call(lua_State* L, int /*status*/, lua_KContext /*ctx*/) {
  // Slot 1 still holds the marker from before the yield; whatever the resumer passed in lies above
  // it and is dropped.
  lua_settop(L, 1);
  auto* b = static_cast<Box*>(luaL_testudata(L, 1, kPendingMeta));
  if (b == nullptr || !b->p) {
    lua_pushliteral(L, "host call lost");
    return lua_error(L);
  }
  // A resume may come before the operation has ended. The call then yields the same marker again,
  // and the line count restarts because a waiting script is not looping.
  if (!b->p->done) {
    if (Host* h = host_of(L)) h->lines = 0;
    lua_pushvalue(L, 1);
    return lua_yieldk(L, 1, 0, resume_call);
  }
  return finish_call(L, b);
}

// The starter's own frame: it returns normally, whatever the starter did. True: the call waits.
bool start_call(lua_State* L, Starter start, Box* b, bool async, int nargs, void* extra) {
  b->p = std::make_shared<Pending>();
  Host* h = host_of(L);
  if (h == nullptr) {
    b->p->error = "host functions need the script runtime";
    b->p->done = true;
    return false;
  }
  Call c(*h, b->p, nargs);
  c.set_extra(extra);
  try {
    start(L, c);
  } catch (const std::exception& e) {
    b->p->error = e.what();
    b->p->done = true;
  }
  if (b->p->done) return false;
  // Only an async function may wait. The marker is yielded when work was spawned or the call is
  // meant to last forever; a starter that set `done` at once has been dealt with above and never
  // yields.
  if (async && (c.spawned() || c.is_forever())) return true;
  b->p->done = true;  // a starter that neither answered nor waits answers nothing
  return false;
}

int trampoline(lua_State* L) {
  const auto start = reinterpret_cast<Starter>(lua_touserdata(L, lua_upvalueindex(1)));
  const bool async = lua_toboolean(L, lua_upvalueindex(2)) != 0;
  // A closure made without `extra` has two upvalues; reading the third then gives null.
  void* extra = lua_touserdata(L, lua_upvalueindex(3));
  const int nargs = lua_gettop(L);
  // With 2 arguments the stack is filled to 8 and the marker lands at 9, so a starter reading
  // argument 3 sees nil and not the marker. `nargs` keeps the true count of 2.
  if (nargs < kMaxArgs) lua_settop(L, kMaxArgs);
  auto* b = static_cast<Box*>(lua_newuserdatauv(L, sizeof(Box), 0));
  // The box is constructed before it gets its metatable, so that __gc never meets raw memory.
  new (b) Box();
  luaL_setmetatable(L, kPendingMeta);
  if (!start_call(L, start, b, async, nargs, extra)) return finish_call(L, b);
  if (Host* h = host_of(L)) h->lines = 0;
  // The marker moves to slot 1 and the arguments go. A copy is yielded, while the original stays
  // on the stack for resume_call and keeps the box from being collected.
  lua_replace(L, 1);
  lua_settop(L, 1);
  lua_pushvalue(L, 1);
  return lua_yieldk(L, 1, 0, resume_call);
}

void float_text(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "inf" : "-inf";
    return;
  }
  // Fixed notation never uses an exponent: 1e300 takes 301 digits, and the longest doubles need
  // fewer than 330 characters, so the buffer suffices. A whole float has no fraction: 1.0 reads
  // "1", like the integer.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void table_text(lua_State* L, int idx, std::string& out, std::uint8_t depth);

}  // namespace

namespace {

// The host whose run the state's thread is in (for the guard's signal handler).
thread_local Host* t_host = nullptr;

// A function and not a constant, since SIGRTMIN may be known only at run time.
int guard_signal() { return SIGRTMIN + 4; }

void guard_hook(lua_State* L, lua_Debug* ar) {
  Host* h = host_of(L);
  if (h == nullptr || lua_getinfo(L, "S", ar) == 0 || ar->source == nullptr) return;
  std::size_t n = ar->srclen;
  if (n > 0 && (ar->source[0] == '=' || ar->source[0] == '@')) --n;  // a chunk name, not source text
  if (n <= 1) {
    h->lines = 0;
    return;
  }
  // The test comes before the increment: were the limit 3, four line events would pass and the
  // fifth would raise. The count is reset first, so a script that catches the error with pcall
  // starts a new count.
  if (h->lines > kGuardLines) {
    h->lines = 0;
    lua_pushliteral(L, "endless loop");
    lua_error(L);
    return;
  }
  ++h->lines;
}

}  // namespace

namespace {

// The guard's watchdog: one thread for the process, started with the first guarded state.
struct Watchdog {
  std::mutex m;
  std::vector<Host*> hosts;
};
Watchdog& watchdog() {
  static Watchdog* w = [] {
    auto* dog = new Watchdog();  // lives as long as the process, like its thread
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      // On the state's thread, interrupting its Lua code: Lua allows lua_sethook here.
      Host* h = t_host;
      if (h == nullptr) return;
      // `running` is null outside a run, so a signal that comes late installs nothing. During a
      // run it names the coroutine being executed, which is the one that needs the hook.
      if (lua_State* co = h->running.load(std::memory_order_relaxed)) lua_sethook(co, guard_hook, LUA_MASKLINE, 0);
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(guard_signal(), &sa, nullptr);
    std::thread([dog] {
      for (;;) {
        std::this_thread::sleep_for(kGuardPeriod);
        std::lock_guard l(dog->m);
        for (Host* h : dog->hosts) {
          const std::uint64_t runs = h->runs.load(std::memory_order_acquire);
          // A run is signalled only if an earlier tick has already seen it. If run 7 starts
          // between two ticks, the next tick finds seen_runs at 6 and just records 7; the tick
          // after that signals if run 7 is still active. `signalled` limits this to one signal per
          // run.
          if (h->active.load(std::memory_order_acquire) && runs == h->seen_runs &&
              !h->signalled.exchange(true, std::memory_order_acq_rel)) {
            ::pthread_kill(static_cast<pthread_t>(h->thread.load(std::memory_order_acquire)), guard_signal());
          }
          h->seen_runs = runs;
        }
      }
    }).detach();
    return dog;
  }();
  return *w;
}

// coroutine.resume of a guarded state: as Lua's own, with the running coroutine known to the watchdog.
int status_of(lua_State* L, lua_State* co) {
  // Returns 0 for running, 1 for suspended or not started, 2 for normal (it has resumed another
  // coroutine) and 3 for dead. Only 1 may be resumed.
  if (L == co) return 0;  // running
  switch (lua_status(co)) {
    case LUA_YIELD: return 1;  // suspended
    case LUA_OK: {
      lua_Debug ar;
      if (lua_getstack(co, 0, &ar) != 0) return 2;  // normal
      return lua_gettop(co) == 0 ? 3 : 1;            // dead, or not started
    }
    default: return 3;
  }
}

int co_resume(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  if (co == nullptr) return luaL_typeerror(L, 1, "coroutine");
  const int narg = lua_gettop(L) - 1;
  const int st = status_of(L, co);
  if (st != 1) {
    lua_pushboolean(L, 0);
    if (st == 3) lua_pushliteral(L, "cannot resume dead coroutine");
    else lua_pushliteral(L, "cannot resume non-suspended coroutine");
    return 2;
  }
  // lua_xmove does not grow the target stack, so room is made on the coroutine before the
  // arguments move.
  if (lua_checkstack(co, narg) == 0) {
    lua_pushboolean(L, 0);
    lua_pushliteral(L, "too many arguments to resume");
    return 2;
  }
  lua_xmove(L, co, narg);
  Host* h = host_of(L);
  // The handler must hook the coroutine that executes; once lua_resume returns, that is the caller
  // again. Nested resumes restore it level by level.
  if (h != nullptr) h->running.store(co, std::memory_order_relaxed);
  int nres = 0;
  const int status = lua_resume(co, L, narg, &nres);
  if (h != nullptr) h->running.store(L, std::memory_order_relaxed);
  if (status == LUA_OK || status == LUA_YIELD) {
    // The results are taken off the coroutine even when they do not fit here, so they do not stay
    // on its stack for a later resume.
    if (lua_checkstack(L, nres + 2) == 0) {
      lua_pop(co, nres);
      lua_pushboolean(L, 0);
      lua_pushliteral(L, "too many results to resume");
      return 2;
    }
    lua_pushboolean(L, 1);
    lua_xmove(co, L, nres);
    return nres + 1;
  }
  lua_pushboolean(L, 0);
  lua_xmove(co, L, 1);
  return 2;
}

}  // namespace

// Taking the lock waits for a scan in progress, after which the watchdog no longer holds this
// pointer. An unguarded host returns early and so does not start the watchdog thread.
Host::~Host() {
  if (!guarded) return;
  auto& dog = watchdog();
  std::lock_guard l(dog.m);
  std::erase(dog.hosts, this);
}

void set_guard(lua_State* L, bool on) {
  Host* h = host_of(L);
  // Without the check for an unchanged setting, switching on twice would save co_resume over Lua's
  // own resume, and switching off could not bring that back.
  if (h == nullptr || h->guarded == on) return;
  auto& dog = watchdog();
  {
    std::lock_guard l(dog.m);
    if (on) dog.hosts.push_back(h);
    else std::erase(dog.hosts, h);
  }
  h->guarded = on;
  // Coroutines resumed from Lua are watched too.
  lua_getglobal(L, "coroutine");
  if (lua_istable(L, -1)) {
    if (on) {
      lua_getfield(L, -1, "resume");
      lua_setfield(L, LUA_REGISTRYINDEX, "orvik.co_resume");
      lua_pushcfunction(L, co_resume);
    } else {
      lua_getfield(L, LUA_REGISTRYINDEX, "orvik.co_resume");
    }
    lua_setfield(L, -2, "resume");
  }
  lua_pop(L, 1);
}

// Must enclose the run on the thread that executes it, as that thread receives the signal.
// `active` is set last, with release order, so a watchdog that sees it also sees this run's
// thread. A null h_ marks an unguarded run, and the destructor then does nothing.
GuardRun::GuardRun(lua_State* L, lua_State* co) noexcept : h_(host_of(L)), co_(co) {
  if (h_ == nullptr || !h_->guarded) {
    h_ = nullptr;
    return;
  }
  t_host = h_;
  h_->lines = 0;
  h_->running.store(co, std::memory_order_relaxed);
  h_->thread.store(static_cast<unsigned long>(::pthread_self()), std::memory_order_release);
  h_->signalled.store(false, std::memory_order_release);
  h_->runs.fetch_add(1, std::memory_order_acq_rel);
  h_->active.store(true, std::memory_order_release);
}

GuardRun::~GuardRun() {
  if (h_ == nullptr) return;
  // The order matters: with `active` and `running` cleared first, a late signal cannot put the
  // hook back after it is removed below.
  h_->active.store(false, std::memory_order_release);
  h_->running.store(nullptr, std::memory_order_relaxed);
  // The run is over: the coroutine runs without the hook again until it is asked anew. (Coroutines it resumed
  // keep theirs: they may be gone by now.)
  if (lua_gethook(co_) != nullptr) lua_sethook(co_, nullptr, 0, 0);
}

// Lua starts each new coroutine with a copy of the main thread's extra space, so this works inside
// coroutines too, provided set_host ran on the main state before they were created.
Host* host_of(lua_State* L) noexcept { return *static_cast<Host**>(lua_getextraspace(L)); }

void set_host(lua_State* L, Host* host) noexcept {
  *static_cast<Host**>(lua_getextraspace(L)) = host;
  if (luaL_newmetatable(L, kPendingMeta) != 0) {
    lua_pushcfunction(L, box_gc);
    lua_setfield(L, -2, "__gc");
    // With __metatable set to false, a script's getmetatable yields false and setmetatable raises,
    // so scripts cannot reach __gc that way.
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
  }
  lua_pop(L, 1);
}

// The handler holds its own reference to the Pending, since the Call is gone once start_call
// returns. The bound slot is what box_gc's cancellation reaches. An error text the operation has
// set itself wins over the general one given for an exception.
void Call::spawn(asio::awaitable<void> op) {
  spawned_ = true;
  auto p = p_;
  asio::co_spawn(host_.executor(), std::move(op),
                 asio::bind_cancellation_slot(p->cancel.slot(), [p](std::exception_ptr e) {
                   if (e && !p->error) p->error = "host operation failed";
                   p->finish();
                 }));
}

void push_host_function(lua_State* L, Starter start, bool async) {
  lua_pushlightuserdata(L, reinterpret_cast<void*>(start));
  lua_pushboolean(L, async ? 1 : 0);
  lua_pushcclosure(L, trampoline, 2);
}

// `extra` is kept as a bare pointer: the closure does not own it, so it must outlive every call of
// the function.
void push_host_function(lua_State* L, Starter start, bool async, void* extra) {
  lua_pushlightuserdata(L, reinterpret_cast<void*>(start));
  lua_pushboolean(L, async ? 1 : 0);
  lua_pushlightuserdata(L, extra);
  lua_pushcclosure(L, trampoline, 3);
}

namespace {
std::expected<void, std::string> set_fn(lua_State* L, const char* name, Starter start, bool async) {
  struct Args {
    const char* name;
    Starter start;
    bool async;
  } a{name, start, async};
  // Creating the closure and setting the global can both raise a Lua error (out of memory, a
  // __newindex on the globals), so they run protected and the error comes back as text.
  auto r = lua::protect(L, [&a](lua_State* s) {
    push_host_function(s, a.start, a.async);
    lua_setglobal(s, a.name);
    return 0;
  });
  if (!r) return std::unexpected(r.error().text);
  return {};
}
}  // namespace

std::expected<void, std::string> set_async(lua_State* L, const char* name, Starter start) {
  return set_fn(L, name, start, true);
}
std::expected<void, std::string> set_plain(lua_State* L, const char* name, Starter start) {
  return set_fn(L, name, start, false);
}
// Copies the value the global has now: replacing `of` later leaves the alias as it was, and an
// `of` that is not set gives nil.
std::expected<void, std::string> set_alias(lua_State* L, const char* name, const char* of) {
  const char* names[2] = {name, of};
  auto r = lua::protect(L, [&names](lua_State* s) {
    lua_getglobal(s, names[1]);
    lua_setglobal(s, names[0]);
    return 0;
  });
  if (!r) return std::unexpected(r.error().text);
  return {};
}

// Gives the Pending behind a yielded marker, or null for any other value.
std::shared_ptr<Pending> pending_at(lua_State* L, int idx) {
  auto* b = static_cast<Box*>(luaL_testudata(L, idx, kPendingMeta));
  return b != nullptr ? b->p : nullptr;
}

// The caller provides the stack slot for the value itself; only tables reserve more. A list {10,
// 20} with the record n=2 becomes one table, {10, 20, n=2}. Nesting that exhausts the Lua stack
// ends in a Lua error.
void push_value(lua_State* L, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Nil: lua_pushnil(L); return;
    case Value::Kind::Bool: lua_pushboolean(L, v.b ? 1 : 0); return;
    case Value::Kind::Int: lua_pushinteger(L, v.i); return;
    case Value::Kind::Float: lua_pushnumber(L, v.d); return;
    case Value::Kind::Text: lua_pushlstring(L, v.s.data(), v.s.size()); return;
    case Value::Kind::List:
      luaL_checkstack(L, 4, "nesting too deep");
      lua_createtable(L, static_cast<int>(v.list.size()), static_cast<int>(v.record.size()));
      for (std::size_t k = 0; k < v.list.size(); ++k) {
        push_value(L, v.list[k]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(k + 1));
      }
      for (const auto& kv : v.record) {
        lua_pushlstring(L, kv.first.data(), kv.first.size());
        push_value(L, kv.second);
        lua_rawset(L, -3);
      }
      return;
    case Value::Kind::Record:
      luaL_checkstack(L, 4, "nesting too deep");
      lua_createtable(L, 0, static_cast<int>(v.record.size()));
      for (const auto& kv : v.record) {
        lua_pushlstring(L, kv.first.data(), kv.first.size());
        push_value(L, kv.second);
        lua_rawset(L, -3);
      }
      return;
    case Value::Kind::Object:
      if (v.object) v.object->push(L);
      else lua_pushnil(L);
      return;
  }
}

// A missing argument gives an empty optional, an empty table an empty vector. Reading is raw and
// stops at the first nil: {"a", "b", nil, "d"} gives "a" and "b".
std::expected<std::optional<std::vector<std::string>>, std::string> arg_opt_texts(lua_State* L, int n) {
  if (lua::args::absent(L, n)) return std::optional<std::vector<std::string>>();
  if (lua_type(L, n) != LUA_TTABLE) {
    return std::unexpected(lua::args::bad_argument(n, lua::args::conversion_error(L, n, "Vec<String>", "expected table")));
  }
  std::vector<std::string> out;
  for (lua_Integer k = 1;; ++k) {
    if (lua_rawgeti(L, n, k) <= LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    auto t = lua::args::to_text(L, -1);
    lua_pop(L, 1);
    if (!t) return std::unexpected(lua::args::bad_argument(n, t.error()));
    out.push_back(std::move(*t));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}
// Lua's own truth rule: nil, false and a missing argument are false, while 0 and "" are true.
bool arg_bool(lua_State* L, int n) noexcept { return lua_toboolean(L, n) != 0; }

// The raw read keeps a metatable on the globals from running script code or raising here.
std::expected<std::uint32_t, std::string> global_u32(lua_State* L, const char* name) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(L, name);
  lua_rawget(L, -2);
  auto r = lua::args::to_integer<std::uint32_t>(L, -1, "u32");
  lua_pop(L, 2);
  return r;
}

// `depth` bounds the nesting, which also ends tables that contain themselves: {a={b=1}} reads
// "{a=Table}" at depth 2 and "{a={b=1}}" at depth 3.
void value_text(lua_State* L, int idx, std::string& out, std::uint8_t depth) {
  if (depth == 0) return;
  idx = lua_absindex(L, idx);
  switch (lua_type(L, idx)) {
    case LUA_TNIL: out += "nil"; return;
    case LUA_TBOOLEAN: out += lua_toboolean(L, idx) != 0 ? "true" : "false"; return;
    case LUA_TNUMBER:
      // Numbers are not read with lua_tolstring, which would turn the value on the stack into a
      // string; for a key in the middle of table_text's lua_next loop that would break the
      // traversal.
      if (lua_isinteger(L, idx) != 0) out += fmt::format("{}", lua_tointeger(L, idx));
      else float_text(lua_tonumber(L, idx), out);
      return;
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, idx, &len);
      out += util::utf8::lossy(std::string_view(s, len));
      return;
    }
    case LUA_TTABLE:
      if (depth == 1) out += "Table";
      else table_text(L, idx, out, depth);
      return;
    case LUA_TFUNCTION: out += "Function"; return;
    case LUA_TTHREAD: out += "Thread"; return;
    case LUA_TUSERDATA: out += "UserData"; return;
    case LUA_TLIGHTUSERDATA: out += "LightUserData"; return;
    default: return;
  }
}

namespace {

bool is_g_table(lua_State* L, int key, int value) {
  if (lua_type(L, key) != LUA_TSTRING || lua_type(L, value) != LUA_TTABLE) return false;
  std::size_t len = 0;
  const char* s = lua_tolstring(L, key, &len);
  return std::string_view(s, len) == "_G";
}

void table_text(lua_State* L, int idx, std::string& out, std::uint8_t depth) {
  if (lua_checkstack(L, 6) == 0) {
    out += "Table";
    return;
  }
  std::size_t count = 0;
  bool all_int = true, all_str = true;
  lua_Integer max_key = 0;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    ++count;
    if (lua_isinteger(L, -2) != 0) {
      max_key = std::max(max_key, lua_tointeger(L, -2));
      all_str = false;
    } else {
      all_int = false;
      if (lua_type(L, -2) != LUA_TSTRING) all_str = false;
    }
    lua_pop(L, 1);
  }
  out += '{';
  bool any = false;
  // Entries named _G that hold a table are left out, since the globals table contains itself under
  // that name. Each entry ends in a comma, and `any` records whether there is a last one to
  // remove; with nothing but _G the text is "{}".
  const auto entry = [&](int key, int value, bool with_key) {
    if (is_g_table(L, key, value)) return;
    if (with_key) {
      value_text(L, key, out, static_cast<std::uint8_t>(depth - 1));
      out += '=';
    }
    value_text(L, value, out, static_cast<std::uint8_t>(depth - 1));
    out += ',';
    any = true;
  };
  // Tables with only string keys are sorted bytewise, so equal contents give equal text: {b=2,
  // a=1} reads "{a=1,b=2}". Other tables follow lua_next's order.
  if (all_str && count > 0) {
    std::vector<std::string> keys;
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, -2, &len);
      keys.emplace_back(s, len);
      lua_pop(L, 1);
    }
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
      lua_pushlstring(L, k.data(), k.size());
      lua_pushvalue(L, -1);
      lua_rawget(L, idx);
      entry(lua_absindex(L, -2), lua_absindex(L, -1), true);
      lua_pop(L, 2);
    }
  } else {
    // For {10, 20} the count and the largest key are both 2, so the keys are left out: "{10,20}".
    // For {10, [3]=30} the count is 2 but the largest key 3, so the keys are shown.
    const bool array = all_int && count > 0 && max_key == static_cast<lua_Integer>(count);
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      entry(lua_absindex(L, -2), lua_absindex(L, -1), !array);
      lua_pop(L, 1);
    }
  }
  if (any) out.pop_back();
  out += '}';
}

}  // namespace

}  // namespace lua::rt
