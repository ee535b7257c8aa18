/*
 * Broadcasts task events to subscribers over a channel of bounded capacity; a failed send is only
 * logged, not retried.
 */
#include "rc/task/event.hpp"

#include "util/log.hpp"

namespace task::event {

Eventer::Eventer() : tx_(util::broadcast::channel<Event>(kCapacity).first) {}

void Eventer::send(Event e) const {
  if (auto r = tx_.send(std::move(e)); !r) {
    util::log::warn("task::event", "Failed to send task event: {}", util::broadcast::display(r.error()));
  }
}

}  // namespace task::event
