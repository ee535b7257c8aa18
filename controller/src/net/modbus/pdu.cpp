/*
 * Encodes Modbus requests into a caller's buffer and decodes response PDUs, without transport
 * framing. encode_request dispatches on the request type to an encoder that checks quantities and
 * buffer size before it writes, so a failed call leaves the buffer untouched. decode_response
 * dispatches on the function code and checks lengths before reading fields. It does not know the
 * request, so matching address and quantity is up to the caller.
 */
#include "controller/net/modbus/pdu.hpp"

namespace controller::net::modbus {

// The text after the switch serves values that are no enumerator.
std::string_view display(PduError e) noexcept {
  switch (e) {
    case PduError::Empty: return "empty pdu";
    case PduError::BufferTooSmall: return "buffer too small";
    case PduError::InvalidQuantity: return "invalid quantity";
    case PduError::InvalidFunction: return "invalid function code";
    case PduError::InvalidLength: return "invalid length";
    case PduError::InvalidByteCount: return "invalid byte count";
    case PduError::InvalidCoilValue: return "invalid coil value";
  }
  return "unknown";
}

namespace {

// Appends to the caller's buffer; the caller checks the size first.
struct Out {
  std::span<std::uint8_t> buf;
  std::size_t n = 0;
  void u8(std::uint8_t v) noexcept { buf[n++] = v; }
  void u16(std::uint16_t v) noexcept {
    // Modbus sends the high byte first: 0x1234 goes out as 0x12, 0x34.
    buf[n++] = static_cast<std::uint8_t>(v >> 8);
    buf[n++] = static_cast<std::uint8_t>(v);
  }
};

// Reads at and at + 1 without a bounds check; decode_response tests the PDU length first.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

using Encoded = std::expected<std::size_t, PduError>;

// Shared by the four plain reads, which differ in code and limit. The quantity is tested before
// the buffer, so a bad quantity is reported even when the buffer is also too small. Address 0x0010
// and quantity 2 give the code, then 00 10 00 02.
Encoded read_request(std::uint8_t code, std::uint16_t address, std::uint16_t quantity, std::uint16_t max,
                     std::span<std::uint8_t> out) noexcept {
  if (quantity < 1 || quantity > max) return std::unexpected(PduError::InvalidQuantity);
  if (out.size() < 5) return std::unexpected(PduError::BufferTooSmall);
  Out o{out};
  o.u8(code);
  o.u16(address);
  o.u16(quantity);
  return o.n;
}

Encoded encode(const req::ReadCoils& r, std::span<std::uint8_t> out) noexcept {
  // 2000 bits come back as 250 bytes, which still fits the one-byte count of the response.
  return read_request(fc::kReadCoils, r.address, r.quantity, 2000, out);
}
Encoded encode(const req::ReadDiscreteInputs& r, std::span<std::uint8_t> out) noexcept {
  return read_request(fc::kReadDiscreteInputs, r.address, r.quantity, 2000, out);
}
Encoded encode(const req::ReadHoldingRegisters& r, std::span<std::uint8_t> out) noexcept {
  // 125 registers also make 250 bytes in the response.
  return read_request(fc::kReadHoldingRegisters, r.address, r.quantity, 125, out);
}
Encoded encode(const req::ReadInputRegisters& r, std::span<std::uint8_t> out) noexcept {
  return read_request(fc::kReadInputRegisters, r.address, r.quantity, 125, out);
}
Encoded encode(const req::WriteSingleCoil& r, std::span<std::uint8_t> out) noexcept {
  if (out.size() < 5) return std::unexpected(PduError::BufferTooSmall);
  Out o{out};
  o.u8(fc::kWriteSingleCoil);
  o.u16(r.address);
  // The protocol has just these two values for a coil; decode_response refuses others.
  o.u16(r.value ? 0xFF00 : 0x0000);
  return o.n;
}
Encoded encode(const req::WriteSingleRegister& r, std::span<std::uint8_t> out) noexcept {
  if (out.size() < 5) return std::unexpected(PduError::BufferTooSmall);
  Out o{out};
  o.u8(fc::kWriteSingleRegister);
  o.u16(r.address);
  o.u16(r.value);
  return o.n;
}
Encoded encode(const req::WriteMultipleCoils& r, std::span<std::uint8_t> out) noexcept {
  const std::size_t q = r.values.size();
  // 1968 coils pack into 246 bytes, so the count fits in one byte and the PDU is 252 bytes long.
  if (q < 1 || q > 1968) return std::unexpected(PduError::InvalidQuantity);
  // Rounds up to whole bytes: 10 coils need 2.
  const std::size_t bytes = (q + 7) / 8;
  if (out.size() < 6 + bytes) return std::unexpected(PduError::BufferTooSmall);
  Out o{out};
  o.u8(fc::kWriteMultipleCoils);
  o.u16(r.address);
  o.u16(static_cast<std::uint16_t>(q));
  o.u8(static_cast<std::uint8_t>(bytes));
  for (std::size_t b = 0; b < bytes; ++b) {
    std::uint8_t v = 0;
    // The first coil goes into the lowest bit. With 10 coils, values[9] lands in bit 1 of the
    // second byte, and the test against q leaves the six bits above it zero.
    for (std::size_t k = 0; k < 8 && b * 8 + k < q; ++k) v = static_cast<std::uint8_t>(v | r.values[b * 8 + k] << k);
    o.u8(v);
  }
  return o.n;
}
Encoded encode(const req::WriteMultipleRegisters& r, std::span<std::uint8_t> out) noexcept {
  const std::size_t q = r.values.size();
  // 123 registers give 246 data bytes and, with the 6 bytes before them, a PDU of 252.
  if (q < 1 || q > 123) return std::unexpected(PduError::InvalidQuantity);
  if (out.size() < 6 + 2 * q) return std::unexpected(PduError::BufferTooSmall);
  Out o{out};
  o.u8(fc::kWriteMultipleRegisters);
  o.u16(r.address);
  o.u16(static_cast<std::uint16_t>(q));
  o.u8(static_cast<std::uint8_t>(2 * q));
  for (auto v : r.values) o.u16(v);
  return o.n;
}
Encoded encode(const req::MaskWriteRegister& r, std::span<std::uint8_t> out) noexcept {
  if (out.size() < 7) return std::unexpected(PduError::BufferTooSmall);
  Out o{out};
  o.u8(fc::kMaskWriteRegister);
  o.u16(r.address);
  o.u16(r.and_mask);
  o.u16(r.or_mask);
  return o.n;
}
Encoded encode(const req::ReadWriteMultipleRegisters& r, std::span<std::uint8_t> out) noexcept {
  const std::size_t q = r.values.size();
  // The write limit is lower than in a plain write because the header takes 10 bytes: 121
  // registers give 242 + 10 = 252. The read limit concerns the response.
  if (r.read_quantity < 1 || r.read_quantity > 125 || q < 1 || q > 121) {
    return std::unexpected(PduError::InvalidQuantity);
  }
  if (out.size() < 10 + 2 * q) return std::unexpected(PduError::BufferTooSmall);
  Out o{out};
  o.u8(fc::kReadWriteMultipleRegisters);
  o.u16(r.read_address);
  o.u16(r.read_quantity);
  o.u16(r.write_address);
  o.u16(static_cast<std::uint16_t>(q));
  o.u8(static_cast<std::uint8_t>(2 * q));
  for (auto v : r.values) o.u16(v);
  return o.n;
}
Encoded encode(const req::Custom& r, std::span<std::uint8_t> out) noexcept {
  // Code 0 is not valid, and the top bit is kept for exception responses, so a request may use
  // neither.
  if (r.function == 0 || (r.function & fc::kExceptionBit) != 0) return std::unexpected(PduError::InvalidFunction);
  // An oversized PDU is reported as InvalidQuantity, even if the buffer could hold it.
  if (1 + r.data.size() > kMaxPduBytes) return std::unexpected(PduError::InvalidQuantity);
  if (out.size() < 1 + r.data.size()) return std::unexpected(PduError::BufferTooSmall);
  Out o{out};
  o.u8(r.function);
  for (auto b : r.data) o.u8(b);
  return o.n;
}

// A byte count followed by exactly that many bytes; the view of those bytes.
std::expected<std::span<const std::uint8_t>, PduError> counted(std::span<const std::uint8_t> pdu) noexcept {
  // The size test must come first, since pdu[1] does not exist in a shorter PDU. Both missing and
  // surplus bytes are refused; a count of 0 passes and gives an empty view. The view points into
  // pdu, which must outlive it.
  if (pdu.size() < 2 || pdu.size() != 2u + pdu[1]) return std::unexpected(PduError::InvalidLength);
  return pdu.subspan(2);
}
std::expected<RegistersView, PduError> registers(std::span<const std::uint8_t> pdu) noexcept {
  auto bytes = counted(pdu);
  if (!bytes) return std::unexpected(bytes.error());
  // A register takes two bytes, so an odd count can't be split even when it agrees with the PDU
  // length.
  if (bytes->size() % 2 != 0) return std::unexpected(PduError::InvalidByteCount);
  return RegistersView{*bytes};
}

}  // namespace

// Overload resolution picks the encoder, so a new alternative in Request does not compile until it
// has an encode overload. The result is the number of bytes used, which may be less than out
// holds.
std::expected<std::size_t, PduError> encode_request(const Request& request, std::span<std::uint8_t> out) noexcept {
  return std::visit([out](const auto& r) { return encode(r, out); }, request);
}

std::expected<Response, PduError> decode_response(std::span<const std::uint8_t> pdu) noexcept {
  if (pdu.empty()) return std::unexpected(PduError::Empty);
  const std::uint8_t code = pdu[0];
  if ((code & fc::kExceptionBit) != 0) {
    if (pdu.size() != 2) return std::unexpected(PduError::InvalidLength);
    // A Modbus exception counts as a decoded response, not as a PduError. The code keeps its top
    // bit and the data is the single exception byte, so callers must look at the bit to notice it.
    return rsp::Custom{code, pdu.subspan(1)};
  }
  switch (code) {
    case fc::kReadCoils:
    case fc::kReadDiscreteInputs: {
      auto bytes = counted(pdu);
      if (!bytes) return std::unexpected(bytes.error());
      // The response carries a byte count but no bit count, so the view covers whole bytes,
      // padding included. The caller needs the requested quantity to know where the real bits end.
      if (code == fc::kReadCoils) return rsp::ReadCoils{BitsView{*bytes}};
      return rsp::ReadDiscreteInputs{BitsView{*bytes}};
    }
    case fc::kReadHoldingRegisters:
    case fc::kReadInputRegisters:
    case fc::kReadWriteMultipleRegisters: {
      auto regs = registers(pdu);
      if (!regs) return std::unexpected(regs.error());
      if (code == fc::kReadHoldingRegisters) return rsp::ReadHoldingRegisters{*regs};
      if (code == fc::kReadInputRegisters) return rsp::ReadInputRegisters{*regs};
      return rsp::ReadWriteMultipleRegisters{*regs};
    }
    case fc::kWriteSingleCoil: {
      if (pdu.size() != 5) return std::unexpected(PduError::InvalidLength);
      const std::uint16_t v = be16(pdu, 3);
      if (v != 0xFF00 && v != 0x0000) return std::unexpected(PduError::InvalidCoilValue);
      return rsp::WriteSingleCoil{be16(pdu, 1), v == 0xFF00};
    }
    case fc::kWriteSingleRegister:
      if (pdu.size() != 5) return std::unexpected(PduError::InvalidLength);
      return rsp::WriteSingleRegister{be16(pdu, 1), be16(pdu, 3)};
    case fc::kWriteMultipleCoils:
      if (pdu.size() != 5) return std::unexpected(PduError::InvalidLength);
      return rsp::WriteMultipleCoils{be16(pdu, 1), be16(pdu, 3)};
    case fc::kWriteMultipleRegisters:
      if (pdu.size() != 5) return std::unexpected(PduError::InvalidLength);
      return rsp::WriteMultipleRegisters{be16(pdu, 1), be16(pdu, 3)};
    case fc::kMaskWriteRegister:
      if (pdu.size() != 7) return std::unexpected(PduError::InvalidLength);
      return rsp::MaskWriteRegister{be16(pdu, 1), be16(pdu, 3), be16(pdu, 5)};
    // Codes without a layout here are passed on with their bytes unchecked.
    default: return rsp::Custom{code, pdu.subspan(1)};
  }
}

}  // namespace controller::net::modbus
