// CAN identifiers, device payloads and slot frames: the wire examples, the units, the Modbus chunking and the
// refusals.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "controller/net/bits.hpp"
#include "controller/net/can/frame.hpp"
#include "controller/net/can/ids.hpp"
#include "controller/net/can/payload.hpp"
#include "controller/net/debug.hpp"

namespace file_can_test {
namespace {

using namespace ::controller::net::can;
using ::controller::net::bits::Error;
using ::controller::net::bits::Reader;
using ::controller::net::bits::Writer;

// The test passes the four identifier bytes in wire order. The reader takes fields from the low
// bit of the first byte upwards, so 0xB5 gives its low nibble 5 to the command kind and its high
// nibble 0xB to the address.
std::expected<ExtId, Error> read_id(std::array<std::uint8_t, 4> bytes) {
  Reader r(bytes);
  return ExtId::read(r);
}
// A failed write is reported by the expectation, but the function still returns the array, so a
// caller's comparison may then fail as well.
std::array<std::uint8_t, 4> write_id(const ExtId& id) {
  std::array<std::uint8_t, 4> out{};
  Writer w(out);
  EXPECT_TRUE(id.write(w));
  return out;
}
// The payload is written at the start of a zeroed buffer, so a position the payload does not write
// compares as 0.
template <class T>
PayloadBytes bytes_of(const T& payload) {
  PayloadBytes out{};
  Writer w(out);
  EXPECT_TRUE(payload.write(w));
  return out;
}
// The call to value() throws when the payload cannot be read, which fails the calling test at that
// point instead of comparing a default object.
template <class T>
T payload_of(const PayloadBytes& bytes) {
  Reader r(bytes);
  return T::read(r).value();
}

// ---- identifiers ----

TEST(CanIds, TheIdentifierExamplesDecode) {
  // The query number straddles two bytes: its low nibble is the high nibble of 0x10 and its high
  // nibble is the low nibble of 0x04, giving 0x41, Temperature. The low nibble of 0x10 is the
  // control kind, 0.
  auto a = read_id({0xB5, 0x00, 0x10, 0x04});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cmdkind, CmdKind::ExecFirmware);
  EXPECT_EQ(a->address, Address::Empty);  // raw 11
  EXPECT_EQ(a->len, 0);
  EXPECT_EQ(a->real_ctrl_cmd, RealCtrlCmd::Empty);
  EXPECT_EQ(a->real_query_cmd, RealQueryCmd::Temperature);
  EXPECT_EQ(a->reserved, 0);

  // Here the last two bytes give query 0x40, one below Temperature. This identifier is also
  // written back, which the first one could not promise: raw addresses 11 and 12 both read as
  // Empty, so the raw number is lost on reading.
  auto b = read_id({0x1B, 0x02, 0x00, 0x04});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->cmdkind, CmdKind::RealCmd);
  EXPECT_EQ(b->address, Address::Joint1);
  EXPECT_EQ(b->len, 2);
  EXPECT_EQ(b->real_ctrl_cmd, RealCtrlCmd::Empty);
  EXPECT_EQ(b->real_query_cmd, RealQueryCmd::Error);
  EXPECT_EQ(write_id(*b), (std::array<std::uint8_t, 4>{0x1B, 0x02, 0x00, 0x04}));
}

// The control kind has 4 bits, and 4, 5 and 6 have no meaning. Reading must fail for these and
// carry the offending number in the error, while the other thirteen values survive a read and a
// write.
TEST(CanIds, UndefinedControlKindsAreRefusedWithTheirValue) {
  for (std::uint8_t ctrl = 0; ctrl < 16; ++ctrl) {
    auto id = read_id({0x1B, 0x00, static_cast<std::uint8_t>(ctrl), 0x00});
    if (ctrl >= 4 && ctrl <= 6) {
      ASSERT_FALSE(id) << int(ctrl);
      EXPECT_EQ(id.error(), Error::unmatched("RealCtrlCmd", ctrl));
    } else {
      ASSERT_TRUE(id) << int(ctrl);
      EXPECT_EQ(static_cast<int>(id->real_ctrl_cmd), ctrl);
      // The query number is 0 here, so the high nibble of the third byte stays 0 and the whole
      // byte equals the control kind.
      EXPECT_EQ(write_id(*id)[2], ctrl);
    }
  }
}

TEST(CanIds, AddressesElevenAndTwelveReadAsEmpty) {
  for (std::uint8_t a = 0; a < 16; ++a) {
    // The shift binds tighter than the or, so the address lands in the high nibble above the
    // command kind 0xB.
    auto id = read_id({static_cast<std::uint8_t>(0x0B | a << 4), 0, 0, 0});
    ASSERT_TRUE(id);
    if (a == 11 || a == 12) {
      EXPECT_EQ(id->address, Address::Empty);
    } else {
      EXPECT_EQ(static_cast<int>(id->address), a);
    }
  }
}

// A value too wide for its field must lose its upper bits and not spill into the next field.
// Flange is 8, so the first byte is 0x8B; had bit 4 of 0x1B leaked, it would be 0x9B. The last
// byte holds the upper nibble of the query number, 0xF, below the cut reserved value 0xA.
TEST(CanIds, WritingCutsEachFieldToItsWidth) {
  ExtId id;
  id.cmdkind = static_cast<CmdKind>(0x1B);  // 4 bits: 0xB
  id.address = Address::Flange;
  id.len = 0xFF;
  id.real_ctrl_cmd = RealCtrlCmd::EndUart;
  id.real_query_cmd = RealQueryCmd::Unknown;
  id.reserved = 0x3A;  // 4 bits: 0xA
  EXPECT_EQ(write_id(id), (std::array<std::uint8_t, 4>{0x8B, 0xFF, 0xFF, 0xAF}));
}

// Query numbers differ from control kinds: one without a name is accepted and read as Unknown, so
// it does not refuse the identifier. Asking for the name of such a number, cast directly to the
// type, gives its decimal digits.
TEST(CanIds, QueryNumbersWithoutANameReadAsUnknown) {
  int listed = 0;
  for (unsigned v = 0; v < 256; ++v) {
    const RealQueryCmd q = real_query_cmd_from_raw(static_cast<std::uint8_t>(v));
    if (q != RealQueryCmd::Unknown) {
      ++listed;
      EXPECT_EQ(static_cast<unsigned>(q), v);
      EXPECT_NE(name(q), "Unknown");
    }
  }
  EXPECT_EQ(listed, 90);  // every name of the table except Unknown itself
  EXPECT_EQ(real_query_cmd_from_raw(4), RealQueryCmd::Unknown);
  EXPECT_EQ(read_id({0x1B, 0x00, 0x40, 0x00})->real_query_cmd, RealQueryCmd::Unknown);  // query 4
  EXPECT_EQ(name(RealQueryCmd::TroqueMaxSet), "TroqueMaxSet");
  EXPECT_EQ(name(static_cast<RealQueryCmd>(4)), "4");
}

// The successor is whatever the next raw number means. Inside a run that is the next name, at the
// end of a run it is the first name of an adjoining run, as from Version16_17 to SN0_1, and before
// a gap it is Unknown. A caller stepping through a run can therefore leave it without noticing
// unless it checks where the run ends.
TEST(CanIds, NextStepsThroughRunsAndAcrossAdjacentOnes) {
  struct Case {
    RealQueryCmd from, to;
  };
  const Case cases[] = {
      {RealQueryCmd::Empty, RealQueryCmd::Enable},
      {RealQueryCmd::Init, RealQueryCmd::Unknown},
      {RealQueryCmd::ServoSend, RealQueryCmd::Unknown},
      {RealQueryCmd::RefeInit, RealQueryCmd::Unknown},
      {RealQueryCmd::Error, RealQueryCmd::Temperature},
      {RealQueryCmd::CheckPartition, RealQueryCmd::Version0_1},
      {RealQueryCmd::Version16_17, RealQueryCmd::SN0_1},
      {RealQueryCmd::SN12_13, RealQueryCmd::SendSN0_1},
      {RealQueryCmd::PositionKp, RealQueryCmd::SpeedKp},
      {RealQueryCmd::AccPositionKp, RealQueryCmd::AccSpeedKp},
      {RealQueryCmd::ServoActive, RealQueryCmd::ServoReset},
      {RealQueryCmd::Unknown, RealQueryCmd::Empty},  // 255 wraps to 0
  };
  for (const auto& c : cases) EXPECT_EQ(next(c.from), c.to) << name(c.from);
}

TEST(CanIds, DebugFormNamesEveryField) {
  EXPECT_EQ(fmt::format("{}", ExtId{}),
            "ExtId { cmdkind: RealCmd, address: Led, len: 0, real_ctrl_cmd: Empty, real_query_cmd: Empty, "
            "_reserved: 0 }");
}

// ---- payloads ----

TEST(CanPayload, JointFieldsSitWhereTheTablePutsThem) {
  // Distinct digits in each field expose a swapped byte or field. Words go out low byte first:
  // 0x1234 becomes 0x34, 0x12, and the signed torque -2 becomes 0xFE, 0xFF in two's complement.
  joint::JointSendData s{0x1234, 0x56, 0x78, 0x9ABC, -2};
  EXPECT_EQ(bytes_of(s), (PayloadBytes{0x34, 0x12, 0x56, 0x78, 0xBC, 0x9A, 0xFE, 0xFF}));
  EXPECT_EQ(payload_of<joint::JointSendData>(bytes_of(s)), s);
  // The signed fields are 16 bits wide on the wire: -1000 is 0xFC18, sent as 0x18, 0xFC, and -3 is
  // sent as 0xFD, 0xFF.
  joint::JointRecvData r{-1000, -3, 0x8000, 0x21, 0x00};
  EXPECT_EQ(bytes_of(r), (PayloadBytes{0x18, 0xFC, 0xFD, 0xFF, 0x00, 0x80, 0x21, 0x00}));
  EXPECT_EQ(payload_of<joint::JointRecvData>(bytes_of(r)), r);
}

TEST(CanPayload, JointErrorFlagsFollowTheirBits) {
  // 0x0021 sets bits 0 and 5, so exactly two of the named flags may be true.
  const auto e = joint::JointError::from_bits(0x0021);
  EXPECT_TRUE(e.can_unstable);
  EXPECT_TRUE(e.temperature);
  EXPECT_FALSE(e.voltage_low || e.voltage_exceed || e.motor_stop || e.short_circuit || e.motor_encoder_error ||
               e.joint_encoder_error || e.ics_error || e.pos_cmd_diff_exceed);
  EXPECT_TRUE(joint::JointError::from_bits(0x0200).pos_cmd_diff_exceed);
  // Reserved bits count as set flags and take part in the comparison.
  EXPECT_TRUE(joint::JointError::from_bits(0x8000).any());
  EXPECT_NE(joint::JointError::from_bits(0x8000), joint::JointError::from_bits(0x4000));
  EXPECT_FALSE(joint::JointError{}.any());
  // All 65536 words must come back unchanged, which also proves that no bit is dropped or shared
  // between two flags.
  for (unsigned v = 0; v < 65536; ++v) ASSERT_EQ(joint::JointError::from_bits(static_cast<std::uint16_t>(v)).to_bits(), v);
}

TEST(CanPayload, TorqueSpeedAndStatusScaling) {
  struct TorqueCase {
    double t;
    std::size_t joint;  // index from 0
    std::int16_t raw;
  };
  // A raw count of 1000 stands for 42.0 on joint index 2 and 32.0 on index 3, so the joint index
  // must match the torque. The result is cut toward zero: 1.0 on index 1 is 23.8 and gives 23, and
  // -1.0 gives -23, not -24. Values beyond 16 bits stop at the limits instead of wrapping, which
  // would reverse the torque's sign, and NaN becomes 0.
  const TorqueCase torques[] = {
      {1.0, 1, 23},      {1.0, 4, 31},       {-2000.0, 0, -32768}, {2000.0, 5, 32767},
      {-1.0, 1, -23},    {0.0419, 0, 0},     {42.0, 2, 1000},      {32.0, 3, 1000},
      {NAN, 0, 0},       {INFINITY, 3, 32767},
  };
  for (const auto& c : torques) EXPECT_EQ(joint::torque_to_raw(c.t, c.joint), c.raw) << c.t << " joint " << c.joint;
  EXPECT_DOUBLE_EQ(joint::torque_from_raw(1000, 2), 42.0);
  EXPECT_DOUBLE_EQ(joint::torque_from_raw(-500, 3), -16.0);
  // The full negative count is -100 pi, so one count is 100 pi / 32768.
  EXPECT_DOUBLE_EQ(joint::speed_from_raw(-32768), -std::numbers::pi * 100.0);
  EXPECT_DOUBLE_EQ(joint::speed_from_raw(327), 327 * std::numbers::pi / 32768.0 * 100.0);
  // The low byte comes first, so 0x10, 0x27 is 0x2710, or 10000. The word is signed: 0xFFFF is -1
  // and gives -0.01.
  EXPECT_DOUBLE_EQ(joint::status_value(0x10, 0x27), 100.0);  // 10000 / 100
  EXPECT_DOUBLE_EQ(joint::status_value(0xFF, 0xFF), -0.01);
  // This gain is scaled by 100 and cut, 123.9 to 123, and -400.0 would be -40000, so it stops at
  // -32768. The integral gain is scaled by 10, so 12.39 gives the same 123.
  EXPECT_EQ(joint::gain_to_raw(1.239), 123);
  EXPECT_EQ(joint::gain_to_raw(-400.0), -32768);
  EXPECT_EQ(joint::integral_gain_to_raw(12.39), 123);
}

TEST(CanPayload, PositionsAsSent) {
  const double pi = std::numbers::pi;
  struct Case {
    double q;
    std::uint16_t raw;
  };
  // One turn is 65536 counts and the angle wraps: pi and -pi share 0x8000, and 2 pi comes back to
  // 0. One radian is 10430.4 counts, sent as 10430. The huge values do not wrap by angle; they
  // give the low 16 bits of a limit, all ones or all zeros.
  const Case rotary[] = {{pi, 0x8000}, {-pi, 0x8000}, {2 * pi, 0}, {pi / 2, 0x4000}, {-pi / 2, 0xC000},
                         {1.0, 10430}, {NAN, 0},       {1e300, 0xFFFF}, {-1e300, 0x0000}};
  for (const auto& c : rotary) EXPECT_EQ(joint::rotary_position_to_raw(c.q), c.raw) << c.q;
  // Linear positions have 10000 counts per unit and do not wrap. 4.0 would be 40000 and stops at
  // 0x7FFF, whereas wrapping would turn it into a negative position.
  const Case linear[] = {{0.0123, 123}, {-0.0001, 0xFFFF}, {4.0, 0x7FFF}, {-4.0, 0x8000}, {NAN, 0}};
  for (const auto& c : linear) EXPECT_EQ(joint::linear_position_to_raw(c.q), c.raw) << c.q;
}

TEST(CanPayload, CheckPartitionAnswers) {
  // Only the low nibble counts, which is why 0xFB answers like 0x0B. 0xA, 0xB and 0xC give 0, 1
  // and 2, and the other values tried give 3.
  const std::pair<std::uint8_t, std::uint32_t> cases[] = {{0x0A, 0}, {0x0B, 1}, {0x0C, 2}, {0x0D, 3},
                                                           {0x0E, 3}, {0x00, 3}, {0x09, 3}, {0xFB, 1}};
  for (auto [b, p] : cases) EXPECT_EQ(joint::partition_from_answer(b), p) << int(b);
}

// Fields share bytes with the first one in the low bits. Mode 0x13 is cut to 3 so that speed keeps
// its nibble, giving 0x23. In 0xD9, voice 9 fills the low nibble, fan 1 sits at bit 4 and volume 3
// takes the top two bits.
TEST(CanPayload, LedFieldsArePackedAndCut) {
  led::LedSendData d;
  d.mode = 0x13;  // cut to 3
  d.speed = 2;
  d.color1 = 0x1F;  // cut to 0xF
  d.color2 = 4;
  d.color3 = 5;
  d.color4 = 6;
  d.voice = 9;
  d.fan = 1;
  d.volume = 3;
  EXPECT_EQ(bytes_of(d), (PayloadBytes{0x23, 0x4F, 0x00, 0x00, 0x65, 0xD9, 0x00, 0x00}));
  auto back = payload_of<led::LedSendData>(bytes_of(d));
  EXPECT_EQ(back.mode, 3);
  EXPECT_EQ(back.color1, 0xF);
  EXPECT_EQ(back.volume, 3);
  EXPECT_EQ(payload_of<led::LedRecvData>({7, 8, 9, 1, 2, 3, 4, 5}).key1, 7);
}

TEST(CanPayload, ClawAndDialBytes) {
  claw::ClawSendData s;
  s.amplitude = 200;
  s.force = 50;
  EXPECT_EQ(bytes_of(s), (PayloadBytes{200, 50, 0, 0, 0, 0, 0, 0}));
  // The answer is laid out differently from the request: amplitude and force are at bytes 4 and 5
  // here, but at 0 and 1 when sent.
  const auto r = payload_of<claw::ClawRecvData>({1, 2, 3, 4, 77, 5, 6, 7});
  EXPECT_EQ(r.amplitude, 77);
  EXPECT_EQ(r.force, 5);
  // The dial sends four words, low byte first: 0xDC, 0x05 is 0x05DC, or 1500.
  const auto dial = payload_of<dial::DialRecvData>({0xDC, 0x05, 0x01, 0x00, 0, 0, 0xFF, 0xFF});
  EXPECT_EQ(dial.value, (std::array<std::uint16_t, 4>{1500, 1, 0, 0xFFFF}));
}

// ---- Modbus tunnel ----

flange::ModbusSendData request_of(std::initializer_list<std::uint8_t> bytes, std::uint32_t retry = 0) {
  flange::ModbusSendData r;
  for (auto b : bytes) r.buf.push_back(b);
  r.retry = retry;
  return r;
}
// Version 3 is the one these tests use for a working tunnel. Byte 2 does not belong to the tunnel,
// so the tests put a mask there and check that it survives.
flange::FlangeSendData flange_out(std::uint8_t mask) {
  flange::FlangeSendData f;
  f.version = 3;
  f.data[2] = mask;
  return f;
}

// The first byte of the first chunk is the request length plus one, here 9, which leaves room for
// five request bytes. Data skips positions 2 and 3. The second chunk has no length byte, so it
// could take six; the three left fill positions 0, 1 and 4, and the rest are zeroed. A result that
// tests false means the call was accepted.
TEST(CanModbus, AnEightByteRequestTakesTwoChunks) {
  auto req = request_of({0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7});
  auto first = flange_out(0x5A);
  EXPECT_FALSE(flange::set_modbus(first, req));
  EXPECT_EQ(first.data, (PayloadBytes{9, 0xB0, 0x5A, 0, 0xB1, 0xB2, 0xB3, 0xB4}));
  EXPECT_EQ(req.cursor, 5);
  auto second = flange_out(0x5A);
  EXPECT_FALSE(flange::set_modbus(second, req));
  EXPECT_EQ(second.data, (PayloadBytes{0xB5, 0xB6, 0x5A, 0, 0xB7, 0, 0, 0}));
  EXPECT_EQ(req.cursor, 8);
}

TEST(CanModbus, AFiveByteRequestFitsTheFirstChunkAndThenNothingMoves) {
  auto req = request_of({1, 2, 3, 4, 5});
  auto f = flange_out(0x81);
  EXPECT_FALSE(flange::set_modbus(f, req));
  EXPECT_EQ(f.data, (PayloadBytes{6, 1, 0x81, 0, 2, 3, 4, 5}));
  EXPECT_EQ(req.cursor, 5);
  const auto before = f;
  // With the cursor at the end, another call succeeds but leaves the whole frame alone, so the
  // previous chunk is still in it.
  EXPECT_FALSE(flange::set_modbus(f, req));
  EXPECT_EQ(f, before);
  EXPECT_EQ(req.cursor, 5);
}

TEST(CanModbus, ChunksCarryALongRequestInOrder) {
  // A longest request goes out as the length byte, 5 bytes, then 6 per chunk; reassembling the stream
  // positions 0, 1, 4, 5, 6, 7 gives the request back.
  flange::ModbusSendData req;
  // Multiplying by 7 modulo 256 gives 254 different values, so a lost, repeated or swapped byte
  // shows up in the comparison.
  for (std::size_t i = 0; i < flange::kModbusFrameBytes; ++i) req.buf.push_back(static_cast<std::uint8_t>(i * 7));
  std::vector<std::uint8_t> stream;
  int chunks = 0;
  while (req.cursor < req.buf.size()) {
    auto f = flange_out(0xEE);
    // This must be read before the call, which advances the cursor.
    const bool first = req.cursor == 0;
    ASSERT_FALSE(flange::set_modbus(f, req));
    ++chunks;
    EXPECT_EQ(f.data[2], 0xEE);
    EXPECT_EQ(f.data[3], 0);
    for (std::size_t at : {0u, 1u, 4u, 5u, 6u, 7u}) {
      if (first && at == 0) {
        EXPECT_EQ(f.data[0], 255);  // 254 + 1
        continue;
      }
      stream.push_back(f.data[at]);
    }
  }
  // After the first 5 bytes 249 remain, and rounding 249 / 6 up gives 42 more chunks, 43 in total.
  // They carry 257 positions, of which the last 3 are padding.
  EXPECT_EQ(chunks, 1 + (254 - 5 + 5) / 6);
  stream.resize(req.buf.size());  // the last chunk's unused positions are zero
  EXPECT_TRUE(std::equal(stream.begin(), stream.end(), req.buf.begin()));
}

// A refusal must have no side effects: the frame keeps its bytes and the cursor stays at 0, so no
// part of the request is lost. On the receiving side no answer is started and no byte is
// collected.
TEST(CanModbus, OtherFirmwareVersionsAreRefusedUntouched) {
  auto req = request_of({1, 2, 3});
  for (std::uint8_t v : {0, 1, 2, 4}) {
    flange::FlangeSendData f;
    f.version = v;
    f.data = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_TRUE(flange::set_modbus(f, req));
    EXPECT_EQ(f.data, (PayloadBytes{9, 9, 9, 9, 9, 9, 9, 9}));
    EXPECT_EQ(req.cursor, 0);
    flange::FlangeRecvData in;
    in.version = v;
    EXPECT_FALSE(flange::new_modbus(in));
    flange::ModbusAnswer buf;
    EXPECT_TRUE(flange::get_modbus(in, buf));
    EXPECT_TRUE(buf.empty());
  }
}

TEST(CanModbus, AnswersAreCollectedAndCutToTheirLength) {
  flange::FlangeRecvData start;
  start.version = 3;
  // Unlike requests, answers use adjoining positions: the length byte, then five data bytes at 1
  // to 5. The next frame gives six, from 0 to 5. The 0xEE bytes at 6 and 7 must never appear in
  // the result.
  start.data = {8, 0x11, 0x03, 0x04, 0x00, 0x2A, 0xEE, 0xEE};
  auto answer = flange::new_modbus(start);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->expected, 8);
  EXPECT_EQ(answer->buf.size(), 5u);
  flange::FlangeRecvData more;
  more.version = 3;
  more.data = {0x00, 0x07, 0xA1, 0xA2, 0xA3, 0xA4, 0xEE, 0xEE};
  EXPECT_FALSE(flange::get_modbus(more, answer->buf));
  EXPECT_EQ(answer->buf.size(), 11u);
  // Expected counts one more than the data, so 8 keeps 7 of the 11 collected bytes and drops 0xA1
  // to 0xA4, which only filled the frame. Taking the data empties the buffer but leaves the
  // expected length as it was.
  const auto pdu = flange::take_pdo(*answer);
  EXPECT_EQ(std::vector<std::uint8_t>(pdu.begin(), pdu.end()),
            (std::vector<std::uint8_t>{0x11, 0x03, 0x04, 0x00, 0x2A, 0x00, 0x07}));
  EXPECT_TRUE(answer->buf.empty());
  EXPECT_EQ(answer->expected, 8);

  // Short answers are padded, and expected 0 or 1 yields nothing.
  flange::ModbusRecvData shortish;
  shortish.expected = 9;
  shortish.buf.push_back(0x42);
  const auto padded = flange::take_pdo(shortish);
  EXPECT_EQ(std::vector<std::uint8_t>(padded.begin(), padded.end()), (std::vector<std::uint8_t>{0x42, 0, 0, 0, 0, 0, 0, 0}));
  // Expected 0 is the edge case: subtracting one from it must not turn into a huge length. The
  // buffer is emptied even though nothing is returned.
  for (std::uint8_t e : {0, 1}) {
    flange::ModbusRecvData none;
    none.expected = e;
    none.buf.push_back(1);
    EXPECT_TRUE(flange::take_pdo(none).empty());
    EXPECT_TRUE(none.buf.empty());
  }
}

TEST(CanModbus, AFullAnswerBufferRefusesMoreBytes) {
  flange::FlangeRecvData more;
  more.version = 3;
  flange::ModbusAnswer buf;
  // The loop ends only because a full buffer is refused; accepted frames add six bytes. The checks
  // after it show that the refusal came when fewer than six places were free, not earlier.
  while (!flange::get_modbus(more, buf)) {
  }
  EXPECT_LE(buf.size(), buf.capacity());
  EXPECT_GT(buf.size() + 6, buf.capacity());
}

// Setting the cursor to 7 stands for a request sent completely. A resend uses up one retry and
// rewinds to 0, so the chunks start again with the length byte. With no retry left it changes
// nothing: the counter does not go below 0, and the cursor stays at the end, where no more chunks
// are produced.
TEST(CanModbus, ResendRewindsOnlyWhileRetriesRemain) {
  auto req = request_of({1, 2, 3, 4, 5, 6, 7}, 2);
  req.cursor = 7;
  flange::resend(req);
  EXPECT_EQ(req.retry, 1u);
  EXPECT_EQ(req.cursor, 0);
  req.cursor = 7;
  flange::resend(req);
  EXPECT_EQ(req.retry, 0u);
  req.cursor = 7;
  flange::resend(req);
  EXPECT_EQ(req.retry, 0u);
  EXPECT_EQ(req.cursor, 7);
}

// ---- slots and frames ----

std::array<std::uint8_t, kSlotBytes> slot_bytes(std::array<std::uint8_t, 4> id, PayloadBytes payload) {
  std::array<std::uint8_t, kSlotBytes> out{};
  std::copy(id.begin(), id.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

TEST(CanFrame, TheAddressChoosesThePayload) {
  struct Case {
    std::uint8_t address;
    PayloadKind kind;
  };
  const Case cases[] = {{0, PayloadKind::Unknown}, {1, PayloadKind::Joint},    {6, PayloadKind::Joint},
                        {7, PayloadKind::Unknown}, {8, PayloadKind::Flange},   {9, PayloadKind::Claw},
                        {10, PayloadKind::Led},    {11, PayloadKind::Unknown}, {12, PayloadKind::Unknown},
                        {13, PayloadKind::Dial},   {14, PayloadKind::Unknown}, {15, PayloadKind::Unknown}};
  const PayloadBytes raw{1, 2, 3, 4, 5, 6, 7, 8};
  for (const auto& c : cases) {
    const auto bytes = slot_bytes({static_cast<std::uint8_t>(0x0B | c.address << 4), 0, 0, 0}, raw);
    Reader r(bytes);
    auto slot = CanRecv::read(r);
    ASSERT_TRUE(slot) << int(c.address);
    // This comparison ties the order of the payload kinds to the order of the variant's
    // alternatives, so a change to one must be made to the other.
    EXPECT_EQ(slot->data.index(), static_cast<std::size_t>(c.kind)) << int(c.address);
    // Whatever type the payload was decoded to, turning it back to raw bytes must lose nothing,
    // including bytes that type gives no meaning to.
    EXPECT_EQ(degrade(slot->data), raw);
    if (c.kind == PayloadKind::Unknown) {
      const auto& u = std::get<UnknownData>(slot->data);
      EXPECT_EQ(u.address, address_from_raw(c.address));
      EXPECT_EQ(u.data, raw);
    }
    // Written back, the slot gives its bytes again.
    std::array<std::uint8_t, kSlotBytes> again{};
    Writer w(again);
    ASSERT_TRUE(slot->write(w));
    // Raw 11 and 12 both became Empty, so their identifiers cannot both be written back as they
    // came.
    if (c.address != 11 && c.address != 12) {
      EXPECT_EQ(again, bytes);
    }
  }
  // Address 7 has a name of its own but no joint payload: the identifier decodes to Joint7 while
  // the data stays raw.
  const auto joint7 = slot_bytes({0x7B, 0, 0, 0}, raw);
  Reader r(joint7);
  EXPECT_EQ(std::get<UnknownData>(CanRecv::read(r)->data).address, Address::Joint7);
}

TEST(CanFrame, DefaultSlotsEncodeAsIdleLedFrames) {
  std::array<std::uint8_t, kFrameBytes> bytes{};
  // The filler makes a slot byte that the write skips show up as 0x55 instead of passing as 0.
  bytes.fill(0x55);
  Writer w(bytes);
  ASSERT_TRUE(CanSendFrame{}.write(w));
  for (std::size_t i = 0; i < kSlots; ++i) {
    EXPECT_EQ(bytes[12 * i], 0xAB) << i;  // RealCmd to the LED ring
    for (std::size_t k = 1; k < 12; ++k) EXPECT_EQ(bytes[12 * i + k], 0) << i << "/" << k;
  }
  // A default incoming slot is the same identifier with an Unknown payload of address Empty.
  CanRecv in;
  EXPECT_EQ(in.extid.address, Address::Led);
  EXPECT_EQ(std::get<UnknownData>(in.data), UnknownData{});
}

// The slots are first filled with claw data and other commands so that leftovers are visible. The
// count of 7 exceeds the joint slots and must not spill over: the slot at index 6 still comes back
// as a default one.
TEST(CanFrame, ResetGivesJointsTheirSlots) {
  for (std::size_t n : {0u, 3u, 6u, 7u}) {
    CanSendFrame f;
    for (auto& s : f.can) {
      s.extid.address = Address::Claw;
      s.extid.real_query_cmd = RealQueryCmd::Error;
      s.extid.real_ctrl_cmd = RealCtrlCmd::Position;
      s.data = claw::ClawSendData{9, 9, 9, 9, {}};
    }
    f.reset(n);
    for (std::size_t i = 0; i < kJointSlots; ++i) {
      const auto& s = f.can[i];
      EXPECT_EQ(s.extid.cmdkind, CmdKind::RealCmd);
      EXPECT_EQ(s.extid.real_ctrl_cmd, RealCtrlCmd::Empty);
      EXPECT_EQ(s.extid.real_query_cmd, RealQueryCmd::Empty);
      if (i < n) {
        // Slots count from 0 but joint addresses from 1, so slot 0 belongs to Joint1.
        EXPECT_EQ(s.extid.address, joint_address(i + 1)) << n << "/" << i;
        EXPECT_EQ(std::get<joint::JointSendData>(s.data), joint::JointSendData{});
      } else {
        EXPECT_EQ(s.extid.address, Address::Led) << n << "/" << i;
        EXPECT_EQ(std::get<claw::ClawSendData>(s.data).amplitude, 9);  // payload kept
      }
    }
    EXPECT_EQ(f.can[6], CanSend{});
  }
}

TEST(CanFrame, AnUndecodableSlotRefusesTheFrame) {
  std::array<std::uint8_t, kFrameBytes> bytes{};
  CanRecvFrame ok;
  Writer w(bytes);
  ASSERT_TRUE(ok.write(w));
  // Byte 50 is the third identifier byte of slot 4, whose low nibble is the control kind. One bad
  // slot is enough to lose the frame, including the slots already decoded before it.
  bytes[12 * 4 + 2] = 0x05;  // slot 4: real_ctrl_cmd 5
  Reader r(bytes);
  auto f = CanRecvFrame::read(r);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), Error::unmatched("RealCtrlCmd", 5));

  Reader short_r(std::span<const std::uint8_t>(bytes).first(80));
  // Slot 4 lies in bytes 48 to 59, inside the shortened view, so its bad control kind has to go
  // first or it would be reported instead. Six slots take 72 bytes, so the 80 run out partway
  // through the next one.
  bytes[12 * 4 + 2] = 0;
  auto s = CanRecvFrame::read(short_r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Error::Kind::NotEnoughData);
}

// The payload is printed inside the name of its kind. An Unknown one shows its address and its
// bytes in decimal, since it has no fields to name.
TEST(CanFrame, SlotDebugFormsNameTheirPayload) {
  CanSend s;
  s.extid.address = Address::Joint1;
  s.data = joint::JointSendData{1, 2, 3, 0, -1};
  EXPECT_EQ(fmt::format("{}", s),
            "CanSend { extid: ExtId { cmdkind: RealCmd, address: Joint1, len: 0, real_ctrl_cmd: Empty, "
            "real_query_cmd: Empty, _reserved: 0 }, data: Joint(JointSendData { cmd: 1, arg1: 2, arg2: 3, "
            "inertia: 0, torque: -1 }) }");
  EXPECT_EQ(fmt::format("{}", CanRecvData{UnknownData{Address::Joint7, {1, 0, 0, 0, 0, 0, 0, 2}}}),
            "Unknown(Joint7, [1, 0, 0, 0, 0, 0, 0, 2])");
}

}  // namespace
}  // namespace file_can_test
