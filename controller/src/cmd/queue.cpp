// The controller's command queue on the bounded channel of util.
#include "controller/cmd/command.hpp"
#include "controller/cmd/command_async.hpp"
#include "util/channel_async.hpp"
#include "util/log.hpp"

namespace controller::cmd::command {

namespace {
constexpr std::string_view kTarget = "controller::cmd::command";
}

// Both ends come from one bounded channel of kQueueCapacity slots; the doorbell is handed over to
// that channel.
std::pair<CmdChannel, CmdReceiver> new_cmd_channel(std::shared_ptr<util::wake::Doorbell> bell) {
  auto [tx, rx] = util::channel::bounded<Slot>(kQueueCapacity, std::move(bell));
  return {CmdChannel(std::move(tx)), CmdReceiver(std::move(rx))};
}

// The caller gets no result: a failure shows in the log and in the state of the command.
void CmdChannel::send(Command c) noexcept {
  Slot slot(std::move(c));
  if (!tx_.send(std::move(slot))) {
    util::log::warn(kTarget, "Failed to send command.");
    // `slot` still holds the command: dropping it reports Ignored to whoever awaits it.
  }
}

// An empty result means the command was queued; otherwise the caller gets it back and may try
// again.
std::optional<Command> CmdChannel::try_send(Command c) noexcept {
  Slot slot(std::move(c));
  if (tx_.try_send(std::move(slot))) return std::nullopt;
  return slot;
}

std::expected<Command, CmdReceiver::Empty> CmdReceiver::try_recv() noexcept {
  // A slot can be empty; such slots are skipped, so a successful result holds a command.
  for (;;) {
    auto r = rx_.try_recv();
    if (!r) {
      return std::unexpected(r.error() == util::channel::RecvError::Disconnected ? Empty::Closed : Empty::Pending);
    }
    if (*r) return std::move(**r);
  }
}

// The channel is taken by reference and must outlive the coroutine. Errors other than Disconnected
// are not logged.
boost::asio::awaitable<void> send(const CmdChannel& channel, Command c) {
  auto r = co_await util::channel::send(channel.sender(), Slot(std::move(c)));
  if (!r && r.error() == util::channel::SendError::Disconnected) util::log::warn(kTarget, "Failed to send command.");
}

}  // namespace controller::cmd::command
