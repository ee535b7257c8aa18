// The script bridge on the values scripts pass most: poses in and out, a message in and out.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include "lua/convert.hpp"
#include "orvik/dynamic.pb.h"

namespace {

lua::State make(const char* code) {
  auto s = lua::State::create();
  if (!s || !s->run(code)) std::abort();
  return std::move(*s);
}

void BM_ReadJointPose(benchmark::State& st) {
  auto s = make("v = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}");
  lua_getglobal(s, "v");
  for (auto _ : st) benchmark::DoNotOptimize(lua::conv::read_pose(s, -1));
}
BENCHMARK(BM_ReadJointPose);

void BM_ReadCartesianPose(benchmark::State& st) {
  auto s = make("v = {x = 0.3, y = 0.1, z = 0.4, rx = 0.1, ry = 0.2, rz = 0.3}");
  lua_getglobal(s, "v");
  for (auto _ : st) benchmark::DoNotOptimize(lua::conv::read_cartesian_pose(s, -1));
}
BENCHMARK(BM_ReadCartesianPose);

void BM_ReadMessage(benchmark::State& st) {
  auto s = make("v = {mass = 1.5, cog = {x = 0.1, y = 0.2, z = 0.3}}");
  lua_getglobal(s, "v");
  orvik::dynamic::Payload p;
  for (auto _ : st) benchmark::DoNotOptimize(lua::conv::read_message(s, -1, p));
}
BENCHMARK(BM_ReadMessage);

void BM_PushCartesianPose(benchmark::State& st) {
  auto s = make("");
  const orvik_proto::script::posture::CartesianPose p{0.3, 0.1, 0.4, 0.1, 0.2, 0.3};
  for (auto _ : st) {
    benchmark::DoNotOptimize(lua::conv::push_cartesian_pose(s, p));
    lua_pop(s.get(), 1);
  }
}
BENCHMARK(BM_PushCartesianPose);

void BM_PushMessage(benchmark::State& st) {
  auto s = make("");
  orvik::dynamic::Payload p;
  p.set_mass(1.5);
  p.mutable_cog()->set_x(0.1);
  for (auto _ : st) {
    benchmark::DoNotOptimize(lua::conv::push_message(s, p));
    lua_pop(s.get(), 1);
  }
}
BENCHMARK(BM_PushMessage);

}  // namespace

BENCHMARK_MAIN();
