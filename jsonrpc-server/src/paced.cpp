#include "paced.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "proto/json_mapping.hpp"
#include "rendered.hpp"

namespace jsonrpc_server::rendered {

Text render(const google::protobuf::Message& m) {
  auto text = orvik_proto::json::to_json(m);
  if (!text) return Text{false, std::move(text.error().text)};
  return Text{true, std::move(*text)};
}

}  // namespace jsonrpc_server::rendered

namespace jsonrpc_server::paced {

boost::asio::awaitable<void> until_closed(rpc::SubscriptionSink sink, boost::asio::awaitable<void> body) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The sink's close wait cannot be cancelled: after the body has ended on its own (a failed send, which a
  // closed sink gives, or an item that cannot be written) this task lasts until the client unsubscribes or
  // goes away, holding nothing but the sink.
  try {
    co_await (std::move(body) || sink.closed());
  } catch (const boost::system::system_error&) {
    // A wait of the body that saw the cancellation as an exception: the pump has ended all the same.
  }
}

}  // namespace jsonrpc_server::paced
