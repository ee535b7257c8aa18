// The endless-loop guard's cost on a tight Lua loop run as a coroutine, as the task execution runs it: with the
// guard on (its watchdog watching the run) and off. A run that waits or ends within the guard's period never
// gets the line hook (a hooked run costs about ten times as much: every line event calls the hook).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <lua.hpp>

#include <cstring>

#include "lua_runtime/host.hpp"
#include "lua/state.hpp"

namespace {

constexpr const char* kLoop = R"(
local x = 0
for i = 1, 2000 do
  x = x + i
  if x % 7 == 0 then x = x - 1 end
end
return x)";

struct BenchHost final : lua::rt::Host {
  boost::asio::any_io_executor executor() const override { return io.get_executor(); }
  mutable boost::asio::io_context io;
};

enum class Mode { Off, On };

void tight_loop(benchmark::State& state, Mode mode) {
  auto st = lua::State::create();
  if (!st) {
    state.SkipWithError(st.error().text.c_str());
    return;
  }
  lua_State* L = *st;
  BenchHost host;
  lua::rt::set_host(L, &host);
  lua::rt::set_guard(L, mode != Mode::Off);
  if (luaL_loadbufferx(L, kLoop, std::strlen(kLoop), "=main", "t") != LUA_OK) {
    state.SkipWithError("load");
    return;
  }
  const int fn = luaL_ref(L, LUA_REGISTRYINDEX);
  for (auto _ : state) {
    lua_State* co = lua_newthread(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
    lua_xmove(L, co, 1);
    int nres = 0;
    int rc = LUA_OK;
    {
      lua::rt::GuardRun run(L, co);
      rc = lua_resume(co, L, 0, &nres);
    }
    if (rc != LUA_OK) {
      state.SkipWithError(lua_tostring(co, -1));
      return;
    }
    benchmark::DoNotOptimize(lua_tointeger(co, -1));
    lua_pop(L, 1);
  }
  state.SetItemsProcessed(state.iterations() * 2000);
  lua::rt::set_guard(L, false);
}

void BM_LoopWithoutGuard(benchmark::State& state) { tight_loop(state, Mode::Off); }
void BM_LoopWithGuard(benchmark::State& state) { tight_loop(state, Mode::On); }
BENCHMARK(BM_LoopWithoutGuard);
BENCHMARK(BM_LoopWithGuard);

}  // namespace

BENCHMARK_MAIN();
