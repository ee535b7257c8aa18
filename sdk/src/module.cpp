// The module table, its functions, the robot and subscription objects and the blocking wait of a stock
// interpreter.
#include "sdk/module.hpp"

#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "args.hpp"
#include "internal.hpp"
#include "lua/args.hpp"
#include "lua/convert.hpp"
#include "proto/json.hpp"
#include "proto/json_mapping.hpp"

namespace orvik_sdk {

namespace json = orvik_proto::json;

namespace {

// Registry name of the metatable whose `__gc` destroys a Holder. push_module_entry must have
// registered it before blocking_call runs, because luaL_setmetatable only looks the name up.
constexpr const char* kHolderMeta = "orvik_sdk.call";
// Arguments up to this position read as nil when missing.
constexpr int kMaxArgs = 8;

// Null until set_runtime succeeds. The start functions that need an io_context check for null and
// return kNoRuntime as an error.
std::atomic<boost::asio::io_context*> g_runtime{nullptr};
std::atomic<std::uint16_t> g_simu_port{3030};
std::atomic<std::uint16_t> g_real_port{3031};
std::mutex g_own_token_m;
std::string g_own_token;
// Per thread, so an OwnConnect scope affects only connects started on its own thread.
thread_local bool t_own_connect = false;

std::string own_token() {
  std::lock_guard lk(g_own_token_m);
  return g_own_token;
}

// Payload of a Robot userdata. A null pointer is a valid state: the module's own Robot entry has
// no connection.
struct RobotBox {
  std::shared_ptr<rpc::Client> c;
};
struct SubBox {
  std::shared_ptr<rpc::Subscription> s;
};

// Runs only the destructor, in place, because Lua owns the userdata block and frees it afterwards.
template <class T>
int gc_of(lua_State* L) {
  if (void* p = lua_touserdata(L, 1)) static_cast<T*>(p)->~T();
  return 0;
}

// ---- the blocking wait ------------------------------------------------------------------------------------

struct Holder {
  std::string error;
};

// The call's own frame: returns normally whatever happens. -1: the error is in the holder.
int run_blocking(lua_State* L, Start start, int nargs, Holder* h) {
  // The operation, the wait state and the results are all locals of this frame, so they are
  // destroyed before blocking_call raises an error. lua_error may leave by longjmp, which would
  // skip their destructors; only the message outlives the frame, in the holder.
  auto op = start(L, nargs);
  if (!op) {
    h->error = std::move(op.error());
    return -1;
  }
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the callback, so the mutex and condition variable still exist while the notifying
  // thread unlocks, even if the waiter has already woken and returned.
  auto w = std::make_shared<Wait>();
  (*op)->start([w] {
    std::lock_guard l(w->m);
    w->done = true;
    w->cv.notify_all();
  });
  {
    std::unique_lock l(w->m);
    // The predicate covers spurious wakeups and a done that ran before the wait began, even inside
    // start itself. This blocks the calling thread, so a completion delivered by the io_context
    // needs another thread running it.
    w->cv.wait(l, [&] { return w->done; });
  }
  auto r = (*op)->finish(L);
  if (!r) {
    h->error = std::move(r.error());
    return -1;
  }
  return *r;
}

int blocking_call(lua_State* L) {
  const auto start = reinterpret_cast<Start>(lua_touserdata(L, lua_upvalueindex(1)));
  const int nargs = lua_gettop(L);
  // Padding happens before the holder is pushed, so a missing argument reads as nil and not as the
  // holder. With 2 arguments the top becomes 8 and the holder sits at 9, while nargs stays 2. With
  // 10 arguments nothing is cut and the holder sits at 11.
  if (nargs < kMaxArgs) lua_settop(L, kMaxArgs);
  auto* h = static_cast<Holder*>(lua_newuserdatauv(L, sizeof(Holder), 0));
  // Construct before attaching the metatable; otherwise `__gc` could run a destructor on raw
  // memory.
  new (h) Holder();
  luaL_setmetatable(L, kHolderMeta);
  const int n = run_blocking(L, start, nargs, h);
  if (n < 0) {
    // Lua copies the bytes, so the string in the holder can wait for the collector to release it.
    lua_pushlstring(L, h->error.data(), h->error.size());
    return lua_error(L);
  }
  // Lua takes the top n values as results and drops the padded arguments and the holder beneath
  // them.
  return n;
}

// ---- operations -------------------------------------------------------------------------------------------

class SleepOp final : public Op {
 public:
  SleepOp(boost::asio::io_context& io, std::uint64_t ms) : io_(io), ms_(ms) {}
  void start(std::function<void()> done) override { rpc::after_ms(io_, ms_, std::move(done)); }
  std::expected<int, std::string> finish(lua_State*) override { return 0; }

 private:
  boost::asio::io_context& io_;
  std::uint64_t ms_;
};

void push_robot(lua_State* L, std::shared_ptr<rpc::Client> c) {
  auto* b = static_cast<RobotBox*>(lua_newuserdatauv(L, sizeof(RobotBox), 0));
  // The box starts empty and has its `__gc` before it takes ownership of the client, so the
  // reference is released when the box is collected.
  new (b) RobotBox();
  luaL_setmetatable(L, detail::kRobotMeta);
  b->c = std::move(c);
}

void push_sub(lua_State* L, std::shared_ptr<rpc::Subscription> s) {
  auto* b = static_cast<SubBox*>(lua_newuserdatauv(L, sizeof(SubBox), 0));
  new (b) SubBox();
  luaL_setmetatable(L, detail::kSubMeta);
  b->s = std::move(s);
}

class ConnectOp final : public Op {
 public:
  ConnectOp(boost::asio::io_context& io, std::string url, rpc::Settings settings)
      : io_(io), url_(std::move(url)), settings_(std::move(settings)) {}
  void start(std::function<void()> done) override {
    // The callback captures this, so the operation must stay alive until done has run;
    // run_blocking holds it through finish. The result is stored before done is called because
    // finish may read it as soon as the waiter wakes.
    rpc::Client::connect(io_, url_, settings_, [this, done = std::move(done)](auto r) {
      result_ = std::move(r);
      done();
    });
  }
  std::expected<int, std::string> finish(lua_State* L) override {
    // Two layers are checked in turn: an empty optional means the callback never stored anything,
    // and an inner error is the connect failure itself.
    if (!result_) return std::unexpected(std::string("connect ended without an answer"));
    if (!*result_) return std::unexpected(std::move(result_->error()));
    push_robot(L, std::move(**result_));
    return 1;
  }

 private:
  boost::asio::io_context& io_;
  std::string url_;
  rpc::Settings settings_;
  std::optional<std::expected<std::shared_ptr<rpc::Client>, std::string>> result_;
};

class SubscribeOp final : public Op {
 public:
  SubscribeOp(std::shared_ptr<rpc::Client> c, std::string method, std::string params)
      : c_(std::move(c)), method_(std::move(method)), params_(std::move(params)) {}
  void start(std::function<void()> done) override {
    // The method name is a stem: "x" subscribes with "sub_x" and passes "unsub_x" as the matching
    // unsubscribe method.
    c_->subscribe("sub_" + method_, params_, "unsub_" + method_, [this, done = std::move(done)](auto r) {
      result_ = std::move(r);
      done();
    });
  }
  std::expected<int, std::string> finish(lua_State* L) override {
    if (!result_ || !*result_) return std::unexpected(result_ ? result_->error() : std::string("no answer"));
    push_sub(L, std::move(**result_));
    return 1;
  }

 private:
  std::shared_ptr<rpc::Client> c_;
  std::string method_, params_;
  std::optional<std::expected<std::shared_ptr<rpc::Subscription>, std::string>> result_;
};

class NextOp final : public Op {
 public:
  explicit NextOp(std::shared_ptr<rpc::Subscription> s) : s_(std::move(s)) {}
  void start(std::function<void()> done) override {
    s_->next([this, done = std::move(done)](std::optional<std::string> item) {
      item_ = std::move(item);
      done();
    });
  }
  std::expected<int, std::string> finish(lua_State* L) override {
    // A missing item becomes nil rather than an error, so a script can end its read loop on it.
    if (item_) lua_pushlstring(L, item_->data(), item_->size());
    else lua_pushnil(L);
    return 1;
  }

 private:
  std::shared_ptr<rpc::Subscription> s_;
  std::optional<std::string> item_;
};

class ClosedOp final : public Op {
 public:
  explicit ClosedOp(std::shared_ptr<rpc::Client> c) : c_(std::move(c)) {}
  void start(std::function<void()> done) override {
    c_->on_closed([this, done = std::move(done)](std::string why) {
      why_ = std::move(why);
      done();
    });
  }
  std::expected<int, std::string> finish(lua_State* L) override {
    // The closing reason is returned as an ordinary string; a disconnect is the expected outcome
    // of this wait, not a failure.
    lua_pushlstring(L, why_.data(), why_.size());
    return 1;
  }

 private:
  std::shared_ptr<rpc::Client> c_;
  std::string why_;
};

// ---- module functions -------------------------------------------------------------------------------------

int version(lua_State* L) {
  lua_pushlstring(L, kVersion.data(), kVersion.size());
  return 1;
}

int init(lua_State*) { return 0; }

struct Anchor {
  std::chrono::steady_clock::time_point mono;
  std::chrono::nanoseconds wall;
};

// The wall clock is read once, on the first call, and later calls add steady-clock time to it.
// Setting the system clock afterwards therefore doesn't make the result jump. With an anchor of
// 1000 ms and 250 ms elapsed, the result is 1250.
int timestamp(lua_State* L) {
  static const Anchor anchor = [] {
    Anchor a;
    a.mono = std::chrono::steady_clock::now();
    a.wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return a;
  }();
  const auto elapsed = std::max(std::chrono::steady_clock::now() - anchor.mono, std::chrono::steady_clock::duration::zero());
  // The sum is kept in nanoseconds and cut to milliseconds only at the end, so an anchor fraction
  // of 0.6 ms plus 0.6 ms elapsed still counts as one full millisecond.
  const auto now = anchor.wall + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  lua_pushinteger(L, static_cast<lua_Integer>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  return 1;
}

detail::R sleep_start(lua_State* L, int) {
  auto ms = lua::conv::read_u64(L, 1);
  if (!ms) return std::unexpected(lua::conv::argument_error(1, "", ms.error()));
  auto* io = runtime();
  if (io == nullptr) return std::unexpected(std::string(kNoRuntime));
  return std::make_shared<SleepOp>(*io, *ms);
}

detail::R connect_start(lua_State* L, int) {
  auto ip = args::text(L, 1);
  if (!ip) return std::unexpected(std::move(ip.error()));
  const bool simu = lua_toboolean(L, 2) != 0;
  // A missing second argument is false and so picks the real port, 3031 by default; a true one
  // picks 3030. The port is read on each call, so set_ports affects later connects only.
  const std::uint16_t port = simu ? g_simu_port.load() : g_real_port.load();
  auto* io = runtime();
  if (io == nullptr) return std::unexpected(std::string(kNoRuntime));
  rpc::Settings settings;
  // The flag is thread-local, so it has to be read here, on the thread that called connect, and
  // not in a callback of the operation.
  if (t_own_connect) settings.own_token = own_token();
  return std::make_shared<ConnectOp>(*io, "ws://" + *ip + ":" + std::to_string(port), std::move(settings));
}

// ---- robot methods of the connection ----------------------------------------------------------------------

int is_connected(lua_State* L) {
  auto* b = static_cast<RobotBox*>(luaL_checkudata(L, 1, detail::kRobotMeta));
  // A box without a client reports false, whereas a first argument of another type raises a Lua
  // error in luaL_checkudata.
  lua_pushboolean(L, b->c && b->c->is_connected() ? 1 : 0);
  return 1;
}

detail::R wait_disconnect_start(lua_State* L, int) {
  auto c = detail::self(L);
  if (!c) return std::unexpected(std::move(c.error()));
  return std::make_shared<ClosedOp>(std::move(*c));
}

// The params array of call and subscribe: empty without params, else the one value given.
std::expected<std::string, std::string> params_text(lua_State* L, int n) {
  auto p = args::opt_text(L, n);
  if (!p) return std::unexpected(std::move(p.error()));
  if (!*p) return std::string("[]");
  // Parsing only validates; the original text is what gets sent. The text {"a":1} becomes
  // [{"a":1}], and [1,2] becomes [[1,2]], which is still a single parameter.
  auto v = json::parse(**p);
  if (!v) return std::unexpected(v.error().display());
  return "[" + **p + "]";
}

detail::R call_start(lua_State* L, int) {
  // request looks the client up again; checking here first means a bad receiver is reported before
  // a bad method or params.
  auto c = detail::self(L);
  if (!c) return std::unexpected(std::move(c.error()));
  auto method = args::text(L, 2);
  if (!method) return std::unexpected(std::move(method.error()));
  auto params = params_text(L, 3);
  if (!params) return std::unexpected(std::move(params.error()));
  return detail::request(L, std::move(*method), std::move(*params),
                         [](lua_State* L, const std::string& result) -> std::expected<int, std::string> {
                           lua_pushlstring(L, result.data(), result.size());
                           return 1;
                         });
}

detail::R subscribe_start(lua_State* L, int) {
  auto c = detail::self(L);
  if (!c) return std::unexpected(std::move(c.error()));
  auto method = args::text(L, 2);
  if (!method) return std::unexpected(std::move(method.error()));
  auto params = params_text(L, 3);
  if (!params) return std::unexpected(std::move(params.error()));
  return std::make_shared<SubscribeOp>(std::move(*c), std::move(*method), std::move(*params));
}

detail::R next_start(lua_State* L, int) {
  // luaL_testudata returns null on a mismatch instead of raising, so the failure travels back as
  // an ordinary error value.
  auto* b = static_cast<SubBox*>(luaL_testudata(L, 1, detail::kSubMeta));
  if (b == nullptr) {
    return std::unexpected(
        lua::args::bad_argument(1, lua::args::conversion_error(L, 1, "userdata", "expected RobotSubscription")));
  }
  if (!b->s) return std::unexpected(std::string("the subscription is not open"));
  // The operation gets its own reference, so the subscription survives if Lua collects the box
  // during the wait.
  return std::make_shared<NextOp>(b->s);
}

// Runs as a protected call from push_module, with the PushAsync pointer as its only argument. The
// metatables come before the module table because push_robot and push_sub look them up by name.
int push_module_entry(lua_State* L) {
  auto push_async = reinterpret_cast<PushAsync>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  luaL_newmetatable(L, kHolderMeta);
  lua_pushcfunction(L, gc_of<Holder>);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);

  // Robot: methods only.
  if (luaL_newmetatable(L, detail::kRobotMeta) != 0) {
    lua_pushcfunction(L, gc_of<RobotBox>);
    lua_setfield(L, -2, "__gc");
    lua_createtable(L, 0, 110);
    lua_pushcfunction(L, is_connected);
    lua_setfield(L, -2, "is_connected");
    push_async(L, wait_disconnect_start);
    lua_setfield(L, -2, "wait_disconnect");
    push_async(L, call_start);
    lua_setfield(L, -2, "call");
    push_async(L, subscribe_start);
    lua_setfield(L, -2, "subscribe");
    // These are added after the fixed methods, so an entry with the same name would replace one of
    // them.
    for (const auto& m : detail::api_methods()) {
      push_async(L, m.start);
      lua_setfield(L, -2, m.name);
    }
    lua_setfield(L, -2, "__index");
  }
  lua_pop(L, 1);
  if (luaL_newmetatable(L, detail::kSubMeta) != 0) {
    lua_pushcfunction(L, gc_of<SubBox>);
    lua_setfield(L, -2, "__gc");
    lua_createtable(L, 0, 1);
    push_async(L, next_start);
    lua_setfield(L, -2, "next");
    lua_setfield(L, -2, "__index");
  }
  lua_pop(L, 1);

  lua_createtable(L, 0, 8);
  lua_pushcfunction(L, version);
  lua_setfield(L, -2, "version");
  lua_pushcfunction(L, init);
  lua_setfield(L, -2, "init");
  lua_pushcfunction(L, timestamp);
  lua_setfield(L, -2, "timestamp");
  push_async(L, sleep_start);
  lua_setfield(L, -2, "sleep_ms");
  push_async(L, detail::discover_start);
  lua_setfield(L, -2, "discover_devices");
  push_async(L, connect_start);
  lua_setfield(L, -2, "connect");
  // A Robot without a client, present only as a type value; self rejects it when a method needs a
  // connection.
  push_robot(L, nullptr);
  lua_setfield(L, -2, "Robot");
  push_sub(L, nullptr);
  lua_setfield(L, -2, "RobotSubscription");
  return 1;
}

}  // namespace

namespace detail {

std::expected<std::shared_ptr<rpc::Client>, std::string> self(lua_State* L) {
  auto* b = static_cast<RobotBox*>(luaL_testudata(L, 1, kRobotMeta));
  if (b == nullptr) {
    return std::unexpected(lua::args::bad_argument(1, lua::args::conversion_error(L, 1, "userdata", "expected Robot")));
  }
  if (!b->c) return std::unexpected(rpc::closed_text("without a connection (the module's Robot is only a type)"));
  // Returns a copy of the shared pointer, so an operation keeps the client alive independently of
  // the Lua object.
  return b->c;
}

namespace {

class RequestOp final : public Op {
 public:
  RequestOp(std::shared_ptr<rpc::Client> c, std::string method, std::string params, Reader rd)
      : c_(std::move(c)), method_(std::move(method)), params_(std::move(params)), rd_(std::move(rd)) {}
  void start(std::function<void()> done) override {
    c_->request(method_, params_, [this, done = std::move(done)](rpc::Reply r) {
      reply_ = std::move(r);
      done();
    });
  }
  std::expected<int, std::string> finish(lua_State* L) override {
    if (!reply_) return std::unexpected(std::string("no answer"));
    if (!*reply_) return std::unexpected(std::move(reply_->error()));
    // The reader runs here and not in the reply callback because it pushes onto the Lua stack,
    // which must not be touched while another thread may be using the state.
    return rd_(L, **reply_);
  }

 private:
  std::shared_ptr<rpc::Client> c_;
  std::string method_, params_;
  Reader rd_;
  std::optional<rpc::Reply> reply_;
};

// Sends one request, lets decide_ inspect the reply, and then either finishes with the text
// decide_ supplied or sends a second request. decide_ runs inside the reply callback and gets no
// Lua state; reading into Lua waits for finish. Each path through the callbacks calls done once.
class ChainOp final : public Op {
 public:
  using Decide = std::function<std::expected<Then, std::string>(const std::string&)>;
  ChainOp(std::shared_ptr<rpc::Client> c, std::string method, std::string params, Decide d)
      : c_(std::move(c)), method_(std::move(method)), params_(std::move(params)), decide_(std::move(d)) {}
  void start(std::function<void()> done) override {
    // The lambda is mutable so that done can be moved on into the second request's callback.
    c_->request(method_, params_, [this, done = std::move(done)](rpc::Reply r) mutable {
      if (!r) {
        result_ = std::unexpected(std::move(r.error()));
        return done();
      }
      auto t = decide_(*r);
      if (!t) {
        result_ = std::unexpected(std::move(t.error()));
        return done();
      }
      then_ = std::move(*t);
      if (!then_.next) {
        // Without a next request the supplied text stands in for a reply, so finish handles both
        // cases with the same reader.
        result_ = then_.text;
        return done();
      }
      c_->request(then_.next->first, then_.next->second, [this, done = std::move(done)](rpc::Reply r2) {
        result_ = std::move(r2);
        done();
      });
    });
  }
  std::expected<int, std::string> finish(lua_State* L) override {
    // This check must come first: then_.rd is set only once decide_ has succeeded, and every
    // earlier failure leaves an error in result_.
    if (!result_) return std::unexpected(std::move(result_.error()));
    return then_.rd(L, *result_);
  }

 private:
  std::shared_ptr<rpc::Client> c_;
  std::string method_, params_;
  Decide decide_;
  Then then_;
  rpc::Reply result_ = std::unexpected(std::string("no answer"));
};

}  // namespace

R request(lua_State* L, std::string method, std::string params, Reader rd) {
  auto c = self(L);
  if (!c) return std::unexpected(std::move(c.error()));
  return std::make_shared<RequestOp>(std::move(*c), std::move(method), std::move(params), std::move(rd));
}

R request(lua_State* L, std::string method, const google::protobuf::Message& req, Reader rd) {
  auto p = params_of(req);
  if (!p) return std::unexpected(std::move(p.error()));
  return request(L, std::move(method), std::move(*p), std::move(rd));
}

R chain(lua_State* L, std::string method, std::string params,
        std::function<std::expected<Then, std::string>(const std::string&)> then) {
  auto c = self(L);
  if (!c) return std::unexpected(std::move(c.error()));
  return std::make_shared<ChainOp>(std::move(*c), std::move(method), std::move(params), std::move(then));
}

std::expected<std::string, std::string> params_of(const google::protobuf::Message& m) {
  // The message becomes the single element of the params array, so an object {...} is sent as
  // [{...}].
  std::string out = "[";
  if (auto r = json::write(m, out); !r) return std::unexpected(std::string("the request has no JSON form"));
  out += ']';
  return out;
}

}  // namespace detail

void push_blocking(lua_State* L, Start start) {
  // The start function travels as the closure's first upvalue, which is where blocking_call reads
  // it back.
  lua_pushlightuserdata(L, reinterpret_cast<void*>(start));
  lua_pushcclosure(L, blocking_call, 1);
}

std::expected<void, lua::Error> push_module(lua_State* L, PushAsync push_async) {
  // Null selects the blocking wait; a host with its own way of waiting passes a function that
  // wraps each Start instead.
  if (push_async == nullptr) push_async = push_blocking;
  lua_pushcfunction(L, push_module_entry);
  lua_pushlightuserdata(L, reinterpret_cast<void*>(push_async));
  // Building the table can raise Lua errors, such as running out of memory; the protected call
  // turns them into the returned error.
  return lua::pcall(L, 1, 1);
}

bool set_runtime(boost::asio::io_context& io) {
  boost::asio::io_context* none = nullptr;
  // The first io_context wins. On failure the exchange writes the current pointer into none, so
  // passing the same context again still returns true, while a different one returns false and
  // changes nothing.
  return g_runtime.compare_exchange_strong(none, &io) || none == &io;
}

boost::asio::io_context* runtime() noexcept { return g_runtime.load(); }

Ports ports() { return {g_simu_port.load(), g_real_port.load()}; }

void set_own_token(std::string token) {
  std::lock_guard lk(g_own_token_m);
  g_own_token = std::move(token);
}

// Scopes may nest: only the one that found the flag clear resets it. An inner scope has outer_
// false, so its end leaves the flag set for the outer one. Destroy it on the thread that created
// it, since the flag is per thread.
OwnConnect::OwnConnect() : outer_(!t_own_connect) { t_own_connect = true; }
OwnConnect::~OwnConnect() {
  if (outer_) t_own_connect = false;
}

void set_ports(Ports p) {
  g_simu_port = p.simu;
  g_real_port = p.real;
}

}  // namespace orvik_sdk
