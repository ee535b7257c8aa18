// MBAP framing: decoding requests from a byte stream and encoding replies.
#include <gtest/gtest.h>

#include "orvik_modbus_server/frame.hpp"

namespace orvik_modbus_server::frame {
namespace file_frame_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame with transaction 0x1234, unit 7 and the given PDU.
Bytes framed(const Bytes& pdu, std::uint16_t protocol = 0) {
  // The length field counts the unit identifier and the PDU but not the six bytes before them. A
  // 5-byte PDU gives length 6 and a frame of 12 bytes. Protocol and length both go high byte
  // first.
  Bytes b{0x12, 0x34, static_cast<std::uint8_t>(protocol >> 8), static_cast<std::uint8_t>(protocol),
          static_cast<std::uint8_t>((pdu.size() + 1) >> 8), static_cast<std::uint8_t>(pdu.size() + 1), 7};
  b.insert(b.end(), pdu.begin(), pdu.end());
  return b;
}

// Frames each PDU, decodes it and compares header, request and consumed size. Addresses and counts
// are big-endian: 0x07, 0xCB is coil 1995.
TEST(DecodeRequest, DecodesEveryFunction) {
  struct Case {
    const char* name;
    Bytes pdu;
    Request request;
  };
  // Coils are packed from the lowest bit up. In the ten-coil write, 0b1000'0101 gives coils 1, 3
  // and 8 as true, and the second byte 0b10 gives coil 9 false and coil 10 true; its six upper
  // bits are padding and produce no entries.
  const Case cases[] = {
      {"read coils", {0x01, 0x07, 0xCB, 0x00, 0x0A}, req::ReadCoils{1995, 10}},
      {"read discrete inputs", {0x02, 0x01, 0xF4, 0x00, 0x08}, req::ReadDiscreteInputs{500, 8}},
      {"read holding registers", {0x03, 0x00, 0xC8, 0x00, 0x01}, req::ReadHoldingRegisters{200, 1}},
      {"read input registers", {0x04, 0x01, 0x2C, 0x00, 0x0C}, req::ReadInputRegisters{300, 12}},
      {"read of zero", {0x03, 0x00, 0x00, 0x00, 0x00}, req::ReadHoldingRegisters{0, 0}},
      // Past the protocol's limit: decoded as sent, refused by the service.
      {"read of 2001 coils", {0x01, 0x00, 0x00, 0x07, 0xD1}, req::ReadCoils{0, 2001}},
      {"read of 126 registers", {0x03, 0x00, 0x00, 0x00, 0x7E}, req::ReadHoldingRegisters{0, 126}},
      {"write coil on", {0x05, 0x00, 0x64, 0xFF, 0x00}, req::WriteSingleCoil{100, true}},
      {"write coil off", {0x05, 0x00, 0x64, 0x00, 0x00}, req::WriteSingleCoil{100, false}},
      {"write register", {0x06, 0x00, 0xE8, 0xD9, 0xAE}, req::WriteSingleRegister{232, 0xD9AE}},
      {"write coils", {0x0F, 0xFF, 0xFF, 0x00, 0x0A, 0x02, 0b1000'0101, 0b10},
       req::WriteMultipleCoils{65535, {true, false, true, false, false, false, false, true, false, true}}},
      {"write registers", {0x10, 0x01, 0x2C, 0x00, 0x02, 0x04, 0x00, 0x01, 0x80, 0x00},
       req::WriteMultipleRegisters{300, {1, 0x8000}}},
      {"mask write", {0x16, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03}, req::MaskWriteRegister{1, 2, 3}},
      {"read-write", {0x17, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x01, 0x02, 0x00, 0x09},
       req::ReadWriteMultipleRegisters{1, 2, 3, {9}}},
      {"other function", {0x2B, 0x0E, 0x01}, req::Other{0x2B, {0x0E, 0x01}}},
      {"exception bit", {0x81}, req::Other{0x81, {}}},
  };
  for (const auto& c : cases) {
    auto bytes = framed(c.pdu);
    bytes.push_back(0xEE);  // the start of the next frame stays unread
    const auto d = decode_request(bytes);
    // The result has two layers: the outer one holds an error for an invalid frame, the inner one
    // is empty while bytes are missing. Both are asserted before (*d) is read, since dereferencing
    // an empty layer is undefined.
    ASSERT_TRUE(d.has_value()) << c.name;
    ASSERT_TRUE(d->has_value()) << c.name;
    EXPECT_EQ((*d)->header, (Header{0x1234, 7})) << c.name;
    EXPECT_EQ((*d)->request, c.request) << c.name;
    // The size covers header and PDU, so a caller can drop exactly that many bytes and find the
    // next frame: 12 of the 13 bytes here for a 5-byte PDU.
    EXPECT_EQ((*d)->size, bytes.size() - 1) << c.name;
  }
}

// Tries each proper prefix of a 12-byte frame, from 0 to 11 bytes. A cut anywhere, even inside the
// header or on empty input, must be reported as "not yet" and not as an error, or a request split
// across reads would be refused.
TEST(DecodeRequest, IncompleteFrameWantsMore) {
  const auto whole = framed({0x03, 0x00, 0xC8, 0x00, 0x01});
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const auto d = decode_request(std::span(whole).first(n));
    ASSERT_TRUE(d.has_value()) << n;
    EXPECT_FALSE(d->has_value()) << n;
  }
}

// These inputs must fail at once, because waiting for more bytes could not repair them. The
// four-byte case ends before the length field, so the protocol identifier has to be checked as
// soon as it is there.
TEST(DecodeRequest, RefusesFramesThatCanNeverBeValid) {
  struct Case {
    const char* name;
    Bytes bytes;
    FrameError error;
  };
  auto long_length = framed({0x03, 0x00, 0x00, 0x00, 0x01});
  // Only the high length byte changes, so the field says 262 while the data stays short. The error
  // must come from the field itself, not from waiting for the announced bytes.
  long_length[4] = 0x01;  // 256 + 6: past the longest frame
  auto short_length = framed({0x03});
  short_length[5] = 1;  // only the unit identifier
  // In the BadPdu cases framed() supplies a matching length, so the fault lies inside the PDU. Ten
  // coils need two data bytes but one is declared; two registers declare four bytes but the frame
  // ends after two.
  const Case cases[] = {
      {"protocol id 1", framed({0x03, 0x00, 0x00, 0x00, 0x01}, 1), FrameError::BadProtocol},
      {"protocol id seen before the length", {0, 1, 0xFF, 0xFF}, FrameError::BadProtocol},
      {"length past the longest frame", long_length, FrameError::BadLength},
      {"length without a function", short_length, FrameError::BadLength},
      {"read with a short body", framed({0x03, 0x00, 0x00, 0x00}), FrameError::BadPdu},
      {"read with a long body", framed({0x03, 0x00, 0x00, 0x00, 0x01, 0x00}), FrameError::BadPdu},
      {"coil value 0x1234", framed({0x05, 0x00, 0x00, 0x12, 0x34}), FrameError::BadPdu},
      {"coils byte count too small", framed({0x0F, 0x00, 0x00, 0x00, 0x0A, 0x01, 0xFF}), FrameError::BadPdu},
      {"coils count 0", framed({0x0F, 0x00, 0x00, 0x00, 0x00, 0x00}), FrameError::BadPdu},
      {"registers byte count past the frame", framed({0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01}),
       FrameError::BadPdu},
      {"registers byte count odd", framed({0x10, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x01, 0x00}),
       FrameError::BadPdu},
      {"mask write short", framed({0x16, 0x00, 0x01}), FrameError::BadPdu},
  };
  for (const auto& c : cases) {
    const auto d = decode_request(c.bytes);
    // A decoder that merely asked for more bytes would return a value with an empty inner layer
    // and fail here.
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error(), c.error) << c.name;
  }
}

TEST(EncodeReply, EncodesEveryReply) {
  struct Case {
    const char* name;
    Reply reply;
    Bytes pdu;
  };
  // Read replies carry a byte count worked out from the values: ten coils take 2 bytes, two
  // registers take 4, and no coils still send a count of 0. Write replies have none. An exception
  // sets the top bit of the function, so 0x06 becomes 0x86, followed by a single code byte.
  const Case cases[] = {
      {"coils", rsp::ReadCoils{{true, false, true, false, false, false, false, true, false, true}},
       {0x01, 0x02, 0b1000'0101, 0b10}},
      {"no coils", rsp::ReadCoils{}, {0x01, 0x00}},
      {"inputs", rsp::ReadDiscreteInputs{{true}}, {0x02, 0x01, 0x01}},
      {"holding", rsp::ReadHoldingRegisters{{0xD9AE, 1}}, {0x03, 0x04, 0xD9, 0xAE, 0x00, 0x01}},
      {"input", rsp::ReadInputRegisters{{7}}, {0x04, 0x02, 0x00, 0x07}},
      {"coil echo", rsp::WriteSingleCoil{100, true}, {0x05, 0x00, 0x64, 0xFF, 0x00}},
      {"register echo", rsp::WriteSingleRegister{232, 0xD9AE}, {0x06, 0x00, 0xE8, 0xD9, 0xAE}},
      {"coils written", rsp::WriteMultipleCoils{65535, 2}, {0x0F, 0xFF, 0xFF, 0x00, 0x02}},
      {"registers written", rsp::WriteMultipleRegisters{300, 12}, {0x10, 0x01, 0x2C, 0x00, 0x0C}},
      {"register refused while busy", rsp::Exception{0x06, ExceptionCode::ServerDeviceBusy}, {0x86, 0x06}},
      {"coils refused", rsp::Exception{0x0F, ExceptionCode::IllegalDataValue}, {0x8F, 0x03}},
      {"registers failed", rsp::Exception{0x10, ExceptionCode::ServerDeviceFailure}, {0x90, 0x04}},
  };
  for (const auto& c : cases) {
    Bytes out{0xAA};  // appended after what is there
    ASSERT_TRUE(encode_reply(Header{0x1234, 7}, c.reply, out)) << c.name;
    auto want = framed(c.pdu);
    // With the marker byte in the expected output too, an encoder that cleared or overwrote the
    // buffer would fail the comparison.
    want.insert(want.begin(), 0xAA);
    EXPECT_EQ(out, want) << c.name;
  }
}

// 125 registers make 7 header bytes, function, byte count and 250 data bytes: 259 in all, one
// below kMaxFrameBytes. One more register would need 261.
TEST(EncodeReply, RefusesReadsPastOneFrame) {
  Bytes out;
  EXPECT_TRUE(encode_reply({}, rsp::ReadHoldingRegisters{std::vector<std::uint16_t>(125)}, out));
  EXPECT_EQ(out.size(), kMaxFrameBytes - 1);
  out.clear();
  EXPECT_FALSE(encode_reply({}, rsp::ReadHoldingRegisters{std::vector<std::uint16_t>(126)}, out));
  // 2001 coils would need 251 data bytes, a frame of exactly kMaxFrameBytes, so a check of the
  // total size alone would not refuse this one.
  EXPECT_FALSE(encode_reply({}, rsp::ReadCoils{std::vector<bool>(2001)}, out));
  // A refused reply must leave the buffer untouched, with no partial header for a caller to send.
  EXPECT_TRUE(out.empty());
}

// Whole strings are compared, so field names, their order, spacing and decimal numbers are all
// fixed.
TEST(DebugForm, NamesTheRequestAndItsFields) {
  EXPECT_EQ(debug(req::MaskWriteRegister{1, 2, 3}), "MaskWriteRegister { address: 1, and_mask: 2, or_mask: 3 }");
  EXPECT_EQ(debug(req::ReadCoils{0, 2001}), "ReadCoils { address: 0, count: 2001 }");
}

}  // namespace
}  // namespace file_frame_test
}  // namespace orvik_modbus_server::frame
