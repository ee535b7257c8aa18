#pragma once
// The simulated arm's bus: no hardware, the measured state of each cycle is what the controller commanded, power
// and device requests are obeyed at once, and a user may set the simulated joint pose through the pose queue.
//   net::simulation::Simulation sim;
//   auto ch = sim.get_ch();  ch.send(SimuField{{0.1, 0.2}});   // any thread
//   controller thread, on every tick:  sim.solve(ctl.ctx());  ctl.tick();
#include <cstddef>
#include <cstdint>
#include <utility>

#include "controller/common/context.hpp"
#include "controller/status/pose.hpp"
#include "util/channel.hpp"

namespace controller::net::simulation {

/// Sets the simulated joint pose: positions (rad) in joint order; entries beyond the arm's joints are ignored.
struct SimuField {
  status::JointList joint_pose;
};

/// Pose messages waiting for the next tick; a sender waits for room (send) or gets Full back (try_send).
inline constexpr std::size_t kPoseQueue = 64;

/// The simulated board's answer to a box test (the real board's answer is a 24-bit code).
inline constexpr std::uint32_t kBoxTestAnswer = 0;

/// A sending end of the pose queue; copies send into the same queue. Thread: any.
using SimuSender = util::channel::Sender<SimuField>;

class Simulation {
 public:
  /// A fresh pose queue. Allocates.
  Simulation();
  Simulation(Simulation&&) noexcept = default;
  Simulation& operator=(Simulation&&) noexcept = default;

  /// A new sending end of the pose queue.
  SimuSender get_ch() const { return tx_; }

  /// One emulation step, before the cycle of the same tick: pose messages, arm power, joint enable and brake,
  /// servo parameters (the requested ones applied, every send mark cleared), the box test (a cleared answer,
  /// with the arm power wanted and no power-off pending, becomes kBoxTestAnswer), zero setting (which ends the
  /// step), measured state = commanded state, TCP pose, claw, LED, fan and voice.
  /// Thread: the controller thread. Never allocates, frees or waits.
  void solve(common::context::Context& ctx) noexcept;

 private:
  explicit Simulation(std::pair<SimuSender, util::channel::Receiver<SimuField>> queue) noexcept
      : tx_(std::move(queue.first)), rx_(std::move(queue.second)) {}
  SimuSender tx_;
  util::channel::Receiver<SimuField> rx_;
};

}  // namespace controller::net::simulation
