#pragma once
// A controller command (what to do, its serial number and its state cell) and the controller's command queue.
//   controller::cmd::command::Command c(SystemCmd{system::ArmPower{}});
//   auto rx = c.get_state_receiver();
//   channel.send(std::move(c));            // plain thread; coroutines: co_await command::send(channel, ...)
//   auto final_state = rx.recv_final();
// The queue holds kQueueCapacity commands; any number of senders (copies of CmdChannel) and one receiver (the
// controller, which takes with try_recv between cycles and never waits on the queue).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "controller/cmd/cmd.hpp"
#include "controller/cmd/state.hpp"
#include "util/channel.hpp"
#include "util/wake.hpp"

namespace controller::cmd::command {

/// The process-wide serial-number counter; starts at 1.
extern std::atomic<std::uint32_t> CMD_SN;
/// The largest serial number; the command after it is numbered 1 again.
inline constexpr std::uint32_t kMaxSn = 0x7fffffff;

/// Takes the next serial number: the counter's value before adding 1; when that value is kMaxSn or more the
/// counter is set back to 1.
std::uint32_t next_sn() noexcept;

/// One command, moved as a whole into the queue and then into the controller; never shared.
class Command {
 public:
  /// A fresh state cell at Init (one sender, one receiver) and the next serial number. Allocates.
  explicit Command(cmd::Cmd c);
  Command(Command&&) noexcept = default;
  Command& operator=(Command&&) noexcept = default;

  /// A copy of the command's receiver (call it before sending the command).
  state::CmdStateReceiver get_state_receiver() const { return *receiver_; }

  std::uint32_t sn() const noexcept { return sn_; }
  cmd::Cmd& cmd() noexcept { return cmd_; }
  const cmd::Cmd& cmd() const noexcept { return cmd_; }
  state::CmdStateSender& sender() noexcept { return sender_; }
  /// Moves the sender out (the command then reports nothing more).
  state::CmdStateSender take_sender() noexcept { return std::move(sender_); }
  /// Shorthand for sender().set_state(s).
  void set_state(const state::CmdState& s) noexcept { sender_.set_state(s); }
  /// Drops the command's own receiver copy (the controller does so once the command is dispatched), so that
  /// writes are seen as unheard once every caller's copy is gone.
  void release_receiver() noexcept { receiver_.reset(); }

 private:
  Command(cmd::Cmd c, std::pair<state::CmdStateSender, state::CmdStateReceiver> cell);
  cmd::Cmd cmd_;
  state::CmdStateSender sender_;
  std::optional<state::CmdStateReceiver> receiver_;
  std::uint32_t sn_ = 0;
};

/// Commands the queue holds before senders wait.
inline constexpr std::size_t kQueueCapacity = 64;

class CmdReceiver;
/// A slot of the queue (empty only while unused).
using Slot = std::optional<Command>;

/// The sending end of a controller's command queue; copies send into the same queue, and the controller's end
/// sees the queue closed once every copy is gone. Thread: any; one thread at a time per copy.
class CmdChannel {
 public:
  /// Plain thread: waits for a free slot, then enqueues `c`. When the controller's end is gone, logs the
  /// warning "Failed to send command." and drops the command (its state becomes Ignored, with the "CmdState
  /// Init droped" warning, when a receiver is held). Not for realtime threads; coroutines use
  /// controller/cmd/command_async.hpp.
  void send(Command c) noexcept;
  /// Enqueues without waiting; gives the command back when the queue is full or closed.
  std::optional<Command> try_send(Command c) noexcept;
  /// Commands queued and not yet taken.
  std::size_t queued() const noexcept { return tx_.queued(); }

  const util::channel::Sender<Slot>& sender() const noexcept { return tx_; }

 private:
  friend std::pair<CmdChannel, CmdReceiver> new_cmd_channel(std::shared_ptr<util::wake::Doorbell>);
  explicit CmdChannel(util::channel::Sender<Slot> tx) noexcept : tx_(std::move(tx)) {}
  util::channel::Sender<Slot> tx_;
};

/// The controller's end. Dropping it disconnects the senders; commands still queued are dropped (each becomes
/// Ignored). Thread: the controller thread.
class CmdReceiver {
 public:
  enum class Empty : std::uint8_t { Pending, Closed };
  /// The oldest queued command; Pending when none is queued, Closed when none is queued and every sender is
  /// gone. Never waits, never allocates.
  std::expected<Command, Empty> try_recv() noexcept;
  /// Rung by every send (and when the last sender goes): sleep on it together with the tick.
  const std::shared_ptr<util::wake::Doorbell>& bell() const noexcept { return rx_.bell(); }

 private:
  friend std::pair<CmdChannel, CmdReceiver> new_cmd_channel(std::shared_ptr<util::wake::Doorbell>);
  explicit CmdReceiver(util::channel::Receiver<Slot> rx) noexcept : rx_(std::move(rx)) {}
  util::channel::Receiver<Slot> rx_;
};

/// A new queue of kQueueCapacity commands: the sending end and the controller's end, whose bell is `bell` (or a
/// new one). Allocates.
std::pair<CmdChannel, CmdReceiver> new_cmd_channel(std::shared_ptr<util::wake::Doorbell> bell = nullptr);

}  // namespace controller::cmd::command
