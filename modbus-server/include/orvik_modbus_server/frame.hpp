#pragma once
// Modbus TCP framing (MBAP header + protocol data unit) of the server side: requests are decoded from the bytes
// a connection has received, replies are encoded with the request's transaction and unit identifiers.
// Multi-byte numbers are big-endian; coils are packed least significant bit first.
//
// A frame is at most kMaxFrameBytes long, so a connection never needs to hold more than that many bytes.
// Decoding distinguishes three outcomes: a whole request (and the bytes it used), "not yet" (the frame is
// incomplete: read more), and a framing error (the stream cannot be resynchronised: close the connection).
// Counts are decoded as sent: a read of 2001 coils is a well-formed request that the service refuses, while a
// write whose byte count does not match its count is a framing error.
// Pure functions, any thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvik_modbus_server::frame {

/// MBAP header (7 bytes) plus the longest protocol data unit (253 bytes).
inline constexpr std::size_t kHeaderBytes = 7;
inline constexpr std::size_t kMaxPduBytes = 253;
inline constexpr std::size_t kMaxFrameBytes = kHeaderBytes + kMaxPduBytes;

/// The protocol's limits on one read.
inline constexpr std::uint16_t kMaxReadBits = 2000;
inline constexpr std::uint16_t kMaxReadRegisters = 125;

struct Header {
  std::uint16_t transaction = 0;
  std::uint8_t unit = 0;
  bool operator==(const Header&) const = default;
};

namespace req {
struct ReadCoils { std::uint16_t address = 0; std::uint16_t count = 0; bool operator==(const ReadCoils&) const = default; };
struct ReadDiscreteInputs { std::uint16_t address = 0; std::uint16_t count = 0; bool operator==(const ReadDiscreteInputs&) const = default; };
struct ReadHoldingRegisters { std::uint16_t address = 0; std::uint16_t count = 0; bool operator==(const ReadHoldingRegisters&) const = default; };
struct ReadInputRegisters { std::uint16_t address = 0; std::uint16_t count = 0; bool operator==(const ReadInputRegisters&) const = default; };
struct WriteSingleCoil { std::uint16_t address = 0; bool value = false; bool operator==(const WriteSingleCoil&) const = default; };
struct WriteSingleRegister { std::uint16_t address = 0; std::uint16_t value = 0; bool operator==(const WriteSingleRegister&) const = default; };
struct WriteMultipleCoils { std::uint16_t address = 0; std::vector<bool> values; bool operator==(const WriteMultipleCoils&) const = default; };
struct WriteMultipleRegisters { std::uint16_t address = 0; std::vector<std::uint16_t> values; bool operator==(const WriteMultipleRegisters&) const = default; };
struct MaskWriteRegister {
  std::uint16_t address = 0;
  std::uint16_t and_mask = 0;
  std::uint16_t or_mask = 0;
  bool operator==(const MaskWriteRegister&) const = default;
};
struct ReadWriteMultipleRegisters {
  std::uint16_t read_address = 0;
  std::uint16_t read_count = 0;
  std::uint16_t write_address = 0;
  std::vector<std::uint16_t> values;
  bool operator==(const ReadWriteMultipleRegisters&) const = default;
};
/// Any other function code, with its data as sent.
struct Other { std::uint8_t function = 0; std::vector<std::uint8_t> data; bool operator==(const Other&) const = default; };
}  // namespace req

using Request = std::variant<req::ReadCoils, req::ReadDiscreteInputs, req::ReadHoldingRegisters,
                             req::ReadInputRegisters, req::WriteSingleCoil, req::WriteSingleRegister,
                             req::WriteMultipleCoils, req::WriteMultipleRegisters, req::MaskWriteRegister,
                             req::ReadWriteMultipleRegisters, req::Other>;

/// The request kind's name with its fields, e.g. "MaskWriteRegister { address: 1, and_mask: 2, or_mask: 3 }".
std::string debug(const Request& r);
/// The request's function code (0x05 for WriteSingleCoil, ...; Other's own).
std::uint8_t function_code(const Request& r) noexcept;

/// The exception codes the server answers a refused write with.
enum class ExceptionCode : std::uint8_t {
  IllegalDataValue = 0x03,     ///< a value refused on its merits
  ServerDeviceFailure = 0x04,  ///< the robot or its controller could not carry the write out
  ServerDeviceBusy = 0x06,     ///< refused for now: a pending motion, a stop or a power-down under way, the stores busy
};

namespace rsp {
struct ReadCoils { std::vector<bool> values; bool operator==(const ReadCoils&) const = default; };
struct ReadDiscreteInputs { std::vector<bool> values; bool operator==(const ReadDiscreteInputs&) const = default; };
struct ReadHoldingRegisters { std::vector<std::uint16_t> values; bool operator==(const ReadHoldingRegisters&) const = default; };
struct ReadInputRegisters { std::vector<std::uint16_t> values; bool operator==(const ReadInputRegisters&) const = default; };
struct WriteSingleCoil { std::uint16_t address = 0; bool value = false; bool operator==(const WriteSingleCoil&) const = default; };
struct WriteSingleRegister { std::uint16_t address = 0; std::uint16_t value = 0; bool operator==(const WriteSingleRegister&) const = default; };
struct WriteMultipleCoils { std::uint16_t address = 0; std::uint16_t count = 0; bool operator==(const WriteMultipleCoils&) const = default; };
struct WriteMultipleRegisters { std::uint16_t address = 0; std::uint16_t count = 0; bool operator==(const WriteMultipleRegisters&) const = default; };
/// The exception response to a request of function `function`: function | 0x80, then the code.
struct Exception { std::uint8_t function = 0; ExceptionCode code = ExceptionCode::ServerDeviceFailure; bool operator==(const Exception&) const = default; };
}  // namespace rsp

using Reply = std::variant<rsp::ReadCoils, rsp::ReadDiscreteInputs, rsp::ReadHoldingRegisters,
                           rsp::ReadInputRegisters, rsp::WriteSingleCoil, rsp::WriteSingleRegister,
                           rsp::WriteMultipleCoils, rsp::WriteMultipleRegisters, rsp::Exception>;

enum class FrameError : std::uint8_t {
  BadProtocol = 1,  ///< protocol identifier other than 0
  BadLength,        ///< MBAP length below 2 or past the longest frame
  BadPdu,           ///< the data does not match the function code's layout (length, byte count, coil value)
};
/// "wrong protocol id", "bad frame length", "malformed request"
std::string_view display(FrameError e) noexcept;

struct Decoded {
  Header header;
  Request request;
  std::size_t size = 0;  ///< bytes of `bytes` the frame used
};

/// Decodes the first frame of `bytes`. Nothing (no error) while the frame is incomplete; a framing error as
/// soon as the header or the data shows the frame can never be valid.
std::expected<std::optional<Decoded>, FrameError> decode_request(std::span<const std::uint8_t> bytes);

/// Appends the reply frame to `out`. False (and nothing appended) when the reply does not fit one frame (a
/// read of more than 2000 bits or 125 registers).
bool encode_reply(const Header& header, const Reply& reply, std::vector<std::uint8_t>& out);

}  // namespace orvik_modbus_server::frame
