// Joint and Cartesian limits (applied, then stored once the controller took them), the collision detector and its
// thresholds (stored in the user configuration, then applied); the switches and the read-outs touch no store.
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "call_text.hpp"
#include "controller/common/motion_checks.hpp"
#include "shared.hpp"
#include "to_controller.hpp"
#include "orvik/safety.pb.h"
#include "kvdb/room.hpp"
#include "rc/cmd/stored.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"

namespace velmar {

/// One client's limit change on its way: decided by the holder of the limits' permit with the others waiting.
struct LimitChanges::Change {
  cmd::Robot robot;
  controller::cmd::cmd::Cmd cmd;
  SettingsHold::Kind kind;
  std::function<orvik_kvdb::db::Written()> store;
  std::optional<Result<orvik_kvdb::Taken>> outcome;  // set by the batch that decided it
};

}  // namespace velmar

namespace velmar::cmd {

using controller::cmd::cmd::Cmd;
using controller::cmd::motion::MotionCmd;
namespace mc = controller::cmd::motion::mc;
using detail::kSafe;
using detail::log_call;
using detail::snapshot;
using controller::cmd::state::CmdError;
using velmar::SettingsHold;

namespace {

/// Why `limits` cannot be the arm's joint limits; none when they can.
std::optional<std::string> joint_limit_fault(const std::vector<orvik::safety::JointLimit>& limits,
                                             std::uint64_t joint_num) {
  if (limits.size() != joint_num) {
    return fmt::format("set_joint_limit: {} limits for {} joints", limits.size(), joint_num);
  }
  for (std::size_t i = 0; i < limits.size(); ++i) {
    const auto& l = limits[i];
    if (!std::isfinite(l.min_position()) || !std::isfinite(l.max_position()) || !std::isfinite(l.max_a()) ||
        !std::isfinite(l.max_v())) {
      return fmt::format("set_joint_limit: joint {} has a value that is not a finite number", i + 1);
    }
    if (l.min_position() >= l.max_position()) {
      return fmt::format("set_joint_limit: joint {} min_position is not below max_position", i + 1);
    }
    if (l.max_a() <= 0 || l.max_v() <= 0) {
      return fmt::format("set_joint_limit: joint {} max_a and max_v must be above 0", i + 1);
    }
  }
  return std::nullopt;
}

/// Why `limit` cannot be the arm's Cartesian limits; none when it can (an eq_radius of 0 keeps the one in force).
std::optional<std::string> cart_limit_fault(const orvik::safety::CartesianLimit& limit) {
  for (const double v : {limit.max_a(), limit.max_v(), limit.eq_radius()}) {
    if (!std::isfinite(v)) return "set_cart_limit: a value that is not a finite number";
    if (v < 0) return "set_cart_limit: a negative value";
  }
  if (limit.max_a() == 0 || limit.max_v() == 0) return "set_cart_limit: max_a and max_v must be above 0";
  return std::nullopt;
}

/// A refusal for a pending motion in the handle's words, refused for now (Custom: "joint 1 of a pending move's
/// target is 1.5, beyond its limit 1", "max_v of joint 1 is 1, below the 3.14 a pending move was planned with"):
/// the same change is taken once the motion has ended. Any other outcome as it is.
Result<void> in_own_words(Result<void> r) {
  const auto* s = r ? nullptr : r.error().cmd_state();
  if (s == nullptr || !s->is_faild()) return r;
  const CmdError& e = s->error();
  if (e.kind == CmdError::Kind::BeyondLimit) {
    return std::unexpected(Error::busy(std::string(controller::cmd::state::beyond_text(e).view())));
  }
  if (e.kind == CmdError::Kind::BelowPlanned) {
    return std::unexpected(Error::busy(std::string(controller::cmd::state::text(e.below()).view())));
  }
  return r;
}

/// An error's text without the Custom prefix.
std::string text_of(const Error& e) { return e.custom_text() != nullptr ? *e.custom_text() : e.display(); }

/// The answer to a limit change the controller took and the stores refused or could not write. Taking the change
/// back would be another decision, which a motion taken under the new limits meanwhile could refuse: what is in
/// force stays, and the caller learns that it is not stored.
Result<void> not_stored(const Error& store) {
  const std::string why = text_of(store);
  util::log::error(kSafe, "limits in force but not stored: {}", why);
  return std::unexpected(Error::busy("the limits are in force but not stored: " + why));
}

using Change = LimitChanges::Change;

/// Has the controller decide every limit change waiting, together and in the order they came, hands the record of
/// the last change taken of each kind to the store, in the order of the decisions, and gives every change of the
/// batch its outcome: the controller's refusal in the handle's words, or the record of its kind as the store took
/// it (the change is answered once that is on disk: a later change of the batch stands for an earlier one), or not
/// stored. Only one record of a kind is handed over, so the store never holds a record that was in force for no
/// cycle (a Cartesian limit's record reads the radius in force from the snapshot after the batch). Run by the
/// holder of the limits' permit.
boost::asio::awaitable<void> decide_waiting(LimitChanges& changes) {
  std::vector<std::shared_ptr<Change>> batch;
  {
    const std::lock_guard lock(changes.mutex);
    batch.assign(changes.waiting.begin(), changes.waiting.end());
    changes.waiting.clear();
  }
  if (batch.empty()) co_return;
  std::vector<Cmd> cmds;
  cmds.reserve(batch.size());
  for (const auto& c : batch) cmds.push_back(std::move(c->cmd));
  const Robot& robot = batch.front()->robot;
  std::vector<Result<void>> decided = co_await robot.exec_each_finished(std::move(cmds));
  std::array<std::optional<std::size_t>, SettingsHold::kKinds> last;  // by kind: the last change taken
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Change& c = *batch[i];
    if (auto r = in_own_words(std::move(decided[i])); !r) {
      c.outcome = std::unexpected(std::move(r.error()));
      continue;
    }
    robot.rc.settings_hold->release(c.kind);
    last[static_cast<std::size_t>(c.kind)] = i;
  }
  std::vector<std::size_t> records;
  for (const auto& l : last) {
    if (l) records.push_back(*l);
  }
  std::ranges::sort(records);
  for (const std::size_t i : records) {
    Change& c = *batch[i];
    Result<orvik_kvdb::Taken> record = orvik_kvdb::Taken{};  // start-up's replay writes nothing
    if (!c.robot.replays_store) {
      auto t = co_await handed_to_store(kSafe, 0, std::move(c.store));
      if (t) {
        record = *t;
      } else {
        record = std::unexpected(not_stored(t.error()).error());
      }
    }
    for (const auto& other : batch) {
      if (!other->outcome && other->kind == c.kind) other->outcome = record;
    }
  }
}

/// The controller's decision on a limit change, then the record of what it took (LimitChanges): the change waits
/// for the decision of the changes before it, never for their writes, and is decided with the changes waiting
/// beside it. The record is answered once it is on disk: a limit change is rare, and its answer says whether it
/// will hold after a restart.
Async<void> decide_then_store(Robot robot, Cmd cmd, SettingsHold::Kind kind,
                              std::function<orvik_kvdb::db::Written()> store) {
  const std::shared_ptr<LimitChanges>& changes = robot.rc.limit_changes;
  auto mine = std::make_shared<Change>(Change{robot, std::move(cmd), kind, std::move(store), std::nullopt});
  {
    const std::lock_guard lock(changes->mutex);
    changes->waiting.push_back(mine);
  }
  {
    detail::GateHold gate(std::shared_ptr<Semaphore>(changes, &changes->gate));
    co_await gate.take();
    // Undecided, it is still waiting: a batch that took it gave it its outcome before it gave the permit back.
    if (!mine->outcome) co_await decide_waiting(*changes);
  }
  if (!mine->outcome) co_return std::unexpected(Error::custom("the limit change was not decided"));
  if (!*mine->outcome) co_return std::unexpected(std::move(mine->outcome->error()));
  if (auto d = co_await on_disk_answer(**mine->outcome); !d) co_return not_stored(d.error());
  co_return Result<void>{};
}

/// Has the controller take a limit change (`cmd`) and then stores it (`store`), answering in the handle's words.
/// The controller alone judges a change, against what is pending when it takes it (a move sent by another client
/// at the same moment included); a refused change never reaches the store, so nothing is taken back, and an
/// accepted one is stored before the answer. Stores that cannot take a change now (`db` among them: its own
/// directory failing) refuse it before anything is sent. Once sent, the decision and its record run to their end
/// whatever becomes of the caller.
Async<void> stored_once_taken(const Robot& robot, const orvik_kvdb::db::Db& db, Cmd cmd, SettingsHold::Kind kind,
                              std::function<orvik_kvdb::db::Written()> store) {
  if (!robot.replays_store) {
    if (auto room = co_await orvik_kvdb::room_for(db, 0); !room) {
      co_return std::unexpected(Error::busy(orvik_kvdb::display(room.error())));
    }
    if (auto takes = db.takes_changes(); !takes) co_return std::unexpected(Error::busy(db.explain(takes.error())));
  }
  co_return co_await detail::to_the_end(decide_then_store(robot, std::move(cmd), kind, std::move(store)));
}

}  // namespace

Async<void> Robot::set_joint_limit(std::vector<orvik::safety::JointLimit> limits) const {
  log_call(kSafe, "set_joint_limit", limits);
  // Stored limits are applied again at every start: nothing the controller could not run may reach the store.
  if (auto fault = joint_limit_fault(limits, rc.config.cfg.joint_num)) {
    co_return std::unexpected(Error::custom(std::move(*fault)));
  }
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  mc::JointLimit c;
  c.limits.reserve(limits.size());
  for (const auto& l : limits) c.limits.push_back({l.min_position(), l.max_position(), l.max_a(), l.max_v()});
  Cmd cmd = MotionCmd{std::move(c)};
  // Named, not a temporary of the co_await's expression: GCC 12 destroyed such a lambda twice.
  std::function<orvik_kvdb::db::Written()> store = [db = *db, limits] { return db->set_joint_limit(limits); };
  co_return co_await stored_once_taken(*this, **db, std::move(cmd), SettingsHold::Kind::Joint, std::move(store));
}

Async<void> Robot::set_cart_limit(orvik::safety::CartesianLimit limit) const {
  log_call(kSafe, "set_cart_limit", limit);
  if (auto fault = cart_limit_fault(limit)) co_return std::unexpected(Error::custom(std::move(*fault)));
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  const controller::status::CartesianLimit requested{limit.max_a(), limit.max_v(), limit.eq_radius()};
  Cmd cmd = MotionCmd{mc::CartesianLimit{requested}};
  // An eq_radius of 0 keeps the one in force: the record holds that one, which the next start applies again (0
  // there would bring the configured radius back). Written right after the controller took the change, under the
  // limits gate, when the snapshot shows what it put in force.
  std::function<orvik_kvdb::db::Written()> store = [db = *db, limit, robot = *this]() mutable {
    if (limit.eq_radius() == 0) limit.set_eq_radius(robot.get_cart_limit().eq_radius());
    return db->set_cart_limit(limit);
  };
  co_return co_await stored_once_taken(*this, **db, std::move(cmd), SettingsHold::Kind::Cartesian, std::move(store));
}

Async<void> Robot::apply_stored_limits() const {
  auto user = rc.user_cfg();
  if (!user) co_return Result<void>{};
  const orvik_kvdb::db::Db& db = **user;
  Robot replay = *this;
  replay.replays_store = true;
  // A record there that cannot be read (empty, or not decoding) is a limit accepted once that this start cannot
  // know: as one it cannot apply.
  SettingsHold& hold = *rc.settings_hold;
  if (auto limits = db.read_joint_limit(); !limits) {
    hold.hold(SettingsHold::Kind::Joint, std::string(SettingsHold::kUnreadable));
  } else if (*limits) {
    if (auto r = co_await replay.set_joint_limit(std::move(**limits)); !r) {
      hold.hold(SettingsHold::Kind::Joint, text_of(r.error()));
    }
  }
  if (auto limit = db.read_cart_limit(); !limit) {
    hold.hold(SettingsHold::Kind::Cartesian, std::string(SettingsHold::kUnreadable));
  } else if (*limit) {
    if (auto r = co_await replay.set_cart_limit(std::move(**limit)); !r) {
      hold.hold(SettingsHold::Kind::Cartesian, text_of(r.error()));
    }
  }
  co_return Result<void>{};
}

Async<void> Robot::set_collision_detector(orvik::safety::CollisionDetector detector) const {
  log_call(kSafe, "set_collision_detector", detector);
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  if (!replays_store) {
    if (auto w = co_await stored(kSafe, detector.ByteSizeLong(),
                                 [&] { return (*db)->set_collision_detector(detector); });
        !w) {
      co_return w;
    }
  }
  Cmd cmd = MotionCmd{mc::CollisionDetector{detail::to_controller(detector)}};
  auto r = co_await exec_finished(std::move(cmd));
  if (r) rc.settings_hold->release(SettingsHold::Kind::CollisionDetector);
  co_return r;
}

Async<void> Robot::set_collision_torque_diff(std::vector<double> diffs) const {
  log_call(kSafe, "set_collision_torque_diff", diffs);
  // Refused before it is stored: the stored list is applied again at every start.
  if (auto r = check_finite("the torque differences", diffs); !r) co_return std::unexpected(std::move(r.error()));
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  if (!replays_store) {
    if (auto w = co_await stored(kSafe, diffs.size() * sizeof(double),
                                 [&] { return (*db)->set_collision_torque_diff(diffs); });
        !w) {
      co_return w;
    }
  }
  Cmd cmd = MotionCmd{mc::CollisionTorqueDiff{std::move(diffs)}};
  auto r = co_await exec_finished(std::move(cmd));
  if (r) rc.settings_hold->release(SettingsHold::Kind::CollisionTorqueDiff);
  co_return r;
}

Async<void> Robot::enable_limit() const {
  log_call(kSafe, "enable_limit");
  Cmd cmd = MotionCmd{mc::EnableMotionLimit{true}};
  co_return co_await exec_finished(std::move(cmd));
}

Async<void> Robot::disable_limit() const {
  log_call(kSafe, "disable_limit");
  Cmd cmd = MotionCmd{mc::EnableMotionLimit{false}};
  co_return co_await exec_finished(std::move(cmd));
}

Async<void> Robot::enable_collision_detector() const {
  log_call(kSafe, "enable_collision_detector");
  Cmd cmd = MotionCmd{mc::EnableCollisionDetector{true}};
  co_return co_await exec_finished(std::move(cmd));
}

Async<void> Robot::disable_collision_detector() const {
  log_call(kSafe, "disable_collision_detector");
  Cmd cmd = MotionCmd{mc::EnableCollisionDetector{false}};
  co_return co_await exec_finished(std::move(cmd));
}

std::vector<orvik::safety::JointLimit> Robot::get_joint_limit() const {
  const auto s = snapshot(rc);
  std::vector<orvik::safety::JointLimit> out;
  out.reserve(s->joint_limits.size());
  for (const auto& l : s->joint_limits) {
    auto& p = out.emplace_back();
    p.set_min_position(l.min_position);
    p.set_max_position(l.max_position);
    p.set_max_a(l.max_a);
    p.set_max_v(l.max_v);
  }
  return out;
}

orvik::safety::CartesianLimit Robot::get_cart_limit() const {
  const auto s = snapshot(rc);
  orvik::safety::CartesianLimit out;
  out.set_max_a(s->cart_limit.max_a);
  out.set_max_v(s->cart_limit.max_v);
  out.set_eq_radius(s->cart_limit.eq_radius);
  return out;
}

orvik::safety::CollisionDetector Robot::get_collision_detector() const {
  const auto s = snapshot(rc);
  orvik::safety::CollisionDetector out;
  out.set_action(static_cast<orvik::safety::CollisionDetectorAction>(s->collision_action));
  out.set_pause_time(s->collision_pause_time);
  out.set_sensitivity(s->collision_sensitivity);
  return out;
}

std::vector<double> Robot::get_collision_torque_diff() const {
  const auto s = snapshot(rc);
  return {s->collision_torque_diff.begin(), s->collision_torque_diff.end()};
}

}  // namespace velmar::cmd
