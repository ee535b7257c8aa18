// Joint and Cartesian limits, the collision detector and its thresholds: stored in the user configuration,
// then applied; the switches and the read-outs touch no store.
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cmath>

#include "call_text.hpp"
#include "controller/common/motion_checks.hpp"
#include "shared.hpp"
#include "to_controller.hpp"
#include "orvik/safety.pb.h"
#include "rc/cmd/robot.hpp"

namespace velmar::cmd {

using controller::cmd::cmd::Cmd;
using controller::cmd::motion::MotionCmd;
namespace mc = controller::cmd::motion::mc;
using detail::kSafe;
using detail::log_call;
using detail::snapshot;
using controller::cmd::state::CmdError;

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

/// Why `limit` cannot be the arm's Cartesian limits; none when it can (0 is left to the controller).
std::optional<std::string> cart_limit_fault(const orvik::safety::CartesianLimit& limit) {
  for (const double v : {limit.max_a(), limit.max_v(), limit.eq_radius()}) {
    if (!std::isfinite(v)) return "set_cart_limit: a value that is not a finite number";
    if (v < 0) return "set_cart_limit: a negative value";
  }
  return std::nullopt;
}

}  // namespace

namespace {

/// A refusal for a pending motion in the handle's words (Custom: "joint 1 of a pending move's target is 1.5,
/// beyond its limit 1", "max_v of joint 1 is 1, below the 3.14 a pending move was planned with"); any other
/// outcome as it is.
Result<void> in_own_words(Result<void> r) {
  const auto* s = r ? nullptr : r.error().cmd_state();
  if (s == nullptr || !s->is_faild()) return r;
  const CmdError& e = s->error();
  if (e.kind == CmdError::Kind::BeyondLimit) {
    return std::unexpected(Error::custom(std::string(controller::cmd::state::beyond_text(e).view())));
  }
  if (e.kind == CmdError::Kind::BelowPlanned) {
    return std::unexpected(Error::custom(std::string(controller::cmd::state::text(e.below()).view())));
  }
  return r;
}

/// Stores a limit (`store`), then has the controller take it (`cmd`), answering in the handle's words. Stored
/// first, so the limits in force are never newer than the stored ones, whatever ends the process meanwhile. The
/// controller alone judges a change against what is pending when it takes it (a move sent by another client at
/// the same moment included); a change it refuses for a pending motion (BeyondLimit, BelowPlanned) is taken back
/// out of the store (`put_back`: the record as it was), so a refused change never comes back at the next start.
Async<void> stored_then_applied(const Robot& robot, Cmd cmd, std::function<orvik_kvdb::db::Written()> store,
                                std::function<orvik_kvdb::db::Written()> put_back) {
  if (auto w = co_await stored(kSafe, 0, std::move(store)); !w) co_return w;
  auto r = co_await robot.exec_finished(std::move(cmd));
  const auto* s = r ? nullptr : r.error().cmd_state();
  if (s != nullptr && s->is_faild() &&
      (s->error().kind == CmdError::Kind::BeyondLimit || s->error().kind == CmdError::Kind::BelowPlanned)) {
    if (auto w = co_await stored(kSafe, 0, std::move(put_back)); !w) {
      util::log::error(kSafe, "a refused limit change stays stored: {}", w.error().display());
    }
  }
  co_return in_own_words(std::move(r));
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
  const auto before = (*db)->get_joint_limit();
  co_return co_await stored_then_applied(
      *this, std::move(cmd), [&] { return (*db)->set_joint_limit(limits); },
      [&] { return before ? (*db)->set_joint_limit(*before) : (*db)->delete_joint_limit(); });
}

Async<void> Robot::set_cart_limit(orvik::safety::CartesianLimit limit) const {
  log_call(kSafe, "set_cart_limit", limit);
  if (auto fault = cart_limit_fault(limit)) co_return std::unexpected(Error::custom(std::move(*fault)));
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  const controller::status::CartesianLimit requested{limit.max_a(), limit.max_v(), limit.eq_radius()};
  Cmd cmd = MotionCmd{mc::CartesianLimit{requested}};
  const auto before = (*db)->get_cart_limit();
  co_return co_await stored_then_applied(
      *this, std::move(cmd), [&] { return (*db)->set_cart_limit(limit); },
      [&] { return before ? (*db)->set_cart_limit(*before) : (*db)->delete_cart_limit(); });
}

Async<void> Robot::set_collision_detector(orvik::safety::CollisionDetector detector) const {
  log_call(kSafe, "set_collision_detector", detector);
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  if (auto w = co_await stored(kSafe, detector.ByteSizeLong(), [&] { return (*db)->set_collision_detector(detector); });
      !w) {
    co_return w;
  }
  Cmd cmd = MotionCmd{mc::CollisionDetector{detail::to_controller(detector)}};
  co_return co_await exec_finished(std::move(cmd));
}

Async<void> Robot::set_collision_torque_diff(std::vector<double> diffs) const {
  log_call(kSafe, "set_collision_torque_diff", diffs);
  // Refused before it is stored: the stored list is applied again at every start.
  if (auto r = check_finite("the torque differences", diffs); !r) co_return std::unexpected(std::move(r.error()));
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  if (auto w = co_await stored(kSafe, diffs.size() * sizeof(double),
                               [&] { return (*db)->set_collision_torque_diff(diffs); });
      !w) {
    co_return w;
  }
  Cmd cmd = MotionCmd{mc::CollisionTorqueDiff{std::move(diffs)}};
  co_return co_await exec_finished(std::move(cmd));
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
