/*
 * Builds a command together with its serial number and both ends of its state cell.
 */
#include "controller/cmd/command.hpp"

namespace controller::cmd::command {

std::atomic<std::uint32_t> CMD_SN{1};

// Returns the value before the increment. The call that draws kMaxSn sets the counter back to 1,
// so numbering starts over.
std::uint32_t next_sn() noexcept {
  const std::uint32_t sn = CMD_SN.fetch_add(1, std::memory_order_relaxed);
  if (sn >= kMaxSn) CMD_SN.store(1, std::memory_order_relaxed);
  return sn;
}

Command::Command(cmd::Cmd c) : Command(std::move(c), state::new_state_cell()) {}

Command::Command(cmd::Cmd c, std::pair<state::CmdStateSender, state::CmdStateReceiver> cell)
    : cmd_(std::move(c)), sender_(std::move(cell.first)), receiver_(std::move(cell.second)), sn_(next_sn()) {}

}  // namespace controller::cmd::command
