#include "orvik_modbus_server/op/mod.hpp"

#include "kvdb/kvdb.hpp"
#include "orvik/dynamic.pb.h"
#include "orvik/io.pb.h"
#include "orvik/led.pb.h"
#include "orvik_modbus_server/op/convert.hpp"
#include "rc/error.hpp"
#include "rc/velmar.hpp"

namespace orvik_modbus_server::op {

boost::asio::awaitable<RegBlock::Guard> RegBlock::lock() {
  // Free (the usual case: a connection's requests are served one at a time) it is taken on the spot; the
  // waiting acquire would go through the executor's queue even then. A permit given back goes straight to a
  // waiter, so taking one here never overtakes a waiting writer.
  if (!lock_.try_acquire()) co_await lock_.acquire();
  co_return Guard(lock_);
}

velmar::Result<velmar::cmd::Robot> MbOp::rc_cmd() const {
  auto rc = velmar::get(simu_);
  if (!rc) return std::unexpected(rc.error());
  return velmar::cmd::Robot{**rc, 0};
}

boost::asio::awaitable<Written<frame::rsp::WriteMultipleCoils>> MbOp::set_coils(std::uint16_t address,
                                                                                std::vector<bool> values) const {
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto w = co_await set_coil(static_cast<std::uint16_t>(address + i), values[i]);
    if (!w) co_return std::unexpected(w.error());
  }
  co_return frame::rsp::WriteMultipleCoils{address, static_cast<std::uint16_t>(values.size())};
}

boost::asio::awaitable<Written<frame::rsp::WriteMultipleRegisters>> MbOp::set_regs(
    std::uint16_t address, std::vector<std::uint16_t> values) const {
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto w = co_await set_reg(static_cast<std::uint16_t>(address + i), values[i]);
    if (!w) co_return std::unexpected(w.error());
  }
  co_return frame::rsp::WriteMultipleRegisters{address, static_cast<std::uint16_t>(values.size())};
}

frame::ExceptionCode exception_of(const velmar::Error& e) {
  using controller::cmd::state::CmdError;
  using Kind = velmar::Error::Kind;
  switch (e.kind()) {
    case Kind::Cmd: {
      const auto& s = *e.cmd_state();
      if (!s.is_faild()) return frame::ExceptionCode::ServerDeviceFailure;  // Ignored, or no final state
      switch (s.error().kind) {
        case CmdError::Kind::Moving:
        case CmdError::Kind::Otaing:
          return frame::ExceptionCode::ServerDeviceBusy;
        case CmdError::Kind::InvalidData:
        case CmdError::Kind::BeyondLimit:
        case CmdError::Kind::KdlErr:
          return frame::ExceptionCode::IllegalDataValue;
        default:
          return frame::ExceptionCode::ServerDeviceFailure;
      }
    }
    case Kind::Custom: {
      const std::string& text = *e.custom_text();
      if (text == velmar::cmd::kPowerdownUnderWay) return frame::ExceptionCode::ServerDeviceBusy;
      // The stores' refusals reach the handle's callers as their texts.
      if (orvik_kvdb::is_refusal(text)) return frame::ExceptionCode::ServerDeviceFailure;
      return frame::ExceptionCode::IllegalDataValue;
    }
    case Kind::Json:
      return frame::ExceptionCode::IllegalDataValue;
    default:
      return frame::ExceptionCode::ServerDeviceFailure;
  }
}

}  // namespace orvik_modbus_server::op
