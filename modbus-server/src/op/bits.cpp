// Coils and discrete inputs.
#include <algorithm>

#include "controller/status/status.hpp"
#include "orvik/io.pb.h"
#include "orvik/led.pb.h"
#include "orvik/motion.pb.h"
#include "orvik_modbus_server/op/convert.hpp"
#include "orvik_modbus_server/op/mod.hpp"
#include "rc/error.hpp"
#include "task/commands.hpp"

namespace orvik_modbus_server::op {

namespace {

using orvik::io::IoDevice;

// A run of consecutive table addresses that stand for the pins of one device; pin = address -
// first.
struct IoGroup {
  std::uint16_t first;  ///< table address of pin 0
  IoDevice device;
  std::uint16_t count;
};
// Used for reading discretes and for reading and writing coils, so a change here moves all three.
// Address 523 is pin 3 of EXTRA. Addresses between the groups, such as 508, belong to no pin and
// read false.
constexpr IoGroup kIoGroups[] = {{500, orvik::io::ROBOT, 8}, {510, orvik::io::FLANGE, 2}, {520, orvik::io::EXTRA, 12}};

using Bits = Window<bool>;

// A failed query leaves its group false and doesn't disturb the other groups of the same read.
void fill(Bits& w, std::uint16_t first, const velmar::Result<std::vector<bool>>& values) {
  if (values) w.put(first, *values);
}

// The registers hold thousandths, unsigned: 1500 becomes 1.5, and the largest value is 65.535.
orvik::motion::MoveParam move_param(const Reg& r) {
  orvik::motion::MoveParam p;
  p.set_acc(r.param[0] / 1000.0);
  p.set_velocity(r.param[1] / 1000.0);
  p.set_time(r.param[2] / 1000.0);
  p.set_radius(r.param[3] / 1000.0);
  return p;
}

// Expects the twelve joint registers of the block, two for each joint.
velmar::cmd::Pose joint_pose(std::span<const std::uint16_t> regs) {
  velmar::cmd::Pose p;
  p.set_kind(orvik::posture::pose::JOINT);
  for (double a : convert::motion::reg2jpose(regs)) p.mutable_joint()->add_joint(a);
  return p;
}

velmar::cmd::Pose cart_pose(std::span<const std::uint16_t> regs) {
  velmar::cmd::Pose p;
  p.set_kind(orvik::posture::pose::CARTESIAN);
  *p.mutable_cart() = convert::motion::reg2cpose(regs);
  return p;
}

}  // namespace

boost::asio::awaitable<std::vector<bool>> MbOp::get_discretes(std::uint16_t address, std::uint16_t count) const {
  Bits w(address, count);
  // Settled before rc_cmd(), so a window without pins is answered with false entries even when
  // there is no robot.
  if (!std::ranges::any_of(kIoGroups, [&](const IoGroup& g) { return w.touches(g.first, g.count); }))
    co_return std::move(w).take();
  if (auto robot = rc_cmd()) {
    for (const auto& g : kIoGroups)
      if (w.touches(g.first, g.count)) fill(w, g.first, robot->get_dis(g.device, 0, g.count));
  }
  co_return std::move(w).take();
}

// A read has no way to report an error: without a robot, or when a query fails, the entries
// concerned keep a fallback value.
boost::asio::awaitable<std::vector<bool>> MbOp::get_coils(std::uint16_t address, std::uint16_t count) const {
  Bits w(address, count);
  // Every entry of the robot lies in 100..720.
  if (!w.touches(100, 621)) co_return std::move(w).take();
  if (auto robot = rc_cmd()) {
    const auto s = robot->get_status();
    if (w.touches(100, 1))
      w.set(100, std::all_of(s->joint_enabled.begin(), s->joint_enabled.end(), [](bool b) { return b; }));
    // Set without asking whether they are wanted: the status is already at hand, and Window::set
    // drops what lies outside the window.
    w.set(101, s->arm_stopped || s->is_stopping());
    w.set(102, s->estop_reason != controller::status::EstopReason::None);
    w.set(354, s->teaching);
    w.set(720, s->current_fan == static_cast<std::uint32_t>(orvik::led::OPEN_FAN));
    if (w.touches(400, 2)) {
      const auto main = velmar::cmd::task::load_main_task(*robot);
      // A failed load counts as no main task, so 400 then reads true and 401 false.
      const bool has_main = main && main->has_value();
      w.set(400, !has_main);
      w.set(401, has_main && (*main)->state() == orvik::task::PAUSE);
    }
    for (const auto& g : kIoGroups)
      if (w.touches(g.first, g.count)) fill(w, g.first, robot->get_dos(g.device, 0, g.count));
  }
  co_return std::move(w).take();
}

// Tries the pins first, then the coils that act on both values, then those that act only on true.
// The order matters: the early return for false sits between the two switches.
boost::asio::awaitable<Written<frame::rsp::WriteSingleCoil>> MbOp::set_coil(std::uint16_t address,
                                                                            bool value) const {
  const frame::rsp::WriteSingleCoil echo{address, value};
  auto rc = rc_cmd();
  if (!rc) co_return written(rc, echo);
  const auto& robot = *rc;
  for (const auto& g : kIoGroups) {
    if (address >= g.first && address < g.first + g.count) {
      auto r = co_await robot.set_do(g.device, static_cast<std::uint16_t>(address - g.first), value);
      co_return written(r, echo);
    }
  }
  // Each awaited value goes into a local first (GCC 12 and co_await inside larger expressions, see lib.cpp).
  velmar::Result<void> done;
  // For these coils false is a command of its own: writing false to 401 resumes the task, and to
  // 354 ends teach mode.
  switch (address) {
    case 100:
      if (value) done = co_await robot.start_sys();
      else done = co_await robot.stop_joint();
      co_return written(done, echo);
    case 354:
      if (value) done = co_await robot.teach_mode();
      else done = co_await robot.end_teach_mode();
      co_return written(done, echo);
    case 401:
      done = value ? velmar::cmd::task::pause_task(robot, std::nullopt)
                   : velmar::cmd::task::resume_task(robot, std::nullopt);
      co_return written(done, echo);
    case 720:
      done = co_await robot.set_fan(value ? orvik::led::OPEN_FAN : orvik::led::CLOSE_FAN);
      co_return written(done, echo);
    default:
      break;
  }
  // The coils below are triggers. Writing false to one, for instance to reset it, does nothing and
  // gets the normal reply.
  if (!value) co_return echo;
  switch (address) {
    case 101: done = co_await robot.stop_move(); co_return written(done, echo);
    case 102: done = co_await robot.off(); co_return written(done, echo);
    // A power-down is answered as on every front end: the box goes down, whatever the arm answered.
    case 110: (void)co_await robot.powerdown(); break;
    case 111: done = co_await robot.reboot(); co_return written(done, echo);
    case 400: done = co_await robot.cancel_task(std::nullopt); co_return written(done, echo);
    // Forward kinematics from the block's joint registers into its cart registers. The lock is
    // held across the query, so no other write can change the joints before their pose is stored;
    // a refused query leaves cart unchanged.
    case 300: {
      auto guard = co_await block_->lock();
      auto& r = block_->reg();
      auto cart = co_await robot.kinematics_forward(joint_pose(r.joint));
      if (!cart) co_return written(cart, echo);
      const auto regs = convert::motion::cpose2reg(*cart);
      std::copy(regs.begin(), regs.end(), r.cart.begin());
      break;
    }
    // The reverse of 300: from cart to joint, under the same lock.
    case 301: {
      auto guard = co_await block_->lock();
      auto& r = block_->reg();
      auto joints = co_await robot.kinematics_inverse(cart_pose(r.cart), std::nullopt);
      if (!joints) co_return written(joints, echo);
      // The block has room for six joints: a result of another length leaves it unchanged.
      if (joints->joint_size() == 6) {
        const auto regs = convert::motion::jpose2reg(std::vector<double>(joints->joint().begin(), joints->joint().end()));
        std::copy(regs.begin(), regs.end(), r.joint.begin());
      }
      break;
    }
    case 350:
    case 351:
    case 352:
    case 353: {
      auto guard = co_await block_->lock();
      // The guard lives until the co_return, so moves started through one block are issued one
      // after the other, each from a consistent set of registers.
      const Reg r = block_->reg();
      const auto param = move_param(r);
      velmar::Result<std::uint32_t> id;
      // 350 and 353 aim at the joint registers, 351 and 352 at cart; 352 passes the via pose
      // before the target. The arc register is read as signed, so 65535 means -1.
      if (address == 350) id = co_await robot.movej(joint_pose(r.joint), param);
      else if (address == 351) id = co_await robot.movel(cart_pose(r.cart), param);
      else if (address == 352)
        id = co_await robot.movec(cart_pose(r.cart_via), cart_pose(r.cart), static_cast<std::int16_t>(r.arc), param);
      else id = co_await robot.towardj(joint_pose(r.joint), param);
      // The id only shows that the move was accepted; the reply doesn't carry it.
      co_return written(id, echo);
    }
    default:
      break;
  }
  // Also the answer for an address with no operation behind it, such as 508.
  co_return echo;
}

}  // namespace orvik_modbus_server::op
