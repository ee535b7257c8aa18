#pragma once
// The EtherCAT bus of the real arm: the master ticked every millisecond by the thread "ecat", which once per
// 10 ms window hands the controller the input image (when it changed since the last one handed over), takes the
// controller's next output image into the domain, and ends the window so that the controller's tick can fire.
// Lost operation, inputs that stop changing and missing outputs are published in a one-byte bus state; 30 s
// without operation resets the master, or reboots the control box when inputs had been seen.
//
// Hand-over: two bounded queues of 200-byte images (output, capacity 1: controller to bus; input, capacity 3:
// bus to controller) and the bus state cell; the controller's end is EtherCatChannel. The bus thread never waits
// and never allocates in tick().
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "controller/ethercat_arm/clock.hpp"
#include "controller/ethercat_arm/master.hpp"
#include "controller/ethercat_arm/master_api.hpp"
#include "util/channel.hpp"
#include "util/tick.hpp"
#include "util/will_exit.hpp"

namespace controller::ethercat_arm::bus {

/// The bus state as the controller sees it.
enum class ErrorKind : std::uint8_t {
  None = 0,
  RxFailed = 1,    ///< the input image has not changed for more than 3000 windows
  TxEmpty = 2,     ///< a window ended without an output image
  Disconnect = 3,  ///< not operational (also from creation until operation is reached)
};
std::string_view name(ErrorKind e) noexcept;

/// The shared one-byte bus state: the bus thread stores, the controller loads.
class ErrorCell {
 public:
  ErrorKind load() const noexcept { return static_cast<ErrorKind>(v_.load(std::memory_order_acquire)); }
  void store(ErrorKind e) noexcept { v_.store(static_cast<std::uint8_t>(e), std::memory_order_release); }
  /// Replaces `from` with `to`; any other value is left alone.
  void replace(ErrorKind from, ErrorKind to) noexcept {
    auto expected = static_cast<std::uint8_t>(from);
    v_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::uint8_t> v_{static_cast<std::uint8_t>(ErrorKind::Disconnect)};
};

/// One whole domain: output image (bytes 0-99), then input image (100-199).
using Image = std::array<std::uint8_t, rtdm::kDomainBytes>;
inline constexpr std::size_t kOutputQueue = 1;
inline constexpr std::size_t kInputQueue = 3;

/// The controller's end of the hand-over.
struct EtherCatChannel {
  util::channel::Sender<Image> tx;    ///< output images (capacity 1)
  util::channel::Receiver<Image> rx;  ///< input images (capacity 3)
  std::shared_ptr<ErrorCell> error;
};

// Window timing (nanoseconds).
inline constexpr std::uint64_t kMinTickSpacing = 600'000;     ///< a tick sooner after the last one does nothing
inline constexpr std::uint64_t kInputAt = 8'600'000;          ///< the input image is taken after this
inline constexpr std::uint64_t kWindowEnd = 9'600'000;        ///< the output image is taken after this
inline constexpr std::uint64_t kResetAfter = 30'000'000'000;  ///< without operation, the master is reset
/// Windows an unchanged input image is tolerated before the bus reports RxFailed (after one more).
inline constexpr std::uint16_t kUnchangedLimit = 3000;

class EtherCat {
 public:
  /// Creates the master (EtherCATMaster::create with `api`, which must outlive the bus), the queues and the
  /// bus state (Disconnect). Thread: start-up.
  static std::expected<EtherCat, rtdm::MasterError> create(rtdm::MasterApi& api, unsigned master_index,
                                                           rtdm::Clock clock = rtdm::Clock::process(),
                                                           rtdm::RebootFn reboot = &rtdm::run_reboot);
  EtherCat(EtherCat&&) noexcept = default;
  EtherCat& operator=(EtherCat&&) noexcept = default;

  /// The controller's end, the first time; nullopt afterwards.
  std::optional<EtherCatChannel> take_channel() noexcept;

  /// One millisecond step: receive; once per window hand over a changed input image and take the next output
  /// image; watch the operation and reset the master after 30 s without it; send. True when the tick ended a
  /// window (the controller's tick is due). Errors only from a failing reset (the master's reset never fails).
  /// Thread: the bus thread; never waits, never allocates.
  std::expected<bool, rtdm::MasterError> tick() noexcept;

  // Observers (tests and logs).
  ErrorKind error() const noexcept { return error_->load(); }
  std::uint16_t rx_unchanged() const noexcept { return rx_unchanged_; }
  const std::array<std::uint8_t, 4>& rx_sums() const noexcept { return rx_sums_; }
  rtdm::EtherCATMaster& master() noexcept { return *master_; }

 private:
  EtherCat() = default;
  friend void run(EtherCat bus, util::tick::Tick tick, std::uint8_t priority, const std::atomic<bool>& exiting);
  void hand_over_input() noexcept;
  void take_output(std::uint64_t now) noexcept;
  std::expected<void, rtdm::MasterError> not_operational(std::uint64_t now, std::uint64_t w) noexcept;

  std::unique_ptr<rtdm::EtherCATMaster> master_;
  rtdm::Clock clock_{rtdm::Clock::process()};
  std::optional<util::channel::Sender<Image>> in_tx_;
  std::optional<util::channel::Receiver<Image>> out_rx_;
  std::optional<EtherCatChannel> channel_;
  std::shared_ptr<ErrorCell> error_;
  std::uint64_t mark_ = 0;
  std::uint64_t not_op_since_ = 0;
  std::uint64_t reset_timer_ = 0;
  std::uint64_t last_tick_end_ = 0;
  std::uint64_t window_start_ = 0;
  std::array<std::uint8_t, 4> rx_sums_{};
  // The input half last handed over: an image is new when its bytes differ (the lane sums alone can miss a
  // change, such as an estop bit with a compensating byte in the same lane).
  std::array<std::uint8_t, rtdm::kDomainBytes / 2> rx_last_{};
  std::uint16_t rx_unchanged_ = 0;
  bool rx_done_ = true;
  Image scratch_{};
};

/// The body of the thread "ecat": SCHED_FIFO at `priority` (99; 0 keeps the thread's scheduling, for tests run
/// without root; a failure ends the program through the panic path), a 1 ms period from now; until the
/// process-wide exit flag: wait for the period, tick, and at each window end fire `tick` with the process clock
/// ("tick fail: " on failure). A tick error logs "ethercat err: "; leaving logs
/// "ethercat exit" and drops the bus (releasing the master). After a tick error the bus state stays Disconnect
/// and the controller is still ticked every 10 ms (it sees the failure and keeps publishing its status).
/// `exiting` is the exit flag (the process-wide one by default); leaving fires the tick once more.
void run(EtherCat bus, util::tick::Tick tick, std::uint8_t priority = 99,
         const std::atomic<bool>& exiting = will_exit::EXITING);

}  // namespace controller::ethercat_arm::bus

namespace controller::ethercat_arm::easy_retry {

/// Calls `op` up to `n` times, sleeping `pause` before every call, and returns the first success; after n
/// failures sleeps once more and returns the result of one last call, success or error.
template <class F>
auto retry(std::size_t n, F&& op, std::chrono::milliseconds pause = std::chrono::seconds(1)) -> decltype(op()) {
  for (std::size_t i = 0; i < n; ++i) {
    std::this_thread::sleep_for(pause);
    auto r = op();
    if (r) return r;
  }
  std::this_thread::sleep_for(pause);
  return op();
}

}  // namespace controller::ethercat_arm::easy_retry
