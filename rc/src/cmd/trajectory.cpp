// Trajectory recording and replay, stored trajectories, and the TCP force and its source.
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "call_text.hpp"
#include "orvik/motion.pb.h"
#include "orvik/posture.pb.h"
#include "proto/posture.hpp"
#include "shared.hpp"
#include "to_controller.hpp"
#include "controller/cmd/messages.hpp"
#include "controller/cmd/reply.hpp"
#include "controller/executor/motion.hpp"
#include "rc/cmd/robot.hpp"

namespace velmar::cmd {

namespace detail {
/// A value logged as written (an enumerator's name).
struct Bare {
  std::string_view text;
};
inline void append_debug(std::string& out, Bare b) { out += b.text; }
}  // namespace detail

using controller::cmd::cmd::Cmd;
using controller::cmd::state::CmdState;
using controller::cmd::motion::MotionCmd;
using controller::cmd::motion::MoveKind;
namespace move_kind = controller::cmd::motion::move_kind;
namespace mc = controller::cmd::motion::mc;
namespace reply = controller::cmd::reply;
using detail::Bare;
using detail::kMotion;
using detail::log_call;

namespace {

std::int32_t pvat_kind(std::int32_t kind) { return kind >= 0 && kind <= 2 ? kind : 0; }

std::string_view pvat_name(std::int32_t kind) {
  switch (pvat_kind(kind)) {
    case 1: return "PVT";
    case 2: return "PVAT";
    default: return "PT";
  }
}

/// orvik.motion.ForceSensor; other values are DISABLE.
std::uint32_t force_kind(std::uint32_t kind) {
  return kind == 1 || kind == 2 || kind == 11 || kind == 21 ? kind : 0;
}

std::string_view force_kind_name(std::uint32_t kind) {
  switch (kind) {
    case 1: return "Instantaneous";
    case 2: return "Continuous";
    case 11: return "Weight1";
    case 21: return "Torque6";
    default: return "Disable";
  }
}

}  // namespace

std::size_t Robot::record_cap(std::size_t joints, std::int32_t kind) noexcept {
  // The longest JSON text of one number (17 digits, sign, point, exponent) and of the fixed parts of a sample:
  // {"joints":[...],"duration":N}, and per joint {"pose":N}, ,"velocity":N and ,"acc":N.
  constexpr std::size_t kNumber = 25;
  constexpr std::size_t kEnvelope = 64 * 1024;  // the reply envelope and the record's other members
  std::size_t per_joint = 8 + kNumber + 1;
  if (pvat_kind(kind) >= 1) per_joint += 12 + kNumber;
  if (pvat_kind(kind) == 2) per_joint += 7 + kNumber;
  const std::size_t per_sample = 11 + joints * (per_joint + 1) + 13 + kNumber + 2;
  return std::clamp<std::size_t>((kMaxReplyBytes - kEnvelope) / per_sample, 1,
                                 controller::executor::motion::Recording::kDefaultCap);
}

Async<void> Robot::start_record_trajectory(std::int32_t kind, double duration) const {
  kind = pvat_kind(kind);
  log_call(kMotion, "start_record_trajectory", Bare{pvat_name(kind)}, duration);
  if (auto r = check_finite("duration", "the recording", duration); !r) co_return std::unexpected(std::move(r.error()));
  mc::StartRecordTrajectory start;
  start.kind = kind;
  start.duration = duration;
  start.cap = record_cap(rc.get_status()->joint_actual_pos.size(), kind);
  Cmd c = MotionCmd{start};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::end_record_trajectory(std::string name, std::string dir) const {
  log_call(kMotion, "end_record_trajectory", name, dir);
  // The directory first: a recording taken out of the controller cannot be put back.
  auto db = rc.kvdb(dir);
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto [tx, rx] = reply::oneshot<controller::cmd::motion::Trajectory>();
  Cmd c = MotionCmd{mc::EndRecordTrajectory{std::move(tx)}};
  if (auto r = co_await exec_finished(std::move(c)); !r) co_return r;
  auto recorded = rx.try_recv();
  if (!recorded) co_return std::unexpected(Error::cmd(CmdState::ignored()));
  const orvik::motion::Trajectory t = controller::cmd::to_message(*recorded);
  recorded.reset();
  co_return co_await stored(kMotion, t.ByteSizeLong(), [&] { return (*db)->save_trajectory(name, t); });
}

Async<std::uint32_t> Robot::move_trajectory(std::string name, std::string dir) const {
  log_call(kMotion, "move_trajectory", name, dir);
  auto loaded = load_trajectory(dir, name);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded || (*loaded)->data().empty()) co_return std::unexpected(Error::cmd(CmdState::ignored()));
  orvik::motion::Trajectory t = std::move(**loaded);
  // Every sample, every segment and every step across from one into the next before anything moves: a bad one
  // met during the replay would be too late to refuse (the replay logs and skips it). The summary made on the
  // way lets the controller judge the replay against the limits in force when it takes it, by its blocks.
  controller::cmd::motion::Trajectory replay = detail::to_controller(t);
  controller::cmd::motion::ReplaySummary summary;
  if (auto r = check_replay(t, replay, &summary); !r) co_return std::unexpected(std::move(r.error()));
  t.Clear();

  Pose first;
  first.set_kind(orvik::posture::pose::JOINT);
  for (const auto& j : replay.data.front().joints) first.mutable_joint()->add_joint(j.pose);
  orvik::motion::MoveParam param;
  param.set_velocity(1.0);
  param.set_acc(1.0);
  // One gate hold for the approach and the replay: a move queued between them would run before the replay
  // and leave the arm away from its first point.
  const std::uint32_t stops = detail::motion_stops(rc);
  detail::GateHold gate(rc);
  co_await gate.take();
  if (auto r = fix_pose(first); !r) co_return std::unexpected(std::move(r.error()));
  log_call(kMotion, "movej", first, param);
  MoveKind approach = move_kind::MoveJ{detail::to_controller(first)};
  if (auto id = co_await queue_move(kGroupCommon, std::move(approach), std::move(param), stops); !id)
    co_return std::unexpected(std::move(id.error()));
  if (auto g = co_await set_tg_group(kGroupPiecewise); !g) co_return std::unexpected(std::move(g.error()));

  auto [tx, rx] = reply::oneshot<std::uint32_t>();
  Cmd c = MotionCmd{mc::MoveTrajectory{std::move(replay), std::move(tx), std::move(summary)}};
  co_return co_await queue_motion(std::move(c), std::move(rx), stops);
}

Async<void> Robot::save_trajectory(std::string name, std::optional<orvik::motion::Trajectory> t,
                                    std::string dir) const {
  log_call(kMotion, "save_trajectory", name, dir);
  auto db = rc.kvdb(dir);
  if (!db) co_return std::unexpected(std::move(db.error()));
  co_return co_await stored(kMotion, t ? t->ByteSizeLong() : 0, [&] {
    return t ? (*db)->save_trajectory(name, *t) : (*db)->delete_trajectory(name);
  });
}

Result<std::vector<std::string>> Robot::load_trajectory_list(std::string_view dir) const {
  auto db = rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_trajectory_keys();
}

Async<void> Robot::set_force_kind(std::uint32_t kind, std::uint8_t address) const {
  kind = force_kind(kind);
  log_call(kMotion, "set_force_kind", Bare{force_kind_name(kind)}, address);
  controller::cmd::force::SetForceKind set;
  set.kind = kind;
  set.address = address;
  Cmd c = controller::cmd::ForceCmd{set};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::set_tcp_force(vqz_wrench wrench) const {
  // Refused, not applied: a force that is not finite would end the next force mode in a stop.
  if (auto r = check_finite("the TCP force", wrench); !r) co_return std::unexpected(std::move(r.error()));
  controller::cmd::force::SetForce set;
  set.wrench = wrench;
  Cmd c = controller::cmd::ForceCmd{set};
  co_return co_await exec_finished(std::move(c));
}

}  // namespace velmar::cmd
