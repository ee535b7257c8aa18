#pragma once
// The controller's live status record together with what it persists: the last joint pose
// ("/data/data/rc/pos.dat" and its backup "/data/data/rc/pos.dat.1") and the CAN-instability log
// ("/data/user/file/.log/can.log"). The controller thread only hands fixed-size values to the writer thread
// "status_db" (latest wins, never waits); that thread formats and writes the files, each pose file atomically.
// The files are those under the data root of the record's construction: the writer never reads the root again.
//
// Pose file format (ASCII, no header, no line end): per joint the position in radians times 32768.0 divided by
// pi, truncated toward zero to a signed 64-bit integer (NaN 0, out of range clamped), in decimal, followed by
// one space. Joints 0.0, pi/2, -pi/4, 1.0 give "0 16384 -8192 10430 ".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "controller/status/status.hpp"

namespace controller::common::status {

using controller::status::JointList;

/// The pose is persisted when some joint has moved at least this far since the last save (rad).
inline constexpr double kSaveThreshold = 3.14159265358979323846 / 8;

/// The pose file text of `joints`.
std::string pose_text(std::span<const double> joints);
/// Parses the first `n` fields of a pose file text (split at every single space; each an optional sign and
/// digits, a signed 64-bit number, times pi / 32768). nullopt when there are fewer than n fields or one of
/// them does not parse: a damaged file yields nothing, never part of it.
std::optional<JointList> parse_pose(std::string_view text, std::size_t n);

/// The files, under the data root.
std::filesystem::path pose_file(bool backup);
std::filesystem::path can_log_file();

namespace detail {
struct DbLink;
}

struct MyStatus {
  /// Builds the record for `config`: starts "status_db", loads the robot identity (failure: Warn "failed to load
  /// robot_info:<text>"), sizes every per-joint and IO list and copies the configured limits, DH rows, servo
  /// parameters, torque thresholds, gravity and Cartesian limit, then recovers the pose from pos.dat or its
  /// backup (both failing: Warn "can't recovery joint_pose") and logs "joint_pose: [..]" at Info.
  /// The configuration must already be within the record's limits (the controller checks).
  explicit MyStatus(const orvik_rc_config::Config& config);
  MyStatus(MyStatus&&) noexcept;
  MyStatus& operator=(MyStatus&&) noexcept;
  /// Ends "status_db" and waits until it has written what was queued (a pass of at most one pose and one CAN
  /// line), so that nothing is written for the record once it is gone. The assignment ends the replaced one's so.
  ~MyStatus();

  /// Reads pos.dat (or pos.dat.1 with `backup`, both under the record's data root) and, only when all `n` fields
  /// parse, stores them as the measured and commanded joint positions. Thread: start-up (blocking I/O).
  bool recovery_db_pose(bool backup, std::size_t n);

  /// "joint_pose": when some joint has moved at least kSaveThreshold since the last queued save, queues the
  /// measured positions and remembers them. "can_unstable": queues clock_ms and can_unstable_count. Any other
  /// key: nothing. Thread: the controller thread; never waits, never allocates.
  void save_db(std::string_view key) noexcept;

  controller::status::Status status;
  /// Joint positions last queued for saving (all 0.0 at creation).
  JointList last_saved_pose;

 private:
  std::shared_ptr<detail::DbLink> db_;
};

}  // namespace controller::common::status
