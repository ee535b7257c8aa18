/*
 * Derives what clients see from the status record: state and reason names, the overall robot state
 * and the hardware description. Nothing is cached; each result is computed from the fields at the
 * time of the call, so it is only as consistent as the record it is called on.
 */
#include "controller/status/status.hpp"

#include <algorithm>
#include <charconv>

#include "orvik/system.pb.h"

namespace controller::status {

static_assert(std::is_trivially_copyable_v<Status>, "snapshots are copied as plain bytes");
// Two values of each enum are pinned to their protobuf numbers, so a renumbering on either side
// that shifts them fails the build.
static_assert(static_cast<std::uint32_t>(RobotState::Stop) == orvik::system::STOP);
static_assert(static_cast<std::uint32_t>(RobotState::Teaching) == orvik::system::TEACHING);
static_assert(static_cast<std::uint32_t>(EstopReason::JointError) == orvik::system::JOINT_ERROR);
static_assert(static_cast<std::uint32_t>(EstopReason::Manual) == orvik::system::MANUAL);

std::string_view name(RobotState s) noexcept {
  switch (s) {
    case RobotState::Disconnected: return "Disconnected";
    case RobotState::Estop: return "Estop";
    case RobotState::Booting: return "Booting";
    case RobotState::RobotOff: return "RobotOff";
    case RobotState::RobotOn: return "RobotOn";
    case RobotState::Idle: return "Idle";
    case RobotState::Paused: return "Paused";
    case RobotState::Moving: return "Moving";
    case RobotState::Updating: return "Updating";
    case RobotState::Starting: return "Starting";
    case RobotState::Stopping: return "Stopping";
    case RobotState::Teaching: return "Teaching";
    case RobotState::Stop: return "Stop";
  }
  // Reached only by a value outside the enumerators, such as one cast from a raw number. Without a
  // default case, compilers can warn when a new state has no name.
  return "Unknown";
}

std::string_view name(EstopReason r) noexcept {
  switch (r) {
    case EstopReason::None: return "None";
    case EstopReason::System: return "System";
    case EstopReason::Manual: return "Manual";
    case EstopReason::HardEstop: return "HardEstop";
    case EstopReason::Collision: return "Collision";
    case EstopReason::JointLimit: return "JointLimit";
    case EstopReason::Exceed: return "Exceed";
    case EstopReason::TrajectoryError: return "TrajectoryError";
    case EstopReason::CommError: return "CommError";
    case EstopReason::CanError: return "CanError";
    case EstopReason::JointError: return "JointError";
  }
  return "Unknown";
}

// Parses the number before the first dot: "3.0.2" gives 3. Returns 0 when that part is empty, is
// not purely decimal or exceeds 255, so 0 can also mean an unreadable version.
std::uint8_t FirmwareInfo::major() const noexcept {
  std::string_view v = version.view();
  // Spaces, control bytes and bytes above 0x7E are trimmed from both ends only; one inside the
  // leading number still makes the parse fail.
  auto printable = [](char c) { return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E; };
  while (!v.empty() && !printable(v.front())) v.remove_prefix(1);
  while (!v.empty() && !printable(v.back())) v.remove_suffix(1);
  const std::string_view head = v.substr(0, v.find('.'));
  std::uint8_t major = 0;
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), major);
  // Checking the end pointer rejects trailing characters: "3a.1" would otherwise pass as 3.
  if (ec != std::errc{} || end != head.data() + head.size()) return 0;
  return major;
}

// The first matching condition wins, so the order of the checks is the priority of the states.
// Moving one changes what is reported whenever several conditions hold at once.
RobotState Status::calc_robot_state() const noexcept {
  if (!connected) return RobotState::Disconnected;
  // Tested before the upgrade step, so an arm without power reports Estop or RobotOff even in the
  // middle of an upgrade.
  if (!arm_power) return estop_reason != EstopReason::None ? RobotState::Estop : RobotState::RobotOff;
  if (!arm_initialised) return RobotState::Booting;
  // Steps 0, 4 and 5 do not count as updating. The simulated boards leave a finished upgrade at 4,
  // which lets the checks below decide again.
  if (update_step != 0 && update_step != 4 && update_step != 5) return RobotState::Updating;
  // The older of two pending sequences is the one in progress; equal marks decide nothing.
  if (stopping_since == 0) {
    if (starting_since != 0) return RobotState::Starting;
  } else if (starting_since == 0 || starting_since > stopping_since) {
    return RobotState::Stopping;
  } else if (starting_since < stopping_since) {
    return RobotState::Starting;
  }
  // One disabled or braked joint is enough to keep the arm out of Idle and Moving. An empty list
  // yields false and so holds nothing back.
  const bool some_disabled = std::ranges::any_of(joint_enabled, [](bool e) { return !e; });
  const bool some_braked = std::ranges::any_of(joint_brake, [](bool b) { return b; });
  if (some_disabled || some_braked) return arm_stopped ? RobotState::Stop : RobotState::RobotOn;
  // Teaching hides a pause, and a pause hides motion.
  if (teaching) return RobotState::Teaching;
  if (paused) return RobotState::Paused;
  return moving ? RobotState::Moving : RobotState::Idle;
}

namespace {
void set_identity(orvik::system::DeviceInfo& d, const FirmwareInfo& f) {
  d.set_invalid(false);
  d.set_sn(std::string(f.sn.view()));
  d.set_version(std::string(f.version.view()));
  d.set_partition(static_cast<orvik::hardware::FirmwarePartition>(f.partition));
}
std::uint32_t count(std::size_t n) { return static_cast<std::uint32_t>(n); }
}  // namespace

// The input and output counts are the current sizes of the status lists, and joints are added in
// the order of joints_firmware.
orvik::system::HardwareInfo Status::as_hardware_info() const {
  orvik::system::HardwareInfo info;
  auto& comboard = *info.mutable_comboard();
  set_identity(comboard, comboard_firmware);
  comboard.set_di_num(count(robot_di.size()));
  comboard.set_do_num(count(robot_do.size()));
  comboard.set_dio_num(count(robot_dio_dir.size()));
  comboard.set_ai_num(count(robot_ai.size()));
  comboard.set_ao_num(count(robot_ao.size()));
  auto& flange = *info.mutable_flange();
  set_identity(flange, flange_firmware);
  flange.set_di_num(count(flange_di.size()));
  flange.set_do_num(count(flange_do.size()));
  flange.set_dio_num(count(flange_dio_dir.size()));
  set_identity(*info.mutable_led(), led_firmware);
  for (const FirmwareInfo& j : joints_firmware) set_identity(*info.add_joints(), j);
  auto& extra = *info.mutable_extra_io();
  // The extra IO carries no identity of its own; comboard_flag alone decides whether it is marked
  // valid, and the counts are filled in either way.
  extra.set_invalid(!comboard_flag);
  extra.set_di_num(count(extra_di.size()));
  extra.set_do_num(count(extra_do.size()));
  extra.set_dio_num(count(extra_dio_dir.size()));
  extra.set_ai_num(count(extra_ai.size()));
  extra.set_ao_num(count(extra_ao.size()));
  return info;
}

}  // namespace controller::status
