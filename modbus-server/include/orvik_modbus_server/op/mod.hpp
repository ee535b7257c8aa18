#pragma once
// The operations of a Modbus connection: the four register tables over the robot command handle, the task
// services and the connection's own register block.
//
// Reads build a 2000-entry image of their table and answer the requested window (entries at or past address
// 2000 read 0). Writes always answer their normal reply once the robot operation behind them has finished,
// whatever its outcome: robot errors are not reported to the master.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orvik_modbus_server/frame.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/init.hpp"

namespace orvik_modbus_server::op {

/// Addresses 0..1999 of every table.
inline constexpr std::size_t kImageSize = 2000;

/// The register block of one connection, read and written through holding registers 300-355; all zero at
/// first, never persisted.
struct Reg {
  std::array<std::uint16_t, 12> joint{};    ///< holding 300-311: six joints, two registers each
  std::array<std::uint16_t, 4> param{};     ///< holding 351-354: acceleration, velocity, time, radius (x1000)
  std::array<std::uint16_t, 6> cart{};      ///< holding 320-325: target pose of movel, movec, kinematics
  std::array<std::uint16_t, 6> cart_via{};  ///< holding 330-335: via pose of movec
  std::uint16_t arc = 0;                    ///< holding 355: arc angle of movec, whole radians, signed
};

/// The block with its lock. Shared by a connection and the write tasks it spawned, which may outlive it.
class RegBlock {
 public:
  RegBlock() { lock_.add_permits(1); }
  /// Held for the copy of a read or write, and for a whole kinematics or move coil.
  class Guard {
   public:
    explicit Guard(velmar::Semaphore& s) : s_(&s) {}
    Guard(Guard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (s_) s_->add_permits(1);
    }

   private:
    velmar::Semaphore* s_;
  };
  boost::asio::awaitable<Guard> lock();
  /// Valid while a Guard is held.
  Reg& reg() noexcept { return reg_; }

 private:
  velmar::Semaphore lock_;
  Reg reg_;
};

class MbOp {
 public:
  MbOp(std::shared_ptr<RegBlock> block, bool simu) : block_(std::move(block)), simu_(simu) {}

  /// The handle of the server's robot side with task id 0; an error when that robot does not exist.
  velmar::Result<velmar::cmd::Robot> rc_cmd() const;

  boost::asio::awaitable<std::vector<bool>> get_coils(std::uint16_t address, std::uint16_t count) const;
  boost::asio::awaitable<std::vector<bool>> get_discretes(std::uint16_t address, std::uint16_t count) const;
  boost::asio::awaitable<std::vector<std::uint16_t>> get_input_regs(std::uint16_t address, std::uint16_t count) const;
  boost::asio::awaitable<std::vector<std::uint16_t>> get_hold_regs(std::uint16_t address, std::uint16_t count) const;

  boost::asio::awaitable<frame::rsp::WriteSingleCoil> set_coil(std::uint16_t address, bool value) const;
  /// Element i at address + i (wrapping at 65536), one after the other.
  boost::asio::awaitable<frame::rsp::WriteMultipleCoils> set_coils(std::uint16_t address, std::vector<bool> values) const;
  boost::asio::awaitable<frame::rsp::WriteSingleRegister> set_reg(std::uint16_t address, std::uint16_t value) const;
  boost::asio::awaitable<frame::rsp::WriteMultipleRegisters> set_regs(std::uint16_t address,
                                                                      std::vector<std::uint16_t> values) const;

 private:
  /// Holding register 350: the shortcut pose's forward and inverse kinematics into the block.
  boost::asio::awaitable<void> load_short_pose(const velmar::cmd::Robot& robot, std::uint16_t n) const;

  std::shared_ptr<RegBlock> block_;
  bool simu_;
};

/// The window [address, address + count) of `image`; entries at or past its end are T{}.
template <class T>
std::vector<T> window(const std::vector<T>& image, std::uint16_t address, std::uint16_t count) {
  std::vector<T> out(count, T{});
  for (std::size_t i = 0; i < count && address + i < image.size(); ++i) out[i] = image[address + i];
  return out;
}

}  // namespace orvik_modbus_server::op
