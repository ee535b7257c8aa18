#pragma once
// A simulated EtherCAT master with one slave, for tests and benches: it records the configuration it is given,
// keeps a domain of the registered size, and exchanges the domain with the slave's process data the way a
// master does: receive + process copy the slave's inputs into the domain's input entries, queue + send hand the
// domain's output entries to the slave. Tests control the master state (slaves, application-layer states,
// link), make any set-up call fail with an error number, and read or write the slave's images.
//
// Thread: one thread at a time (the bus thread); the slave images may be read or written by the test between
// calls. The per-tick calls allocate nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "controller/ethercat_arm/master_api.hpp"

namespace controller::ethercat_arm::rtdm {

/// The device behind the simulated master: each send hands it the slave's outputs, and it may rewrite the
/// slave's inputs, which the next receive takes.
class SimSlave {
 public:
  virtual void exchange(std::span<const std::uint8_t> outputs, std::span<std::uint8_t> inputs) noexcept = 0;

 protected:
  ~SimSlave() = default;
};

class SimMaster final : public MasterApi {
 public:
  /// The set-up calls and the per-tick receive and send, for fail().
  enum class Call : std::uint8_t {
    RequestMaster,
    CreateDomain,
    SlaveConfig,
    ConfigPdos,
    RegisterEntries,
    Activate,
    Receive,  ///< master_receive returns the negated error number and receives nothing
    Send,     ///< master_send returns the negated error number and sends nothing
  };

  SimMaster();
  ~SimMaster() override;

  // Test controls.
  /// Makes `call` fail with `error` (set in errno) until cleared with error 0.
  void fail(Call call, int error) noexcept;
  /// The state master_state reports; inputs are exchanged only while the link is up and a slave responds.
  void set_state(const MasterState& s) noexcept { state_ = s; }
  /// Operational with the link up and one slave responding, or everything down.
  void set_operational(bool op) noexcept {
    state_ = op ? MasterState{1, kAlOperational, true} : MasterState{0, 0, false};
  }
  /// A domain of another size than the registered entries give (0 = as registered).
  void force_domain_size(std::size_t bytes) noexcept { forced_size_ = bytes; }
  /// domain_data returns null.
  void drop_domain_data(bool drop) noexcept { drop_data_ = drop; }

  /// The device that answers the outputs (null: the inputs change only when the test writes them). It must
  /// outlive its attachment.
  void attach(SimSlave* slave) noexcept { slave_ = slave; }

  /// The slave's input process data (board to master), handed to the domain's input entries on receive.
  std::span<std::uint8_t> slave_inputs() noexcept { return slave_inputs_; }
  /// The slave's output process data (master to board) as last sent.
  std::span<const std::uint8_t> slave_outputs() const noexcept { return slave_outputs_; }

  // What the bus did.
  struct Record {
    unsigned master_index = ~0u;
    std::uint16_t alias = 0, position = 0;
    std::uint32_t vendor_id = 0, product_code = 0;
    struct Sync {
      std::uint8_t index;
      Direction dir;
      WatchdogMode watchdog;
      std::vector<std::pair<std::uint16_t, std::vector<PdoEntryInfo>>> pdos;
    };
    std::vector<Sync> syncs;
    std::vector<PdoEntryReg> regs;
    bool activated = false;
    bool released = false;
    unsigned receives = 0, processes = 0, queues = 0, sends = 0, state_reads = 0, resets = 0;
  };
  const Record& record() const noexcept { return rec_; }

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

 private:
  bool failing(Call call) noexcept;

  struct Entry {
    std::uint16_t index;
    Direction dir;
    unsigned bytes;
    unsigned domain_offset;
    unsigned slave_offset;  // within the slave's input or output image
  };

  std::array<int, 8> fail_{};
  MasterState state_{};
  std::size_t forced_size_ = 0;
  bool drop_data_ = false;
  std::vector<Entry> entries_;  // registered, in domain order
  std::vector<std::uint8_t> domain_;
  std::array<std::uint8_t, 100> slave_inputs_{};
  std::array<std::uint8_t, 100> slave_outputs_{};
  std::array<std::uint8_t, 100> captured_{};  // the slave inputs taken by the last receive
  bool received_ = false;
  SimSlave* slave_ = nullptr;
  Record rec_;
};

}  // namespace controller::ethercat_arm::rtdm
