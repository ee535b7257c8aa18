#pragma once
// The calls of the EtherCAT master library that the bus uses, shaped like the library's ecrt_ functions, behind
// one interface with two back ends: the master's RTDM user library loaded at run time (rtdm_library), and a
// simulated master for tests and benches (controller/testing/sim_master.hpp, library controller_testing).
//
// Conventions are the library's: set-up calls return a null handle or a negative number on failure and leave
// the reason in errno. Handles are opaque; only the back end that made one may use it. The per-tick calls
// (receive, process, queue, send, state) never allocate and never block.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace controller::ethercat_arm::rtdm {

struct Master;
struct Domain;
struct SlaveConfig;

/// The state of the bus as the master sees it.
struct MasterState {
  std::uint32_t slaves_responding = 0;
  std::uint8_t al_states = 0;  ///< 4 bits: application-layer states of the slaves, or-ed (8 = operational)
  bool link_up = false;
  friend bool operator==(const MasterState&, const MasterState&) = default;
};
/// Application-layer state bit of an operational slave.
inline constexpr std::uint8_t kAlOperational = 8;

/// One PDO entry: object index, subindex and width in bits.
struct PdoEntryInfo {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::uint8_t bit_length = 0;
};
/// One PDO with its entries.
struct PdoInfo {
  std::uint16_t index = 0;
  std::span<const PdoEntryInfo> entries;
};
enum class Direction : std::uint8_t { Invalid = 0, Output = 1, Input = 2 };
enum class WatchdogMode : std::uint8_t { Default = 0, Enable = 1, Disable = 2 };
/// One sync manager with its PDOs.
struct SyncInfo {
  std::uint8_t index = 0;
  Direction dir = Direction::Invalid;
  std::span<const PdoInfo> pdos;
  WatchdogMode watchdog_mode = WatchdogMode::Default;
};
/// Registration of one PDO entry in a domain; the library writes the entry's byte offset to `offset` (and its
/// bit position to `bit_position` when given).
struct PdoEntryReg {
  std::uint16_t alias = 0;
  std::uint16_t position = 0;
  std::uint32_t vendor_id = 0;
  std::uint32_t product_code = 0;
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  unsigned* offset = nullptr;
  unsigned* bit_position = nullptr;
};

class MasterApi {
 public:
  virtual ~MasterApi() = default;

  // Set-up (may allocate).
  virtual Master* request_master(unsigned master_index) noexcept = 0;
  virtual Domain* master_create_domain(Master* master) noexcept = 0;
  virtual SlaveConfig* master_slave_config(Master* master, std::uint16_t alias, std::uint16_t position,
                                           std::uint32_t vendor_id, std::uint32_t product_code) noexcept = 0;
  /// Configures every sync manager listed (the library's "all sync managers" form; the list end marker is the
  /// back end's business).
  virtual int slave_config_pdos(SlaveConfig* config, std::span<const SyncInfo> syncs) noexcept = 0;
  /// Registers the entries in order (the end marker is the back end's business) and fills their offsets.
  virtual int domain_reg_pdo_entry_list(Domain* domain, std::span<const PdoEntryReg> regs) noexcept = 0;
  virtual int master_activate(Master* master) noexcept = 0;
  virtual std::size_t domain_size(const Domain* domain) noexcept = 0;
  virtual std::uint8_t* domain_data(Domain* domain) noexcept = 0;

  // Every tick (no allocation, no blocking).
  virtual int master_receive(Master* master) noexcept = 0;
  virtual int domain_process(Domain* domain) noexcept = 0;
  virtual int domain_queue(Domain* domain) noexcept = 0;
  virtual int master_send(Master* master) noexcept = 0;
  virtual int master_state(const Master* master, MasterState* state) noexcept = 0;

  // Recovery and shutdown.
  virtual int master_reset(Master* master) noexcept = 0;
  virtual void release_master(Master* master) noexcept = 0;
};

/// Names tried, in order, when no library path is given.
inline constexpr std::string_view kRtdmLibraries[] = {"libethercat_rtdm.so.1", "libethercat_rtdm.so"};

/// The master's RTDM user library, loaded with dlopen when this is called; nothing is linked at build time. When
/// the library or one of its functions is missing, every request_master fails with errno EADDRNOTAVAIL (the
/// bus's "no master" failure) and `load_error` says why. An empty `path` tries kRtdmLibraries.
class RtdmLibrary final : public MasterApi {
 public:
  explicit RtdmLibrary(std::string_view path = {});
  ~RtdmLibrary() override;
  RtdmLibrary(const RtdmLibrary&) = delete;
  RtdmLibrary& operator=(const RtdmLibrary&) = delete;

  /// True when the library and every function the bus calls were found.
  bool loaded() const noexcept { return fns_ != nullptr; }
  /// Why the library is not usable ("" when it is): the loader's message.
  const std::string& load_error() const noexcept { return error_; }

  Master* request_master(unsigned master_index) noexcept override;
  Domain* master_create_domain(Master* master) noexcept override;
  SlaveConfig* master_slave_config(Master* master, std::uint16_t alias, std::uint16_t position,
                                   std::uint32_t vendor_id, std::uint32_t product_code) noexcept override;
  int slave_config_pdos(SlaveConfig* config, std::span<const SyncInfo> syncs) noexcept override;
  int domain_reg_pdo_entry_list(Domain* domain, std::span<const PdoEntryReg> regs) noexcept override;
  int master_activate(Master* master) noexcept override;
  std::size_t domain_size(const Domain* domain) noexcept override;
  std::uint8_t* domain_data(Domain* domain) noexcept override;
  int master_receive(Master* master) noexcept override;
  int domain_process(Domain* domain) noexcept override;
  int domain_queue(Domain* domain) noexcept override;
  int master_send(Master* master) noexcept override;
  int master_state(const Master* master, MasterState* state) noexcept override;
  int master_reset(Master* master) noexcept override;
  void release_master(Master* master) noexcept override;

  struct Functions;

 private:
  void* handle_ = nullptr;
  std::unique_ptr<Functions> fns_;
  std::string error_;
};

}  // namespace controller::ethercat_arm::rtdm
