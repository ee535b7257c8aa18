// Input and holding registers.
#include <algorithm>

#include "controller/status/status.hpp"
#include "orvik/dynamic.pb.h"
#include "orvik/io.pb.h"
#include "orvik/led.pb.h"
#include "orvik/shortcut.pb.h"
#include "orvik_modbus_server/op/convert.hpp"
#include "orvik_modbus_server/op/mod.hpp"
#include "rc/error.hpp"
#include "task/commands.hpp"

namespace orvik_modbus_server::op {

namespace {

using convert::clamp_u16;
using convert::saturate16;

using Regs = Window<std::uint16_t>;

// A failed analog read is skipped, so the rest of the requested registers are still answered.
void put_analog(Regs& w, std::size_t first, const velmar::Result<std::vector<std::int16_t>>& v) {
  if (v) w.put(first, *v);
}

std::int16_t as_signed(std::uint16_t v) { return static_cast<std::int16_t>(v); }

}  // namespace

// Builds the reply in a window over the requested addresses and fills in the parts that overlap
// known entries. There is no error path: without a robot handle the window is returned as it was
// created.
boost::asio::awaitable<std::vector<std::uint16_t>> MbOp::get_input_regs(std::uint16_t address,
                                                                        std::uint16_t count) const {
  Regs w(address, count);
  // Every entry of the robot lies in 300..601.
  if (!w.touches(300, 302)) co_return std::move(w).take();
  if (auto robot = rc_cmd()) {
    const auto s = robot->get_status();
    if (w.touches(300, 12)) {
      std::vector<double> joints(s->joint_actual_pos.begin(), s->joint_actual_pos.end());
      // Each joint takes two words, so six fill 300..311; a seventh would spill into 312 and 313.
      joints.resize(std::min<std::size_t>(joints.size(), 6));  // the table has room for six joints
      w.put(300, convert::motion::jpose2reg(joints));
    }
    // The overlap check spares the pose computation when none of its six registers was asked for.
    if (w.touches(320, 6)) w.put(320, convert::motion::cpose2reg(robot->get_actual_tcp_pose()));
    if (w.touches(500, 2)) put_analog(w, 500, robot->get_ais(orvik::io::ROBOT, 0, 2));
    if (w.touches(520, 2)) put_analog(w, 520, robot->get_ais(orvik::io::EXTRA, 0, 2));
    w.set(600, clamp_u16(s->claw_force_sent));
    w.set(601, clamp_u16(s->claw_amplitude));
  }
  co_return std::move(w).take();
}

// Combines two sources: live robot values, and the connection's own register block at 300..355.
// The block is served even when no robot handle can be had, because the two parts are filled
// independently.
boost::asio::awaitable<std::vector<std::uint16_t>> MbOp::get_hold_regs(std::uint16_t address,
                                                                       std::uint16_t count) const {
  Regs w(address, count);
  // Every entry of the robot lies in 200..1255.
  if (w.touches(200, 1056)) {
    if (auto robot = rc_cmd()) {
      const auto s = robot->get_status();
      w.set(200, static_cast<std::uint16_t>(robot->get_velocity_factor()));
      if (w.touches(210, 6)) w.put(210, convert::motion::cpose2reg(robot->get_tcp()));
      // Thousandths, unsigned: a mass of 1.5 reads as 1500, and values above 65.535 stay at 65535.
      w.set(220, clamp_u16(s->payload.mass * 1000.0));
      // Thousandths in two's complement: -0.05 becomes -50, read as 0xFFCE.
      for (std::size_t i = 0; i < 3; ++i) w.set(221 + i, saturate16(s->payload.cog[i] * 1000.0));
      for (std::size_t i = 0; i < 3; ++i) w.set(230 + i, saturate16(s->gravity[i] * 1000.0));
      if (w.touches(500, 2)) put_analog(w, 500, robot->get_aos(orvik::io::ROBOT, 0, 2));
      if (w.touches(520, 2)) put_analog(w, 520, robot->get_aos(orvik::io::EXTRA, 0, 2));
      w.set(600, clamp_u16(s->claw_force_cmd));
      w.set(601, clamp_u16(s->claw_amplitude_cmd));
      w.set(700, static_cast<std::uint16_t>(s->current_led.mode));
      w.set(701, static_cast<std::uint16_t>(s->current_led.speed));
      if (w.touches(702, 1))
        w.set(702, convert::led::colors2reg(std::span(s->current_led.colors.data(), s->current_led.colors.size())));
      w.set(710, static_cast<std::uint16_t>(s->current_voice));
      w.set(711, static_cast<std::uint16_t>(s->current_volume));
      // The overlap is relative to 1000, so i is the signal index itself and stays below 256,
      // which keeps the cast lossless. Only requested signals are looked up, and one that fails is
      // skipped.
      const auto [from, n] = w.overlap(1000, 256);
      for (std::size_t i = from; i < from + n; ++i) {
        if (auto sig = velmar::cmd::signal::get_signal(*robot, static_cast<std::uint8_t>(i)))
          w.set(1000 + i, static_cast<std::uint16_t>(*sig));
      }
    }
  }
  if (w.touches(300, 56)) {
    // One guard covers all five copies, so a writer taking the same lock cannot change the block
    // between them.
    auto guard = co_await block_->lock();
    const Reg& r = block_->reg();
    w.put(300, r.joint);
    w.put(320, r.cart);
    w.put(330, r.cart_via);
    w.put(351, r.param);
    w.set(355, r.arc);
  }
  co_return std::move(w).take();
}

// Writes one register. Addresses held in the connection's block are stored and echoed first,
// without needing a robot; the others become a robot command whose outcome ends up in done. An
// address that matches no branch issues no command and leaves done at its default value.
boost::asio::awaitable<Written<frame::rsp::WriteSingleRegister>> MbOp::set_reg(std::uint16_t address,
                                                                               std::uint16_t v) const {
  const frame::rsp::WriteSingleRegister echo{address, v};
  // The connection's register block.
  const auto store = [&](auto& field, std::size_t first) -> boost::asio::awaitable<void> {
    // This lambda is a coroutine that captures locals by reference, so each call has to be awaited
    // while set_reg is still running. The field reference is formed before the lock, but the
    // element is written only under it: address 305 with first 300 sets joint[5].
    auto guard = co_await block_->lock();
    field[address - first] = v;
  };
  if (address >= 300 && address <= 311) { co_await store(block_->reg().joint, 300); co_return echo; }
  if (address >= 320 && address <= 325) { co_await store(block_->reg().cart, 320); co_return echo; }
  if (address >= 330 && address <= 335) { co_await store(block_->reg().cart_via, 330); co_return echo; }
  if (address >= 351 && address <= 354) { co_await store(block_->reg().param, 351); co_return echo; }
  if (address == 355) {
    auto guard = co_await block_->lock();
    block_->reg().arc = v;
    co_return echo;
  }

  // From here on a robot handle is required; failing to get one ends the write with that error.
  auto rc = rc_cmd();
  if (!rc) co_return written(rc, echo);
  const auto& robot = *rc;
  // Each awaited value goes into a local first (GCC 12 and co_await inside larger expressions, see lib.cpp).
  velmar::Result<void> done;
  if (address == 200) {
    // Values above 100 are capped, not refused: 250 sets 100.
    done = co_await robot.set_velocity_factor(std::min<std::int32_t>(v, 100));
  } else if (address >= 210 && address <= 215) {
    // set_tcp takes a whole pose, so the current one is encoded, one word is replaced and all six
    // are decoded again. Address 213 replaces word 3, the x rotation; the other five are sent back
    // at register resolution.
    auto regs = convert::motion::cpose2reg(robot.get_tcp());
    regs[address - 210] = v;
    done = co_await robot.set_tcp(convert::motion::reg2cpose(regs));
  } else if (address == 220) {
    // Mass and centre of mass share one command; the part not being written is passed as nullopt.
    done = co_await robot.set_payload(v / 1000.0, std::nullopt);
  } else if (address >= 221 && address <= 223) {
    // Signed, like the read: writing back what was read gives the same centre of mass.
    auto cog = robot.get_payload().cog();
    const double m = as_signed(v) / 1000.0;
    if (address == 221) cog.set_x(m);
    else if (address == 222) cog.set_y(m);
    else cog.set_z(m);
    done = co_await robot.set_payload(std::nullopt, cog);
  } else if (address >= 230 && address <= 232) {
    // Signed, like the read: writing back what was read gives the same gravity vector.
    auto g = robot.get_gravity();
    // 0xD9AE is -9810 as a signed word, so it sets -9.81.
    const double x = as_signed(v) / 1000.0;
    if (address == 230) g.set_x(x);
    else if (address == 231) g.set_y(x);
    else g.set_z(x);
    done = co_await robot.set_gravity(g);
  } else if (address == 350) {
    // The pose is not sent to the robot as a motion: it lands in the block's joint and Cartesian
    // registers, where later reads find it.
    done = co_await load_short_pose(robot, v);
  } else if (address == 400) {
    auto id = co_await velmar::cmd::hook::exec_short_task(robot, v);
    // This call has its own result type, so it is answered here instead of through done.
    co_return written(id, echo);
  } else if (address == 500 || address == 501) {
    done = co_await robot.set_ao(orvik::io::ROBOT, static_cast<std::uint16_t>(address - 500), as_signed(v));
  } else if (address == 520 || address == 521) {
    done = co_await robot.set_ao(orvik::io::EXTRA, static_cast<std::uint16_t>(address - 520), as_signed(v));
  } else if (address == 600) {
    done = co_await robot.set_claw(static_cast<double>(v), std::nullopt);
  } else if (address == 601) {
    done = co_await robot.set_claw(std::nullopt, static_cast<double>(v));
  } else if (address >= 700 && address <= 702) {
    // Starts from the current LED settings, so writing one of the three registers keeps the other
    // two.
    auto led = robot.get_led();
    if (address == 700) led.set_mode(static_cast<orvik::led::LedMode>(v));
    else if (address == 701) led.set_speed(static_cast<orvik::led::LedSpeed>(v));
    else {
      // Without the clear, the four new colours would be appended to the old ones.
      led.clear_colors();
      for (auto c : convert::led::reg2colors(v)) led.add_colors(static_cast<orvik::led::LedColor>(c));
    }
    done = co_await robot.set_led(std::move(led));
  } else if (address == 710 || address == 711) {
    const auto s = robot.get_status();
    // The command sets voice and volume together, so the one not addressed is resent from the
    // status. A voice of 16 or more, or a volume of 4 or more, becomes 0: writing 20 to 710
    // selects voice 0.
    const auto voice = address == 710 ? (v < 16 ? v : 0u) : s->current_voice;
    const auto volume = address == 711 ? (v < 4 ? v : 0u) : s->current_volume;
    done = co_await robot.set_voice(static_cast<orvik::led::VoiceKind>(voice), static_cast<orvik::led::Volume>(volume));
  } else if (address >= 1000 && address <= 1255) {
    done = velmar::cmd::signal::set_signal(robot, static_cast<std::uint8_t>(address - 1000), v);
  }
  co_return written(done, echo);
}

// Looks up shortcut n, loads its pose and stores both its forms in the connection's block. A
// missing shortcut or pose counts as success and changes nothing; a kinematics error is returned.
// If only the inverse step fails, the Cartesian registers have already been replaced.
boost::asio::awaitable<velmar::Result<void>> MbOp::load_short_pose(const velmar::cmd::Robot& robot,
                                                                  std::uint16_t n) const {
  const auto shortcut = robot.get_short_pose(n);
  if (!shortcut) co_return velmar::Result<void>{};
  auto pose = robot.load_pose(shortcut->name(), shortcut->dir());
  if (!pose || !*pose) co_return velmar::Result<void>{};
  auto cart = co_await robot.kinematics_forward(**pose);
  if (!cart) co_return std::unexpected(std::move(cart.error()));
  {
    // The inner scope releases the lock before the inverse kinematics is awaited, so other users
    // of the block do not wait for it.
    const auto regs = convert::motion::cpose2reg(*cart);
    auto guard = co_await block_->lock();
    std::copy(regs.begin(), regs.end(), block_->reg().cart.begin());
  }
  auto joints = co_await robot.kinematics_inverse(**pose, std::nullopt);
  if (!joints) co_return std::unexpected(std::move(joints.error()));
  // Six joints give the twelve words of the joint registers. With another count the old joint
  // registers stay and the call still succeeds.
  if (joints->joint_size() == 6) {
    const auto regs = convert::motion::jpose2reg(std::vector<double>(joints->joint().begin(), joints->joint().end()));
    auto guard = co_await block_->lock();
    std::copy(regs.begin(), regs.end(), block_->reg().joint.begin());
  }
  co_return velmar::Result<void>{};
}

}  // namespace orvik_modbus_server::op
