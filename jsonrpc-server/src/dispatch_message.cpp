// The message area: the side's message log (kept by the robot's message app) and a subscription that turns
// each robot event raised while it is open into a message.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>

#include "controller/event/event_async.hpp"
#include "jsonrpc_server/areas.hpp"
#include "orvik/message.pb.h"
#include "paced.hpp"
#include "rc/instance.hpp"
#include "reply.hpp"
#include "rc/velmar.hpp"
#include "task/apps.hpp"
#include "task/message.hpp"

namespace jsonrpc_server {

namespace {

namespace asio = boost::asio;
using area::Reply;
using google::protobuf::Empty;
using orvik::message::Messages;

/// Sends the message of every event until a send fails or the subscription can no longer follow the events
/// (the broadcast closed, or the subscriber fell more than the broadcast's capacity behind).
asio::awaitable<void> pump(rpc::SubscriptionSink sink, controller::event::EventReceiver rx) {
  for (;;) {
    if (sink.is_closed()) co_return;
    auto e = co_await controller::event::recv(rx);
    if (!e) co_return;
    auto m = velmar::app::message::event2message(**e);
    if (!m) continue;
    if (auto sent = co_await common::send_msg(sink, *m); !sent) co_return;
  }
}

asio::awaitable<void> subscribe(rpc::PendingSubscription pending, common::Cfg cfg) {
  // Subscribed before the call is answered: no event after the answer is missed.
  auto rx = cfg.rc().listen_event();
  auto sink = pending.accept();
  if (!sink) co_return;
  const auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  rpc::SubscriptionSink watched = *sink;
  auto body = pump(std::move(*sink), std::move(rx));
  asio::co_spawn(strand, paced::until_closed(std::move(watched), std::move(body)), asio::detached);
}

}  // namespace

rpc::Methods message_methods(common::Cfg cfg) {
  rpc::Methods m;
  common::add_method<Empty, Messages>(m, "get_messages", [cfg](std::optional<Empty>) -> Reply<Messages> {
    Messages out;
    // The apps start with the robot, before any server; without them there is nothing logged yet.
    if (const velmar::app::Apps* apps = velmar::app::apps(cfg.simu); apps != nullptr && apps->message) {
      const auto list = apps->message->get_messages();
      out.mutable_messages()->Reserve(static_cast<int>(list->size()));
      for (const auto& item : *list) *out.add_messages() = item;
    }
    co_return out;
  });
  common::add_subscription<Empty>(m, "sub_message", [cfg](rpc::PendingSubscription pending, std::optional<Empty>) {
    return subscribe(std::move(pending), cfg);
  });
  return m;
}

}  // namespace jsonrpc_server
