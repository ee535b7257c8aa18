#pragma once
// Sending commands from coroutines on an Asio executor: a full queue suspends the coroutine, not its thread.
//   co_await controller::cmd::command::send(channel, std::move(cmd));
#include <boost/asio/awaitable.hpp>

#include "controller/cmd/command.hpp"

namespace controller::cmd::command {

/// Waits for a free slot, then enqueues `c`; when the controller's end is gone, logs "Failed to send command."
/// and drops the command (as CmdChannel::send). Cancellation drops the command unsent.
boost::asio::awaitable<void> send(const CmdChannel& channel, Command c);

}  // namespace controller::cmd::command
