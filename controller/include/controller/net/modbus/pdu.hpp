#pragma once
// Modbus protocol data units as the Modbus application protocol defines them: requests are encoded into a
// caller's buffer, responses are decoded into views over the caller's bytes. Nothing allocates; every function
// is noexcept. Multi-byte numbers are big-endian on the wire; coils are packed least significant bit first.
//   std::array<std::uint8_t, kMaxPduBytes> buf;
//   auto n = encode_request(req::ReadHoldingRegisters{0x10, 2}, buf);           // 03 00 10 00 02
//   auto rsp = decode_response(std::span(bytes));                                // e.g. 03 04 00 2a 00 07
//   if (rsp) if (auto* r = std::get_if<rsp::ReadHoldingRegisters>(&*rsp)) use((*r).registers[0]);
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>

namespace controller::net::modbus {

/// The longest protocol data unit (function code and data).
inline constexpr std::size_t kMaxPduBytes = 253;

/// Function codes with a defined layout; any other code travels as a custom function.
namespace fc {
inline constexpr std::uint8_t kReadCoils = 0x01;
inline constexpr std::uint8_t kReadDiscreteInputs = 0x02;
inline constexpr std::uint8_t kReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t kReadInputRegisters = 0x04;
inline constexpr std::uint8_t kWriteSingleCoil = 0x05;
inline constexpr std::uint8_t kWriteSingleRegister = 0x06;
inline constexpr std::uint8_t kWriteMultipleCoils = 0x0F;
inline constexpr std::uint8_t kWriteMultipleRegisters = 0x10;
inline constexpr std::uint8_t kMaskWriteRegister = 0x16;
inline constexpr std::uint8_t kReadWriteMultipleRegisters = 0x17;
/// Set in the function code of an exception response.
inline constexpr std::uint8_t kExceptionBit = 0x80;
}  // namespace fc

enum class PduError : std::uint8_t {
  Empty,            ///< no bytes at all
  BufferTooSmall,   ///< the output buffer cannot hold the request
  InvalidQuantity,  ///< a count outside the protocol's range for the function
  InvalidFunction,  ///< a custom function code of 0 or with the exception bit set
  InvalidLength,    ///< the response's length does not match its function code and byte count
  InvalidByteCount, ///< a register response with an odd byte count
  InvalidCoilValue, ///< a single-coil echo other than 0xFF00 or 0x0000
};
/// "empty pdu", "buffer too small", ...
std::string_view display(PduError e) noexcept;

/// Coils or discrete inputs packed eight to a byte, least significant bit first.
struct BitsView {
  std::span<const std::uint8_t> bytes;
  std::size_t size() const noexcept { return bytes.size() * 8; }
  bool operator[](std::size_t i) const noexcept { return (bytes[i / 8] >> (i % 8)) & 1; }
};
/// 16-bit registers, big-endian.
struct RegistersView {
  std::span<const std::uint8_t> bytes;
  std::size_t size() const noexcept { return bytes.size() / 2; }
  std::uint16_t operator[](std::size_t i) const noexcept {
    return static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
};

/// Requests. Address and quantity limits are the protocol's: reads of 1..2000 bits or 1..125 registers,
/// writes of 1..1968 coils or 1..123 registers, read-write of 1..125 read and 1..121 written registers.
namespace req {
struct ReadCoils { std::uint16_t address = 0; std::uint16_t quantity = 0; };
struct ReadDiscreteInputs { std::uint16_t address = 0; std::uint16_t quantity = 0; };
struct ReadHoldingRegisters { std::uint16_t address = 0; std::uint16_t quantity = 0; };
struct ReadInputRegisters { std::uint16_t address = 0; std::uint16_t quantity = 0; };
struct WriteSingleCoil { std::uint16_t address = 0; bool value = false; };
struct WriteSingleRegister { std::uint16_t address = 0; std::uint16_t value = 0; };
struct WriteMultipleCoils { std::uint16_t address = 0; std::span<const bool> values; };
struct WriteMultipleRegisters { std::uint16_t address = 0; std::span<const std::uint16_t> values; };
struct MaskWriteRegister { std::uint16_t address = 0; std::uint16_t and_mask = 0; std::uint16_t or_mask = 0; };
struct ReadWriteMultipleRegisters {
  std::uint16_t read_address = 0;
  std::uint16_t read_quantity = 0;
  std::uint16_t write_address = 0;
  std::span<const std::uint16_t> values;
};
/// Any other function code (1..127) with its data as given.
struct Custom { std::uint8_t function = 0; std::span<const std::uint8_t> data; };
}  // namespace req
using Request = std::variant<req::ReadCoils, req::ReadDiscreteInputs, req::ReadHoldingRegisters,
                             req::ReadInputRegisters, req::WriteSingleCoil, req::WriteSingleRegister,
                             req::WriteMultipleCoils, req::WriteMultipleRegisters, req::MaskWriteRegister,
                             req::ReadWriteMultipleRegisters, req::Custom>;

/// Responses, viewing the decoded bytes (valid while they are). A bit response carries whole bytes: 8 bits per
/// byte of the reply, the padding of the last byte included.
namespace rsp {
struct ReadCoils { BitsView coils; };
struct ReadDiscreteInputs { BitsView inputs; };
struct ReadHoldingRegisters { RegistersView registers; };
struct ReadInputRegisters { RegistersView registers; };
struct WriteSingleCoil { std::uint16_t address = 0; bool value = false; };
struct WriteSingleRegister { std::uint16_t address = 0; std::uint16_t value = 0; };
struct WriteMultipleCoils { std::uint16_t address = 0; std::uint16_t quantity = 0; };
struct WriteMultipleRegisters { std::uint16_t address = 0; std::uint16_t quantity = 0; };
struct MaskWriteRegister { std::uint16_t address = 0; std::uint16_t and_mask = 0; std::uint16_t or_mask = 0; };
struct ReadWriteMultipleRegisters { RegistersView registers; };
/// Any other function code, and every exception response (its code has kExceptionBit set; data holds the
/// exception code).
struct Custom { std::uint8_t function = 0; std::span<const std::uint8_t> data; };
}  // namespace rsp
using Response = std::variant<rsp::ReadCoils, rsp::ReadDiscreteInputs, rsp::ReadHoldingRegisters,
                              rsp::ReadInputRegisters, rsp::WriteSingleCoil, rsp::WriteSingleRegister,
                              rsp::WriteMultipleCoils, rsp::WriteMultipleRegisters, rsp::MaskWriteRegister,
                              rsp::ReadWriteMultipleRegisters, rsp::Custom>;

/// Encodes `request` at the start of `out`; the number of bytes written. Nothing counts as written on failure.
std::expected<std::size_t, PduError> encode_request(const Request& request, std::span<std::uint8_t> out) noexcept;

/// Decodes a response PDU (function code first). The length must match the function exactly.
std::expected<Response, PduError> decode_response(std::span<const std::uint8_t> pdu) noexcept;

}  // namespace controller::net::modbus
