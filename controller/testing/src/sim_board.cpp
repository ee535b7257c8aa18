/*
 * Plays the board behind the simulated master: it turns each new 100-byte output image into
 * changes of simulated state and a 100-byte input image. SimBoard::exchange is the entry; the
 * function word decides whether it echoes an upgrade chunk or builds a full answer, for which it
 * settles arm_power and then has answer_can fill the CAN slots. Flange slots also carry Modbus in
 * pieces: modbus_request collects a request, run_modbus serves it from the claw or sensor
 * registers, and answer_can sends the response over this and later images. A repeated image is
 * ignored, so progress needs outputs that change.
 */
#include "controller/testing/sim_board.hpp"

#include <algorithm>
#include <cstring>

#include "controller/executor/claw.hpp"
#include "controller/net/bits.hpp"

namespace controller::ethercat_arm::rtdm {

namespace {

namespace pdo = ::controller::net::comboard::hardware::ethercat::pdo;
namespace can = ::controller::net::can;
using can::Address;
using can::RealCtrlCmd;
using can::RealQueryCmd;
using pdo::FunctionCode;

constexpr std::uint8_t num(RealQueryCmd q) noexcept { return static_cast<std::uint8_t>(q); }

// Answer bytes 6 and 7 of an identity query, or false when `q` is none.
bool identity(RealQueryCmd q, std::string_view version, std::string_view sn, std::uint8_t& b6,
              std::uint8_t& b7) noexcept {
  // Characters past the end read as 0, so a short text is padded instead of being read out of
  // bounds.
  auto at = [](std::string_view s, std::size_t i) { return i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0; };
  if (q == RealQueryCmd::CheckPartition) {
    b6 = 0x0A;  // partition A
    b7 = 0;
    return true;
  }
  // Each query fetches two characters, picked by its distance k from the first one: k = 2 gives
  // characters 4 and 5. This relies on the query codes being consecutive and in text order.
  if (num(q) >= num(RealQueryCmd::Version0_1) && num(q) <= num(RealQueryCmd::Version16_17)) {
    const std::size_t k = num(q) - num(RealQueryCmd::Version0_1);
    b6 = at(version, 2 * k);
    b7 = at(version, 2 * k + 1);
    return true;
  }
  if (num(q) >= num(RealQueryCmd::SN0_1) && num(q) <= num(RealQueryCmd::SN12_13)) {
    const std::size_t k = num(q) - num(RealQueryCmd::SN0_1);
    b6 = at(sn, 2 * k);
    b7 = at(sn, 2 * k + 1);
    return true;
  }
  // b6 and b7 are left untouched here, so callers must test the result before using them.
  return false;
}

// High byte first, as Modbus sends registers: 0x9C, 0x40 gives 40000. Two bytes must be readable
// at p.
std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

// Larger counts are held to 6, since answer_can handles no joint beyond the sixth.
SimBoard::SimBoard(std::size_t n) : joint_count(std::min<std::size_t>(n, 6)) {}

SimBoard::~SimBoard() = default;

void SimBoard::exchange(std::span<const std::uint8_t> outputs, std::span<std::uint8_t> inputs) noexcept {
  if (outputs.size() < 100 || inputs.size() < 100) return;
  // The master hands over its output image on every send, changed or not. Chunks, power requests,
  // flashing progress and Modbus pieces must advance once per new image, so a repeat leaves the
  // inputs as they are. seen_ lets the very first image through whatever it holds.
  if (seen_ && std::equal(outputs.begin(), outputs.begin() + 100, last_.begin())) return;
  seen_ = true;
  std::copy(outputs.begin(), outputs.begin() + 100, last_.begin());
  ++images;

  ::controller::net::bits::Reader r(outputs.first(100));
  pdo::FrameSendData out;
  if (!pdo::FrameSendData::read_into(r, out)) {
    // An output whose slots do not decode: only the function word counts (upgrade chunks).
    ::controller::net::bits::Reader fr(outputs.subspan(96, 4));
    auto fn = pdo::ComFunction::read(fr);
    // With no readable function word the previous answer stays in the inputs, though the image has
    // already been counted and remembered.
    if (!fn) return;
    out.pdo7029 = *fn;
  }
  last_output = out;
  const auto& fn = out.pdo7029;

  pdo::FrameRecvData in;
  in.pdo6019.serial_number = fn.serial_number;

  // Upgrade words: the input image carries the echoed chunk or the flashing progress.
  if (fn.function_code == FunctionCode::BootloaderRx || fn.function_code == FunctionCode::VoiceUpgradeRx) {
    // The low five bits of the data are dropped: 6400 gives a length of 200.
    image_length = fn.function_data >> 5;
    std::array<std::uint8_t, 100> echo{};
    std::copy(outputs.begin(), outputs.begin() + 96, echo.begin());
    // corrupt_chunk counts from 0 and is compared before the increment, so 2 spoils the third
    // chunk; a negative value spoils none. Inverting a whole byte guarantees that the echo differs
    // from what was sent.
    if (corrupt_chunk >= 0 && static_cast<long>(chunks) == corrupt_chunk) echo[5] = static_cast<std::uint8_t>(echo[5] ^ 0xFF);
    ++chunks;
    pdo::ComFunction answer{fn.serial_number, fn.function_code, fn.function_data};
    std::copy(echo.begin(), echo.begin() + 96, inputs.begin());
    std::array<std::uint8_t, 4> word{};
    ::controller::net::bits::Writer w(word);
    (void)answer.write(w);
    std::copy(word.begin(), word.end(), inputs.begin() + 96);
    // The input image is complete. Leaving here keeps arm_power, the CAN state and a pending
    // Modbus response as they were.
    return;
  }
  if (fn.function_code == FunctionCode::BootloaderDown || fn.function_code == FunctionCode::VoiceUpgradeDown) {
    // Advances once per new image and stops at 100: from 0 with a step of 30 it reports 30, 60,
    // 90, 100. The value sits above four low bits, so 100 goes out as 1600.
    flash_progress = std::min<std::uint32_t>(100, flash_progress + flash_step);
    in.pdo6019.function_code = fn.function_code;
    in.pdo6019.function_data = flash_progress << 4;
  }

  // Board words.
  const bool wants_power = out.pdo7026.arm_power;
  switch (fn.function_code) {
    case FunctionCode::BoxTest:
      in.pdo6019.function_code = FunctionCode::BoxTest;
      in.pdo6019.function_data = box_test_value & 0xFFFFFF;
      break;
    case FunctionCode::Power:
      // Nothing in exchange lowers this count, so one request keeps power_off set and arm_power
      // false in the following full answers too.
      ++power_requests;
      in.pdo6019.function_code = FunctionCode::Power;
      break;
    case FunctionCode::ReadCom: ++read_com_count; break;
    default: break;
  }
  // A power-off request switches the box off (the arm supply first); a reset restarts the board unpowered.
  arm_power = wants_power && !hard_estop && power_requests == 0 && fn.function_code != FunctionCode::EthercatReset;
  auto& w = in.pdo6016;
  w.power_off = power_requests > 0;
  w.arm_power = arm_power;
  w.hard_estop = hard_estop;
  w.can_error = can_error;
  w.can_unstable = can_unstable_images > 0;
  // Lowered after the flag is set, so a value of 3 marks exactly three full answers as unstable.
  if (can_unstable_images > 0) --can_unstable_images;
  w.d_mb_in = box_di & 0xF;
  in.pdo6017 = {ai_1, ai_2};

  // Must follow the arm_power update, which decides whether any slot is answered, and precede the
  // encoding of `in`.
  answer_can(out, in.can);

  std::array<std::uint8_t, 100> bytes{};
  ::controller::net::bits::Writer bw(bytes);
  (void)in.write(bw);
  if (fn.function_code == FunctionCode::ReadCom) {
    // The board information lies over the first slots of the input image.
    std::fill(bytes.begin(), bytes.begin() + 40, 0);
    // Version text fills bytes 0 to 19 and the serial number 20 to 33. Longer texts are cut and
    // shorter ones end in the zeros just written.
    std::copy_n(board_version.begin(), std::min<std::size_t>(board_version.size(), 20), bytes.begin());
    std::copy_n(board_sn.begin(), std::min<std::size_t>(board_sn.size(), 14), bytes.begin() + 20);
    bytes[36] = 0;  // partition A
  }
  std::copy(bytes.begin(), bytes.end(), inputs.begin());
}

// Answers each output slot in the input slot of the same index. All slots are emptied first, so an
// absent or silent device shows up as Address::Empty.
void SimBoard::answer_can(const pdo::FrameSendData& out, can::CanRecvFrame& in) noexcept {
  for (auto& slot : in.can) {
    slot.extid = can::ExtId{};
    slot.extid.address = Address::Empty;
    slot.data = can::UnknownData{};
  }
  if (!arm_power) return;
  for (std::size_t i = 0; i < can::kSlots; ++i) {
    const auto& o = out.can.can[i];
    auto& a = in.can[i];
    const Address addr = o.extid.address;
    const RealQueryCmd q = o.extid.real_query_cmd;
    if (can::is_joint(addr) && addr != Address::Joint7) {
      const std::size_t j = static_cast<std::size_t>(addr) - 1;
      if (j >= joint_count || !joints[j].answers) continue;
      auto& jt = joints[j];
      const auto* d = std::get_if<can::joint::JointSendData>(&o.data);
      // Low byte first: arg1 = 0x34 and arg2 = 0x12 give 0x1234. A slot without joint data counts
      // as 0, which for Enable means on.
      const std::uint16_t arg = d != nullptr ? static_cast<std::uint16_t>(d->arg1 | d->arg2 << 8) : 0;
      std::uint16_t answer = 0;
      std::uint8_t b6 = 0, b7 = 0;
      const bool id = identity(q, joint_version, sn, b6, b7);
      switch (q) {
        // Zero switches on for Enable and Brake, while the RefeEn and RefeBrake read-backs report
        // on as 1.
        case RealQueryCmd::Enable: jt.enabled = arg == 0; break;
        case RealQueryCmd::Brake: jt.braked = arg == 0; break;
        case RealQueryCmd::Init: jt.inited = true; break;
        case RealQueryCmd::SetZero: jt.position = arg; break;
        case RealQueryCmd::Error: answer = jt.error; break;
        case RealQueryCmd::Temperature: answer = 3050; break;
        case RealQueryCmd::Voltage: answer = 4800; break;
        case RealQueryCmd::Dccurrent: answer = 120; break;
        case RealQueryCmd::RefeEn: answer = jt.enabled ? 1 : 0; break;
        case RealQueryCmd::RefeBrake: answer = jt.braked ? 1 : 0; break;
        case RealQueryCmd::RefeInit: answer = jt.inited ? 1 : 0; break;
        default: break;
      }
      jt.speed = 0;
      // Checked after the switch, so an Enable in this same slot already permits the move. The
      // joint jumps to the target within one image and its speed is the distance covered, taken
      // modulo 65536: from 100 to 90 gives -10.
      if (d != nullptr && o.extid.real_ctrl_cmd == RealCtrlCmd::Position && jt.enabled && !jt.braked) {
        jt.speed = static_cast<std::int16_t>(static_cast<std::uint16_t>(d->cmd - jt.position));
        jt.position = d->cmd;
      }
      a.extid.address = addr;
      a.extid.real_query_cmd = q;
      // The answer goes out low byte first: 3050 becomes 0xEA, 0x0B. An identity query replaces
      // both bytes below.
      can::joint::JointRecvData rd{0, jt.speed, jt.position, static_cast<std::uint8_t>(answer & 0xFF),
                                   static_cast<std::uint8_t>(answer >> 8)};
      if (id) {
        rd.arg1 = b6;
        rd.arg2 = b7;
      }
      a.data = rd;
    } else if (addr == Address::Flange && flange_present) {
      a.extid.address = addr;
      a.extid.real_query_cmd = q;
      can::flange::FlangeRecvData p;
      std::uint8_t b6 = 0, b7 = 0;
      if (identity(q, flange_version, sn, b6, b7)) {
        p.data[6] = b6;
        p.data[7] = b7;
        a.data = p;
        // An identity answer takes the whole slot: no request piece is read, and a pending
        // response keeps its place for a later image.
        continue;
      }
      if (o.extid.real_ctrl_cmd == RealCtrlCmd::Start485 || o.extid.real_ctrl_cmd == RealCtrlCmd::Running485) {
        // Runs before the response check below, so a request completed by this slot starts its
        // response in the same image.
        modbus_request(o);
      }
      p.data[4] = 2400 & 0xFF;  // 24.00 V
      p.data[5] = 2400 >> 8;
      // Button bits are 0 while pressed, and the inputs start at bit 2: flange_di = 1 with no
      // button pressed gives 7.
      p.data[6] = static_cast<std::uint8_t>((flange_di & 0x3F) << 2 | (flange_pressed[0] ? 0 : 1) |
                                            (flange_pressed[1] ? 0 : 2));
      // The first piece holds the length plus one and five bytes, later ones six bytes each,
      // padded with zeros. A 9-byte response sends 10 and five bytes, then four bytes and two
      // zeros; rsp_sent_ goes to 5, then 11, which ends it. Pieces overwrite the voltage bytes but
      // not the input bits in byte 6.
      if (rsp_sent_ < rsp_len_) {
        if (rsp_sent_ == 0) {
          a.extid.real_ctrl_cmd = RealCtrlCmd::Start485;
          p.data[0] = static_cast<std::uint8_t>(rsp_len_ + 1);
          for (std::size_t k = 0; k < 5; ++k) p.data[1 + k] = k < rsp_len_ ? rsp_[k] : 0;
          rsp_sent_ = 5;
        } else {
          a.extid.real_ctrl_cmd = RealCtrlCmd::Running485;
          for (std::size_t k = 0; k < 6; ++k) p.data[k] = rsp_sent_ + k < rsp_len_ ? rsp_[rsp_sent_ + k] : 0;
          rsp_sent_ += 6;
        }
        if (rsp_sent_ >= rsp_len_) rsp_len_ = rsp_sent_ = 0;
      }
      a.data = p;
    } else if (addr == Address::Led && led_present) {
      a.extid.address = addr;
      a.extid.real_query_cmd = q;
      can::led::LedRecvData p;
      std::uint8_t b6 = 0, b7 = 0;
      // Identity bytes use the reserved field and leave key1 at its default; other queries report
      // the key.
      if (identity(q, led_version, sn, b6, b7)) {
        p.reserved[3] = b6;
        p.reserved[4] = b7;
      } else {
        p.key1 = led_key;
      }
      a.data = p;
    }
  }
}

void SimBoard::modbus_request(const can::CanSend& slot) noexcept {
  const auto* p = std::get_if<can::flange::FlangeSendData>(&slot.data);
  if (p == nullptr) return;
  const auto& d = p->data;
  // Request bytes skip positions 2 and 3 of the slot, so a starting piece brings up to five bytes
  // and a following one up to six.
  static constexpr std::array<std::size_t, 6> kAt{0, 1, 4, 5, 6, 7};
  std::size_t from = 0;
  if (slot.extid.real_ctrl_cmd == RealCtrlCmd::Start485) {
    req_len_ = 0;
    // The first byte is the request length plus one: 7 announces six bytes, five here and one in
    // the next piece. A new start discards an unfinished request.
    req_expected_ = d[0] > 0 ? d[0] - 1u : 0;
    from = 1;
  } else if (req_expected_ == 0) {
    // A continuation without an open request, such as one after completion, is ignored.
    return;
  }
  for (std::size_t k = from; k < kAt.size() && req_len_ < req_expected_ && req_len_ < req_.size(); ++k) {
    req_[req_len_++] = d[kAt[k]];
  }
  if (req_expected_ != 0 && req_len_ >= req_expected_) {
    // Counts complete requests, including those that no slave answers.
    ++modbus_requests;
    run_modbus();
    req_expected_ = 0;
  }
}

void SimBoard::run_modbus() noexcept {
  // Returning here or at an unknown address leaves the response state alone, so the requester sees
  // silence rather than an error.
  if (!modbus_answers || req_len_ < 2) return;
  Slave* s = req_[0] == claw.address ? &claw : req_[0] == sensor.address ? &sensor : nullptr;
  if (s == nullptr) return;
  const std::uint8_t f = req_[1];
  std::size_t n = 0;
  auto put = [&](std::uint8_t b) {
    if (n < rsp_.size()) rsp_[n++] = b;
  };
  put(s->address);
  if ((f == 3 || f == 4) && req_len_ >= 6) {
    const std::uint16_t start = be16(&req_[2]);
    // 125 registers make 250 data bytes, which still fits the one-byte count.
    const std::uint16_t count = std::min<std::uint16_t>(be16(&req_[4]), 125);
    put(f);
    put(static_cast<std::uint8_t>(2 * count));
    for (std::uint16_t k = 0; k < count; ++k) {
      const std::uint16_t v = s->holding[static_cast<std::uint16_t>(start + k)];
      put(static_cast<std::uint8_t>(v >> 8));
      put(static_cast<std::uint8_t>(v));
    }
  } else if (f == 6 && req_len_ >= 6) {
    s->holding[be16(&req_[2])] = be16(&req_[4]);
    for (std::size_t k = 1; k < 6; ++k) put(req_[k]);
  } else if (f == 16 && req_len_ >= 7) {
    const std::uint16_t start = be16(&req_[2]);
    const std::uint16_t count = be16(&req_[4]);
    // Stops at the last value that fully arrived: an 11-byte request holds two, at bytes 7 and 9,
    // whatever count it names.
    for (std::uint16_t k = 0; k < count && 7u + 2u * k + 1 < req_len_; ++k) {
      s->holding[static_cast<std::uint16_t>(start + k)] = be16(&req_[7 + 2 * k]);
    }
    for (std::size_t k = 1; k < 6; ++k) put(req_[k]);
  } else {
    // The function code with its top bit set marks an exception: 3 becomes 0x83. A known function
    // whose request is too short ends here as well.
    put(static_cast<std::uint8_t>(f | 0x80));
    put(1);  // illegal function
  }
  if (s == &claw) {
    // The claw reaches its target opening at once.
    namespace cl = ::controller::executor::claw;
    // Done after serving the request, so an opening written by one request reads as reached in the
    // next.
    s->holding[static_cast<std::uint16_t>(cl::kRegisterBase + cl::ActualAmplitude)] =
        s->holding[static_cast<std::uint16_t>(cl::kRegisterBase + cl::Amplitude)];
  }
  rsp_len_ = n;
  // Sending starts from the beginning; a response still being sent is replaced.
  rsp_sent_ = 0;
}

}  // namespace controller::ethercat_arm::rtdm
