#pragma once
// Modbus devices shared process-wide: every front end, task and script that names the same device gets the
// same connection, its time limit, its retry count and its failure count.
//   auto ctx = co_await velmar::get_tool()->modbus->get(modbus::Tcp{ip, 502});
//   if (!ctx) return ctx.error();
//   ctx->set_slave(3);                                        // this copy's unit id
//   auto regs = co_await ctx->read_holding_registers(0, 2);   // Result<std::vector<std::uint16_t>>
//
// A device is an external Modbus TCP server, a Modbus RTU server on a pooled serial port (rc/serial.hpp), the
// flange's RS-485 bus reached through the robot's controller, or the IO of the control box, the flange or the
// extra IO board of one robot side presented as a Modbus server (task/modbus_devices.hpp). The TCP and RTU
// clients are libmodbus, each driven by a worker thread of its own; nothing here blocks an executor thread.
//
// Request discipline of a connection: one request at a time (an asynchronous lock shared by every copy of the
// context); each attempt is limited by the shared time limit (600 ms, 0: none) and repeated `retry` times when
// it ran out; a request that completed is followed by a 10 ms pause on the connection. A Modbus exception reply
// and every other failure reach the caller as the error Io. A connection whose last ten requests got no answer
// (time-outs, and for TCP also broken or refused links) counts as disconnected: the next ModbusPool::get opens
// a new one, or keeps the old one when that fails.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "controller/net/modbus/pdu.hpp"
#include "rc/error.hpp"

namespace velmar {
class Velmar;
}
namespace velmar::tool::serial {
class SerialPool;
}

namespace velmar::tool::modbus {

// ---- Addresses -----------------------------------------------------------------------------------------------

/// A Modbus RTU server on the serial port `port` (a device path).
struct Rtu {
  std::string port;
  friend bool operator==(const Rtu&, const Rtu&) = default;
};
/// A Modbus TCP server.
struct Tcp {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  friend bool operator==(const Tcp&, const Tcp&) = default;
};
/// The RS-485 bus of the flange, through the controller of the simulated (`simu`) or the real robot.
struct Flange {
  bool simu = false;
  friend bool operator==(const Flange&, const Flange&) = default;
};
/// The control box's IO of a robot.
struct RobotIo {
  bool simu = false;
  friend bool operator==(const RobotIo&, const RobotIo&) = default;
};
/// The flange's IO of a robot.
struct FlangeIo {
  bool simu = false;
  friend bool operator==(const FlangeIo&, const FlangeIo&) = default;
};
/// The extra IO board's IO of a robot.
struct ExtraIo {
  bool simu = false;
  friend bool operator==(const ExtraIo&, const ExtraIo&) = default;
};

/// What a connection is opened to; the key of the pool.
using Address = std::variant<Rtu, Tcp, Flange, RobotIo, FlangeIo, ExtraIo>;

/// Rtu("/dev/ttyUSB0"), Tcp(192.168.1.20:502), Tcp([::1]:502), Flange { simu: true }, RobotIo { simu: false }.
std::string debug(const Address& a);

// ---- Requests and responses ----------------------------------------------------------------------------------

/// Function codes of the requests (the controller's Modbus frames use the same table).
namespace fc = controller::net::modbus::fc;

/// Exception codes of a Modbus exception reply.
namespace exception {
inline constexpr std::uint8_t kIllegalFunction = 0x01;
inline constexpr std::uint8_t kIllegalDataAddress = 0x02;
inline constexpr std::uint8_t kIllegalDataValue = 0x03;
inline constexpr std::uint8_t kServerDeviceFailure = 0x04;
}  // namespace exception

namespace req {
struct ReadCoils { std::uint16_t address = 0; std::uint16_t quantity = 0; };
struct ReadDiscreteInputs { std::uint16_t address = 0; std::uint16_t quantity = 0; };
struct ReadHoldingRegisters { std::uint16_t address = 0; std::uint16_t quantity = 0; };
struct ReadInputRegisters { std::uint16_t address = 0; std::uint16_t quantity = 0; };
struct WriteSingleCoil { std::uint16_t address = 0; bool value = false; };
struct WriteSingleRegister { std::uint16_t address = 0; std::uint16_t value = 0; };
struct WriteMultipleCoils { std::uint16_t address = 0; std::vector<bool> values; };
struct WriteMultipleRegisters { std::uint16_t address = 0; std::vector<std::uint16_t> values; };
}  // namespace req
/// One request, in function-code order.
using Request = std::variant<req::ReadCoils, req::ReadDiscreteInputs, req::ReadHoldingRegisters,
                             req::ReadInputRegisters, req::WriteSingleCoil, req::WriteSingleRegister,
                             req::WriteMultipleCoils, req::WriteMultipleRegisters>;

namespace rsp {
struct ReadCoils { std::vector<bool> coils; };
struct ReadDiscreteInputs { std::vector<bool> inputs; };
struct ReadHoldingRegisters { std::vector<std::uint16_t> registers; };
struct ReadInputRegisters { std::vector<std::uint16_t> registers; };
struct WriteSingleCoil { std::uint16_t address = 0; bool value = false; };
struct WriteSingleRegister { std::uint16_t address = 0; std::uint16_t value = 0; };
struct WriteMultipleCoils { std::uint16_t address = 0; std::uint16_t quantity = 0; };
struct WriteMultipleRegisters { std::uint16_t address = 0; std::uint16_t quantity = 0; };
/// An exception reply to `function` (without the exception bit).
struct Exception { std::uint8_t function = 0; std::uint8_t code = 0; };
/// Any other answer (a function code the request did not ask for), with its data.
struct Other { std::uint8_t function = 0; std::vector<std::uint8_t> data; };
}  // namespace rsp
/// One answer; the first eight alternatives line up with the requests.
using Response = std::variant<rsp::ReadCoils, rsp::ReadDiscreteInputs, rsp::ReadHoldingRegisters,
                              rsp::ReadInputRegisters, rsp::WriteSingleCoil, rsp::WriteSingleRegister,
                              rsp::WriteMultipleCoils, rsp::WriteMultipleRegisters, rsp::Exception, rsp::Other>;

/// The I/O error a caller sees for an exception reply (kind Unsupported for an illegal function, InvalidInput
/// for an illegal data address or value, Other for the rest).
Error exception_error(const rsp::Exception& e);

// ---- Devices -------------------------------------------------------------------------------------------------

/// What one attempt of a request came to: the device's answer or its error; nullopt when the attempt ran out of
/// its time limit.
using Attempt = std::optional<Result<Response>>;

/// A connection behind a context. Its operations are called with the context's device lock held, one at a
/// time.
class Device {
 public:
  virtual ~Device() = default;
  /// The unit id of the following requests.
  virtual void set_slave(std::uint8_t slave) = 0;
  /// One attempt, limited to `limit` (none: no limit). The context also bounds the wait itself; a device whose
  /// framing has a time limit of its own sets it from `limit`.
  virtual boost::asio::awaitable<Attempt> call(Request request, std::optional<std::chrono::milliseconds> limit) = 0;
  /// The device's debug form.
  virtual std::string debug() const = 0;
  /// Whether a failed attempt (an error, not a time-out) counts as a completed exchange. A TCP link that
  /// failed does not: only a reply proves it alive.
  virtual bool failure_completes() const { return true; }
  /// A device with a request time limit of its own (the flange tunnel) takes `ms` and answers true; the
  /// context then keeps no limit of its own.
  virtual bool take_timeout(std::uint32_t /*ms*/) { return false; }
};

// ---- Context -------------------------------------------------------------------------------------------------

/// A context's time limit at creation, milliseconds (a flange tunnel's context: 0).
inline constexpr std::uint32_t kDefaultTimeout = 600;
/// Requests in a row without an answer after which a connection counts as disconnected.
inline constexpr std::uint32_t kMaxFailures = 10;
/// The pause a connection keeps after each completed exchange.
inline constexpr std::chrono::milliseconds kSpacing{10};

namespace detail {
struct Shared;
}

/// A handle on one pooled connection. Copies are cheap and share the device, its lock, the time limit, the
/// retry count and the failure count; each copy has its own unit id. Thread: any; each copy used by one
/// coroutine at a time.
class Context {
 public:
  /// A new connection around `device`, with `timeout` ms, no retry, no failure and unit id 0.
  Context(std::shared_ptr<Device> device, std::uint32_t timeout);

  std::uint32_t timeout() const noexcept;
  std::uint32_t retry() const noexcept;
  std::uint32_t failures() const noexcept;
  /// True while fewer than kMaxFailures requests in a row went unanswered.
  bool is_connected() const noexcept;
  std::uint8_t slave() const noexcept { return slave_; }
  /// Sets this copy's unit id; other copies keep theirs.
  void set_slave(std::uint8_t slave) noexcept { slave_ = slave; }
  /// The shared time limit of one attempt (ms, 0: none); a flange tunnel takes it as its own limit (held
  /// within 100..600 ms, 0 meaning 600) and the context keeps 0. Waits for the device lock.
  boost::asio::awaitable<void> set_timeout(std::uint32_t ms) const;
  /// Further attempts after one that ran out of time (unchecked).
  boost::asio::awaitable<void> set_retry(std::uint32_t retry) const;
  /// Whether both handles are copies of one connection.
  bool same_connection(const Context& o) const noexcept { return shared_ == o.shared_; }

  boost::asio::awaitable<Result<std::vector<bool>>> read_coils(std::uint16_t address, std::uint16_t count) const;
  boost::asio::awaitable<Result<std::vector<bool>>> read_discrete_inputs(std::uint16_t address,
                                                                         std::uint16_t count) const;
  boost::asio::awaitable<Result<std::vector<std::uint16_t>>> read_holding_registers(std::uint16_t address,
                                                                                    std::uint16_t count) const;
  boost::asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_registers(std::uint16_t address,
                                                                                  std::uint16_t count) const;
  boost::asio::awaitable<Result<void>> write_single_coil(std::uint16_t address, bool value) const;
  boost::asio::awaitable<Result<void>> write_single_register(std::uint16_t address, std::uint16_t value) const;
  boost::asio::awaitable<Result<void>> write_multiple_coils(std::uint16_t address, std::vector<bool> values) const;
  boost::asio::awaitable<Result<void>> write_multiple_registers(std::uint16_t address,
                                                                std::vector<std::uint16_t> values) const;

  /// One request under the connection's discipline: the answer of the request's own function, or Io (an
  /// exception reply, a device error, "timed out" when every attempt ran out, InvalidData for an answer of
  /// another function).
  boost::asio::awaitable<Result<Response>> request(Request r) const;

 private:
  std::shared_ptr<detail::Shared> shared_;
  std::uint8_t slave_ = 0;
};

// ---- Pool ----------------------------------------------------------------------------------------------------

/// The bound of ModbusPool::get, waiting for the pool included.
inline constexpr std::chrono::seconds kGetLimit{10};

/// Finds the robot instance of a side (velmar::get by default).
using RobotLookup = std::function<Result<const Velmar*>(bool simu)>;

/// The process-wide Modbus connections by address. Entries are added or replaced, never removed.
/// Thread: any; lookups and creations are served one after another (an asynchronous lock, taken before the
/// serial pool's).
class ModbusPool {
 public:
  /// RTU connections take their ports from `serial`; internal devices their robot from `robots`.
  explicit ModbusPool(std::shared_ptr<serial::SerialPool> serial, RobotLookup robots = {});
  ~ModbusPool();
  ModbusPool(const ModbusPool&) = delete;
  ModbusPool& operator=(const ModbusPool&) = delete;

  /// The connection to `address` (unit id 0): the stored one while it is connected; otherwise a new one,
  /// logged at Info ("velmar::tool::modbus", "open modbus <address debug>"), or, when that cannot be opened,
  /// the stale one. Errors: Io (connection refused, port not opened; "timed out" after kGetLimit), the robot
  /// lookup's error for an internal device of a missing robot.
  boost::asio::awaitable<Result<Context>> get(Address address);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmar::tool::modbus
