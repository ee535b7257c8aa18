#pragma once
// A simulated communication board behind the simulated master (SimMaster::attach), for tests and benches. It
// reads every new output image the master hands the slave and answers in the slave's input image the way the
// board and the devices behind it do:
// - board words: the function word's sequence number echoed, ReadCom answered with the board information over
//   the input image, BoxTest answered with a test value, Power reported, EthercatReset powers the arm off; the arm
//   supply follows the output's arm-power bit; emergency stop, digital and analog inputs, CAN fault code and CAN
//   instability as the test sets them;
// - CAN: with the arm supplied, simulated joints answer their slots (identity queries, parameter writes, status
//   queries, position following in position control), and slot 6 reaches the flange board (digital inputs,
//   buttons, supply voltage, the Modbus tunnel to simulated slaves with register banks: a claw whose opening
//   follows its target, a force sensor), the LED ring (key, identity) or nobody;
// - upgrade: chunks of BootloaderRx / VoiceUpgradeRx are echoed (a chosen chunk can be echoed wrongly), and
//   BootloaderDown / VoiceUpgradeDown report flashing progress in steps of 25 %.
//
// Thread: the bus thread (inside SimMaster::master_send); test controls between bus ticks or before the bus
// thread starts. Nothing allocates after construction; the object is large (register banks): make it on the heap.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "controller/net/pdo.hpp"
#include "controller/testing/sim_master.hpp"

namespace controller::ethercat_arm::rtdm {

class SimBoard final : public SimSlave {
 public:
  /// Register bank of one Modbus slave behind the flange.
  struct Slave {
    std::uint8_t address = 0;
    std::array<std::uint16_t, 0x10000> holding{};
  };
  /// One simulated joint.
  struct Joint {
    std::uint16_t position = 0;  ///< raw counter (65536 a turn)
    std::int16_t speed = 0;      ///< raw, counts per 10 ms
    bool enabled = false;
    bool braked = true;
    bool inited = true;
    std::uint16_t error = 0;  ///< flags answered to Error
    bool answers = true;      ///< false: the joint never answers
  };

  /// A board with `joints` joints (at most 6), a flange of firmware major 3 and an LED ring of major 2.
  explicit SimBoard(std::size_t joints = 6);
  ~SimBoard();

  void exchange(std::span<const std::uint8_t> outputs, std::span<std::uint8_t> inputs) noexcept override;

  // Test controls.
  std::array<Joint, 6> joints{};
  std::size_t joint_count = 6;
  bool flange_present = true;
  bool led_present = true;
  bool hard_estop = false;
  std::uint8_t box_di = 0;
  std::uint8_t flange_di = 0;           ///< bits 0-5
  std::array<bool, 2> flange_pressed{};  ///< flange buttons
  std::uint8_t led_key = 1;              ///< key1 of the LED ring (major 2: 0 = pressed)
  std::uint16_t ai_1 = 0, ai_2 = 0;
  ::controller::net::can::CanError can_error = ::controller::net::can::CanError::Empty;
  std::uint32_t can_unstable_images = 0;  ///< the next images report CAN instability
  std::uint32_t box_test_value = 0x5A5;
  std::string_view board_version = "v2.0.1";
  std::string_view board_sn = "SIMBOARD000001";
  std::string_view joint_version = "1.2.0";
  std::string_view flange_version = "3.0.2";
  std::string_view led_version = "2.1.0";
  std::string_view sn = "SIM0000000001";
  /// Chunk number (0 first) of the upgrade image echoed with one byte changed; -1 none.
  long corrupt_chunk = -1;
  /// Flashing progress reported per BootloaderDown / VoiceUpgradeDown image.
  std::uint32_t flash_step = 25;
  /// Whether the modbus slaves answer at all.
  bool modbus_answers = true;
  Slave claw{9, {}};
  Slave sensor{1, {}};

  // Observations.
  bool arm_power = false;
  std::uint32_t images = 0;         ///< output images processed
  std::uint32_t read_com_count = 0;  ///< ReadCom requests seen
  std::uint32_t power_requests = 0;
  std::uint32_t chunks = 0;          ///< upgrade chunks received
  std::uint32_t image_length = 0;    ///< total image length announced
  std::uint32_t flash_progress = 0;
  std::uint32_t modbus_requests = 0;
  ::controller::net::comboard::hardware::ethercat::pdo::FrameSendData last_output{};

 private:
  void answer_can(const ::controller::net::comboard::hardware::ethercat::pdo::FrameSendData& out,
                  ::controller::net::can::CanRecvFrame& in) noexcept;
  void modbus_request(const ::controller::net::can::CanSend& slot) noexcept;
  void run_modbus() noexcept;

  std::array<std::uint8_t, 100> last_{};
  bool seen_ = false;
  // Modbus tunnel.
  std::array<std::uint8_t, 260> req_{};
  std::size_t req_len_ = 0, req_expected_ = 0;
  std::array<std::uint8_t, 260> rsp_{};
  std::size_t rsp_len_ = 0, rsp_sent_ = 0;
};

}  // namespace controller::ethercat_arm::rtdm
