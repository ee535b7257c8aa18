#pragma once
// The message log of a robot: the 30 newest notable robot events (emergency stops, driver errors, joint limits,
// collisions, speed excesses, trajectory errors, failed firmware upgrades) for the user interface. It survives
// restarts in the temporary store (key "message", shared by both robot sides) and is published in a value cell,
// so a reader always gets the whole current list, oldest first.
//   auto list = velmar::app::apps(simu)->message->get_messages();    // task/apps.hpp
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "controller/event/event.hpp"
#include "orvik/message.pb.h"
#include "rc/velmar.hpp"
#include "util/watch.hpp"

namespace boost::asio {
class io_context;
}

namespace velmar::app::message {

using orvik::message::Message;
using Messages = std::vector<Message>;

/// Messages the log keeps.
inline constexpr std::size_t kMaxMessages = 30;
/// The recorder starts listening this long after start.
inline constexpr std::chrono::seconds kStartDelay{30};

/// The message of a robot event, stamped now; none for events that make no message (Empty, HardEstop, Stop,
/// RobotStateChange, Button).
std::optional<Message> event2message(const controller::event::Event& e);
/// Appends `m`, first dropping the oldest messages beyond kMaxMessages - 1.
void insert_message(std::deque<Message>& queue, Message m);

/// The reader's side of one robot's log.
class MessageServer {
 public:
  explicit MessageServer(util::watch::Subscribe<Messages> cell) : cell_(std::move(cell)) {}
  /// The current list, oldest first. Never waits beyond the cell's short read lock.
  std::shared_ptr<const Messages> get_messages() const { return cell_.borrow(); }

 private:
  util::watch::Subscribe<Messages> cell_;
};

/// Creates the log of `rc` and spawns its recorder on `io`: after `delay` it loads the stored log, publishes
/// its newest kMaxMessages messages, then turns each robot event into a message, stores the list and publishes
/// it. `rc` must outlive the recorder.
std::shared_ptr<MessageServer> start(const Velmar& rc, boost::asio::io_context& io,
                                     std::chrono::milliseconds delay = kStartDelay);

}  // namespace velmar::app::message
