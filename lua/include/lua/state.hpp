#pragma once
// Small RAII layer over the Lua 5.4 C API.
//
// Lua reports errors by longjmp. Nothing here lets such an unwind cross a C++ frame that owns a
// resource: every operation that may raise (allocation in the Lua state, metamethods, running
// code) runs inside a protected call and comes back as an error value.
//
// Thread: a State and everything reached from it belong to one thread at a time.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

struct lua_State;

namespace lua {

/// A Lua error turned into a value: the error object's text.
struct Error {
  std::string text;
  const std::string& display() const noexcept { return text; }
  bool operator==(const Error&) const = default;
};

/// Owns one lua_State with the standard libraries open and the array marker created.
class State {
 public:
  /// A fresh state. Errors: the state cannot be created or set up (out of memory).
  static std::expected<State, Error> create();

  State(State&& o) noexcept : L_(std::exchange(o.L_, nullptr)) {}
  State& operator=(State&& o) noexcept {
    if (this != &o) {
      reset();
      L_ = std::exchange(o.L_, nullptr);
    }
    return *this;
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { reset(); }

  lua_State* get() const noexcept { return L_; }
  operator lua_State*() const noexcept { return L_; }

  /// Compiles and runs a chunk; its results are left on the stack (`nresults`, or all of them
  /// for -1). Errors: the syntax or runtime error's text; the stack is then as before the call.
  std::expected<void, Error> run(std::string_view code, int nresults = 0, std::string_view chunk_name = "=chunk");

 private:
  explicit State(lua_State* L) noexcept : L_(L) {}
  void reset() noexcept;
  lua_State* L_ = nullptr;
};

/// Text of the error object at the top of the stack (the value is left in place): a string or a
/// number as such, any other value as "(error object is a <type> value)". Never raises.
std::string error_text(lua_State* L);

/// Calls the function below `nargs` arguments at the top of the stack in protected mode.
/// Errors: the error's text; the function and arguments are popped either way.
std::expected<void, Error> pcall(lua_State* L, int nargs, int nresults);

namespace detail {
using Thunk = int (*)(lua_State* L, void* fn);
std::expected<int, Error> protect(lua_State* L, Thunk thunk, void* fn);
}  // namespace detail

/// Runs `fn(L)` inside a protected call. `fn` pushes values and returns how many of them are its
/// results; they are left on the stack. A Lua error raised by `fn` (memory, a metamethod) or a C++
/// exception thrown by it becomes an Error and the stack is as before the call. `fn` must not keep
/// C++ objects with destructors alive across calls that may raise; take such values from outside.
template <class F>
std::expected<int, Error> protect(lua_State* L, F&& fn) {
  using Fn = std::remove_reference_t<F>;
  return detail::protect(
      L, [](lua_State* s, void* p) -> int { return (*static_cast<Fn*>(p))(s); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

/// Raises a Lua error with the given text from a C function. The text is copied into the state
/// before any C++ object of this frame would be skipped: call it as `return raise(L, text);` with
/// no other owning object alive in the caller. Never returns.
[[noreturn]] void raise(lua_State* L, std::string_view text);

/// Pushes the array marker of this state: the metatable shared by every list table the system
/// writes, holding only "__metatable" = false. May raise (memory) the first time in a state not
/// made by State::create.
void push_array_marker(lua_State* L);
/// Whether the table at `idx` carries the array marker. Never raises.
bool has_array_marker(lua_State* L, int idx);

/// Pushes the null marker (a light userdata holding a null pointer).
void push_null(lua_State* L) noexcept;
/// Whether the value at `idx` is the null marker.
bool is_null(lua_State* L, int idx) noexcept;

/// Lua's name for the kind of value at `idx` as conversion errors show it: "nil", "boolean",
/// "lightuserdata", "integer", "number" (a float), "string", "table", "function", "thread",
/// "userdata"; a stack slot past the arguments given is "nil", as Lua treats a missing argument.
std::string_view kind_name(lua_State* L, int idx) noexcept;

/// Restores the stack top on scope exit. Only for code that raises nothing while it is alive.
class StackGuard {
 public:
  explicit StackGuard(lua_State* L) noexcept;
  ~StackGuard();
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

 private:
  lua_State* L_;
  int top_;
};

}  // namespace lua
