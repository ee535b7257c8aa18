/*
 * Keeps a bus in memory: the set-up calls record the configuration and lay out the domain, and the
 * per-tick calls move bytes between the domain and the slave's images. PDOs must be configured
 * before entries are registered, because registration looks up each entry's direction, width and
 * place there. In a tick, receive snapshots the slave inputs, process copies the snapshot into the
 * domain, and send copies outputs to the slave and runs the attached device, whose new inputs wait
 * for the next receive. The handles returned are only tokens; the methods work on the object
 * itself.
 */
#include "controller/testing/sim_master.hpp"

#include <cerrno>
#include <cstring>

namespace controller::ethercat_arm::rtdm {

SimMaster::SimMaster() {
  entries_.reserve(64);
  // Registration can grow the domain past this and move its storage, so a domain_data pointer
  // should be taken after the last entry is registered.
  domain_.reserve(256);
}
SimMaster::~SimMaster() = default;

void SimMaster::fail(Call call, int error) noexcept { fail_[static_cast<std::size_t>(call)] = error; }

// Sets errno only when a failure is armed; callers then return null or -errno straight away.
bool SimMaster::failing(Call call) noexcept {
  const int e = fail_[static_cast<std::size_t>(call)];
  if (e == 0) return false;
  errno = e;
  return true;
}

Master* SimMaster::request_master(unsigned master_index) noexcept {
  if (failing(Call::RequestMaster)) return nullptr;
  rec_.master_index = master_index;
  return reinterpret_cast<Master*>(this);
}

Domain* SimMaster::master_create_domain(Master*) noexcept {
  if (failing(Call::CreateDomain)) return nullptr;
  return reinterpret_cast<Domain*>(&domain_);
}

SlaveConfig* SimMaster::master_slave_config(Master*, std::uint16_t alias, std::uint16_t position,
                                            std::uint32_t vendor_id, std::uint32_t product_code) noexcept {
  if (failing(Call::SlaveConfig)) return nullptr;
  rec_.alias = alias;
  rec_.position = position;
  rec_.vendor_id = vendor_id;
  rec_.product_code = product_code;
  return reinterpret_cast<SlaveConfig*>(&rec_);
}

int SimMaster::slave_config_pdos(SlaveConfig*, std::span<const SyncInfo> syncs) noexcept {
  if (failing(Call::ConfigPdos)) return -errno;
  try {
    // A repeated call replaces the earlier configuration instead of adding to it.
    rec_.syncs.clear();
    for (const auto& s : syncs) {
      auto& sync = rec_.syncs.emplace_back(Record::Sync{s.index, s.dir, s.watchdog_mode, {}});
      for (const auto& p : s.pdos) sync.pdos.emplace_back(p.index, std::vector(p.entries.begin(), p.entries.end()));
    }
  } catch (...) {
    // No exception may leave a noexcept method, so a failed allocation becomes an error code.
    errno = ENOMEM;
    return -ENOMEM;
  }
  return 0;
}

int SimMaster::domain_reg_pdo_entry_list(Domain*, std::span<const PdoEntryReg> regs) noexcept {
  if (failing(Call::RegisterEntries)) return -errno;
  try {
    for (const auto& r : regs) {
      // Find the entry among the configured PDOs: its direction, width and place in the slave's image.
      bool found = false;
      Entry e{};
      for (Direction dir : {Direction::Output, Direction::Input}) {
        // Offsets restart for each direction because inputs and outputs have separate images.
        // Entries of 16 and 32 bits put the next one at byte 6.
        unsigned at = 0;
        for (const auto& s : rec_.syncs) {
          if (s.dir != dir) continue;
          for (const auto& [pdo, entries] : s.pdos) {
            for (const auto& pe : entries) {
              if (!found && pe.index == r.index && pe.subindex == r.subindex) {
                e = Entry{r.index, dir, pe.bit_length / 8u, 0, at};
                found = true;
              }
              at += pe.bit_length / 8u;
            }
          }
        }
      }
      // The size check keeps the per-tick copies inside the 100-byte images. On failure, entries
      // registered earlier in the list remain.
      if (!found || r.vendor_id != rec_.vendor_id || r.product_code != rec_.product_code ||
          e.slave_offset + e.bytes > slave_inputs_.size()) {
        errno = ENOENT;
        return -ENOENT;
      }
      // The domain is packed in registration order, whatever the PDO order: a 4-byte entry
      // followed by a 2-byte one gives offsets 0 and 4.
      e.domain_offset = static_cast<unsigned>(domain_.size());
      domain_.resize(domain_.size() + e.bytes, 0);
      entries_.push_back(e);
      if (r.offset != nullptr) *r.offset = e.domain_offset;
      if (r.bit_position != nullptr) *r.bit_position = 0;
      rec_.regs.push_back(r);
    }
  } catch (...) {
    errno = ENOMEM;
    return -ENOMEM;
  }
  return 0;
}

int SimMaster::master_activate(Master*) noexcept {
  if (failing(Call::Activate)) return -errno;
  rec_.activated = true;
  return 0;
}

std::size_t SimMaster::domain_size(const Domain*) noexcept { return forced_size_ != 0 ? forced_size_ : domain_.size(); }

std::uint8_t* SimMaster::domain_data(Domain*) noexcept {
  if (drop_data_ || domain_.empty()) return nullptr;
  return domain_.data();
}

int SimMaster::master_receive(Master*) noexcept {
  ++rec_.receives;
  if (failing(Call::Receive)) {
    // Keeps the following domain_process from copying an old snapshot; the domain's inputs stay as
    // they were.
    received_ = false;
    return -errno;
  }
  received_ = state_.link_up && state_.slaves_responding > 0;
  if (received_) captured_ = slave_inputs_;
  return 0;
}

int SimMaster::domain_process(Domain*) noexcept {
  ++rec_.processes;
  if (!received_) return 0;
  for (const auto& e : entries_) {
    if (e.dir == Direction::Input) std::memcpy(&domain_[e.domain_offset], &captured_[e.slave_offset], e.bytes);
  }
  return 0;
}

int SimMaster::domain_queue(Domain*) noexcept {
  // Only counted: master_send reads the domain directly.
  ++rec_.queues;
  return 0;
}

int SimMaster::master_send(Master*) noexcept {
  ++rec_.sends;
  if (failing(Call::Send)) return -errno;
  // A dead link is no error: the call succeeds, but the slave's outputs stay and the device is not
  // run.
  if (!state_.link_up || state_.slaves_responding == 0) return 0;
  for (const auto& e : entries_) {
    if (e.dir == Direction::Output) std::memcpy(&slave_outputs_[e.slave_offset], &domain_[e.domain_offset], e.bytes);
  }
  if (slave_ != nullptr) slave_->exchange(slave_outputs_, slave_inputs_);
  return 0;
}

int SimMaster::master_state(const Master*, MasterState* state) noexcept {
  ++rec_.state_reads;
  *state = state_;
  return 0;
}

int SimMaster::master_reset(Master*) noexcept {
  ++rec_.resets;
  return 0;
}

void SimMaster::release_master(Master*) noexcept { rec_.released = true; }

}  // namespace controller::ethercat_arm::rtdm
