#pragma once
// The communication-board link of the real arm: interprets the board's own words of every input image (hard
// estop, arm power, box IO, CAN fault code, board information) and fills the board's words of every output
// image (function word with its sequence number, box IO, arm power and the board requests: box test, power-off,
// bus reset, board information). The CAN slots of the images belong to the CAN scheduler, which runs after
// `receive` and after `send` on the same images.
//
// Thread: the real arm's controller thread only, inside one drive-loop wake. Nothing here allocates or waits.
#include <cstdint>
#include <span>

#include "controller/common/context.hpp"
#include "controller/net/can/ids.hpp"
#include "controller/net/pdo.hpp"

namespace controller::ethercat_arm::board {

// The board link speaks the communication board's framing of net/.
using namespace ::controller::net::comboard::hardware::ethercat;
namespace can = ::controller::net::can;

/// What `receive` hands on beyond the status record: the CAN fault handling and the sampling of digital inputs
/// as buttons. The drive loop passes the context's implementations.
class BoardHooks {
 public:
  /// The board's CAN fault code changed to `error` (never Empty).
  virtual void can_error(can::CanError error) noexcept = 0;
  /// One sample of a digital input: device 0 the box, 2 the extra board; `elapsed_ms` since the previous sample.
  virtual void update_button(std::uint32_t device, std::uint32_t pin, bool pressed,
                             std::uint64_t elapsed_ms) noexcept = 0;

 protected:
  ~BoardHooks() = default;
};

/// Board-information fields in the re-encoded input half of a ReadCom answer.
inline constexpr std::size_t kBoardVersionBytes = 20;  ///< bytes 0-19
inline constexpr std::size_t kBoardSnOffset = 20;      ///< bytes 20-33
inline constexpr std::size_t kBoardSnBytes = 14;
inline constexpr std::size_t kBoardPartitionByte = 36;  ///< low 4 bits, at most 3

/// A board text: `bytes` decoded as UTF-8 with every invalid sequence replaced by U+FFFD, then trimmed at both
/// ends of every character outside the printable ASCII range 0x21..0x7E.
::controller::status::Text board_text(std::span<const std::uint8_t> bytes) noexcept;

class EtherCat {
 public:
  /// Fills the board words of the output image `out` (the CAN slots are left alone): function word Empty with
  /// the next sequence number, box and extra-board digital outputs, analog outputs and modes from the context's
  /// lists, then the first due board request (box test while the arm power is wanted and no power-off pending,
  /// power-off, nothing in Init, bus reset, board
  /// information, else the arm power, gated by power_on_at / power_off_at). May change the start-up state.
  void send(common::context::Context& ctx, pdo::FrameSendData& out) noexcept;

  /// Applies the board words of a decoded image to the context: sequence check (logged only), hard estop edge,
  /// CAN fault code, box and extra digital and analog inputs, extra-IO flag, box test answer, arm power edges,
  /// and in ReadComboard with a ReadCom request in the image's output half the board information (then state
  /// Running). The image's CAN slots are not looked at.
  void receive(common::context::Context& ctx, const pdo::FrameData& frame, BoardHooks& hooks) noexcept;

  /// Upgrade path, once per tick wake instead of send: the next chunk of `image` (or the flashing and reboot
  /// words) into the 200-byte `buffer`, by the context's update_step; moves the steps 2 -> 3 and 11 -> 4 (the
  /// arm is powered off at the end of step 11).
  void ota_send(common::context::Context& ctx, std::span<const std::uint8_t> image,
                std::span<std::uint8_t> buffer) noexcept;
  /// Upgrade path, for every image received instead of receive: in step 2 compares the board's echo with the
  /// chunk sent two wakes earlier (a mismatch fails the upgrade: step 5 with its event); in step 3 takes the
  /// flashing progress (100 or more: step 4 for a voice target, 11 for firmware). An image whose function word
  /// does not decode is ignored.
  void ota_receive(common::context::Context& ctx, std::span<const std::uint8_t> image,
                   std::span<const std::uint8_t> input) noexcept;

  /// A ReadCom request unanswered for this long (ms) is sent again.
  static constexpr std::uint64_t kReadComRetry = 500;
  std::uint64_t read_com_sent_at = 0;  ///< clock_ms of the ReadCom request; 0 = not sent
  std::uint8_t function_sn = 0;        ///< sequence number of the last function word sent (0..15)
  std::uint8_t last_can_error = 0;     ///< the last CanError code the board reported
};

}  // namespace controller::ethercat_arm::board
