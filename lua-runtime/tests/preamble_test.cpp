// The end of a state's set-up: the client library module and the preamble that connects the state back to its
// side's JSON-RPC server (here the peer of rpc_peer.cpp).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <lua.hpp>

#include "lua_runtime/runtime.hpp"
#include "sdk/module.hpp"
#include "task/testing/services.hpp"

namespace file_preamble_test {
namespace {

std::string eval(lua_State* L, const char* code) {
  if (luaL_loadstring(L, code) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
    std::string e = lua_tostring(L, -1);
    lua_pop(L, 1);
    return "error: " + e;
  }
  std::string out = lua_tostring(L, -1);
  lua_pop(L, 1);
  return out;
}

TEST(Preamble, StatesHoldTheModuleJsonAndAConnectedRobot) {
  (void)task_test::services();
  boost::asio::io_context io;
  auto ex = lua::exec::LuaExecutor::create(lua::exec::LuaStdOut(), true, io);
  ASSERT_TRUE(ex) << ex.error().text;
  lua_State* L = (*ex)->state();
  EXPECT_EQ(eval(L, "return orvik_sdk.version() .. ' ' .. tostring(orvik:is_connected()) .. ' ' .. "
                    "json.encode({a = {1, 2}})"),
            "0.2.23 true {\"a\":[1,2]}");
}

TEST(Preamble, WithoutItsServerNoStateIsBuilt) {
  (void)task_test::services();
  boost::asio::io_context probe;
  std::uint16_t closed = 0;
  {
    // A port that was free a moment ago.
    boost::asio::ip::tcp::acceptor a(probe, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  struct Restore {
    orvik_sdk::Ports was = orvik_sdk::ports();
    ~Restore() { orvik_sdk::set_ports(was); }
  } restore;
  orvik_sdk::set_ports({closed, closed});
  boost::asio::io_context io;
  auto ex = lua::exec::LuaExecutor::create(lua::exec::LuaStdOut(), true, io);
  ASSERT_FALSE(ex);
  EXPECT_NE(ex.error().text.find("Connection refused"), std::string::npos) << ex.error().text;
  auto [client, ch] = lua::client::LuaClient::create(true);
  EXPECT_FALSE(client);
  EXPECT_FALSE(ch);
}

}  // namespace
}  // namespace file_preamble_test
