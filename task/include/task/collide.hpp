#pragma once
// Collision reaction: each robot runs one task that watches its events and, when the controller reports a
// detected collision, applies the collision detector setting of the newest status snapshot to the robot's main
// task: PAUSE pauses it (and resumes it `pause_time` seconds later when that is above 0), STOP_MOVE cancels it;
// ESTOP, NONE and any other action do nothing here. The resume runs on a timer of its own, so collisions during
// the pause are handled as they come.
namespace boost::asio {
class io_context;
}

namespace velmar {
class Velmar;
}

namespace velmar::app::collide {

/// Spawns the collision reaction of `rc` on `io` (detached). It starts after the initialisation gate and ends
/// only when the robot's event broadcast closes (Warn "CollideExec exit", target "velmar::app::collide"); lost
/// events are logged at Warn and passed over. `rc` must outlive the task.
void start(const Velmar& rc, boost::asio::io_context& io);

}  // namespace velmar::app::collide
