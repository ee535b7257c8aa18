#include "lua/state.hpp"

#include <lua.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>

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

int close_pipe(lua_State* L) {
  auto* p = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  errno = 0;
  return luaL_execresult(L, ::pclose(p->f));
}

// io.popen as the standard library has it, with the daemon's end of the pipe close-on-exec from its creation
// (glibc's "e" mode): a child another program or thread forks meanwhile (os.execute, a second io.popen) never
// holds it, so the first child sees its end of file when the daemon closes the pipe.
int popen_close_on_exec(lua_State* L) {
  const char* command = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  auto* p = static_cast<luaL_Stream*>(lua_newuserdatauv(L, sizeof(luaL_Stream), 0));
  p->f = nullptr;
  p->closef = nullptr;  // a handle that is not open yet
  luaL_setmetatable(L, LUA_FILEHANDLE);
  luaL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
  const char with_e[] = {mode[0], 'e', '\0'};
  errno = 0;
  std::fflush(nullptr);
  p->f = ::popen(command, with_e);
  p->closef = &close_pipe;
  return p->f == nullptr ? luaL_fileresult(L, 0, command) : 1;
}

int setup_entry(lua_State* L) {
  luaL_openlibs(L);
  lua_getglobal(L, "io");
  lua_pushcfunction(L, popen_close_on_exec);
  lua_setfield(L, -2, "popen");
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
