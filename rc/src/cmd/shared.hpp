#pragma once
// Small helpers the robot handle's operation files share.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "controller/status/status.hpp"
#include "rc/cmd/stored.hpp"
#include "rc/instance.hpp"

namespace velmar::cmd::detail {

/// The newest status snapshot, or an empty one before the first has arrived.
std::shared_ptr<const controller::status::Status> snapshot(const Velmar& rc);
/// Refuses a start (arm power, joint enable) or a motion while a power-down of the robot is under way: Custom
/// "a power-down is under way".
Result<void> refuse_in_powerdown(const Velmar& rc);
/// Refuses a motion (a move, speed move, point, replay, teach or force mode): while a power-down is under way, as
/// refuse_in_powerdown, and while a stored setting that start-up could not apply is held (Velmar::settings_hold),
/// Custom in the words of SettingsHold::text ("the stored joint limits are not in force (<why>): the robot takes no motion
/// until joint limits are set (set_joints_limit)"). Both refused for now.
Result<void> refuse_motion(const Velmar& rc);
/// The power-downs of the robot begun so far: a start that read it before its command and finds another
/// number after it was overtaken by a power-down (refuse_powered_down).
std::uint64_t powerdowns_begun(const Velmar& rc);
/// The same refusal for a start whose command was sent after `begun` power-downs had begun, when another has
/// begun since: the arm is about to be off, whatever the command did.
Result<void> refuse_powered_down(const Velmar& rc, std::uint64_t begun);

/// The stops of all motion the controller has taken so far (Status::motion_stops, a move refused when taken among
/// them): a motion reads it when it is asked for, and is refused, "cmd error: Faild(Stopped)", when a stop came
/// before it reached the controller.
std::uint32_t motion_stops(const Velmar& rc);

/// Held around every read or write of the stored style table ("led/led_styles"). Both robots share the user
/// configuration store, so one lock for the process: a state's style written from one thread must not be
/// lost to another thread writing its own state from a table it read earlier.
std::mutex& led_styles_mutex();

/// Runs `work` as a task of its own on the system calls' thread ("orvik-steps", made on first use, never
/// stopped), out of reach of the caller's cancellation (a JSON-RPC client that leaves, a gRPC call cancelled, a
/// script stopped) and of the end of the caller's executor (a script's state that stops running its executor or
/// destroys it), and gives its outcome (util::to_the_end): an operation of several steps, once begun, runs every
/// one of them to its end whatever its caller does, and what it holds (a power-down under way) ends with it.
Async<void> to_the_end(Async<void> work);

/// A one-permit gate held for a scope once taken (co_await take()). The robot's motion gate is taken for one
/// move: from its group check until the controller has taken the move. Two moves of different groups would
/// otherwise each find the other's group set, switch it and queue their move while the generator is in the
/// other group. The power-downs' gate orders starts and power-downs (Powerdowns::starts).
class GateHold {
 public:
  explicit GateHold(const Velmar& rc) : gate_(rc.motion_gate) {}
  explicit GateHold(std::shared_ptr<Semaphore> gate) : gate_(std::move(gate)) {}
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() {
    if (held_) gate_->add_permits(1);
  }
  boost::asio::awaitable<void> take() {
    co_await gate_->acquire();
    held_ = true;
  }

 private:
  std::shared_ptr<Semaphore> gate_;
  bool held_ = false;
};

}  // namespace velmar::cmd::detail
