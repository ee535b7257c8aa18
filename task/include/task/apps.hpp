#pragma once
// The apps of a robot instance: button triggers, the message log and the collision reaction. Start-up starts
// them once per robot (real first, then simulated), after the robot is stored in its slot and before the
// initialisation gate opens (the apps act only after it):
//   velmar::app::start_apps(*real, /*simu=*/false, io);
//   velmar::app::start_apps(*simu, /*simu=*/true, io);
// The front ends reach a robot's trigger table and message log through velmar::app::apps(simu).
#include <memory>

#include "rc/velmar.hpp"
#include "task/message.hpp"
#include "task/trigger.hpp"

namespace boost::asio {
class io_context;
}

namespace velmar::app {

/// The handles of one robot's apps; the collision reaction keeps none.
struct Apps {
  std::shared_ptr<trigger::TriggerExec> trigger;
  std::shared_ptr<message::MessageServer> message;
};

/// Starts the apps of `rc` on `io` in the order button triggers, message log, collision reaction, and keeps
/// their handles for the robot side `simu` unless that side already has some (a second start's handles are
/// only returned). `rc` must live until the process ends. Thread: start-up.
Apps start_apps(const Velmar& rc, bool simu, boost::asio::io_context& io);

/// The apps of a robot side; nullptr before start_apps. Thread: any; takes no lock.
const Apps* apps(bool simu) noexcept;

}  // namespace velmar::app
