#pragma once
// Recorded command lines of tasks, grouped by block (a named section of the task's program). The command path
// hands each recorded robot command of a task to the task table as a line; the block runner keeps the pending
// lines of each task's current block and, when the task moves to another block, waits for all of them and
// announces the old block's result (Success when every line succeeded, else Fail) and the new block (Running).
// When the task ends, its entry and the lines still pending go.
//   CodeBlock block(io, eventer);                       // the runner starts on `io`
//   block.try_send(CodeLine{name, Line(rx), id, 0});    // never waits; false when full or closed
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "controller/cmd/state.hpp"
#include "rc/task/event.hpp"

namespace boost::asio {
class io_context;
}

namespace task::code {

/// The pending outcome of one recorded robot command: a receiving side of the command's state cell, and
/// nothing else. Driven to its end it yields true when the command ended in Success, and false when it failed,
/// was ignored or its cell closed without a final state. A state reached before the line is first looked at
/// still counts.
class Line {
 public:
  explicit Line(controller::cmd::state::CmdStateReceiver rx) noexcept : rx_(std::move(rx)) {}
  controller::cmd::state::CmdStateReceiver& receiver() noexcept { return rx_; }

 private:
  controller::cmd::state::CmdStateReceiver rx_;
};

/// One recorded line with the task and block it belongs to.
struct CodeLine {
  event::SharedText block;    ///< the task's block_id when the line was recorded
  Line line;
  std::uint32_t id = 0;       ///< task id
  std::uint32_t event_id = 0; ///< the task's event_id when the line was recorded
};

/// The line channel and its runner. Destroying it closes the channel; the runner then ends.
class CodeBlock {
 public:
  /// Lines the channel holds before further offers are refused.
  static constexpr std::size_t kChannel = 32;
  /// Pending lines of one block; further lines of that block are dropped (Warn "task(<id>) code(<block>) len:
  /// <n>", target "task::code").
  static constexpr std::size_t kBlock = 16;

  /// Creates the channel and starts the runner on `io`; the runner sends its events through `eventer`.
  CodeBlock(boost::asio::io_context& io, event::Eventer eventer);
  ~CodeBlock();
  CodeBlock(const CodeBlock&) = delete;
  CodeBlock& operator=(const CodeBlock&) = delete;

  /// Offers a line without waiting; false (the line dropped unrun) when the channel is full or closed.
  /// Thread: any.
  bool try_send(CodeLine line);
  /// Tells the runner, behind the lines already offered, that task `id` ended: its entry and pending lines
  /// are dropped. Without waiting; false when the channel is full or closed (offer it again later).
  bool try_end(std::uint32_t id);
  /// Tasks the runner holds lines for, as of its last step (tests, diagnostics).
  std::size_t tasks_held() const noexcept;

  struct Impl;
  struct Message;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace task::code
