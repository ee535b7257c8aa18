// The script bridge on the values scripts pass most: poses in and out, messages in and out. A move
// request goes both ways directly and, as the reference, through JSON text.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include "json_detour.hpp"
#include "lua/convert.hpp"
#include "orvik/dynamic.pb.h"
#include "orvik/motion.pb.h"

namespace {

// Times single conversions between Lua values and C++ or protobuf objects. Each benchmark gets a
// Lua state of its own from make and prepares its input once, outside the timed loop. The read
// loops keep v on top of the stack and pass index -1 every time, so they rely on a read leaving
// the stack height unchanged. The push loops pop one value per pass. The two move request
// templates take the conversion as a parameter, so both routes run the same loop on the same
// input.
lua::State make(const char* code) {
  auto s = lua::State::create();
  if (!s || !s->run(code)) std::abort();
  // *s is not a plain local name, so without the move the return would ask for a copy of the
  // state.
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
  // One message is the target of every pass, so its construction is not timed.
  for (auto _ : st) benchmark::DoNotOptimize(lua::conv::read_message(s, -1, p));
}
BENCHMARK(BM_ReadMessage);

void BM_PushCartesianPose(benchmark::State& st) {
  auto s = make("");
  const orvik_proto::script::posture::CartesianPose p{0.3, 0.1, 0.4, 0.1, 0.2, 0.3};
  for (auto _ : st) {
    benchmark::DoNotOptimize(lua::conv::push_cartesian_pose(s, p));
    // The pop is timed with the push; without it the stack would grow by a value per pass.
    lua_pop(s.get(), 1);
  }
}
BENCHMARK(BM_PushCartesianPose);

void BM_PushMessage(benchmark::State& st) {
  auto s = make("");
  orvik::dynamic::Payload p;
  p.set_mass(1.5);
  // Setting x creates cog, so the push has a nested message to convert.
  p.mutable_cog()->set_x(0.1);
  for (auto _ : st) {
    benchmark::DoNotOptimize(lua::conv::push_message(s, p));
    lua_pop(s.get(), 1);
  }
}
BENCHMARK(BM_PushMessage);

// ---- a move request, directly and through JSON text ----

constexpr const char* kMove =
    "v = {pose = {kind = 'JOINT', joint = {joint = {0.1, -0.2, 0.3, -0.4, 0.5, -0.6}}},"
    " param = {velocity = 1.0, acc = 2.5, time = 0, radius = 0.01}}";

// Holds the values of kMove, except that time, 0 there, stays unset here.
orvik::motion::MoveRequest move_request() {
  orvik::motion::MoveRequest m;
  m.mutable_pose()->set_kind(orvik::posture::Pose::JOINT);
  for (double j : {0.1, -0.2, 0.3, -0.4, 0.5, -0.6}) m.mutable_pose()->mutable_joint()->add_joint(j);
  m.mutable_param()->set_velocity(1.0);
  m.mutable_param()->set_acc(2.5);
  m.mutable_param()->set_radius(0.01);
  return m;
}

template <lua::conv::Result<void> (*Read)(lua_State*, int, google::protobuf::Message&)>
void BM_ReadMoveRequest(benchmark::State& st) {
  auto s = make(kMove);
  lua_getglobal(s, "v");
  orvik::motion::MoveRequest m;
  for (auto _ : st) {
    auto r = Read(s, -1, m);
    if (!r) st.SkipWithError(r.error().cause.c_str());
    // The result arrives through the reference, so m is what must be kept alive.
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ReadMoveRequest<&lua::conv::read_message>)->Name("BM_ReadMoveRequest/direct");
BENCHMARK(BM_ReadMoveRequest<&lua_test::detour::read_message>)->Name("BM_ReadMoveRequest/json_text");

template <std::expected<void, lua::Error> (*Push)(lua_State*, const google::protobuf::Message&)>
void BM_PushMoveRequest(benchmark::State& st) {
  auto s = make("");
  const auto m = move_request();
  for (auto _ : st) {
    if (!Push(s, m)) st.SkipWithError("push failed");
    lua_pop(s.get(), 1);
  }
}
BENCHMARK(BM_PushMoveRequest<&lua::conv::push_message>)->Name("BM_PushMoveRequest/direct");
BENCHMARK(BM_PushMoveRequest<&lua_test::detour::push_message>)->Name("BM_PushMoveRequest/json_text");

}  // namespace

BENCHMARK_MAIN();
