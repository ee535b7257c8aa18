#pragma once
// The CAN scheduler of the real arm. Once per output image `send` decides the seven outgoing CAN slots from the
// controller context: during start-up it scans the bus for devices and reads their firmware identity; in
// operation it sends the joints' position or torque commands, polls joint status, writes joint parameters in
// timed sequences and gives slot 6 in turn to the devices found (the flange with its Modbus tunnel, the claw,
// the LED ring, ...). `receive` interprets the incoming slots of every input image: it waits for the joints,
// records the devices that answered the scan, reads identities, turns joint feedback into measured values,
// raises joint faults, reads the flange's inputs and buttons, the LED ring's key, the claw's opening and the
// dial's values, and collects the Modbus answers. What it reads for the executors (joint faults, button samples
// and gestures, the claw's opening, the joints' raw positions) goes through an ExecutorLink (executor_link.hpp).
//
// Thread: the real arm's controller thread only (the drive loop). Nothing here allocates, frees or waits, except
// that dropping the reply channel of a finished Modbus request whose requester is gone frees that channel.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "controller/cmd/modbus_request.hpp"
#include "controller/common/context.hpp"
#include "controller/ethercat_arm/executor_link.hpp"
#include "controller/net/can/frame.hpp"
#include "controller/net/can/ids.hpp"
#include "controller/net/can/payload.hpp"
#include "controller/status/fixed.hpp"

namespace controller::ethercat_arm::can_exec {

/// What runs once a joint-parameter sequence is done.
enum class OnDone : std::uint8_t {
  None,
  Servo,            ///< actual servo gains := target; servo request cleared
  Enable,           ///< enable request cleared
  Brake,            ///< brake request cleared
  Init,             ///< joint_inited all false; init request cleared
  ExtraServo,       ///< actual extra gains := target; request cleared
  ExtraServoReset,  ///< request cleared
};

/// A running joint-parameter write sequence.
struct JointRealQuery {
  /// Per joint, the value to write for each query number (kept until overwritten).
  std::array<std::array<std::uint16_t, 256>, kJointSlots> values{};
  std::array<bool, kJointSlots> enabled{};  ///< joints taking part
  std::uint64_t hold = 0;                   ///< cycles to wait after the last write
  OnDone on_done = OnDone::None;
  bool busy = false;
  RealQueryCmd current = RealQueryCmd::Empty;
  RealQueryCmd start = RealQueryCmd::Empty;
  RealQueryCmd end = RealQueryCmd::Empty;
};

/// Samples of measured speed kept per joint (cut to the last 4 once 15 are held).
using SpeedHistory = ::controller::status::FixedVec<double, 16>;
/// Devices found by the scan.
using AddressList = ::controller::status::FixedVec<Address, 16>;

/// Cycles (10 ms each) the identity of the flange or of the LED ring is awaited during start-up before the
/// scheduler gives up on that device (event ErrDriver FlangeCanFail / LedCanFail) and goes on.
inline constexpr std::uint32_t kIdentifyCycles = 300;

class Can {
 public:
  /// A scheduler with every list empty; `modbus` is the receiving end of the context's Modbus request queue
  /// (absent: no Modbus traffic); what it reads for the executors goes to `executors`, which must outlive it.
  explicit Can(std::optional<modbus_common::ModbusReceiver> modbus = std::nullopt,
               ExecutorLink& executors = executor_link()) noexcept;

  /// Fills the outgoing slots of one image (called after the board words are filled). May advance the
  /// start-up state (Init, the device scan, ReadDevice time-outs) and the status rotation.
  void send(common::context::Context& ctx, CanSendFrame& frame) noexcept;
  /// Interprets the incoming slots of one image (not called for images that report CAN instability).
  void receive(common::context::Context& ctx, const CanRecvFrame& frame) noexcept;
  /// The device that gets slot 6 in operation: the flange while a Modbus request or answer is under way, else
  /// the found devices in turn (Joint1 when none was found).
  Address next_device() noexcept;
  /// Starts a joint-parameter sequence for the first pending request (servo gains, enable, brake, init, extra
  /// gains, extra reset) when none runs.
  void recieve_status_set(common::context::Context& ctx) noexcept;
  /// Writes the running sequence again from its first command (CAN disturbance while powered).
  void restart_sequence() noexcept {
    joint_query.current = joint_query.start;
    joint_query.hold = 1;
  }

  // State (public for the drive loop and tests).
  std::optional<modbus_common::ReplySender> modbus_rsp_ch;  ///< requester of the request in the tunnel
  AddressList joints;
  AddressList devices;
  std::array<SpeedHistory, kJointSlots> speed_history{};
  flange::ModbusRecvData modbus_recv;
  flange::ModbusSendData modbus_send;
  JointRealQuery joint_query;
  std::array<joint::JointError, kJointSlots> last_joint_error{};
  std::size_t device_index = 0;
  std::uint64_t modbus_deadline = 0;  ///< ms: the answer to the current transmission must be complete by then
  std::uint64_t modbus_window = 0;    ///< ms: the reply window of the current request, renewed at every resend
  std::array<std::uint16_t, kJointSlots> raw_position{};
  bool modbus_sent = false;
  std::uint32_t identify_cycles = 0;  ///< cycles spent waiting for the current other device's identity

 private:
  void send_read_device(common::context::Context& ctx, CanSendFrame& frame) noexcept;
  bool send_running(common::context::Context& ctx, CanSendFrame& frame, RealQueryCmd& q) noexcept;
  bool send_device(common::context::Context& ctx, CanSend& slot) noexcept;
  void modbus_tunnel(common::context::Context& ctx, CanSend& slot, flange::FlangeSendData& payload) noexcept;
  void receive_arm_power(common::context::Context& ctx, const CanRecvFrame& frame) noexcept;
  void receive_read_device(common::context::Context& ctx, const CanRecvFrame& frame) noexcept;
  void receive_running(common::context::Context& ctx, const CanRecvFrame& frame) noexcept;
  void receive_flange(common::context::Context& ctx, const flange::FlangeRecvData& payload,
                      RealCtrlCmd slot6_ctrl) noexcept;
  void modbus_answer(common::context::Context& ctx, const flange::FlangeRecvData& payload, RealCtrlCmd c) noexcept;
  void finish_start_up(common::context::Context& ctx) noexcept;

  std::optional<modbus_common::ModbusReceiver> modbus_rx_;
  ExecutorLink* executors_;
};

/// Aligns the received slots with the sent ones of the same exchange: a slot sent to address 0 logs the
/// broadcast warning; an answer from the addressed device whose query differs is logged and read as the
/// answer to the query sent; an answer from another device is only logged.
void fix_param(CanRecvFrame& recv, const CanSendFrame& send) noexcept;

}  // namespace controller::ethercat_arm::can_exec
