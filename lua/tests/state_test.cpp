/*
 * Checks the Lua state wrapper and its helpers: running code, protected calls, the array and null
 * markers, and the io library's file handles. Each test creates a state of its own, runs short Lua
 * chunks in it and reads the results from the Lua stack through the C API. Failures are expected
 * back as values with their text, and several tests compare the stack height before and after to
 * show that nothing is left behind. The io tests start shell commands and create files under /tmp,
 * so they need a POSIX system.
 */
#include "lua/state.hpp"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <fcntl.h>

#include <cstdio>

#include <filesystem>
#include <stdexcept>
#include <utility>
#include <string>

namespace file_state_test {
namespace {

lua::State make() {
  auto s = lua::State::create();
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

TEST(LuaState, RunsCodeAndReportsErrorsAsValues) {
  auto s = make();
  ASSERT_TRUE(s.run("x = 1 + 2"));
  lua_getglobal(s, "x");
  EXPECT_EQ(lua_tointeger(s, -1), 3);
  lua_pop(s, 1);

  // Taken once for the four failing runs below; the check at the end catches a leftover from any
  // of them.
  const int top = lua_gettop(s);
  auto syntax = s.run("x = = 1");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().text.find("unexpected symbol"), std::string::npos) << syntax.error().text;
  // Level 0 keeps Lua from putting a position before the message, so the whole text can be
  // compared.
  auto runtime = s.run("error('boom', 0)");
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().text, "boom");
  auto table_error = s.run("error({})");
  ASSERT_FALSE(table_error);
  EXPECT_EQ(table_error.error().text, "(error object is a table value)");
  // error adds a position only to string messages, so the number arrives as plain "42".
  auto number_error = s.run("error(42)");
  ASSERT_FALSE(number_error);
  EXPECT_EQ(number_error.error().text, "42");
  EXPECT_EQ(lua_gettop(s), top);
}

TEST(LuaState, RunLeavesResults) {
  auto s = make();
  // -1 is LUA_MULTRET: all results stay. The new state's stack is empty, so they sit at 1 and 2.
  ASSERT_TRUE(s.run("return 1, 'two'", -1));
  ASSERT_EQ(lua_gettop(s), 2);
  EXPECT_EQ(lua_tointeger(s, 1), 1);
  EXPECT_STREQ(lua_tostring(s, 2), "two");
}

TEST(LuaState, ProtectTurnsLuaErrorsAndExceptionsIntoValues) {
  auto s = make();
  const int top = lua_gettop(s);
  // The body's return value is its result count: protect hands back 2 and leaves 7 and 8 on the
  // caller's stack.
  auto ok = lua::protect(s, [](lua_State* L) {
    lua_pushinteger(L, 7);
    lua_pushinteger(L, 8);
    return 2;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  EXPECT_EQ(lua_gettop(s), top + 2);
  lua_settop(s, top);

  // The return type is spelled out because the body has no return statement to deduce int from.
  // The integer pushed before the raise must be gone afterwards.
  auto raised = lua::protect(s, [](lua_State* L) -> int {
    lua_pushinteger(L, 1);
    lua::raise(L, "bad thing");
  });
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().text, "bad thing");
  EXPECT_EQ(lua_gettop(s), top);

  // A metamethod that raises while the protected body indexes a table.
  ASSERT_TRUE(s.run("t = setmetatable({}, {__index = function() error('no key', 0) end})"));
  // lua_getfield honours __index, so the error starts inside a C API call, not in the body's own
  // code.
  auto meta = lua::protect(s, [](lua_State* L) {
    lua_getglobal(L, "t");
    lua_getfield(L, -1, "k");
    return 0;
  });
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().text, "no key");

  // The exception's own text "x" is not passed on; a fixed text stands in for it.
  auto thrown = lua::protect(s, [](lua_State*) -> int { throw std::runtime_error("x"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text, "C++ exception in a protected call");
  EXPECT_EQ(lua_gettop(s), top);
}

TEST(LuaState, ArrayMarkerHidesItsMetatable) {
  auto s = make();
  ASSERT_TRUE(lua::protect(s, [](lua_State* L) {
    lua_createtable(L, 0, 0);
    lua::push_array_marker(L);
    lua_setmetatable(L, -2);
    lua_setglobal(L, "list");
    return 0;
  }));
  lua_getglobal(s, "list");
  EXPECT_TRUE(lua::has_array_marker(s, -1));
  lua_pop(s, 1);
  ASSERT_TRUE(s.run("plain = {}"));
  lua_getglobal(s, "plain");
  EXPECT_FALSE(lua::has_array_marker(s, -1));
  lua_pop(s, 1);
  // getmetatable returns the __metatable field when there is one, and setmetatable then refuses.
  // Both compare it with nil, so false protects as well as a true value would.
  ASSERT_TRUE(s.run("assert(getmetatable(list) == false)"));
  auto set = s.run("setmetatable(list, {})");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().text.find("cannot change a protected metatable"), std::string::npos);
}

TEST(LuaState, KindNamesAndNullMarker) {
  auto s = make();
  struct Case {
    const char* code;
    const char* kind;
  };
  const Case cases[] = {
      {"return nil", "nil"},           {"return true", "boolean"},  {"return 1", "integer"},
      {"return 1.0", "number"},        {"return 's'", "string"},    {"return {}", "table"},
      {"return print", "function"},    {"return coroutine.create(print)", "thread"},
      {"return io.stdout", "userdata"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s.run(c.code, 1)) << c.code;
    // Integer and float are told apart here, while lua_typename says "number" for both.
    EXPECT_EQ(lua::kind_name(s, -1), c.kind) << c.code;
    // An ordinary nil must not count as the null marker, which is a light userdata.
    EXPECT_FALSE(lua::is_null(s, -1));
    lua_pop(s, 1);
  }
  lua::push_null(s);
  EXPECT_EQ(lua::kind_name(s, -1), "lightuserdata");
  EXPECT_TRUE(lua::is_null(s, -1));
  lua_pop(s, 1);
}

// io.popen's pipe is close-on-exec (a child forked meanwhile must not hold the daemon's end of it) and
// behaves as the standard library's otherwise.
TEST(LuaState, PopenPipesAreCloseOnExecAndWorkAsUsual) {
  auto s = make();
  ASSERT_TRUE(s.run("w = io.popen('cat >/dev/null', 'w'); r = io.popen('echo hi')"));
  for (const char* name : {"w", "r"}) {
    lua_getglobal(s, name);
    // luaL_testudata gives null for a value of another type, where luaL_checkudata would raise
    // outside a protected call.
    auto* stream = static_cast<luaL_Stream*>(luaL_testudata(s, -1, LUA_FILEHANDLE));
    ASSERT_NE(stream, nullptr) << name;
    ASSERT_NE(stream->f, nullptr) << name;
    EXPECT_NE(::fcntl(::fileno(stream->f), F_GETFD) & FD_CLOEXEC, 0) << name;
    lua_pop(s, 1);
  }
  // Results are evaluated left to right, so the read ends before the close. The close comes last
  // and keeps its three results (true, "exit", 0), which makes four in all.
  ASSERT_TRUE(s.run("return r:read('a'), r:close()", -1));
  EXPECT_STREQ(lua_tostring(s, -4), "hi\n");
  EXPECT_TRUE(lua_toboolean(s, -3));
  EXPECT_STREQ(lua_tostring(s, -2), "exit");
  EXPECT_EQ(lua_tointeger(s, -1), 0);
  lua_settop(s, 0);
  // Here w:close() is not last and is cut to one value, so five results remain: the type before
  // closing, the write, the close, then two views of the closed handle.
  ASSERT_TRUE(s.run("return io.type(w), w:write('x') == w, w:close(), io.type(w), tostring(w)", -1));
  EXPECT_STREQ(lua_tostring(s, 1), "file");
  EXPECT_TRUE(lua_toboolean(s, 2));
  EXPECT_TRUE(lua_toboolean(s, 3));
  EXPECT_STREQ(lua_tostring(s, 4), "closed file");
  EXPECT_STREQ(lua_tostring(s, 5), "file (closed)");
  lua_settop(s, 0);
  // select(2, ...) drops the leading nil of a failed close and leaves "exit" and the status 3.
  ASSERT_TRUE(s.run("return select(2, io.popen('exit 3'):close())", -1));
  EXPECT_STREQ(lua_tostring(s, 1), "exit");
  EXPECT_EQ(lua_tointeger(s, 2), 3);
  lua_settop(s, 0);
  auto bad = s.run("io.popen('true', 'rw')");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("bad argument #2 to 'popen' (invalid mode)"), std::string::npos) << bad.error().text;
}

// False also for a value that is no file handle and for one whose FILE pointer is null, so fileno
// is never called on null.
bool handle_close_on_exec(lua_State* L, int index) {
  auto* stream = static_cast<luaL_Stream*>(luaL_testudata(L, index, LUA_FILEHANDLE));
  return stream != nullptr && stream->f != nullptr && (::fcntl(::fileno(stream->f), F_GETFD) & FD_CLOEXEC) != 0;
}

// Every file the io library opens is close-on-exec, and opening keeps the standard library's checks, texts and
// results.
TEST(LuaState, FilesOfTheIoLibraryAreCloseOnExecAndWorkAsUsual) {
  auto s = make();
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char dir[] = "/tmp/lua-state-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/f.txt";
  lua_pushstring(s, path.c_str());
  lua_setglobal(s, "path");
  // w stays open, so the flush is what lets the handles opened by path below see both lines.
  ASSERT_TRUE(s.run("w = io.open(path, 'w+b'); w:write('one\\ntwo\\n'); w:flush(); t = io.tmpfile()"));
  // One handle from each way of opening: io.output and io.input return the new default file, and
  // the fourth result of io.lines is the file it iterates over.
  ASSERT_TRUE(s.run("return w, t, io.output(path .. '2'), io.input(path), select(4, io.lines(path))", -1));
  ASSERT_EQ(lua_gettop(s), 5);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(handle_close_on_exec(s, i)) << i;
  lua_settop(s, 0);

  // io.lines opens the file separately, so io.read on the default input still starts at "one".
  ASSERT_TRUE(s.run("local n = 0 for l in io.lines(path) do n = n + 1 end return n, io.read('l'), w:close(), "
                    "tostring(w), io.output():write('x') == io.output()", -1));
  EXPECT_EQ(lua_tointeger(s, 1), 2);
  EXPECT_STREQ(lua_tostring(s, 2), "one");
  EXPECT_TRUE(lua_toboolean(s, 3));
  EXPECT_STREQ(lua_tostring(s, 4), "file (closed)");
  EXPECT_TRUE(lua_toboolean(s, 5));
  lua_settop(s, 0);

  // path is a regular file, so using it as a directory fails with ENOTDIR. io.open returns nil,
  // text and number here instead of raising.
  ASSERT_TRUE(s.run("return io.open(path .. '/none')", -1));
  EXPECT_TRUE(lua_isnil(s, 1));
  EXPECT_EQ(std::string(lua_tostring(s, 2)), path + "/none: Not a directory");
  EXPECT_EQ(lua_tointeger(s, 3), ENOTDIR);
  lua_settop(s, 0);
  // All of these raise: bad arguments do so in each function, and io.input and io.lines also raise
  // when the file cannot be opened.
  const std::pair<const char*, std::string> errors[] = {
      {"io.open(path, 'rw')", "bad argument #2 to 'open' (invalid mode)"},
      {"io.open(path, 'r+x')", "bad argument #2 to 'open' (invalid mode)"},
      {"io.open({})", "bad argument #1 to 'open' (string expected, got table)"},
      {"io.input(path .. '/none')", "cannot open file '" + path + "/none' (Not a directory)"},
      {"io.lines(path .. '/none')", "cannot open file '" + path + "/none' (Not a directory)"},
      {"io.lines({})", "bad argument #1 to 'lines' (string expected, got table)"},
  };
  for (const auto& [code, text] : errors) {
    auto r = s.run(code);
    ASSERT_FALSE(r) << code;
    EXPECT_NE(r.error().text.find(text), std::string::npos) << code << ": " << r.error().text;
  }
  ASSERT_TRUE(s.run("io.input():close() io.output():close() t:close()"));
  // Removes f.txt together with f.txt2, which io.output created.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace file_state_test
