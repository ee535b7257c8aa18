#pragma once
// The operations of a Modbus connection: the four register tables over the robot command handle, the task
// services and the connection's own register block.
//
// Reads answer the requested window of their table's 2000 addresses (entries at or past address 2000 read 0),
// asking the robot only for the entries that fall in it. A write answers its normal reply once the robot
// operation behind it has succeeded, and an exception code (exception_of) once the robot refused it; a write of
// several entries stops at the first refused one (those before it stay written).
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orvik_modbus_server/frame.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/init.hpp"

namespace orvik_modbus_server::op {

/// A write's normal reply, or the exception code of its refusal.
template <class T>
using Written = std::expected<T, frame::ExceptionCode>;

/// The exception code of an error of the robot handle, by what kind of no it is (velmar::Error::Refusal):
/// ServerDeviceBusy for a refusal for now (a pending motion, an upgrade, a stop or a power-down under way, the
/// stores busy or held for a restore); IllegalDataValue for a value refused on its merits (the handle's checks;
/// the controller's InvalidData, BeyondLimit and KdlErr; Json); ServerDeviceFailure for the rest (the
/// controller's other refusals and failures, Ignored, a time-out, an input/output error, no robot).
frame::ExceptionCode exception_of(const velmar::Error& e);

/// `echo` when the robot operation behind a write succeeded, else the exception code of its error.
template <class T, class R>
Written<T> written(const velmar::Result<R>& r, T echo) {
  if (!r) return std::unexpected(exception_of(r.error()));
  return echo;
}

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

  boost::asio::awaitable<Written<frame::rsp::WriteSingleCoil>> set_coil(std::uint16_t address, bool value) const;
  /// Element i at address + i (wrapping at 65536), one after the other, up to the first refused one.
  boost::asio::awaitable<Written<frame::rsp::WriteMultipleCoils>> set_coils(std::uint16_t address,
                                                                            std::vector<bool> values) const;
  boost::asio::awaitable<Written<frame::rsp::WriteSingleRegister>> set_reg(std::uint16_t address,
                                                                           std::uint16_t value) const;
  boost::asio::awaitable<Written<frame::rsp::WriteMultipleRegisters>> set_regs(std::uint16_t address,
                                                                               std::vector<std::uint16_t> values) const;

 private:
  /// Holding register 350: the shortcut pose's forward and inverse kinematics into the block (nothing when
  /// the shortcut or its pose is missing); the error of a refused kinematics query.
  boost::asio::awaitable<velmar::Result<void>> load_short_pose(const velmar::cmd::Robot& robot,
                                                               std::uint16_t n) const;

  std::shared_ptr<RegBlock> block_;
  bool simu_;
};

/// The requested window [address, address + count) of a table, filled entry by entry; entries never set
/// stay T{}.
template <class T>
class Window {
 public:
  Window(std::uint16_t address, std::uint16_t count) : first_(address), out_(count, T{}) {}

  /// Whether any of the table addresses [first, first + n) falls in the window.
  bool touches(std::size_t first, std::size_t n) const noexcept {
    return first < first_ + out_.size() && first_ < first + n;
  }
  /// The part of [first, first + n) in the window, as an offset from `first` and a length (0 when outside).
  std::pair<std::size_t, std::size_t> overlap(std::size_t first, std::size_t n) const noexcept {
    const std::size_t lo = std::max(first, first_);
    const std::size_t hi = std::min(first + n, first_ + out_.size());
    return lo < hi ? std::pair{lo - first, hi - lo} : std::pair<std::size_t, std::size_t>{0, 0};
  }
  /// Table address `at`; ignored outside the window and past the table's end.
  void set(std::size_t at, T v) {
    if (at >= first_ && at < first_ + out_.size() && at < kImageSize) out_[at - first_] = v;
  }
  /// Entry i of `values` at table address first + i.
  template <class Range>
  void put(std::size_t first, const Range& values) {
    std::size_t at = first;
    for (auto v : values) set(at++, static_cast<T>(v));
  }
  std::vector<T> take() && { return std::move(out_); }

 private:
  std::size_t first_;
  std::vector<T> out_;
};

}  // namespace orvik_modbus_server::op
