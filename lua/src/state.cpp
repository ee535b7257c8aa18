#include "lua/state.hpp"

#include <lua.hpp>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace lua {

namespace {

// Its address is the registry key of the array marker.
const char kArrayMarkerKey = 0;

struct ProtectArgs {
  detail::Thunk thunk;
  void* fn;
  int base;  // stack top before the call's own function was pushed
};

int protect_entry(lua_State* L) {
  auto* a = static_cast<ProtectArgs*>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  int n = 0;
  bool thrown = false;
  try {
    n = a->thunk(L, a->fn);
  } catch (...) {
    thrown = true;
  }
  if (thrown) {
    lua_pushliteral(L, "C++ exception in a protected call");
    return lua_error(L);
  }
  return n;
}

// The standard io library opens files and pipes without close-on-exec, so a child that another program or
// thread forks while one is open (os.execute, io.popen) holds it: a pipe's reader then never sees its end of
// input, and a file stays open in the child. The state's io library opens them close-on-exec from their creation
// (glibc's "e" mode), with the standard library's checks, texts and results otherwise.

luaL_Stream* new_stream(lua_State* L) {
  auto* p = static_cast<luaL_Stream*>(lua_newuserdatauv(L, sizeof(luaL_Stream), 0));
  p->f = nullptr;
  p->closef = nullptr;  // a handle that is not open yet
  luaL_setmetatable(L, LUA_FILEHANDLE);
  return p;
}

int close_file(lua_State* L) {
  auto* p = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  return luaL_fileresult(L, std::fclose(p->f) == 0, nullptr);
}

int close_pipe(lua_State* L) {
  auto* p = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  errno = 0;
  return luaL_execresult(L, ::pclose(p->f));
}

/// A file mode the standard library takes: "r", "w" or "a", then an optional "+", then only "b"s.
bool file_mode(const char* mode) {
  if (*mode == '\0' || std::strchr("rwa", *mode++) == nullptr) return false;
  if (*mode == '+') ++mode;
  return std::strspn(mode, "b") == std::strlen(mode);
}

/// `mode` with close-on-exec added (modes are short: checked before).
std::string with_e(const char* mode) { return std::string(mode) + 'e'; }

FILE* open_or_raise(lua_State* L, const char* name, const char* mode) {
  luaL_Stream* p = new_stream(L);
  p->f = std::fopen(name, with_e(mode).c_str());
  p->closef = &close_file;
  if (p->f == nullptr) luaL_error(L, "cannot open file '%s' (%s)", name, std::strerror(errno));
  return p->f;
}

int io_open(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  luaL_Stream* p = new_stream(L);
  luaL_argcheck(L, file_mode(mode), 2, "invalid mode");
  errno = 0;
  p->f = std::fopen(name, with_e(mode).c_str());
  p->closef = &close_file;
  return p->f == nullptr ? luaL_fileresult(L, 0, name) : 1;
}

int io_popen(lua_State* L) {
  const char* command = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  luaL_Stream* p = new_stream(L);
  luaL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
  errno = 0;
  std::fflush(nullptr);
  p->f = ::popen(command, with_e(mode).c_str());
  p->closef = &close_pipe;
  return p->f == nullptr ? luaL_fileresult(L, 0, command) : 1;
}

int io_tmpfile(lua_State* L) {
  luaL_Stream* p = new_stream(L);
  errno = 0;
  p->f = std::tmpfile();  // no mode to ask for close-on-exec with: set at once
  if (p->f != nullptr) (void)::fcntl(::fileno(p->f), F_SETFD, FD_CLOEXEC);
  p->closef = &close_file;
  return p->f == nullptr ? luaL_fileresult(L, 0, nullptr) : 1;
}

/// io.input and io.output: a file name is opened here, a handle goes to the standard function (upvalue 1),
/// which makes it the default and answers the default.
template <char Mode>
int io_default(lua_State* L) {
  if (!lua_isnoneornil(L, 1)) {
    if (const char* name = lua_tostring(L, 1)) {
      const char mode[] = {Mode, '\0'};
      open_or_raise(L, name, mode);
      lua_replace(L, 1);
    }
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

/// io.lines: a file it opens (given by name) is handed to the standard function (upvalue 1) by name, and made
/// close-on-exec as soon as it is open; the arguments are checked here so that errors name this function.
int io_lines(lua_State* L) {
  const bool named = !lua_isnoneornil(L, 1);
  if (named) luaL_checkstring(L, 1);
  luaL_argcheck(L, lua_gettop(L) - 1 <= 250, 252, "too many arguments");
  const int args = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, args, LUA_MULTRET);
  const int n = lua_gettop(L);
  if (named && n == 4) {  // the iterator, nil, nil and the file
    auto* p = static_cast<luaL_Stream*>(luaL_testudata(L, 4, LUA_FILEHANDLE));
    if (p != nullptr && p->f != nullptr) (void)::fcntl(::fileno(p->f), F_SETFD, FD_CLOEXEC);
  }
  return n;
}

void replace_with_closure(lua_State* L, const char* name, lua_CFunction f) {
  lua_getfield(L, -1, name);
  lua_pushcclosure(L, f, 1);
  lua_setfield(L, -2, name);
}

int setup_entry(lua_State* L) {
  luaL_openlibs(L);
  lua_getglobal(L, "io");
  lua_pushcfunction(L, io_open);
  lua_setfield(L, -2, "open");
  lua_pushcfunction(L, io_popen);
  lua_setfield(L, -2, "popen");
  lua_pushcfunction(L, io_tmpfile);
  lua_setfield(L, -2, "tmpfile");
  replace_with_closure(L, "input", &io_default<'r'>);
  replace_with_closure(L, "output", &io_default<'w'>);
  replace_with_closure(L, "lines", &io_lines);
  lua_pop(L, 1);
  push_array_marker(L);
  lua_pop(L, 1);
  return 0;
}

}  // namespace

std::expected<State, Error> State::create() {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return std::unexpected(Error{"cannot create a Lua state: out of memory"});
  State s(L);
  lua_pushcfunction(L, setup_entry);
  if (auto r = pcall(L, 0, 0); !r) return std::unexpected(std::move(r.error()));
  return s;
}

void State::reset() noexcept {
  if (L_ != nullptr) lua_close(L_);
  L_ = nullptr;
}

std::expected<void, Error> State::run(std::string_view code, int nresults, std::string_view chunk_name) {
  const int top = lua_gettop(L_);
  std::string name(chunk_name);
  // luaL_loadbufferx is itself protected: a syntax or memory error comes back as a status.
  if (luaL_loadbufferx(L_, code.data(), code.size(), name.c_str(), "t") != LUA_OK) {
    Error e{error_text(L_)};
    lua_settop(L_, top);
    return std::unexpected(std::move(e));
  }
  return pcall(L_, 0, nresults < 0 ? LUA_MULTRET : nresults);
}

std::string error_text(lua_State* L) {
  switch (lua_type(L, -1)) {
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      return {s, n};
    }
    case LUA_TNUMBER: {
      // lua_tolstring would convert the slot in place; work on a copy.
      lua_pushvalue(L, -1);
      std::size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      std::string out(s, n);
      lua_pop(L, 1);
      return out;
    }
    default:
      return std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
  }
}

std::expected<void, Error> pcall(lua_State* L, int nargs, int nresults) {
  const int base = lua_gettop(L) - nargs - 1;
  if (lua_pcall(L, nargs, nresults, 0) != LUA_OK) {
    Error e{error_text(L)};
    lua_settop(L, base);
    return std::unexpected(std::move(e));
  }
  return {};
}

namespace detail {
std::expected<int, Error> protect(lua_State* L, Thunk thunk, void* fn) {
  if (!lua_checkstack(L, 3)) return std::unexpected(Error{"stack overflow"});
  ProtectArgs args{thunk, fn, lua_gettop(L)};
  lua_pushcfunction(L, protect_entry);
  lua_pushlightuserdata(L, &args);
  if (auto r = pcall(L, 1, LUA_MULTRET); !r) return std::unexpected(std::move(r.error()));
  return lua_gettop(L) - args.base;
}
}  // namespace detail

void raise(lua_State* L, std::string_view text) {
  // lua_pushlstring may itself raise (memory); nothing of ours needs unwinding here.
  lua_pushlstring(L, text.data(), text.size());
  lua_error(L);
  __builtin_unreachable();
}

void push_array_marker(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kArrayMarkerKey) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kArrayMarkerKey);
}

bool has_array_marker(lua_State* L, int idx) {
  if (!lua_checkstack(L, 2)) return false;
  idx = lua_absindex(L, idx);
  if (!lua_getmetatable(L, idx)) return false;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kArrayMarkerKey);
  const bool same = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return same;
}

void push_null(lua_State* L) noexcept { lua_pushlightuserdata(L, nullptr); }

bool is_null(lua_State* L, int idx) noexcept {
  return lua_type(L, idx) == LUA_TLIGHTUSERDATA && lua_touserdata(L, idx) == nullptr;
}

std::string_view kind_name(lua_State* L, int idx) noexcept {
  switch (lua_type(L, idx)) {
    case LUA_TNONE:  // an argument not given: nil to the script, as Lua itself treats it
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "lightuserdata";
    case LUA_TNUMBER: return lua_isinteger(L, idx) ? "integer" : "number";
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TTHREAD: return "thread";
    case LUA_TUSERDATA: return "userdata";
    default: return "other";
  }
}

StackGuard::StackGuard(lua_State* L) noexcept : L_(L), top_(lua_gettop(L)) {}
StackGuard::~StackGuard() { lua_settop(L_, top_); }

}  // namespace lua
