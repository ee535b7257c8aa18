// The entry of the loadable module: require("orvik_sdk") in a stock interpreter. Each asynchronous function
// blocks the calling thread while it waits.
#include <lua.hpp>

#include "sdk/module.hpp"

extern "C" __attribute__((visibility("default"))) int luaopen_orvik_sdk(lua_State* L) {
  if (auto r = orvik_sdk::push_module(L, nullptr); !r) {
    lua_pushlstring(L, r.error().text.data(), r.error().text.size());
    return lua_error(L);
  }
  return 1;
}
