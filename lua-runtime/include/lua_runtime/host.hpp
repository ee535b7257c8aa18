#pragma once
// Host functions of the script runtime: native functions that scripts call as globals.
//
// A host function is a starter: it reads its arguments (no Lua error escapes it; a failed read is stored as
// the call's error) and either answers at once or hands the call an operation, a coroutine on the state's
// executor. While the operation runs the calling Lua coroutine is suspended: the native frame yields the
// call's pending marker (a userdata) and is resumed through a continuation, so no C++ frame that owns
// anything is ever skipped by a Lua error or a yield. Whoever drives the coroutine (the task execution,
// runtime.hpp, or a script's own coroutine.resume) resumes it; until the operation has finished, every resume
// yields the same marker again. Results and errors live in the pending call (plain values) and are pushed
// or raised by the continuation.
//
//   void sleep_start(lua_State* L, lua::rt::Call& c) {
//     auto ms = lua::rt::arg_u64(L, 1);
//     if (!ms) return c.fail(std::move(ms.error()));
//     c.spawn(sleep_op(c.host().executor(), *ms, c.pending()));
//   }
//   lua::rt::set_async(L, "sleep", sleep_start);
//
// Dropping a suspended coroutine cancels its operation (terminal cancellation) when the marker is collected.
//
// Thread: everything here runs on the thread of the state; operations run on `Host::executor()`, which must
// be run by that same thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lua/args.hpp"

struct lua_State;

namespace lua::rt {

/// A native object handed back to Lua as a userdata (a port, a device handle).
class Object {
 public:
  virtual ~Object() = default;
  /// Pushes a new userdata holding a copy of the object, with its metatable. May raise the state's memory
  /// error, but only before the copy is made: nothing is left to destroy.
  virtual void push(lua_State* L) const = 0;
};

/// A result handed back to Lua: nil, a boolean, an integer, a float, a string, a list (a sequence table, with
/// the string keys of `record` beside the sequence when there are any), a record (a table with string keys) or
/// a native object.
struct Value {
  enum class Kind : std::uint8_t { Nil, Bool, Int, Float, Text, List, Record, Object };
  Kind kind = Kind::Nil;
  bool b = false;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> record;
  std::shared_ptr<const Object> object;

  static Value nil() { return {}; }
  static Value boolean(bool v) { Value x; x.kind = Kind::Bool; x.b = v; return x; }
  static Value integer(std::int64_t v) { Value x; x.kind = Kind::Int; x.i = v; return x; }
  static Value number(double v) { Value x; x.kind = Kind::Float; x.d = v; return x; }
  static Value text(std::string v) { Value x; x.kind = Kind::Text; x.s = std::move(v); return x; }
  static Value native(std::shared_ptr<const Object> o) { Value x; x.kind = Kind::Object; x.object = std::move(o); return x; }
};

/// One host call in progress.
struct Pending {
  bool done = false;
  /// Raised as a Lua error (its text) when the call ends.
  std::optional<std::string> error;
  std::vector<Value> results;
  /// When set, pushes the results instead of `results` (on the state's thread, once the call has ended):
  /// their count, or the error to raise. Must raise nothing.
  std::function<std::expected<int, std::string>(lua_State*)> push;
  /// Called once when the call ends; set by the driver of the coroutine.
  std::function<void()> waker;
  boost::asio::cancellation_signal cancel;

  /// Marks the call ended and wakes the driver.
  void finish() {
    done = true;
    if (waker) {
      auto w = std::move(waker);
      waker = nullptr;
      w();
    }
  }
};

/// What a state gives its host functions. One per state, reachable from every coroutine of it.
class Host {
 public:
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  virtual ~Host();
  /// The executor of the state's thread.
  virtual boost::asio::any_io_executor executor() const = 0;
  /// The guard's count of line events since the last reset (see set_guard).
  std::uint32_t lines = 0;

  // The guard's watch (set_guard, GuardRun): written by the state's thread, read by the watchdog.
  std::atomic<lua_State*> running{nullptr};  ///< the coroutine that runs now; nullptr between runs
  std::atomic<std::uint64_t> runs{0};        ///< runs started
  std::atomic<bool> active{false};           ///< a run is under way
  std::atomic<bool> signalled{false};        ///< the watchdog has asked this run to count its lines
  std::atomic<unsigned long> thread{0};      ///< the thread of the run (pthread_t)
  std::uint64_t seen_runs = 0;               ///< watchdog only
  bool guarded = false;                      ///< state's thread only
};

/// Line events a run may execute, once counted, before "endless loop".
inline constexpr std::uint32_t kGuardLines = 10000;
/// How long a run goes on without waiting before its line events are counted (the watchdog's period; a run is
/// asked after one to two periods).
inline constexpr std::chrono::milliseconds kGuardPeriod{20};

/// Switches the endless-loop guard of `L`'s host on or off. With the guard on, a run of a coroutine (a
/// GuardRun, and every coroutine.resume inside it) that goes on for kGuardPeriod without waiting in a host
/// function gets the guard's line hook from a watchdog thread (through a signal to the state's thread, where
/// the hook is installed as Lua allows from a signal handler): from then on its line events are counted, and
/// the one after kGuardLines raises "endless loop" in the running code and starts the count again. Lines of
/// chunks named with at most one byte reset the count; waiting in a host function resets it. Code that waits
/// or ends in time runs without any hook, at full speed.
void set_guard(lua_State* L, bool on);

/// One run of a coroutine of a guarded state, by the state's thread: lua_resume(co, ...) inside its lifetime.
class GuardRun {
 public:
  GuardRun(lua_State* L, lua_State* co) noexcept;
  ~GuardRun();
  GuardRun(const GuardRun&) = delete;
  GuardRun& operator=(const GuardRun&) = delete;

 private:
  Host* h_;
  lua_State* co_;
};

/// The host of the state `L` (any coroutine of it); nullptr for a state without one.
Host* host_of(lua_State* L) noexcept;
/// Makes `host` the host of `L` and of the coroutines created from it afterwards.
void set_host(lua_State* L, Host* host) noexcept;

/// The call a starter fills.
class Call {
 public:
  Call(Host& host, std::shared_ptr<Pending> p, int nargs) : host_(host), p_(std::move(p)), nargs_(nargs) {}
  Host& host() const noexcept { return host_; }
  /// Arguments the caller passed (arguments past it read as nil).
  int nargs() const noexcept { return nargs_; }
  const std::shared_ptr<Pending>& pending() const noexcept { return p_; }
  /// The pointer the function was pushed with (push_host_function), or nullptr.
  void* extra() const noexcept { return extra_; }
  void set_extra(void* e) noexcept { extra_ = e; }
  /// Ends the call with a Lua error.
  void fail(std::string text) { p_->error = std::move(text); p_->done = true; }
  /// Ends the call with these results.
  void answer(std::vector<Value> results = {}) { p_->results = std::move(results); p_->done = true; }
  /// Runs `op` on the host's executor; the caller waits until `op` ends. `op` leaves its results or its error
  /// in the pending call; an exception ends the call with the error "host operation failed".
  void spawn(boost::asio::awaitable<void> op);
  /// Suspends the caller for good: nothing ever ends the call.
  void forever() noexcept { forever_ = true; }
  bool spawned() const noexcept { return spawned_; }
  bool is_forever() const noexcept { return forever_; }

 private:
  Host& host_;
  std::shared_ptr<Pending> p_;
  int nargs_ = 0;
  void* extra_ = nullptr;
  bool spawned_ = false;
  bool forever_ = false;
};

using Starter = void (*)(lua_State* L, Call& c);

/// Pushes a host function made of `start`. `async`: it may suspend the caller (a plain one must answer).
void push_host_function(lua_State* L, Starter start, bool async);
/// The same with a pointer that the starter reads as Call::extra() (one starter serving many functions).
void push_host_function(lua_State* L, Starter start, bool async, void* extra);
/// Sets the global `name` to a host function. Errors: the state's (memory).
std::expected<void, std::string> set_async(lua_State* L, const char* name, Starter start);
std::expected<void, std::string> set_plain(lua_State* L, const char* name, Starter start);
/// Sets the global `name` to the value of the global `of` (one function under two names). Errors: the state's.
std::expected<void, std::string> set_alias(lua_State* L, const char* name, const char* of);

/// The pending call of a marker at `idx` of `L`; nullptr when the value is no marker.
std::shared_ptr<Pending> pending_at(lua_State* L, int idx);

/// Pushes `v` (may raise the state's memory error; holds nothing that needs destroying).
void push_value(lua_State* L, const Value& v);

// ---- Arguments (positions from 1) ----------------------------------------------------------------------
// The embedding layer's readers (lua/args.hpp). Failures are the whole Lua error text: "bad argument #<n>: error
// converting Lua <type> to <target> (<detail>)".

inline std::expected<std::uint64_t, std::string> arg_u64(lua_State* L, int n) { return lua::args::u64(L, n); }
inline std::expected<std::uint32_t, std::string> arg_u32(lua_State* L, int n) { return lua::args::u32(L, n); }
inline std::expected<std::int32_t, std::string> arg_i32(lua_State* L, int n) { return lua::args::i32(L, n); }
inline std::expected<std::uint8_t, std::string> arg_u8(lua_State* L, int n) { return lua::args::u8(L, n); }
inline std::expected<std::uint16_t, std::string> arg_u16(lua_State* L, int n) { return lua::args::u16(L, n); }
inline std::expected<std::int16_t, std::string> arg_i16(lua_State* L, int n) { return lua::args::i16(L, n); }
/// A number, or a string Lua converts to one.
inline std::expected<double, std::string> arg_f64(lua_State* L, int n) { return lua::args::f64(L, n); }
/// A string of valid UTF-8, or a number as its Lua text.
inline std::expected<std::string, std::string> arg_text(lua_State* L, int n) { return lua::args::text(L, n); }
/// Absent for nil or a missing argument.
inline std::expected<std::optional<std::uint8_t>, std::string> arg_opt_u8(lua_State* L, int n) {
  return lua::args::opt_u8(L, n);
}
inline std::expected<std::optional<std::uint32_t>, std::string> arg_opt_u32(lua_State* L, int n) {
  return lua::args::opt_u32(L, n);
}
inline std::expected<std::optional<double>, std::string> arg_opt_f64(lua_State* L, int n) {
  return lua::args::opt_f64(L, n);
}
inline std::expected<std::optional<std::string>, std::string> arg_opt_text(lua_State* L, int n) {
  return lua::args::opt_text(L, n);
}
/// A sequence table of texts read from index 1 to the first nil; absent for nil.
std::expected<std::optional<std::vector<std::string>>, std::string> arg_opt_texts(lua_State* L, int n);
/// Lua truth.
bool arg_bool(lua_State* L, int n) noexcept;

/// The global `name` read as an unsigned 32-bit integer (errors: the conversion error, without the argument).
std::expected<std::uint32_t, std::string> global_u32(lua_State* L, const char* name);

/// The value text of `print`: the value at `idx`, tables expanded to `depth` levels.
void value_text(lua_State* L, int idx, std::string& out, std::uint8_t depth);

}  // namespace lua::rt
