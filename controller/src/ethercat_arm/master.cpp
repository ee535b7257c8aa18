#include "controller/ethercat_arm/master.hpp"

#include <string.h>

#include <cerrno>

#include "util/log.hpp"
#include "util/process.hpp"

namespace controller::ethercat_arm::rtdm {

namespace {

constexpr std::string_view kTarget = "orvik_rc_net_ethercat::rtdm";

constexpr PdoEntryInfo entry(std::uint16_t index) noexcept { return PdoEntryInfo{index, 0, 32}; }

// Output entries 0x7011..0x7029 and input entries 0x6001..0x6019, 32 bits each.
constexpr auto kOutputEntries = [] {
  std::array<PdoEntryInfo, 25> e{};
  for (std::uint16_t i = 0; i < 25; ++i) e[i] = entry(static_cast<std::uint16_t>(0x7011 + i));
  return e;
}();
constexpr auto kInputEntries = [] {
  std::array<PdoEntryInfo, 25> e{};
  for (std::uint16_t i = 0; i < 25; ++i) e[i] = entry(static_cast<std::uint16_t>(0x6001 + i));
  return e;
}();

// 0x1600: the 21 CAN words; 0x1601: the 4 board words; likewise 0x1A00 and 0x1A01 on the input side.
const PdoInfo kOutputPdos[] = {{0x1600, std::span(kOutputEntries).first(21)},
                               {0x1601, std::span(kOutputEntries).subspan(21)}};
const PdoInfo kInputPdos[] = {{0x1A00, std::span(kInputEntries).first(21)},
                              {0x1A01, std::span(kInputEntries).subspan(21)}};
const SyncInfo kSyncs[] = {
    {0, Direction::Output, {}, WatchdogMode::Disable},
    {1, Direction::Input, {}, WatchdogMode::Disable},
    {2, Direction::Output, kOutputPdos, WatchdogMode::Enable},
    {3, Direction::Input, kInputPdos, WatchdogMode::Disable},
};

MasterError os_error(int code) noexcept { return MasterError{MasterError::Kind::Os, code}; }

}  // namespace

std::string_view os_message(int code) noexcept {
  const char* m = ::strerrordesc_np(code);
  return m != nullptr ? std::string_view(m) : std::string_view("Unknown error");
}

void run_reboot() noexcept {
  // Called from the bus thread: the spawner gives "reboot" the normal scheduling policy (not the thread's
  // realtime one) and none of the daemon's descriptors, and its reaper thread reaps it; nothing here waits.
  try {
    util::process::Options o;
    o.program = "reboot";
    o.search_path = true;
    o.capture_stdout = false;
    o.own_group = false;
    if (auto child = util::process::spawn(o)) child->reap_in_background();
  } catch (...) {
    // No memory for the start: the reset does not happen, as when the program cannot be started.
  }
}

std::expected<std::unique_ptr<EtherCATMaster>, MasterError> EtherCATMaster::create(MasterApi& api,
                                                                                  unsigned master_index,
                                                                                  RebootFn reboot) {
  std::unique_ptr<EtherCATMaster> m(new EtherCATMaster(api, reboot));
  m->master_ = api.request_master(master_index);
  if (m->master_ == nullptr) return std::unexpected(MasterError{MasterError::Kind::AddrNotAvailable, 0});
  // From here on every early return drops `m`, which releases the master.
  m->domain_ = api.master_create_domain(m->master_);
  if (m->domain_ == nullptr) return std::unexpected(os_error(errno));
  m->config_ = api.master_slave_config(m->master_, kSlaveAlias, kSlavePosition, kVendorId, kProductCode);
  if (m->config_ == nullptr) return std::unexpected(os_error(errno));
  if (api.slave_config_pdos(m->config_, kSyncs) != 0) return std::unexpected(os_error(errno));

  std::array<PdoEntryReg, kEntries> regs{};
  for (std::size_t i = 0; i < kEntries; ++i) {
    m->offsets_[i] = static_cast<unsigned>(4 * i);
    const std::uint16_t index = i < 25 ? kOutputEntries[i].index : kInputEntries[i - 25].index;
    regs[i] = PdoEntryReg{kSlaveAlias, kSlavePosition, kVendorId, kProductCode, index, 0, &m->offsets_[i], nullptr};
  }
  if (api.domain_reg_pdo_entry_list(m->domain_, regs) != 0) return std::unexpected(os_error(errno));
  if (api.master_activate(m->master_) != 0) return std::unexpected(os_error(errno));

  errno = 0;
  m->size_ = api.domain_size(m->domain_);
  m->data_ = api.domain_data(m->domain_);
  if (m->size_ != kDomainBytes || m->data_ == nullptr) {
    // These two calls need not set an error number; a failure must never read as success.
    return std::unexpected(os_error(errno != 0 ? errno : EINVAL));
  }
  return m;
}

EtherCATMaster::~EtherCATMaster() {
  if (master_ == nullptr) return;
  api_.release_master(master_);
  util::log::info(kTarget, "EtherCAT released");
}

// A call that fails does so at every tick as a rule: its first failure (or a change of its error) is logged,
// then nothing until it succeeds again, which is logged once too.
void EtherCATMaster::note(TickCall call, int result) noexcept {
  static constexpr std::string_view kNames[] = {"ecrt_master_receive", "ecrt_domain_process", "ecrt_domain_queue",
                                                "ecrt_master_send", "ecrt_master_state"};
  const auto i = static_cast<std::size_t>(call);
  // The library returns a negated error number; a back end that sets errno instead returns -1.
  const int code = result == 0 ? 0 : result < -1 ? -result : (errno != 0 ? errno : EIO);
  if (code == tick_errors_[i]) return;
  if (code != 0) {
    util::log::error(kTarget, "{} failed: {} (os error {})", kNames[i], os_message(code), code);
  } else {
    util::log::info(kTarget, "{} succeeds again", kNames[i]);
  }
  tick_errors_[i] = code;
}

void EtherCATMaster::receive() noexcept {
  note(TickCall::Receive, api_.master_receive(master_));
  note(TickCall::Process, api_.domain_process(domain_));
}

void EtherCATMaster::send() noexcept {
  note(TickCall::Queue, api_.domain_queue(domain_));
  note(TickCall::Send, api_.master_send(master_));
}

bool EtherCATMaster::refresh_state() noexcept {
  MasterState s;
  note(TickCall::State, api_.master_state(master_, &s));
  if (s == state_) return false;
  state_ = s;
  return true;
}

void EtherCATMaster::reset(bool hard) noexcept {
  if (hard) {
    reboot_();
  } else {
    (void)api_.master_reset(master_);
  }
}

}  // namespace controller::ethercat_arm::rtdm
