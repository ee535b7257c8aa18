// Modbus protocol data units: request bytes as the protocol spells them, response decoding and its refusals.
#include "controller/net/modbus/pdu.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace file_modbus_pdu_test {
namespace {

using namespace ::controller::net::modbus;

// Encodes into a zeroed buffer of the largest PDU size and returns just the bytes the encoder
// reports as written, so the unused tail cannot upset a comparison. A refused request comes back
// as an empty vector, which matches no row of the table below because every expected entry holds
// at least the function code.
std::vector<std::uint8_t> encoded(const Request& r) {
  std::array<std::uint8_t, kMaxPduBytes> buf{};
  auto n = encode_request(r, buf);
  if (!n) return {};
  return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)};
}

TEST(ModbusPdu, RequestsAreEncodedAsTheProtocolSpellsThem) {
  // Ten coils fill two bytes, first coil in the lowest bit. The first eight set bits 0, 2, 3, 6
  // and 7, giving 1 + 4 + 8 + 64 + 128 = 0xCD; the last two give 0x01, with the unused high bits
  // zero.
  const bool coils[] = {true, false, true, true, false, false, true, true, true, false};
  const std::uint16_t regs[] = {0x000A, 0x0102};
  const std::uint8_t raw[] = {0xDE, 0xAD};
  struct Case {
    const char* name;
    Request request;
    std::vector<std::uint8_t> bytes;
  };
  // Sixteen-bit fields go out high byte first, so quantity 22 becomes 00 16. A coil is spelled FF
  // 00 for on and 00 00 for off. The read-write request puts the read address and quantity before
  // the write address and quantity, then a byte count of 4 for two registers, then the values.
  const Case cases[] = {
      {"read coils", req::ReadCoils{0x0013, 0x0013}, {0x01, 0x00, 0x13, 0x00, 0x13}},
      {"read discrete inputs", req::ReadDiscreteInputs{0x00C4, 22}, {0x02, 0x00, 0xC4, 0x00, 0x16}},
      {"read holding", req::ReadHoldingRegisters{0x006B, 3}, {0x03, 0x00, 0x6B, 0x00, 0x03}},
      {"read input", req::ReadInputRegisters{0x0008, 1}, {0x04, 0x00, 0x08, 0x00, 0x01}},
      {"write coil on", req::WriteSingleCoil{0x00AC, true}, {0x05, 0x00, 0xAC, 0xFF, 0x00}},
      {"write coil off", req::WriteSingleCoil{0x00AC, false}, {0x05, 0x00, 0xAC, 0x00, 0x00}},
      {"write register", req::WriteSingleRegister{0x0001, 0x0003}, {0x06, 0x00, 0x01, 0x00, 0x03}},
      {"write coils", req::WriteMultipleCoils{0x0013, coils}, {0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}},
      {"write registers",
       req::WriteMultipleRegisters{0x0001, regs},
       {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}},
      {"mask write", req::MaskWriteRegister{0x0004, 0x00F2, 0x0025}, {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
      {"read write",
       req::ReadWriteMultipleRegisters{0x0003, 6, 0x000E, regs},
       {0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}},
      {"custom", req::Custom{0x41, raw}, {0x41, 0xDE, 0xAD}},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.request), c.bytes) << c.name;
}

TEST(ModbusPdu, RequestsOutsideTheProtocolsLimitsAreRefused) {
  std::array<std::uint8_t, kMaxPduBytes> buf{};
  // One more than the 123 registers a write may carry. The read-write case borrows the first 122
  // of them, because its second address and quantity leave room for 121 at most.
  std::vector<std::uint16_t> many(124, 1);
  // 1968 coils pack into 246 bytes, the same payload as 123 registers; this is one coil more.
  const bool many_coils[1969] = {};
  // With the function code in front, 253 data bytes make a PDU of 254, one over the protocol's
  // limit of 253.
  const std::uint8_t too_long[253] = {};
  struct Case {
    const char* name;
    Request request;
    PduError error;
  };
  // Custom codes must be non-zero and have the top bit clear, since 0x80 added to a function code
  // marks an exception reply. Oversized lists have to be reported as a bad quantity, not as a lack
  // of buffer space.
  const Case cases[] = {
      {"no coils", req::ReadCoils{0, 0}, PduError::InvalidQuantity},
      {"2001 coils", req::ReadCoils{0, 2001}, PduError::InvalidQuantity},
      {"126 registers", req::ReadHoldingRegisters{0, 126}, PduError::InvalidQuantity},
      {"no registers written", req::WriteMultipleRegisters{0, {}}, PduError::InvalidQuantity},
      {"124 registers written", req::WriteMultipleRegisters{0, many}, PduError::InvalidQuantity},
      {"1969 coils written", req::WriteMultipleCoils{0, many_coils}, PduError::InvalidQuantity},
      {"read write 122", req::ReadWriteMultipleRegisters{0, 1, 0, std::span(many).first(122)}, PduError::InvalidQuantity},
      {"custom 0", req::Custom{0, {}}, PduError::InvalidFunction},
      {"custom exception code", req::Custom{0x83, {}}, PduError::InvalidFunction},
      {"custom too long", req::Custom{0x41, too_long}, PduError::InvalidQuantity},
  };
  for (const auto& c : cases) {
    auto n = encode_request(c.request, buf);
    // The error is read after this check, because a successful result has none to give.
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error(), c.error) << c.name;
  }
  // A read request takes five bytes: function code, address and quantity. Four is one short, while
  // the quantity of 1 is valid, so the space check alone can refuse it.
  std::array<std::uint8_t, 4> small{};
  EXPECT_EQ(encode_request(req::ReadCoils{0, 1}, small).error(), PduError::BufferTooSmall);
  const std::uint16_t two[] = {1, 2};
  // Two registers need 6 + 4 = 10 bytes, so this buffer has room for the header but not for the
  // last data byte.
  std::array<std::uint8_t, 9> nine{};
  EXPECT_EQ(encode_request(req::WriteMultipleRegisters{0, two}, nine).error(), PduError::BufferTooSmall);
  // The longest register write fits exactly.
  std::vector<std::uint16_t> most(123, 7);
  auto n = encode_request(req::WriteMultipleRegisters{0, most}, buf);
  ASSERT_TRUE(n);
  // The six are function code, two address bytes, two quantity bytes and the byte count; 123
  // registers of two bytes each make up the 246.
  EXPECT_EQ(*n, 6u + 246u);
}

// std::get throws when the variant holds another alternative, so each call also checks that the
// function code selected the right response type. The replies are kept in named arrays so that
// their bytes outlive any view the decoded value holds into them.
TEST(ModbusPdu, ResponsesDecodeIntoViews) {
  const std::uint8_t coils[] = {0x01, 0x03, 0xCD, 0x6B, 0x05};
  auto c = decode_response(coils);
  ASSERT_TRUE(c);
  const auto& bits = std::get<rsp::ReadCoils>(*c).coils;
  // The reply states a byte count, not a coil count, so three bytes yield 24 bits. A caller that
  // asked for fewer coils has to ignore the padding itself.
  EXPECT_EQ(bits.size(), 24u);
  // 0xCD is 1100 1101 read from the low end: 1, 0, 1. Index 16 is the lowest bit of the third
  // byte, 0x05, which makes it set and index 17 clear.
  EXPECT_TRUE(bits[0]);
  EXPECT_FALSE(bits[1]);
  EXPECT_TRUE(bits[2]);
  EXPECT_TRUE(bits[16]);
  EXPECT_FALSE(bits[17]);

  const std::uint8_t regs[] = {0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64};
  auto r = decode_response(regs);
  ASSERT_TRUE(r);
  const auto& v = std::get<rsp::ReadHoldingRegisters>(*r).registers;
  // Stops the test here on a wrong size, since the indexing below would otherwise run past the
  // end.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], 0x022B);
  EXPECT_EQ(v[2], 100);

  const std::uint8_t input[] = {0x04, 0x02, 0x00, 0x0A};
  EXPECT_EQ(std::get<rsp::ReadInputRegisters>(*decode_response(input)).registers[0], 10);
  const std::uint8_t rw[] = {0x17, 0x02, 0x00, 0xFE};
  EXPECT_EQ(std::get<rsp::ReadWriteMultipleRegisters>(*decode_response(rw)).registers[0], 0xFE);
  const std::uint8_t discrete[] = {0x02, 0x01, 0x80};
  // 0x80 has just its top bit set, which is the last input of the byte, index 7.
  EXPECT_TRUE(std::get<rsp::ReadDiscreteInputs>(*decode_response(discrete)).inputs[7]);

  const std::uint8_t coil_echo[] = {0x05, 0x00, 0xAC, 0xFF, 0x00};
  // Taken by value: the result of decode_response is a temporary, and a reference into it would
  // dangle after this statement.
  auto e = std::get<rsp::WriteSingleCoil>(*decode_response(coil_echo));
  EXPECT_EQ(e.address, 0xAC);
  EXPECT_TRUE(e.value);
  const std::uint8_t reg_echo[] = {0x06, 0x00, 0x01, 0x00, 0x03};
  EXPECT_EQ(std::get<rsp::WriteSingleRegister>(*decode_response(reg_echo)).value, 3);
  const std::uint8_t coils_ack[] = {0x0F, 0x00, 0x13, 0x00, 0x0A};
  EXPECT_EQ(std::get<rsp::WriteMultipleCoils>(*decode_response(coils_ack)).quantity, 10);
  const std::uint8_t regs_ack[] = {0x10, 0x00, 0x01, 0x00, 0x02};
  EXPECT_EQ(std::get<rsp::WriteMultipleRegisters>(*decode_response(regs_ack)).address, 1);
  const std::uint8_t mask[] = {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25};
  EXPECT_EQ(std::get<rsp::MaskWriteRegister>(*decode_response(mask)).or_mask, 0x25);

  // Exception replies and unknown codes come back as custom responses.
  const std::uint8_t exception[] = {0x83, 0x02};
  auto x = std::get<rsp::Custom>(*decode_response(exception));
  // The function keeps its exception bit, 0x03 + 0x80, so a caller can tell the refusal from a
  // normal reply and still recover the request's code. The exception code is left as the single
  // data byte.
  EXPECT_EQ(x.function, 0x83);
  ASSERT_EQ(x.data.size(), 1u);
  EXPECT_EQ(x.data[0], 0x02);
  const std::uint8_t custom[] = {0x41, 1, 2, 3};
  EXPECT_EQ(std::get<rsp::Custom>(*decode_response(custom)).data.size(), 3u);
}

TEST(ModbusPdu, MalformedResponsesAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    PduError error;
  };
  // A declared count that disagrees with the bytes present is a length error, whether too many or
  // too few follow. The odd register case declares three and carries three, so its length is
  // consistent and it fails for not dividing into pairs. Echoes, acknowledgements and exceptions
  // have a fixed size and are refused one byte either side of it.
  const Case cases[] = {
      {"empty", {}, PduError::Empty},
      {"count without bytes", {0x03}, PduError::InvalidLength},
      {"count too long", {0x03, 0x04, 0x00, 0x01}, PduError::InvalidLength},
      {"trailing byte", {0x01, 0x01, 0x05, 0x00}, PduError::InvalidLength},
      {"odd register bytes", {0x04, 0x03, 0x00, 0x01, 0x02}, PduError::InvalidByteCount},
      {"coil echo value", {0x05, 0x00, 0x01, 0x12, 0x34}, PduError::InvalidCoilValue},
      {"short echo", {0x06, 0x00, 0x01, 0x00}, PduError::InvalidLength},
      {"long ack", {0x10, 0x00, 0x01, 0x00, 0x02, 0x00}, PduError::InvalidLength},
      {"short mask", {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00}, PduError::InvalidLength},
      {"exception without code", {0x81}, PduError::InvalidLength},
      {"exception with extra", {0x81, 0x01, 0x02}, PduError::InvalidLength},
  };
  for (const auto& c : cases) {
    auto r = decode_response(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // Each error in the table also needs a text of its own, so one that displays as "unknown"
    // fails here.
    EXPECT_NE(display(r.error()), "unknown");
  }
}

}  // namespace
}  // namespace file_modbus_pdu_test
