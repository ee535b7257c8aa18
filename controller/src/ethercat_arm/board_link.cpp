/*
 * Translates between the controller's state and the communication board's process image. In normal
 * operation send() fills the outputs and one function request, and receive() takes in the inputs,
 * the supply state and the answers, moving the start-up states forward. During an upgrade
 * ota_send() and ota_receive() take their place and pass the firmware in chunks of 96 bytes,
 * guided by update_step and ota_offset. Both senders advance the same serial number, whose echo
 * receive() checks.
 */
#include "controller/ethercat_arm/board_link.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/ranges.h>

#include "controller/net/debug.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace controller::ethercat_arm::board {

namespace {

constexpr std::string_view kTarget = "controller::net::comboard::hardware::ethercat::exec";

namespace st = common::state::st;
namespace bits = ::controller::net::bits;
using ::controller::status::EstopReason;
using ::controller::status::Text;

// Excludes the space (0x20), so board_text() trims blanks at the ends as well as control
// characters.
constexpr bool printable(unsigned char c) noexcept { return c >= 0x21 && c <= 0x7E; }

// The mask of the flags that are on, bit (i mod width) for entry i.
template <class Flags>
std::uint32_t mask_of(const Flags& flags, unsigned width) noexcept {
  std::uint32_t m = 0;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    // With width 8, entries 0 and 2 give 5. Entry 8 would land on bit 0 again, so longer lists
    // share bits.
    if (flags[i]) m |= 1u << (i % width);
  }
  return m;
}

}  // namespace

Text board_text(std::span<const std::uint8_t> bytes) noexcept {
  // Lossy decoding (util::utf8::step): each maximal prefix of a valid sequence that cannot be completed becomes
  // one U+FFFD, so at most three bytes are written for each byte read.
  std::array<char, 3 * 64> out{};
  std::size_t n = 0;
  // Input past 64 bytes is cut off, which keeps the output within its 192 bytes even if each byte
  // becomes a replacement character.
  const std::string_view in(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 64));
  for (std::size_t i = 0; i < in.size();) {
    const util::utf8::Step st = util::utf8::step(in, i);
    const std::string_view piece = st.valid ? in.substr(i, st.len) : util::utf8::kReplacement;
    for (const char c : piece) out[n++] = c;
    i += st.len;
  }
  // Trim whole characters: a non-ASCII character is never printable ASCII.
  std::size_t begin = 0, end = n;
  // Only the ends are trimmed: the bytes 00 56 31 00 become "V1", while unprintable characters
  // between printable ones stay.
  while (begin < end && !printable(static_cast<unsigned char>(out[begin]))) {
    ++begin;
    while (begin < end && (static_cast<unsigned char>(out[begin]) & 0xC0) == 0x80) ++begin;
  }
  // Going backwards, the last byte is dropped first and then bytes are removed until the lead byte
  // is gone too, so a three-byte character disappears as a whole.
  while (end > begin && !printable(static_cast<unsigned char>(out[end - 1]))) {
    --end;
    while (end > begin && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  }
  return Text(std::string_view(out.data() + begin, end - begin));
}

void EtherCat::send(common::context::Context& ctx, pdo::FrameSendData& out) noexcept {
  auto& s = ctx.st();
  auto& fn = out.pdo7029;
  // The request starts empty each time and the first matching case below fills it, so one image
  // carries at most one function. The order of the cases is therefore their priority.
  fn.function_code = pdo::FunctionCode::Empty;
  fn.function_data = 0;
  function_sn = static_cast<std::uint8_t>((function_sn + 1) % 16);
  fn.serial_number.value = function_sn;

  auto& p = out.pdo7026;
  // Only the first four outputs reach the board; bits 4 to 7 of the mask are cut off.
  p.do_val = static_cast<std::uint8_t>(mask_of(s.robot_do, 8) & 0xF);
  if (s.robot_ao.size() > 0) out.pdo7027.ao_1 = s.robot_ao[0];
  if (s.robot_ao.size() > 1) out.pdo7027.ao_2 = s.robot_ao[1];
  for (std::size_t k = 0; k < 2; ++k) {
    if (k < s.robot_ai_mode.size()) p.ai_mode[k] = (s.robot_ai_mode[k] & 1) != 0;
    if (k < s.robot_ao_mode.size()) p.ao_mode[k] = (s.robot_ao_mode[k] & 1) != 0;
  }
  p.extra_do_val = static_cast<std::uint16_t>(mask_of(s.extra_do, 16) & 0xFFF);
  if (s.extra_ao.size() > 0) out.pdo7028.extra_ao_1 = s.extra_ao[0];
  if (s.extra_ao.size() > 1) out.pdo7028.extra_ao_2 = s.extra_ao[1];
  for (std::size_t k = 0; k < 2; ++k) {
    if (k < s.extra_ai_mode.size()) p.extra_ai_mode[k] = (s.extra_ai_mode[k] & 1) != 0;
    if (k < s.extra_ao_mode.size()) p.extra_ao_mode[k] = (s.extra_ao_mode[k] & 1) != 0;
  }

  const std::uint64_t now = s.clock_ms;
  // A box test runs only while the arm power is wanted and no power-off is pending: an emergency stop or a
  // power-off always reaches the board, even while the test waits for its answer.
  if (!s.test_value && s.arm_power_wanted && s.power_off_requested_at == 0) {
    p.arm_power = true;
    fn.function_code = pdo::FunctionCode::BoxTest;
    return;
  }
  // Returns before the supply bit is touched, so the bit keeps the value of the previous image
  // while the power-off request is repeated.
  if (s.power_off_requested_at != 0) {
    fn.function_code = pdo::FunctionCode::Power;
    return;
  }
  if (std::holds_alternative<st::Init>(ctx.state)) return;
  // Moving to Init at once means a single image carries the reset request.
  if (std::holds_alternative<st::Resetting>(ctx.state)) {
    fn.function_code = pdo::FunctionCode::EthercatReset;
    util::log::warn(kTarget, "EtherCat is resetting.");
    ctx.set_state(st::Init{0});
    return;
  }
  if (std::holds_alternative<st::ReadComboard>(ctx.state)) {
    // The request is repeated until the board answers: a request lost while the bus came up would otherwise
    // hold the start-up for ever.
    if (read_com_sent_at == 0 || now >= read_com_sent_at + kReadComRetry) {
      fn.function_code = pdo::FunctionCode::ReadCom;
      // 0 means "not sent": a request made at clock 0 is remembered as 1 so that it is never sent twice.
      read_com_sent_at = std::max<std::uint64_t>(now, 1);
    }
    return;
  }
  // Until the planned switching time is reached the supply bit keeps its last value. After that
  // the bit follows the wish, and the state is set again in each call until the board reports the
  // supply as wanted.
  if (s.arm_power_wanted) {
    if (now < s.power_on_at) return;
    p.arm_power = true;
    if (s.arm_power != s.arm_power_wanted) ctx.set_state(st::ArmPower{});
  } else {
    if (now < s.power_off_at) return;
    p.arm_power = false;
    if (s.arm_power != s.arm_power_wanted) ctx.set_state(st::Running{can::RealQueryCmd::Empty});
  }
}

void EtherCat::receive(common::context::Context& ctx, const pdo::FrameData& frame, BoardHooks& hooks) noexcept {
  auto& s = ctx.st();
  const auto& r = frame.recv;
  const auto& w = r.pdo6016;

  const std::uint8_t echoed = r.pdo6019.serial_number.value & 0xF;
  // The echo is expected one behind: with function_sn 5 an echo of 4 is right, and with 0 an echo
  // of 15. An echo of 2 against 5 logs (5 + 32 - 2 - 1) % 16 = 2, the number of images it lags
  // further. The image is processed all the same.
  if (function_sn != (echoed + 1) % 16) {
    util::log::error(kTarget, "ethercat sn err: {}", (function_sn + 32 - echoed - 1) % 16);
  }

  // Only the change to pressed stops the arm. A release updates the lock and nothing more.
  if (w.hard_estop != s.hard_estop_lock) {
    s.hard_estop_lock = w.hard_estop;
    if (w.hard_estop) {
      util::log::warn(kTarget, "hard_estop: {}", frame);
      ctx.estop(EstopReason::HardEstop);
    }
  }

  const auto can_error = static_cast<std::uint8_t>(w.can_error);
  // Compared with the last value, so a lasting error is passed to the hook once and not with each
  // image.
  if (can_error != last_can_error) {
    util::log::warn(kTarget, "ethercat can error: {}", w.can_error);
    if (w.can_error != can::CanError::Empty) hooks.can_error(w.can_error);
    last_can_error = can_error;
  }

  const std::uint64_t di_count = ctx.config.cfg.robot_di_num;
  for (std::uint64_t i = 0; i < di_count; ++i) {
    const bool v = ((w.d_mb_in >> (i % 8)) & 1) != 0;
    if (i < s.robot_di.size()) s.robot_di[i] = v;
    // Called for each configured input, changed or not, with 10 ms as the time since the last
    // image. Device 0 stands for these inputs, device 2 for the extra ones below.
    hooks.update_button(0, static_cast<std::uint32_t>(i), v, 10);
  }
  if (s.robot_ai.size() > 0) s.robot_ai[0] = r.pdo6017.ai_1;
  if (s.robot_ai.size() > 1) s.robot_ai[1] = r.pdo6017.ai_2;
  s.comboard_flag = w.extra_io;
  const std::uint64_t extra_di_count = ctx.config.cfg.robot_extra_di_num;
  for (std::uint64_t i = 0; i < extra_di_count; ++i) {
    const bool v = ((w.extra_d_mb_in >> (i % 16)) & 1) != 0;
    if (i < s.extra_di.size()) s.extra_di[i] = v;
    hooks.update_button(2, static_cast<std::uint32_t>(i), v, 10);
  }
  // The same two words have two meanings. With the switch off they are signed hundredths: 0xFF9C
  // is -100 and gives -1.0.
  if (w.extra_ai_vol_switch) {
    if (s.extra_ai.size() > 0) s.extra_ai[0] = r.pdo6018.extra_ai_1;
    if (s.extra_ai.size() > 1) s.extra_ai[1] = r.pdo6018.extra_ai_2;
  } else {
    s.box_value_1 = static_cast<std::int16_t>(r.pdo6018.extra_ai_1) / 100.0;
    s.box_value_2 = static_cast<std::int16_t>(r.pdo6018.extra_ai_2) / 100.0;
  }

  if (r.pdo6019.function_code == pdo::FunctionCode::BoxTest) s.test_value = r.pdo6019.function_data;

  if (w.arm_power != s.arm_power) {
    s.arm_power = w.arm_power;
    s.arm_power_changed_at = s.clock_ms;
    // A change that matches the wish completes the switching, and a confirmed power-on also clears
    // the stop reason. A change against the wish goes to the abnormal handlers.
    if (w.arm_power == s.arm_power_wanted) {
      if (w.arm_power) {
        s.estop_reason = EstopReason::None;
      } else {
        ctx.disable_arm_power_finish();
      }
    } else if (w.arm_power) {
      ctx.enable_arm_power_abnormal();
    } else {
      ctx.disable_arm_power_abnormal();
    }
  }

  // The board information is taken only while the start-up waits for it, after a request was sent,
  // and from an image whose output half carries that request.
  if (std::holds_alternative<st::ReadComboard>(ctx.state) && read_com_sent_at != 0 &&
      frame.send.pdo7029.function_code == pdo::FunctionCode::ReadCom) {
    // The board places its information over the input image; read it back in wire form.
    std::array<std::uint8_t, pdo::kImageBytes> bytes{};
    bits::Writer bw(bytes);
    (void)r.write(bw);  // 100 bytes always fit
    auto& fw = s.comboard_firmware;
    fw.version = board_text(std::span(bytes).first(kBoardVersionBytes));
    fw.sn = board_text(std::span(bytes).subspan(kBoardSnOffset, kBoardSnBytes));
    // The low four bits count, capped at 3: 0x12 gives 2, 0x17 gives 3.
    fw.partition = std::min<std::uint32_t>(bytes[kBoardPartitionByte] & 0x0F, 3);
    ctx.set_state(st::Running{can::RealQueryCmd::Empty});
  }
}

void EtherCat::ota_send(common::context::Context& ctx, std::span<const std::uint8_t> image,
                        std::span<std::uint8_t> buffer) noexcept {
  auto& s = ctx.st();
  if (buffer.size() < pdo::kFrameBytes) return;
  function_sn = static_cast<std::uint8_t>((function_sn + 1) % 16);
  buffer[pdo::kWordsOffset] = 2;  // the arm supply bit alone
  pdo::ComFunction fn;
  fn.serial_number.value = function_sn;
  const bool voice = s.ota_partition.kind == ::controller::status::ota::Partition::Kind::Voice;
  const std::uint64_t n = image.size();
  switch (s.update_step) {
    case 2: {
      // The clamp keeps n - offset from wrapping below zero.
      const std::uint64_t offset = std::min<std::uint64_t>(s.ota_offset, n);
      std::uint64_t len = 96;
      // A remainder under 96 bytes ends the transfer. An image of 200 bytes goes out as 96, 96 and
      // 8, with progress 48 and 96 before step 3; one of 192 bytes ends with an empty chunk.
      if (n - offset < 96) {
        s.update_step = 3;
        s.update_progress = 0;
        len = n - offset;
      } else {
        s.update_progress = static_cast<std::uint8_t>((offset + 96) * 100 / n);
      }
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), len, buffer.begin());
      s.ota_offset = offset + len;
      // The length takes 19 bits above five bits of target. 200 bytes for device 3, partition 1
      // give 6400 + 3 + 16 = 6419.
      const std::uint32_t length = static_cast<std::uint32_t>(n & 0x7FFFF) << 5;
      if (voice) {
        fn.function_code = pdo::FunctionCode::VoiceUpgradeRx;
        fn.function_data = length | (s.ota_partition.value & 0x1F);
      } else {
        fn.function_code = pdo::FunctionCode::BootloaderRx;
        fn.function_data = length | (s.ota_device & 0xF) | (s.ota_partition.value & 1) << 4;
      }
      break;
    }
    case 3:
      fn.function_code = voice ? pdo::FunctionCode::VoiceUpgradeDown : pdo::FunctionCode::BootloaderDown;
      fn.function_data = voice ? (s.ota_partition.value & 0xFFFFFF) : 0;
      break;
    case 11:
      // In this step ota_offset counts images, starting from the 0 that ota_receive() left. Images
      // 1 to 299 keep the supply on, 300 to 600 switch it off, and number 600 ends the upgrade.
      ++s.ota_offset;
      if (s.ota_offset < 300) {
        fn.function_code = pdo::FunctionCode::BootloaderDown;
      } else {
        buffer[pdo::kWordsOffset] = 0;  // the arm supply off while the device reboots
        if (s.ota_offset >= 600) {
          ctx.disable_arm_power(true);
          // Set by hand because receive(), which normally notes the supply going off, is not
          // called during an upgrade.
          s.arm_power = false;
          ctx.disable_arm_power_finish();
          s.update_step = 4;
        }
      }
      break;
    default: break;
  }
  std::array<std::uint8_t, 4> word{};
  bits::Writer w(word);
  (void)fn.write(w);
  std::copy(word.begin(), word.end(), buffer.begin() + pdo::kImageBytes - 4);
}

void EtherCat::ota_receive(common::context::Context& ctx, std::span<const std::uint8_t> image,
                           std::span<const std::uint8_t> input) noexcept {
  auto& s = ctx.st();
  if (input.size() < pdo::kFrameBytes) return;
  bits::Reader r(input.subspan(pdo::kFrameBytes - 4, 4));
  const auto fn = pdo::ComFunction::read(r);
  if (!fn) return;
  switch (s.update_step) {
    case 0:
    case 1:
    case 4:
    case 5:
    case 11: return;
    case 2: {
      if (fn->function_code != pdo::FunctionCode::BootloaderRx && fn->function_code != pdo::FunctionCode::VoiceUpgradeRx) {
        return;
      }
      // ota_offset is the end of the latest chunk and the echo is expected one chunk behind. At
      // 288 the echo is compared with bytes 96 to 191; below 192 there is nothing to compare yet.
      if (s.ota_offset < 192 || s.ota_offset > image.size()) return;
      const auto sent = image.subspan(s.ota_offset - 192, 96);
      const auto got = input.subspan(pdo::kImageBytes, 96);
      for (std::size_t k = 0; k < 96; ++k) {
        if (sent[k] == got[k]) continue;
        util::log::warn(kTarget, "ota {} not_match: ({}, {})", s.ota_offset, sent[k], got[k]);
        util::log::warn(kTarget, "ota send data: [{}]", fmt::join(sent, ", "));
        util::log::warn(kTarget, "ota recv data: [{}]", fmt::join(got, ", "));
        // Step 5 ends the upgrade: further images in this batch are ignored here, and the next
        // wake-up returns to normal process data.
        s.update_step = 5;
        ctx.eventer.send(event::ev::ErrOtaFailed{});
        return;
      }
      return;
    }
    default: {
      if (fn->function_code != pdo::FunctionCode::BootloaderDown &&
          fn->function_code != pdo::FunctionCode::VoiceUpgradeDown) {
        return;
      }
      // Bits 4 to 11 hold the percentage: 0x320 is 50, and 0x640 is 100 and completes the step.
      const std::uint32_t p = (fn->function_data >> 4) & 0xFF;
      if (p >= 100) {
        s.ota_offset = 0;
        s.update_progress = 0;
        // A voice upgrade is finished here, while other targets go on to the supply cycle of step
        // 11, which needs ota_offset at 0.
        s.update_step = s.ota_partition.kind == ::controller::status::ota::Partition::Kind::Voice ? 4 : 11;
      } else {
        s.update_progress = static_cast<std::uint8_t>(p);
      }
      return;
    }
  }
}

}  // namespace controller::ethercat_arm::board
