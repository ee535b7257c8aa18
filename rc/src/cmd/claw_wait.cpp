// The comparisons of the waits on IO and claw values, and waiting for a claw value: checked at each new status
// snapshot.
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

// Must stay in step with Robot::get_claw_aio, so that a wait compares the same number that a read
// returns.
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

// Two levels have no useful order, so LT and GT both mean "differs": with GT, input false against
// target true holds just as true against false does. Every other relation, LTE, GTE and unknown
// numbers included, means "equal".
bool digital_holds(std::int32_t relation, bool input, bool target) noexcept {
  const bool same = input == target;
  switch (relation) {
    case orvik::cmp::NEQ:
    case orvik::cmp::LT:
    case orvik::cmp::GT: return !same;
    default: return same;
  }
}

// A relation number outside the listed ones is compared as equality.
bool int_holds(std::int32_t relation, std::int64_t v, std::int64_t target) noexcept {
  switch (relation) {
    case orvik::cmp::NEQ: return v != target;
    case orvik::cmp::LT: return v < target;
    case orvik::cmp::LTE: return v <= target;
    case orvik::cmp::GT: return v > target;
    case orvik::cmp::GTE: return v >= target;
    default: return v == target;
  }
}

bool float_holds(std::int32_t relation, double v, double target) noexcept {
  // Needed for NEQ: NaN != 5.0 is true in C++, so without this line a missing reading would
  // satisfy it. Equality below is exact, with no tolerance.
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

// Tests the relation once per status snapshot and has no time limit of its own. A NaN target can
// never hold, and an address that value_in does not know is compared as 0.0.
Async<void> wait_claw_aio(const Robot& robot, orvik::claw::Address address, std::int32_t relation, double target) {
  controller::status::StatusWatcher watcher = robot.get_status_watcher();
  while (const auto s = co_await controller::status::wait_status(watcher)) {
    if (float_holds(relation, value_in(*s, address), target)) break;
  }
  co_return Result<void>{};
}

}  // namespace velmar::cmd
