// Waiting for a claw value: checked at each new status snapshot.
#include <cmath>

#include "controller/status/status.hpp"
#include "controller/status/watcher.hpp"
#include "controller/status/watcher_async.hpp"
#include "orvik/claw.pb.h"
#include "orvik/cmp.pb.h"
#include "rc/cmd/peripherals.hpp"
#include "rc/error.hpp"

namespace velmar::cmd {

namespace {

bool holds(std::int32_t relation, double v, double target) {
  if (std::isnan(v) || std::isnan(target)) return false;
  switch (relation) {
    case orvik::cmp::NEQ: return v != target;
    case orvik::cmp::LT: return v < target;
    case orvik::cmp::LTE: return v <= target;
    case orvik::cmp::GT: return v > target;
    case orvik::cmp::GTE: return v >= target;
    default: return v == target;
  }
}

double value_in(const controller::status::Status& s, orvik::claw::Address address) {
  switch (address) {
    case orvik::claw::AMPLITUDE:
    case orvik::claw::ACTUAL_AMPLITUDE: return s.claw_amplitude;
    case orvik::claw::FORCE:
    case orvik::claw::ACTUAL_FORCE: return s.claw_force_sent;
    default: return 0.0;
  }
}

}  // namespace

Async<void> wait_claw_aio(const Robot& robot, orvik::claw::Address address, std::int32_t relation, double target) {
  controller::status::StatusWatcher watcher = robot.get_status_watcher();
  while (const auto s = co_await controller::status::wait_status(watcher)) {
    if (holds(relation, value_in(*s, address), target)) break;
  }
  co_return Result<void>{};
}

}  // namespace velmar::cmd
