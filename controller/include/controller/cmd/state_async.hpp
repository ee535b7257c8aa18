#pragma once
// Awaiting a command's state from coroutines on an Asio executor.
//   while (auto s = co_await controller::cmd::state::recv(rx)) { if (s->is_final()) break; }
#include <boost/asio/awaitable.hpp>

#include <optional>

#include "controller/cmd/state.hpp"

namespace controller::cmd::state {

/// As CmdStateReceiver::recv: the next value not yet seen, or nullopt once the sender is gone and nothing new
/// is pending. Cancellation yields nullopt with nothing marked seen.
boost::asio::awaitable<std::optional<CmdState>> recv(CmdStateReceiver& rx);
/// recv until a final state (nullopt when the sender went away without one).
boost::asio::awaitable<std::optional<CmdState>> recv_final(CmdStateReceiver& rx);

}  // namespace controller::cmd::state
