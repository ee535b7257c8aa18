/*
 * Builds a method table whose handlers show the calling test what they did through one shared
 * Probe. Plain handlers take the raw parameter text, while typed ones go through the helpers in
 * common and work on protobuf messages. Accepting a subscription moves its sink into a separately
 * spawned pump, so the handler ends while notifications continue. Probe's counters are atomic, so
 * a test may read them from another thread while handlers run.
 */
#include "test_area.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <google/protobuf/empty.pb.h>

#include "jsonrpc_server/common.hpp"
#include "orvik/root.pb.h"
#include "rc/error.hpp"

namespace jsonrpc_server::testing {

namespace asio = boost::asio;
using Sub = ::orvik::SubscribeRequest;

namespace {

// Takes its arguments by value because it runs detached: the frame must own the sink, the request
// and a share of the probe after the handler that spawned it has returned.
asio::awaitable<void> pump(rpc::SubscriptionSink sink, Sub req, std::shared_ptr<Probe> probe) {
  auto ex = co_await asio::this_coro::executor;
  // The counter is also the payload: interval_max 3 sends 0, 1 and 2, then leaves the loop; 0
  // never ends it by count.
  for (std::uint64_t i = 0; req.interval_max() == 0 || i < req.interval_max(); ++i) {
    if (req.interval_min() > 0) {
      asio::steady_timer t(ex, std::chrono::milliseconds(req.interval_min()));
      co_await t.async_wait(asio::use_awaitable);
    }
    Sub item;
    item.set_interval_min(i);
    if (!co_await common::send_msg(sink, item)) {
      probe->pumps_ended.fetch_add(1);
      co_return;
    }
  }
  // Holds the sink after the last item, so the subscription stays open until it is closed;
  // pumps_ended rises only then.
  co_await sink.closed();
  probe->pumps_ended.fetch_add(1);
}

}  // namespace

rpc::Methods test_methods(std::shared_ptr<Probe> probe) {
  rpc::Methods m;
  m.register_method("echo", [](std::optional<std::string_view> params) -> asio::awaitable<rpc::MethodResult> {
    co_return params ? std::string(*params) : std::string("null");
  });
  common::add_method<google::protobuf::Empty, google::protobuf::Empty>(
      m, "count", [probe](std::optional<google::protobuf::Empty>)
                      -> asio::awaitable<std::expected<google::protobuf::Empty, rpc::ErrorObject>> {
        probe->calls.fetch_add(1);
        co_return google::protobuf::Empty{};
      });
  common::add_method<google::protobuf::Empty, google::protobuf::Empty>(
      m, "fail",
      [](std::optional<google::protobuf::Empty>)
          -> asio::awaitable<std::expected<google::protobuf::Empty, rpc::ErrorObject>> {
        co_return std::unexpected(common::map_err(velmar::Error::custom("boom")));
      });
  m.register_method("big", [probe](std::optional<std::string_view> params) -> asio::awaitable<rpc::MethodResult> {
    probe->calls.fetch_add(1);
    const std::size_t n = params ? std::stoul(std::string(*params)) : 0;
    co_return "\"" + std::string(n, 'x') + "\"";
  });
  m.register_method("sleep", [probe](std::optional<std::string_view> params) -> asio::awaitable<rpc::MethodResult> {
    probe->sleeping.fetch_add(1);
    // Counting down in a destructor covers a wait that throws or a frame destroyed midway, not
    // just the normal return.
    struct Awake {
      Probe& p;
      ~Awake() { p.sleeping.fetch_sub(1); }
    } awake{*probe};
    const std::string ms = params ? std::string(*params) : "0";
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(std::stoi(ms)));
    co_await t.async_wait(asio::use_awaitable);
    co_return ms;
  });
  common::add_method<Sub, Sub>(
      m, "get_interval", [](std::optional<Sub> req) -> asio::awaitable<std::expected<Sub, rpc::ErrorObject>> {
        co_return req.value_or(Sub{});
      });
  common::add_subscription<Sub>(
      m, "sub_ticks", [probe](rpc::PendingSubscription pending, std::optional<Sub> req) -> asio::awaitable<void> {
        auto sink = pending.accept();
        if (!sink) co_return;
        probe->accepted.fetch_add(1);
        // Accepted is counted before the pump starts, so accepted minus pumps_ended gives the
        // pumps still alive.
        asio::co_spawn(co_await asio::this_coro::executor, pump(std::move(*sink), req.value_or(Sub{}), probe),
                       asio::detached);
      });
  m.register_subscription("sub_drop", "unsub_drop",
                          [](rpc::PendingSubscription, std::optional<std::string_view>) -> asio::awaitable<void> {
                            co_return;  // never answers
                          });
  return m;
}

}  // namespace jsonrpc_server::testing
