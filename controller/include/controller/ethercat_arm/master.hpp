#pragma once
// The EtherCAT master of the real arm: one slave, the communication board (alias 0, position 0, vendor 0x186,
// product 3), whose 50 32-bit PDO entries form one 200-byte domain: the 25 output entries 0x7011..0x7029 at
// bytes 0-99 and the 25 input entries 0x6001..0x6019 at bytes 100-199, each little-endian, which is the layout
// of the process image (controller/net/pdo.hpp).
//
// Created once at start-up (may allocate, may fail); afterwards used by the bus thread only, whose per-tick
// calls neither allocate nor block. Dropping it releases the master ("EtherCAT released").
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "controller/ethercat_arm/master_api.hpp"

namespace controller::ethercat_arm::rtdm {

/// Why the master could not be set up: no master (or no master library), or the error number of the call that
/// failed.
struct MasterError {
  enum class Kind : std::uint8_t { AddrNotAvailable, Os };
  Kind kind = Kind::Os;
  int code = 0;  ///< errno (Os)
  friend bool operator==(const MasterError&, const MasterError&) = default;
};
/// The system's message for an error number ("Invalid argument"); never allocates.
std::string_view os_message(int code) noexcept;

/// The slave and its domain.
inline constexpr std::uint16_t kSlaveAlias = 0;
inline constexpr std::uint16_t kSlavePosition = 0;
inline constexpr std::uint32_t kVendorId = 0x186;
inline constexpr std::uint32_t kProductCode = 3;
inline constexpr std::size_t kEntries = 50;
inline constexpr std::size_t kDomainBytes = 200;

/// Starts the operating-system command "reboot"; the bus's hard reset. Must not wait for the child.
using RebootFn = void (*)() noexcept;
/// Runs "reboot" (no arguments, default standard streams, the normal scheduling policy whatever the calling
/// thread's) without waiting; it is reaped in the background. A failure to start it is ignored.
void run_reboot() noexcept;

class EtherCATMaster {
 public:
  /// Requests master `master_index`, creates the domain, configures the slave and its PDOs, registers the 50
  /// entries, activates, and checks that the domain is exactly 200 bytes with data. A missing master gives
  /// AddrNotAvailable; any other failing call the error number it left; after the master was requested every
  /// failure releases it first. `api` must outlive the master.
  static std::expected<std::unique_ptr<EtherCATMaster>, MasterError> create(MasterApi& api, unsigned master_index,
                                                                           RebootFn reboot = &run_reboot);
  ~EtherCATMaster();
  EtherCATMaster(const EtherCATMaster&) = delete;
  EtherCATMaster& operator=(const EtherCATMaster&) = delete;

  /// The 200 domain bytes (outputs, then inputs).
  std::span<std::uint8_t, kDomainBytes> domain() noexcept { return std::span<std::uint8_t, kDomainBytes>(data_, kDomainBytes); }
  /// Byte offset of each registered entry, in registration order (0x7011.., 0x6001..).
  const std::array<unsigned, kEntries>& offsets() const noexcept { return offsets_; }

  // Bus thread, every tick.
  /// Receive and process: the domain's inputs become those of the last cycle.
  void receive() noexcept;
  /// Queue and send the domain's outputs.
  void send() noexcept;
  /// Reads the master state; true when it differs from the stored one (which it then replaces).
  bool refresh_state() noexcept;
  /// The state stored by the last refresh (all zero before the first).
  const MasterState& state() const noexcept { return state_; }
  /// Operational (application-layer state 8) with the link up, by the stored state.
  bool operational() const noexcept { return state_.al_states == kAlOperational && state_.link_up; }

  /// Hard: starts "reboot" and returns; soft: resets the master. Always succeeds.
  void reset(bool hard) noexcept;

 private:
  EtherCATMaster(MasterApi& api, RebootFn reboot) noexcept : api_(api), reboot_(reboot) {}
  /// The per-tick library calls whose failures are logged (once per fault).
  enum class TickCall : std::uint8_t { Receive, Process, Queue, Send, State };
  void note(TickCall call, int result) noexcept;

  MasterApi& api_;
  RebootFn reboot_;
  Master* master_ = nullptr;
  Domain* domain_ = nullptr;
  SlaveConfig* config_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  MasterState state_{};
  std::array<unsigned, kEntries> offsets_{};
  std::array<int, 5> tick_errors_{};  ///< the error number each TickCall last failed with (0: it succeeded)
};

}  // namespace controller::ethercat_arm::rtdm

/// "address not available"; "<system message> (os error N)".
template <>
struct fmt::formatter<::controller::ethercat_arm::rtdm::MasterError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ::controller::ethercat_arm::rtdm::MasterError& e, Ctx& ctx) const {
    if (e.kind == ::controller::ethercat_arm::rtdm::MasterError::Kind::AddrNotAvailable) {
      return fmt::format_to(ctx.out(), "address not available");
    }
    return fmt::format_to(ctx.out(), "{} (os error {})", ::controller::ethercat_arm::rtdm::os_message(e.code), e.code);
  }
};
