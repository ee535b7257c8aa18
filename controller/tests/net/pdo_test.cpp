// The 200-byte process image: board word layouts, refusals, and round trips of whole images.
#include "controller/net/pdo.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "controller/net/debug.hpp"
#include "guards.hpp"

namespace file_pdo_test {
namespace {

using namespace ::controller::net::comboard::hardware::ethercat::pdo;
namespace can = ::controller::net::can;
using ::controller::net::bits::Error;

using Image = std::array<std::uint8_t, kFrameBytes>;

// The check is an EXPECT because gtest's ASSERT macros return without a value and cannot be used
// in a function that returns one. After a failed write the test is marked as failed but still goes
// on with whatever bytes were written.
Image bytes_of(const FrameData& f) {
  Image b{};
  EXPECT_TRUE(f.write(b));
  return b;
}
// Reads a little-endian word. Each byte is widened to 32 bits before shifting; left as a byte it
// would promote to a signed int, and a value of 0x80 or more shifted by 24 would not fit.
std::uint32_t word_at(const Image& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
// The inverse of word_at: low byte first, touching four bytes and leaving the rest of the image
// alone. Writing 0xC0 at 196 puts 0xC0 in byte 196 and zeros in 197 to 199.
void set_word(Image& b, std::size_t at, std::uint32_t w) {
  for (unsigned k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(w >> (8 * k));
}

// Compares the eight board words and leaves out the CAN slots. A default incoming slot reads back
// with a different payload kind, so comparing whole frames would fail for reasons that have
// nothing to do with the field under test.
bool same_words(const FrameData& a, const FrameData& b) {
  return a.send.pdo7026 == b.send.pdo7026 && a.send.pdo7027 == b.send.pdo7027 && a.send.pdo7028 == b.send.pdo7028 &&
         a.send.pdo7029 == b.send.pdo7029 && a.recv.pdo6016 == b.recv.pdo6016 && a.recv.pdo6017 == b.recv.pdo6017 &&
         a.recv.pdo6018 == b.recv.pdo6018 && a.recv.pdo6019 == b.recv.pdo6019;
}

TEST(Pdo, HardEstopAloneIsTheWordFour) {
  FrameData f;
  f.recv.pdo6016.hard_estop = true;
  const Image b = bytes_of(f);
  EXPECT_EQ(b[184], 0x04);
  EXPECT_EQ(b[185], 0x00);
  EXPECT_EQ(b[186], 0x00);
  EXPECT_EQ(b[187], 0x00);
}

// Sets one field at a time in a default frame and compares the entire 32-bit word, so a field that
// spills into a neighbour's bits fails as well as one in the wrong place. Reading the image back
// then checks the decoder against the same layout.
TEST(Pdo, EachBoardFieldHasItsBits) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*set)(FrameData&);
    std::size_t at;  // byte offset of the word in the buffer
    std::uint32_t word;
  };
  // Seven CAN slots of 12 bytes fill the first 84 bytes of each 100-byte half, so outgoing words
  // sit at 84 to 96 and incoming ones at 184 to 196. In a function word the serial number takes
  // the low four bits, the code the next four and the data the upper 24: 0xA, code 4 and 0x123456
  // give 0x1234564A. Paired analog values put the first in the low half.
  const Case cases[] = {
      {"arm_power out", [](FrameData& f) { f.send.pdo7026.arm_power = true; }, 84, 0x2},
      {"ao_mode 2", [](FrameData& f) { f.send.pdo7026.ao_mode[1] = true; }, 84, 0x8},
      {"ai_mode 1", [](FrameData& f) { f.send.pdo7026.ai_mode[0] = true; }, 84, 0x10},
      {"extra_ao_mode 2", [](FrameData& f) { f.send.pdo7026.extra_ao_mode[1] = true; }, 84, 0x80},
      {"extra_ai_mode 1", [](FrameData& f) { f.send.pdo7026.extra_ai_mode[0] = true; }, 84, 0x100},
      {"extra_ai_mode 2", [](FrameData& f) { f.send.pdo7026.extra_ai_mode[1] = true; }, 84, 0x200},
      {"do_val", [](FrameData& f) { f.send.pdo7026.do_val = 0x9; }, 84, 0x90000},
      {"extra_do_val", [](FrameData& f) { f.send.pdo7026.extra_do_val = 0x801; }, 84, 0x80100000},
      {"ao", [](FrameData& f) { f.send.pdo7027 = {0x1234, 0xABCD}; }, 88, 0xABCD1234},
      {"extra ao", [](FrameData& f) { f.send.pdo7028 = {0x0001, 0x8000}; }, 92, 0x80000001},
      {"function out",
       [](FrameData& f) { f.send.pdo7029 = {SerialNumber{0xA}, FunctionCode::ReadCom, 0x123456}; },
       96,
       0x1234564A},
      {"power_off", [](FrameData& f) { f.recv.pdo6016.power_off = true; }, 184, 0x1},
      {"arm_power in", [](FrameData& f) { f.recv.pdo6016.arm_power = true; }, 184, 0x2},
      {"can_error Lamp", [](FrameData& f) { f.recv.pdo6016.can_error = can::CanError::Lamp; }, 184, 0x50},
      {"can_unstable", [](FrameData& f) { f.recv.pdo6016.can_unstable = true; }, 184, 0x80},
      {"ec_board_error", [](FrameData& f) { f.recv.pdo6016.ec_board_error = 0xF; }, 184, 0xF00},
      {"extra_io", [](FrameData& f) { f.recv.pdo6016.extra_io = true; }, 184, 0x4000},
      {"extra_ai_vol_switch", [](FrameData& f) { f.recv.pdo6016.extra_ai_vol_switch = true; }, 184, 0x8000},
      {"d_mb_in", [](FrameData& f) { f.recv.pdo6016.d_mb_in = 0x5; }, 184, 0x50000},
      {"extra_d_mb_in", [](FrameData& f) { f.recv.pdo6016.extra_d_mb_in = 0xFFF; }, 184, 0xFFF00000},
      {"ai", [](FrameData& f) { f.recv.pdo6017 = {1, 2}; }, 188, 0x00020001},
      {"extra ai", [](FrameData& f) { f.recv.pdo6018 = {0xFFFF, 0}; }, 192, 0x0000FFFF},
      {"function in",
       [](FrameData& f) { f.recv.pdo6019 = {SerialNumber{0xF}, FunctionCode::VoiceUpgradeQuery, 0xFFFFFF}; },
       196,
       0xFFFFFFBF},
  };
  for (const auto& c : cases) {
    // A fresh frame for each case, so that bits set by an earlier one cannot carry over.
    FrameData f;
    c.set(f);
    const Image b = bytes_of(f);
    EXPECT_EQ(word_at(b, c.at), c.word) << c.name;
    auto back = FrameData::read(b);
    ASSERT_TRUE(back) << c.name;
    EXPECT_TRUE(same_words(*back, f)) << c.name;
  }
}

TEST(Pdo, UndefinedCodesRefuseTheWholeImage) {
  struct Case {
    const char* name;
    std::size_t at;
    std::uint32_t word;
    Error error;
  };
  // The words place the bad code in its own field: 0xC0 has 12 in bits 4 to 7, and the CAN error
  // starts at bit 3. The last case targets the sixth incoming slot, at 100 + 60 = 160, where the
  // low half of the third byte holds control kind 6. The error must name both the enumeration and
  // the offending number.
  const Case cases[] = {
      {"input function code 12", 196, 0xC0, Error::unmatched("FunctionCode", 12)},
      {"output function code 15", 96, 0xF0, Error::unmatched("FunctionCode", 15)},
      {"can error 11", 184, 11u << 3, Error::unmatched("CanError", 11)},
      {"can error 15", 184, 15u << 3, Error::unmatched("CanError", 15)},
      {"control kind 6 in an input slot", 100 + 12 * 5, 0x000600AB, Error::unmatched("RealCtrlCmd", 6)},
  };
  for (const auto& c : cases) {
    // Starting from an image that is otherwise valid makes the planted word the sole reason for a
    // refusal.
    Image b = bytes_of(FrameData{});
    set_word(b, c.at, c.word);
    auto f = FrameData::read(b);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error(), c.error) << c.name;
  }
  // The largest defined values read.
  Image b = bytes_of(FrameData{});
  // 0xB0 carries function code 11 and the next line CAN error 10, each one below the first refused
  // value above.
  set_word(b, 196, 0xB0);
  set_word(b, 184, 10u << 3);
  EXPECT_TRUE(FrameData::read(b));
}

TEST(Pdo, ShortBuffersAreRefused) {
  Image b = bytes_of(FrameData{});
  // One byte short of a full image.
  auto r = FrameData::read(std::span<const std::uint8_t>(b).first(199));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::NotEnoughData);
  // 150 bytes would hold the outgoing half and part of the incoming one, so the writer has to ask
  // for room for the whole image.
  std::array<std::uint8_t, 150> small{};
  EXPECT_EQ(FrameData{}.write(small).error().kind, Error::Kind::NotEnoughData);
}

// A frame with every payload kind in use and every board word filled.
FrameData busy_frame() {
  FrameData f;
  // Slots 0 to 5 belong to joints 1 to 6, hence the i + 1; slot 6 is left for the flange.
  for (std::size_t i = 0; i < 6; ++i) {
    auto& s = f.send.can.can[i];
    s.extid.address = can::joint_address(i + 1);
    s.extid.real_ctrl_cmd = can::RealCtrlCmd::Position;
    s.extid.real_query_cmd = can::RealQueryCmd::Temperature;
    s.data = can::joint::JointSendData{static_cast<std::uint16_t>(1000 * i), 0x0F, 0, 0, 0};
    auto& r = f.recv.can.can[i];
    // The incoming slot needs the joint's address too: decoding picks the payload kind from the
    // identifier, so a joint payload under another address would come back as a different
    // alternative and break the equality in FramesRoundTrip.
    r.extid = s.extid;
    // The product is computed in unsigned arithmetic because i is a size_t, and the cast brings it
    // back to a small negative number, for example -14 when i is 2. Negative values exercise the
    // sign of the field in the round trip.
    r.data = can::joint::JointRecvData{static_cast<std::int16_t>(-7 * i), 3, 0xFFFF, 0x10, 0x27};
  }
  f.send.can.can[6].extid.address = can::Address::Flange;
  f.send.can.can[6].extid.real_ctrl_cmd = can::RealCtrlCmd::Start485;
  f.send.can.can[6].data = can::flange::FlangeSendData{0, {9, 1, 0xFF, 0, 2, 3, 4, 5}};
  f.recv.can.can[6].extid.address = can::Address::Flange;
  f.recv.can.can[6].data = can::flange::FlangeRecvData{0, {0xAA, 1, 2, 3, 0x2C, 0x01, 0x02, 0}};
  f.send.pdo7026.arm_power = true;
  f.send.pdo7026.do_val = 0xA;
  f.send.pdo7026.extra_do_val = 0x123;
  f.send.pdo7027 = {100, 200};
  f.send.pdo7029 = {SerialNumber{7}, FunctionCode::BoxTest, 0};
  f.recv.pdo6016.arm_power = true;
  f.recv.pdo6016.can_error = can::CanError::Claw;
  f.recv.pdo6016.d_mb_in = 0x3;
  f.recv.pdo6018 = {0xFF38, 500};
  f.recv.pdo6019 = {SerialNumber{6}, FunctionCode::BoxTest, 0xABCDEF};
  return f;
}

TEST(Pdo, FramesRoundTrip) {
  const FrameData busy = busy_frame();
  const Image b = bytes_of(busy);
  auto back = FrameData::read(b);
  ASSERT_TRUE(back);
  // Equality of records and equality of bytes are both needed: the first shows that decoding
  // restores every compared field, the second that encoding the decoded frame reproduces the
  // image.
  EXPECT_EQ(*back, busy);
  EXPECT_EQ(bytes_of(*back), b);

  // The default incoming slots hold an Unknown payload under an LED identifier: read back they carry the LED
  // ring's payload kind, with the same bytes.
  const Image idle = bytes_of(FrameData{});
  auto idle_back = FrameData::read(idle);
  ASSERT_TRUE(idle_back);
  EXPECT_EQ(idle_back->send, FrameData{}.send);
  // Index 1 is the alternative chosen from the identifier on reading. The incoming half is
  // therefore not compared as a record, as the outgoing half is; the byte comparison below covers
  // it.
  EXPECT_EQ(idle_back->recv.can.can[0].data.index(), 1u);
  EXPECT_EQ(bytes_of(*idle_back), idle);
}

TEST(Pdo, DecodedBytesEncodeToTheSameBytesWhereTheDecodingKeepsEveryBit) {
  // Random images: whatever decodes, encodes to a buffer that decodes to the same record; and where every slot
  // carries a listed address and query, the bytes themselves come back.
  std::mt19937_64 rng(3);
  int decoded = 0, exact = 0;
  for (int round = 0; round < 3000; ++round) {
    Image b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Keep the enumerations inside their ranges in most rounds so that decoding mostly succeeds.
    for (std::size_t half : {0u, 100u}) {
      for (std::size_t slot = 0; slot < 7; ++slot) {
        const std::size_t at = half + 12 * slot;
        // The low half of this byte is the control kind and the high half belongs to the query
        // number, so the high half is kept. Kinds 4 to 6 are replaced by 0, while 7 to 15 are left
        // in and must decode.
        auto& ctrl = b[at + 2];
        if ((ctrl & 0xF) >= 4 && (ctrl & 0xF) <= 6) ctrl = static_cast<std::uint8_t>(ctrl & 0xF0);
        if (round % 2 == 0) {
          // Every other round: only addresses and query numbers that have a name.
          if ((b[at] >> 4) == 11 || (b[at] >> 4) == 12) b[at] = static_cast<std::uint8_t>(b[at] & 0x0F);
          // Steps a random number up to the next one that has a name. The stop at 255 keeps the
          // byte from wrapping round to 0.
          std::uint8_t q = static_cast<std::uint8_t>(rng());
          while (can::real_query_cmd_from_raw(q) == can::RealQueryCmd::Unknown && q != 255) ++q;
          // The query number straddles two bytes: its low half goes in the top of byte 2 and its
          // high half in the bottom of byte 3. For 0x35 those are 5 and 3. The masks preserve the
          // control kind and the other bits of byte 3.
          b[at + 2] = static_cast<std::uint8_t>((b[at + 2] & 0x0F) | (q & 0x0F) << 4);
          b[at + 3] = static_cast<std::uint8_t>((b[at + 3] & 0xF0) | q >> 4);
        }
      }
      // Folds the function code into 0 to 11, so 15 becomes 3, and keeps the serial number in the
      // low half. The offset is 96 in the outgoing half and 196 in the incoming one.
      b[half + 96] = static_cast<std::uint8_t>((b[half + 96] & 0x0F) | ((b[half + 96] >> 4) % 12) << 4);
    }
    // The mask 0x87 keeps bits 0 to 2 and bit 7, the flags around the CAN error. The error in
    // between is folded into 0 to 10, so 13 becomes 2.
    b[184] = static_cast<std::uint8_t>((b[184] & 0x87) | (((b[184] >> 3) & 0xF) % 11) << 3);
    auto f = FrameData::read(b);
    ASSERT_TRUE(f);
    ++decoded;
    // These bytes may differ from b where an address or query has no name. What must hold is that
    // decoding them again gives an equal record, so nothing drifts on repeated passes.
    const Image again = bytes_of(*f);
    auto f2 = FrameData::read(again);
    ASSERT_TRUE(f2);
    EXPECT_EQ(*f2, *f);
    // Worked out from the original bytes, not from the decoded frame, so a decoder that drops
    // something cannot excuse itself. One slot with address 11 or 12, or with a query whose
    // enumerator does not carry the same number, rules out the byte comparison for the whole
    // image.
    bool lossless = true;
    for (std::size_t half : {0u, 100u}) {
      for (std::size_t slot = 0; slot < 7; ++slot) {
        const std::size_t at = half + 12 * slot;
        const unsigned address = b[at] >> 4;
        const std::uint8_t query = static_cast<std::uint8_t>((b[at + 2] >> 4) | (b[at + 3] & 0xF) << 4);
        if (address == 11 || address == 12 || static_cast<std::uint8_t>(can::real_query_cmd_from_raw(query)) != query)
          lossless = false;
      }
    }
    if (lossless) {
      ++exact;
      EXPECT_EQ(again, b);
    }
  }
  EXPECT_EQ(decoded, 3000);
  // The 1500 even rounds are built to be lossless. An odd round qualifies just if all 14 random
  // slots happen to have suitable addresses and queries, and with this seed none does. A new seed
  // or newly named queries can change this number.
  EXPECT_EQ(exact, 1500);
}

TEST(Pdo, ImagesAreCodedWithoutAllocation) {
  // The frame and its image are built before the guard exists, so whatever that setup allocates is
  // not counted.
  const Image b = bytes_of(busy_frame());
  FrameData f;
  Image out{};
  test_support::NoAllocScope guard;
  for (int i = 0; i < 100; ++i) {
    // Decodes into the same frame on each pass, which restores slot 6 from b after the reset
    // below.
    ASSERT_TRUE(FrameData::read_into(b, f));
    f.send.can.reset(6);
    ASSERT_TRUE(f.write(out));
    // The form that returns a new frame is measured too, not just the one that fills an existing
    // frame.
    ASSERT_TRUE(FrameData::read(out));
  }
  // The two counts are printed on failure to tell allocations from frees.
  EXPECT_TRUE(guard.clean()) << guard.allocations() << " " << guard.frees();
}

TEST(Pdo, DebugFormNamesRecordsAndFields) {
  ComFunction f{SerialNumber{3}, FunctionCode::Power, 1};
  EXPECT_EQ(fmt::format("{}", f), "ComFunction { serial_number: SerialNumber(3), function_code: Power, function_data: 1 }");
  const std::string whole = fmt::format("{}", busy_frame());
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test
  // that does not scan the long text.
  EXPECT_EQ(whole.rfind("FrameData { send: FrameSendData { can: CanSendFrame { can: [CanSend { extid: ExtId {", 0), 0u);
  // The fragment pins the field order and the names of the flags, and shows the CAN error printed
  // by name instead of by number.
  EXPECT_NE(whole.find("pdo6016: Pdo6016 { power_off: false, arm_power: true, hard_estop: false, can_error: Claw"),
            std::string::npos);
}

}  // namespace
}  // namespace file_pdo_test
