/*
 * Translates between the bytes of a Modbus TCP stream and typed requests and replies. On the way
 * in, decode_request checks the header, waits until a whole frame is buffered and passes the data
 * after the function code to decode_pdu, which picks the request type. On the way out,
 * encode_reply builds the PDU first, since the header in front of it carries its length. Nothing
 * is remembered between calls: the buffers belong to the caller, and a partial frame is simply
 * decoded again from its start once more bytes are there.
 */
#include "orvik_modbus_server/frame.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvik_modbus_server::frame {
namespace {

// Used by decode_pdu, function_code and encode_reply alike, so a reply carries the code of its
// request. All of them leave the top bit clear, which is what marks an exception reply.
constexpr std::uint8_t kReadCoils = 0x01;
constexpr std::uint8_t kReadDiscreteInputs = 0x02;
constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kReadInputRegisters = 0x04;
constexpr std::uint8_t kWriteSingleCoil = 0x05;
constexpr std::uint8_t kWriteSingleRegister = 0x06;
constexpr std::uint8_t kWriteMultipleCoils = 0x0F;
constexpr std::uint8_t kWriteMultipleRegisters = 0x10;
constexpr std::uint8_t kMaskWriteRegister = 0x16;
constexpr std::uint8_t kReadWriteMultipleRegisters = 0x17;

// Big-endian, as Modbus sends its fields: 0x01 0x2C gives 300. There is no bounds check, so the
// caller has to know that at + 1 lies inside the span.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The inverse of be16: high byte first, appended at the end.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Reads n registers from byte `at` on. The caller must have checked that 2 * n bytes follow, as
// decode_pdu does by comparing the byte count with the data length.
std::vector<std::uint16_t> registers(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::vector<std::uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = be16(b, at + 2 * i);
  return v;
}

// The PDU's data (after the function code) must have exactly this length.
std::expected<Request, FrameError> decode_pdu(std::uint8_t function, std::span<const std::uint8_t> d) {
  const auto fixed = [&](std::size_t n) { return d.size() == n; };
  switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters: {
      if (!fixed(4)) return std::unexpected(FrameError::BadPdu);
      // The count is passed on as it came; the upper limit of a read is applied later, by served()
      // in lib.cpp.
      const auto a = be16(d, 0), n = be16(d, 2);
      if (function == kReadCoils) return req::ReadCoils{a, n};
      if (function == kReadDiscreteInputs) return req::ReadDiscreteInputs{a, n};
      if (function == kReadHoldingRegisters) return req::ReadHoldingRegisters{a, n};
      return req::ReadInputRegisters{a, n};
    }
    case kWriteSingleCoil: {
      if (!fixed(4)) return std::unexpected(FrameError::BadPdu);
      const auto v = be16(d, 2);
      // A coil value has just two legal encodings. Anything else, such as 0x0001, is malformed
      // rather than taken as true.
      if (v != 0xFF00 && v != 0x0000) return std::unexpected(FrameError::BadPdu);
      return req::WriteSingleCoil{be16(d, 0), v == 0xFF00};
    }
    case kWriteSingleRegister:
      if (!fixed(4)) return std::unexpected(FrameError::BadPdu);
      return req::WriteSingleRegister{be16(d, 0), be16(d, 2)};
    case kWriteMultipleCoils: {
      // Address, count and byte count take five bytes, so d[4] may be read only after this check.
      if (d.size() < 5) return std::unexpected(FrameError::BadPdu);
      const auto n = be16(d, 2);
      const std::size_t bytes = d[4];
      // The byte count must agree with both the coil count and the data that arrived. Ten coils
      // need (10 + 7) / 8 = 2 bytes, so the data is exactly 7 bytes long.
      if (n == 0 || bytes != (n + 7u) / 8 || d.size() != 5 + bytes) return std::unexpected(FrameError::BadPdu);
      std::vector<bool> v(n);
      // Coils are packed lowest bit first: with ten of them, coil 9 is bit 1 of d[6].
      for (std::size_t i = 0; i < n; ++i) v[i] = (d[5 + i / 8] >> (i % 8)) & 1;
      return req::WriteMultipleCoils{be16(d, 0), std::move(v)};
    }
    case kWriteMultipleRegisters: {
      if (d.size() < 5) return std::unexpected(FrameError::BadPdu);
      const auto n = be16(d, 2);
      const std::size_t bytes = d[4];
      // Two bytes per register: three registers mean a byte count of 6 and 11 bytes of data. As
      // the byte count is a single byte, a larger n can't match it.
      if (n == 0 || bytes != 2u * n || d.size() != 5 + bytes) return std::unexpected(FrameError::BadPdu);
      return req::WriteMultipleRegisters{be16(d, 0), registers(d, 5, n)};
    }
    // Decoded in full although served() refuses it, so that the log line of the refusal shows its
    // fields. The same holds for kReadWriteMultipleRegisters.
    case kMaskWriteRegister:
      if (!fixed(6)) return std::unexpected(FrameError::BadPdu);
      return req::MaskWriteRegister{be16(d, 0), be16(d, 2), be16(d, 4)};
    case kReadWriteMultipleRegisters: {
      // The fixed part is nine bytes: read address and count, write address and count, then the
      // byte count at d[8]. The written values start at d[9].
      if (d.size() < 9) return std::unexpected(FrameError::BadPdu);
      const auto n = be16(d, 6);
      const std::size_t bytes = d[8];
      if (bytes != 2u * n || d.size() != 9 + bytes) return std::unexpected(FrameError::BadPdu);
      return req::ReadWriteMultipleRegisters{be16(d, 0), be16(d, 2), be16(d, 4), registers(d, 9, n)};
    }
    default:
      // An unknown function code is no framing error: the code and its data are kept, and
      // MbServer::call decides what becomes of the request.
      return req::Other{function, std::vector<std::uint8_t>(d.begin(), d.end())};
  }
}

// One overload per request type, so std::visit stops compiling when a type is added without its
// text. Doubled braces in the formats print as single ones.
struct DebugVisitor {
  std::string operator()(const req::ReadCoils& r) const {
    return fmt::format("ReadCoils {{ address: {}, count: {} }}", r.address, r.count);
  }
  std::string operator()(const req::ReadDiscreteInputs& r) const {
    return fmt::format("ReadDiscreteInputs {{ address: {}, count: {} }}", r.address, r.count);
  }
  std::string operator()(const req::ReadHoldingRegisters& r) const {
    return fmt::format("ReadHoldingRegisters {{ address: {}, count: {} }}", r.address, r.count);
  }
  std::string operator()(const req::ReadInputRegisters& r) const {
    return fmt::format("ReadInputRegisters {{ address: {}, count: {} }}", r.address, r.count);
  }
  std::string operator()(const req::WriteSingleCoil& r) const {
    return fmt::format("WriteSingleCoil {{ address: {}, value: {} }}", r.address, r.value);
  }
  std::string operator()(const req::WriteSingleRegister& r) const {
    return fmt::format("WriteSingleRegister {{ address: {}, value: {} }}", r.address, r.value);
  }
  std::string operator()(const req::WriteMultipleCoils& r) const {
    return fmt::format("WriteMultipleCoils {{ address: {}, values: [{}] }}", r.address, fmt::join(r.values, ", "));
  }
  std::string operator()(const req::WriteMultipleRegisters& r) const {
    return fmt::format("WriteMultipleRegisters {{ address: {}, values: [{}] }}", r.address,
                       fmt::join(r.values, ", "));
  }
  std::string operator()(const req::MaskWriteRegister& r) const {
    return fmt::format("MaskWriteRegister {{ address: {}, and_mask: {}, or_mask: {} }}", r.address, r.and_mask,
                       r.or_mask);
  }
  std::string operator()(const req::ReadWriteMultipleRegisters& r) const {
    return fmt::format(
        "ReadWriteMultipleRegisters {{ read_address: {}, read_count: {}, write_address: {}, values: [{}] }}",
        r.read_address, r.read_count, r.write_address, fmt::join(r.values, ", "));
  }
  // The bytes print as decimal numbers, not as characters.
  std::string operator()(const req::Other& r) const {
    return fmt::format("Other {{ function: {}, data: [{}] }}", r.function, fmt::join(r.data, ", "));
  }
};

// Writes function code, byte count and the packed bits. The byte count is narrowed to one byte, so
// the caller must limit the size of v first.
void put_bits(std::vector<std::uint8_t>& out, std::uint8_t function, const std::vector<bool>& v) {
  out.push_back(function);
  const std::size_t bytes = (v.size() + 7) / 8;
  out.push_back(static_cast<std::uint8_t>(bytes));
  const std::size_t at = out.size();
  out.resize(at + bytes, 0);
  // The new bytes start as zero, so only true entries need work and the unused high bits of the
  // last byte stay 0. Ten values take two bytes, with entry 9 at bit 1 of the second.
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i]) out[at + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
}

// The byte count is again a single byte, so v may hold at most 127 registers before it would wrap.
void put_registers(std::vector<std::uint8_t>& out, std::uint8_t function, const std::vector<std::uint16_t>& v) {
  out.push_back(function);
  out.push_back(static_cast<std::uint8_t>(2 * v.size()));
  for (auto r : v) put16(out, r);
}

}  // namespace

std::string_view display(FrameError e) noexcept {
  switch (e) {
    case FrameError::BadProtocol: return "wrong protocol id";
    case FrameError::BadLength: return "bad frame length";
    case FrameError::BadPdu: return "malformed request";
  }
  // Reached only for a value that is none of the enumerators. With no default in the switch, a
  // compiler can warn about an enumerator left out.
  return "unknown";
}

std::string debug(const Request& r) { return std::visit(DebugVisitor{}, r); }

// Looks only at which alternative is held, so it still works after the values of a write have been
// moved out. The last branch takes the code stored in the request itself.
std::uint8_t function_code(const Request& r) noexcept {
  return std::visit(
      [](const auto& q) -> std::uint8_t {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, req::ReadCoils>) return kReadCoils;
        else if constexpr (std::is_same_v<T, req::ReadDiscreteInputs>) return kReadDiscreteInputs;
        else if constexpr (std::is_same_v<T, req::ReadHoldingRegisters>) return kReadHoldingRegisters;
        else if constexpr (std::is_same_v<T, req::ReadInputRegisters>) return kReadInputRegisters;
        else if constexpr (std::is_same_v<T, req::WriteSingleCoil>) return kWriteSingleCoil;
        else if constexpr (std::is_same_v<T, req::WriteSingleRegister>) return kWriteSingleRegister;
        else if constexpr (std::is_same_v<T, req::WriteMultipleCoils>) return kWriteMultipleCoils;
        else if constexpr (std::is_same_v<T, req::WriteMultipleRegisters>) return kWriteMultipleRegisters;
        else if constexpr (std::is_same_v<T, req::MaskWriteRegister>) return kMaskWriteRegister;
        else if constexpr (std::is_same_v<T, req::ReadWriteMultipleRegisters>) return kReadWriteMultipleRegisters;
        else return q.function;
      },
      r);
}

// An empty optional asks for more bytes, an error means the stream can't be followed any further,
// and a Decoded is one whole request.
std::expected<std::optional<Decoded>, FrameError> decode_request(std::span<const std::uint8_t> bytes) {
  // The header's fields are checked as soon as they have arrived, so a bad stream is refused early.
  if (bytes.size() >= 4 && be16(bytes, 2) != 0) return std::unexpected(FrameError::BadProtocol);
  if (bytes.size() < 6) return std::nullopt;
  const std::size_t length = be16(bytes, 4);  // unit identifier and PDU
  // The length counts the unit identifier and the PDU, so 2 is the least that leaves a function
  // code at bytes[7]. The upper limit keeps a peer from announcing a frame that would never fit.
  if (length < 2 || length > 1 + kMaxPduBytes) return std::unexpected(FrameError::BadLength);
  const std::size_t size = 6 + length;
  if (bytes.size() < size) return std::nullopt;
  // A register read has length 6, so size is 12 and decode_pdu gets the 4 bytes from offset 8.
  // Bytes past `size` belong to the next frame and are left alone.
  auto request = decode_pdu(bytes[7], bytes.subspan(8, size - 8));
  if (!request) return std::unexpected(request.error());
  return Decoded{Header{be16(bytes, 0), bytes[6]}, std::move(*request), size};
}

// Appends one whole frame to `out`, or returns false and leaves `out` as it was when a read reply
// holds too many values.
bool encode_reply(const Header& header, const Reply& reply, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> pdu;
  pdu.reserve(kMaxPduBytes);
  const bool fits = std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, rsp::ReadCoils> || std::is_same_v<T, rsp::ReadDiscreteInputs>) {
          // Has to come before put_bits, which cuts the byte count to one byte without checking
          // it.
          if (r.values.size() > kMaxReadBits) return false;
          put_bits(pdu, std::is_same_v<T, rsp::ReadCoils> ? kReadCoils : kReadDiscreteInputs, r.values);
        } else if constexpr (std::is_same_v<T, rsp::ReadHoldingRegisters> ||
                             std::is_same_v<T, rsp::ReadInputRegisters>) {
          if (r.values.size() > kMaxReadRegisters) return false;
          put_registers(pdu, std::is_same_v<T, rsp::ReadHoldingRegisters> ? kReadHoldingRegisters
                                                                          : kReadInputRegisters,
                        r.values);
        } else if constexpr (std::is_same_v<T, rsp::WriteSingleCoil>) {
          pdu.push_back(kWriteSingleCoil);
          put16(pdu, r.address);
          put16(pdu, r.value ? 0xFF00 : 0x0000);
        } else if constexpr (std::is_same_v<T, rsp::WriteSingleRegister>) {
          pdu.push_back(kWriteSingleRegister);
          put16(pdu, r.address);
          put16(pdu, r.value);
        } else if constexpr (std::is_same_v<T, rsp::Exception>) {
          // The request's code with the top bit set: a refused 0x05 is answered as 0x85.
          pdu.push_back(static_cast<std::uint8_t>(r.function | 0x80));
          pdu.push_back(static_cast<std::uint8_t>(r.code));
        } else {
          // Takes each reply type not named above and encodes it as a register write unless it is
          // WriteMultipleCoils. A new reply type with an address and a count would compile and
          // land here, so give it a branch of its own.
          pdu.push_back(std::is_same_v<T, rsp::WriteMultipleCoils> ? kWriteMultipleCoils : kWriteMultipleRegisters);
          put16(pdu, r.address);
          put16(pdu, r.count);
        }
        return true;
      },
      reply);
  if (!fits) return false;
  put16(out, header.transaction);
  put16(out, 0);
  // The extra 1 is the unit identifier. A single coil reply has a 5-byte PDU, so the field says 6
  // and the frame is 12 bytes long.
  put16(out, static_cast<std::uint16_t>(1 + pdu.size()));
  out.push_back(header.unit);
  out.insert(out.end(), pdu.begin(), pdu.end());
  return true;
}

}  // namespace orvik_modbus_server::frame
