#pragma once
// Task events: creations, state changes, loop counts, block results and output of the tasks in the task table,
// broadcast to every listener (the script and app execution daemons, the task commands that wait for a task,
// the task subscriptions of the front ends). The broadcast keeps the last kCapacity events; a listener that
// falls further behind loses the oldest ones (Lagged) and goes on.
//   auto rx = eventer.get_receiver();                  // sees the events sent from now on
//   auto ev = co_await util::broadcast::recv(rx);      // util/broadcast_async.hpp
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "orvik/task.pb.h"
#include "util/broadcast.hpp"

namespace task::event {

using orvik::task::Task;
using orvik::task::TaskState;

/// A text shared by every listener.
using SharedText = std::shared_ptr<const std::string>;

namespace ev {
/// A new task, the record as stored.
struct NewTask {
  Task task;
};
/// A requested state (before the table maps it), or the loop guard's interruption request.
struct StateChange {
  std::string msg;
  TaskState state = orvik::task::NONE;
  std::uint32_t id = 0;
  std::uint32_t event_id = 0;
};
struct LoopCount {
  std::string msg;
  std::uint32_t id = 0;
  std::uint32_t event_id = 0;
  std::uint32_t loop_count = 0;
};
/// The result of a finished block (Success or Fail), or Running for the block that starts.
struct BlockState {
  SharedText block;
  std::uint32_t id = 0;
  std::uint32_t event_id = 0;
  TaskState state = orvik::task::NONE;
};
/// Output appended to a task.
struct Stdout {
  SharedText text;
  std::uint32_t id = 0;
  std::uint32_t event_id = 0;
};
}  // namespace ev

using Event = std::variant<ev::NewTask, ev::StateChange, ev::LoopCount, ev::BlockState, ev::Stdout>;

/// One listener; it receives the events sent after its creation.
using Receiver = util::broadcast::Receiver<Event>;

/// The sending side of the broadcast. Copies send into the same broadcast. Thread: any (not realtime).
class Eventer {
 public:
  /// Events the broadcast keeps for slow listeners.
  static constexpr std::size_t kCapacity = 128;

  /// A new broadcast; only its sending side is kept.
  Eventer();

  /// Broadcasts `e`. Without any listener the event is dropped and Warn "Failed to send task event: ..." is
  /// logged (target "task::event").
  void send(Event e) const;
  /// A new listener.
  Receiver get_receiver() const { return tx_.subscribe(); }

 private:
  util::broadcast::Sender<Event> tx_;
};

}  // namespace task::event
