/*
 * Maps the whole process data frame to and from bytes: the send half first, then the receive half,
 * each made of a CAN frame followed by four 32-bit board words. One bit reader or writer runs
 * through both halves, so the order of the calls is the layout, and a read must follow the same
 * order as its write. Code fields with undefined values make the read fail. The read_into
 * functions fill the caller's object as they go and may leave it partly updated after an error.
 */
#include "controller/net/pdo.hpp"

#include <algorithm>

namespace controller::net::comboard::hardware::ethercat::pdo {

namespace {

// Each board word is read as one little-endian 32-bit number and split (the same bits a field-by-field read
// would give).
std::expected<std::uint32_t, bits::Error> read_word(bits::Reader& r) noexcept {
  auto v = r.read(32);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

constexpr bool bit(std::uint32_t w, unsigned k) noexcept { return ((w >> k) & 1u) != 0; }
// width must stay below 32, since shifting a 32-bit one by 32 is undefined. field(0x00150002, 16,
// 4) gives 5.
constexpr std::uint32_t field(std::uint32_t w, unsigned at, unsigned width) noexcept {
  return (w >> at) & ((1u << width) - 1u);
}
constexpr std::uint32_t put(bool v, unsigned at) noexcept { return (v ? 1u : 0u) << at; }
// The mask drops bits beyond the width, so an oversized value is cut short instead of changing the
// fields above it. The callers can then join the parts with a plain OR.
constexpr std::uint32_t put(std::uint32_t v, unsigned at, unsigned width) noexcept {
  return (v & ((1u << width) - 1u)) << at;
}

}  // namespace

std::string_view name(FunctionCode c) noexcept {
  switch (c) {
    case FunctionCode::Empty: return "Empty";
    case FunctionCode::BootloaderRx: return "BootloaderRx";
    case FunctionCode::BootloaderDown: return "BootloaderDown";
    case FunctionCode::BootloaderStop: return "BootloaderStop";
    case FunctionCode::ReadCom: return "ReadCom";
    case FunctionCode::WriteCom: return "WriteCom";
    case FunctionCode::BoxTest: return "BoxTest";
    case FunctionCode::EthercatReset: return "EthercatReset";
    case FunctionCode::Power: return "Power";
    case FunctionCode::VoiceUpgradeRx: return "VoiceUpgradeRx";
    case FunctionCode::VoiceUpgradeDown: return "VoiceUpgradeDown";
    case FunctionCode::VoiceUpgradeQuery: return "VoiceUpgradeQuery";
  }
  return "Unknown";
}

// From the low bits up: serial number 4 bits, function code 4, data 24. The word 0x00012353 gives
// serial 3, code 5 and data 0x123.
std::expected<ComFunction, bits::Error> ComFunction::read(bits::Reader& r) noexcept {
  auto w = read_word(r);
  if (!w) return std::unexpected(w.error());
  const std::uint32_t code = field(*w, 4, 4);
  // Four bits can hold 12 to 15, which have no function code. The error stops the read of the
  // frame around it as well.
  if (code > 11) return std::unexpected(bits::Error::unmatched("FunctionCode", code));
  ComFunction f;
  f.serial_number.value = static_cast<std::uint8_t>(field(*w, 0, 4));
  f.function_code = static_cast<FunctionCode>(code);
  f.function_data = field(*w, 8, 24);
  return f;
}
std::expected<void, bits::Error> ComFunction::write(bits::Writer& w) const noexcept {
  // function_data is sent with its low 24 bits; higher ones are lost in put.
  return w.write(put(serial_number.value, 0, 4) | put(static_cast<std::uint32_t>(function_code), 4, 4) |
                     put(function_data, 8, 24),
                 32);
}

// Ten single flags, then fields of 6, 4 and 12 bits, which fill the 32 bits. In the mode pairs,
// element 0 has the lower bit. For 0x00150002, arm_power is set, do_val is 5 and extra_do_val is
// 1.
std::expected<Pdo7026, bits::Error> Pdo7026::read(bits::Reader& r) noexcept {
  auto w = read_word(r);
  if (!w) return std::unexpected(w.error());
  Pdo7026 p;
  p.reserved = bit(*w, 0);
  p.arm_power = bit(*w, 1);
  p.ao_mode = {bit(*w, 2), bit(*w, 3)};
  p.ai_mode = {bit(*w, 4), bit(*w, 5)};
  p.extra_ao_mode = {bit(*w, 6), bit(*w, 7)};
  p.extra_ai_mode = {bit(*w, 8), bit(*w, 9)};
  p.reserved2 = static_cast<std::uint8_t>(field(*w, 10, 6));
  p.do_val = static_cast<std::uint8_t>(field(*w, 16, 4));
  p.extra_do_val = static_cast<std::uint16_t>(field(*w, 20, 12));
  return p;
}
// Repeats the positions used in read; a field moved in one must be moved in the other, or values
// will change on a round trip.
std::expected<void, bits::Error> Pdo7026::write(bits::Writer& w) const noexcept {
  return w.write(put(reserved, 0) | put(arm_power, 1) | put(ao_mode[0], 2) | put(ao_mode[1], 3) |
                     put(ai_mode[0], 4) | put(ai_mode[1], 5) | put(extra_ao_mode[0], 6) |
                     put(extra_ao_mode[1], 7) | put(extra_ai_mode[0], 8) | put(extra_ai_mode[1], 9) |
                     put(reserved2, 10, 6) | put(do_val, 16, 4) | put(extra_do_val, 20, 12),
                 32);
}

// The error code sits between single flags at bits 3 to 6, so 0x18 means can_error 3 with the
// flags clear.
std::expected<Pdo6016, bits::Error> Pdo6016::read(bits::Reader& r) noexcept {
  auto w = read_word(r);
  if (!w) return std::unexpected(w.error());
  const std::uint32_t can_error = field(*w, 3, 4);
  // Codes 11 to 15 have no CanError, and refusing them here keeps the cast below within the
  // enumerators that can::name lists.
  if (can_error > 10) return std::unexpected(bits::Error::unmatched("CanError", can_error));
  Pdo6016 p;
  p.power_off = bit(*w, 0);
  p.arm_power = bit(*w, 1);
  p.hard_estop = bit(*w, 2);
  p.can_error = static_cast<can::CanError>(can_error);
  p.can_unstable = bit(*w, 7);
  p.ec_board_error = static_cast<std::uint8_t>(field(*w, 8, 4));
  p.reserved = static_cast<std::uint8_t>(field(*w, 12, 2));
  p.extra_io = bit(*w, 14);
  p.extra_ai_vol_switch = bit(*w, 15);
  p.d_mb_in = static_cast<std::uint8_t>(field(*w, 16, 4));
  p.extra_d_mb_in = static_cast<std::uint16_t>(field(*w, 20, 12));
  return p;
}
std::expected<void, bits::Error> Pdo6016::write(bits::Writer& w) const noexcept {
  return w.write(put(power_off, 0) | put(arm_power, 1) | put(hard_estop, 2) |
                     put(static_cast<std::uint32_t>(can_error), 3, 4) | put(can_unstable, 7) |
                     put(ec_board_error, 8, 4) | put(reserved, 12, 2) | put(extra_io, 14) |
                     put(extra_ai_vol_switch, 15) | put(d_mb_in, 16, 4) | put(extra_d_mb_in, 20, 12),
                 32);
}

namespace {

// Two 16-bit halves of one word.
template <class Word>
std::expected<Word, bits::Error> read_pair(bits::Reader& r) noexcept {
  auto w = read_word(r);
  if (!w) return std::unexpected(w.error());
  // The values are given by position, so the first member of Word must be the one in the low half:
  // 0x00020001 gives {1, 2}. write_pair takes its arguments in the same order.
  return Word{static_cast<std::uint16_t>(*w & 0xFFFF), static_cast<std::uint16_t>(*w >> 16)};
}
std::expected<void, bits::Error> write_pair(bits::Writer& w, std::uint16_t lo, std::uint16_t hi) noexcept {
  // The high half is widened before the shift, so that 16 bits are not pushed into the sign of an
  // int.
  return w.write(std::uint32_t{lo} | std::uint32_t{hi} << 16, 32);
}

}  // namespace

std::expected<FrameSendData, bits::Error> FrameSendData::read(bits::Reader& r) noexcept {
  FrameSendData d;
  if (auto s = read_into(r, d); !s) return std::unexpected(s.error());
  return d;
}
// The CAN slots must be read first, as the board words start where the reader stops after them.
// Each word is parsed into a local result and stored on success, so a failing word keeps its old
// value while the parts before it are already new.
std::expected<void, bits::Error> FrameSendData::read_into(bits::Reader& r, FrameSendData& d) noexcept {
  if (auto s = can::CanSendFrame::read_into(r, d.can); !s) return s;
  auto p26 = Pdo7026::read(r);
  if (!p26) return std::unexpected(p26.error());
  d.pdo7026 = *p26;
  auto p27 = read_pair<Pdo7027>(r);
  if (!p27) return std::unexpected(p27.error());
  d.pdo7027 = *p27;
  auto p28 = read_pair<Pdo7028>(r);
  if (!p28) return std::unexpected(p28.error());
  d.pdo7028 = *p28;
  auto p29 = ComFunction::read(r);
  if (!p29) return std::unexpected(p29.error());
  d.pdo7029 = *p29;
  return {};
}
// The two pair words have no write member of their own here and go through write_pair, with the
// lower-numbered channel in the low half.
std::expected<void, bits::Error> FrameSendData::write(bits::Writer& w) const noexcept {
  if (auto s = can.write(w); !s) return s;
  if (auto s = pdo7026.write(w); !s) return s;
  if (auto s = write_pair(w, pdo7027.ao_1, pdo7027.ao_2); !s) return s;
  if (auto s = write_pair(w, pdo7028.extra_ao_1, pdo7028.extra_ao_2); !s) return s;
  return pdo7029.write(w);
}

std::expected<FrameRecvData, bits::Error> FrameRecvData::read(bits::Reader& r) noexcept {
  FrameRecvData d;
  if (auto s = read_into(r, d); !s) return std::unexpected(s.error());
  return d;
}
// Same shape as the send half, with input words in place of output words. An undefined error code
// in the first word means that the three after it are not read.
std::expected<void, bits::Error> FrameRecvData::read_into(bits::Reader& r, FrameRecvData& d) noexcept {
  if (auto s = can::CanRecvFrame::read_into(r, d.can); !s) return s;
  auto p16 = Pdo6016::read(r);
  if (!p16) return std::unexpected(p16.error());
  d.pdo6016 = *p16;
  auto p17 = read_pair<Pdo6017>(r);
  if (!p17) return std::unexpected(p17.error());
  d.pdo6017 = *p17;
  auto p18 = read_pair<Pdo6018>(r);
  if (!p18) return std::unexpected(p18.error());
  d.pdo6018 = *p18;
  auto p19 = ComFunction::read(r);
  if (!p19) return std::unexpected(p19.error());
  d.pdo6019 = *p19;
  return {};
}
std::expected<void, bits::Error> FrameRecvData::write(bits::Writer& w) const noexcept {
  if (auto s = can.write(w); !s) return s;
  if (auto s = pdo6016.write(w); !s) return s;
  if (auto s = write_pair(w, pdo6017.ai_1, pdo6017.ai_2); !s) return s;
  if (auto s = write_pair(w, pdo6018.extra_ai_1, pdo6018.extra_ai_2); !s) return s;
  return pdo6019.write(w);
}

// Builds the frame in a local object, so the caller gets a complete frame or an error. read_into
// avoids that copy, at the price of a possibly half-updated target.
std::expected<FrameData, bits::Error> FrameData::read(std::span<const std::uint8_t> bytes) noexcept {
  FrameData f;
  if (auto s = read_into(bytes, f); !s) return std::unexpected(s.error());
  return f;
}

std::expected<void, bits::Error> FrameData::read_into(std::span<const std::uint8_t> bytes, FrameData& out) noexcept {
  // Bytes beyond kFrameBytes are ignored. A shorter input is not refused here; the reader reports
  // it when a field needs bits that are not there.
  bits::Reader r(bytes.first(std::min(bytes.size(), kFrameBytes)));
  if (auto s = FrameSendData::read_into(r, out.send); !s) return s;
  // Uses the same reader, which now stands at the first bit after the send half.
  return FrameRecvData::read_into(r, out.recv);
}

std::expected<void, bits::Error> FrameData::write(std::span<std::uint8_t> bytes) const noexcept {
  bits::Writer w(bytes.first(std::min(bytes.size(), kFrameBytes)));
  // The size is checked before the first field goes out, so a short buffer is not left with part
  // of a frame. The error counts bits, hence the factor 8. In a longer buffer the bytes after
  // kFrameBytes are outside the writer's span.
  if (bytes.size() < kFrameBytes) return std::unexpected(bits::Error::not_enough(kFrameBytes * 8, bytes.size() * 8));
  if (auto s = send.write(w); !s) return s;
  return recv.write(w);
}

}  // namespace controller::net::comboard::hardware::ethercat::pdo
