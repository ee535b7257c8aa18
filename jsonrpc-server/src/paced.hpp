#pragma once
// The paced subscriptions of the areas ("sub_kin_data", "sub_robot_state", "sub_phy_data"): a latest-value cell
// sent to one subscriber by the pacing of its SubscribeRequest. Private to the areas' dispatch sources.
//
// Pacing: a notification goes out when the cell changed and interval_min ms have passed, or when interval_max ms
// have passed (0: no bound). Subscribing republishes the cell's value, so the first notification follows after
// interval_min. A pump ends at its first failed send and also as soon as its client unsubscribes or goes away,
// whatever it is waiting for.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>

#include "jsonrpc_server/common.hpp"
#include "jsonrpc_server/rpc.hpp"
#include "orvik/root.pb.h"
#include "rendered.hpp"
#include "util/watch.hpp"
#include "util/watch_async.hpp"

namespace jsonrpc_server::paced {

/// Runs `body` until it ends or the sink closes; in the second case `body` is cancelled and awaited. Run it on
/// a strand: the two branches must not run at the same time.
boost::asio::awaitable<void> until_closed(rpc::SubscriptionSink sink, boost::asio::awaitable<void> body);

/// Sends `make(value)` of the cell by the pacing rule until a send fails. `make` gives a message, written for
/// this subscriber, or a rendered::Rendered, whose text all subscribers share.
template <class T, class Make>
boost::asio::awaitable<void> pump(rpc::SubscriptionSink sink, util::watch::Watch<T> cell,
                                  orvik::SubscribeRequest pacing, Make make) {
  auto sub = cell.subscribe();
  for (;;) {
    // Closed while a send waited for room in the outgoing queue: that wait could not be cancelled.
    if (sink.is_closed()) co_return;
    auto value = co_await util::watch::changed_interval(sub, pacing.interval_min(), pacing.interval_max());
    if (!value) co_return;  // cancelled: the client has gone
    decltype(auto) item = make(**value);
    if constexpr (requires { item.json(); }) {
      // Rendered once for every subscriber of the value.
      const rendered::Text& text = item.json();
      if (!text.ok) co_return;
      if (auto sent = co_await sink.send(text.text); !sent) co_return;
    } else {
      if (auto sent = co_await common::send_msg(sink, item); !sent) co_return;
    }
  }
}

/// A paced subscription of `cell`: accepts the call and starts the pump, detached, on a strand of its own.
template <class T, class Make>
boost::asio::awaitable<void> subscribe(rpc::PendingSubscription pending, std::optional<orvik::SubscribeRequest> req,
                                       util::watch::Watch<T> cell, Make make) {
  auto sink = pending.accept();
  if (!sink) co_return;  // the client has gone: nothing to start
  orvik::SubscribeRequest pacing;
  if (req) pacing = std::move(*req);
  // No temporaries around the co_await: GCC 12 destroys some of them too early in coroutines.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(executor);
  rpc::SubscriptionSink watched = *sink;
  auto body = pump(std::move(*sink), std::move(cell), std::move(pacing), std::move(make));
  boost::asio::co_spawn(strand, until_closed(std::move(watched), std::move(body)), boost::asio::detached);
}

}  // namespace jsonrpc_server::paced
