// The kinematic data feed: the feeder's work per status snapshot (compare, build, publish), the text of one
// notification (the KinData written as JSON by the mapping), and one published value carried by the paced
// pumps to N subscribers' outgoing queues (the whole per-notification path: wait, JSON, envelope, queue).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cmath>
#include <memory>
#include <string>

#include "engine.hpp"
#include "jsonrpc_server/common.hpp"
#include "kin_feed.hpp"
#include "paced.hpp"
#include "proto/json_mapping.hpp"

namespace {

namespace asio = boost::asio;
using jsonrpc_server::kin_feed::Item;
using jsonrpc_server::kin_feed::Raw;
using orvik::kinematic::KinData;

/// A six-joint snapshot of a moving arm at step `k`.
controller::status::Status snapshot(int k) {
  controller::status::Status s;
  const auto joints = [k](double scale) {
    controller::status::JointList l(6, 0.0);
    for (std::size_t j = 0; j < 6; ++j) l[j] = scale * std::sin(0.01 * k + 0.7 * static_cast<double>(j));
    return l;
  };
  s.joint_actual_pos = joints(1.2);
  s.joint_actual_vel = joints(0.5);
  s.joint_actual_acc = joints(0.2);
  s.joint_actual_torque = joints(20);
  s.joint_cmd_pos = joints(1.21);
  s.joint_cmd_vel = joints(0.51);
  s.joint_cmd_acc = joints(0.21);
  s.joint_cmd_torque = joints(21);
  const auto pose = [k](double o) {
    return controller::status::CartesianPose{
        true, {0.4 + 0.01 * std::sin(0.01 * k + o), 0.1, 0.3}, true, {0.1 * k, 0.2 + o, -0.3}};
  };
  s.tcp_pose = pose(0);
  s.cmd_tcp_pose = pose(0.001);
  s.flange_pose = pose(0.002);
  return s;
}

// The feeder per snapshot: a new value (moving arm) is built and published; an equal one (resting arm) is
// compared and dropped.
void BM_FeederSnapshot(benchmark::State& state) {
  const bool moving = state.range(0) != 0;
  util::watch::Watch<Item> cell{Item(KinData{})};
  std::optional<Raw> last;
  const controller::status::Status a = snapshot(1), b = snapshot(2);
  int k = 0;
  for (auto _ : state) jsonrpc_server::kin_feed::publish(moving && (k++ & 1) ? b : a, last, cell);
}
BENCHMARK(BM_FeederSnapshot)->Arg(0)->Arg(1)->ArgNames({"moving"});

// One notification's item text.
void BM_KinDataJson(benchmark::State& state) {
  const KinData k = jsonrpc_server::kin_feed::kin_data_of(jsonrpc_server::kin_feed::raw_of(snapshot(1)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = orvik_proto::json::to_json(k);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_KinDataJson);

// One published value to N subscribers (no pacing bounds), until every notification is in the outgoing queue
// and taken from it. Time per iteration: one publication; items: notifications. `shared` 1: the feed's cell,
// whose value is written once and its text shared by the pumps; 0: a cell of plain messages, each pump
// writing its own text (the feed before).
template <class V>
void fanout(benchmark::State& state) {
  const KinData values[2] = {jsonrpc_server::kin_feed::kin_data_of(jsonrpc_server::kin_feed::raw_of(snapshot(1))),
                             jsonrpc_server::kin_feed::kin_data_of(jsonrpc_server::kin_feed::raw_of(snapshot(2)))};
  util::watch::Watch<V> cell{V(KinData{})};
  const auto n = static_cast<std::size_t>(state.range(0));
  asio::io_context io(1);
  jsonrpc_server::rpc::Methods m;
  jsonrpc_server::common::add_subscription<orvik::SubscribeRequest>(
      m, "sub_kin_data",
      [&cell](jsonrpc_server::rpc::PendingSubscription p, std::optional<orvik::SubscribeRequest> r) {
        return jsonrpc_server::paced::subscribe(std::move(p), std::move(r), cell,
                                                [](const V& k) -> const V& { return k; });
      });
  jsonrpc_server::ServerSettings settings;
  settings.max_subscriptions_per_connection = n + 1;
  settings.message_buffer = 2 * n + 16;
  auto conn = std::make_shared<jsonrpc_server::detail::Connection>(
      std::make_shared<const jsonrpc_server::rpc::Methods>(std::move(m)), settings, true);

  auto received = std::make_shared<std::size_t>(0);
  auto collect = [](std::shared_ptr<jsonrpc_server::detail::Outbox> o,
                    std::shared_ptr<std::size_t> count) -> asio::awaitable<void> {
    while (auto msg = co_await o->pop()) ++*count;
  };
  asio::co_spawn(io, collect(conn->outbox(), received), asio::detached);
  auto subscribe = [](std::shared_ptr<jsonrpc_server::detail::Connection> c) -> asio::awaitable<void> {
    (void)co_await c->process(R"({"jsonrpc":"2.0","id":1,"method":"sub_kin_data"})");
  };
  for (std::size_t i = 0; i < n; ++i) asio::co_spawn(io, subscribe(conn), asio::detached);
  // Each subscriber: its answer and the first value.
  while (*received < 2 * n) io.run_one();

  std::size_t k = 0;
  for (auto _ : state) {
    const std::size_t target = *received + n;
    cell.send(V(values[k++ & 1]));  // a new value each time, as the feeder publishes
    while (*received < target) io.run_one();
  }
  conn->close();
  io.poll();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Fanout(benchmark::State& state) {
  if (state.range(1) != 0) {
    fanout<Item>(state);
  } else {
    fanout<KinData>(state);
  }
}
BENCHMARK(BM_Fanout)
    ->ArgsProduct({{1, 4, 16, 64, 256, 1024}, {0, 1}})
    ->ArgNames({"subscribers", "shared"});

}  // namespace

BENCHMARK_MAIN();
