// Placeholder bodies; the transport follows.
#include "jsonrpc_server/server.hpp"

namespace jsonrpc_server {

namespace detail {
struct ServerState {};
}  // namespace detail

RobotRpcServer::RobotRpcServer(rpc::Methods methods, bool simu)
    : methods_(std::make_shared<const rpc::Methods>(std::move(methods))), simu_(simu) {}

void ServerHandle::stop() {}
boost::asio::awaitable<void> ServerHandle::stopped() { co_return; }
std::uint16_t ServerHandle::port() const { return 0; }

std::expected<ServerHandle, std::error_code> RobotRpcServer::serve(boost::asio::io_context&, std::uint16_t,
                                                                   ServerSettings) const {
  return std::unexpected(std::make_error_code(std::errc::not_supported));
}

}  // namespace jsonrpc_server

namespace jsonrpc_server::rpc {
namespace detail {
struct SinkState {};
struct PendingState {};
}  // namespace detail
boost::asio::awaitable<std::expected<void, std::string>> SubscriptionSink::send(std::string) {
  co_return std::unexpected(std::string("The connection channel is closed"));
}
bool SubscriptionSink::is_closed() const { return true; }
boost::asio::awaitable<void> SubscriptionSink::closed() { co_return; }
std::uint64_t SubscriptionSink::id() const { return 0; }
PendingSubscription::~PendingSubscription() = default;
std::expected<SubscriptionSink, std::string> PendingSubscription::accept() {
  return std::unexpected(std::string("The remote peer closed the connection"));
}
void PendingSubscription::reject(ErrorObject) {}
}  // namespace jsonrpc_server::rpc
