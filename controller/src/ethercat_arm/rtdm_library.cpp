// The master's user library, reached through dlopen. The records below mirror the library's C interface
// (its PDO, sync manager, registration and state records, and its end markers); they are converted from the
// interface's own records at set-up only.
#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "controller/ethercat_arm/master_api.hpp"

namespace controller::ethercat_arm::rtdm {

namespace {

namespace c {
// These records cross the C boundary as raw memory, so the order, type and width of their fields
// must stay as the library declares them.
struct PdoEntryInfo {
  std::uint16_t index;
  std::uint8_t subindex;
  std::uint8_t bit_length;
};
struct PdoInfo {
  std::uint16_t index;
  unsigned int n_entries;
  const PdoEntryInfo* entries;
};
enum Direction : int { kDirInvalid = 0, kDirOutput = 1, kDirInput = 2 };
enum WatchdogMode : int { kWdDefault = 0, kWdEnable = 1, kWdDisable = 2 };
// The array of these ends with a marker record whose index is kSyncEndIndex.
struct SyncInfo {
  std::uint8_t index;
  Direction dir;
  unsigned int n_pdos;
  const PdoInfo* pdos;
  WatchdogMode watchdog_mode;
};
// offset and bit_position are the caller's own pointers, not copies, so what the library writes
// through them lands in the caller's variables.
struct PdoEntryReg {
  std::uint16_t alias;
  std::uint16_t position;
  std::uint32_t vendor_id;
  std::uint32_t product_code;
  std::uint16_t index;
  std::uint8_t subindex;
  unsigned int* offset;
  unsigned int* bit_position;
};
// The bit-fields cannot be bound to ordinary references or pointers, so master_state lets the
// library fill this record and then copies it field by field.
struct MasterState {
  unsigned int slaves_responding;
  unsigned int al_states : 4;
  unsigned int link_up : 1;
};
/// "Every sync manager up to the end marker" as the count argument, and the end marker's index.
constexpr unsigned int kEnd = ~0u;
constexpr std::uint8_t kSyncEndIndex = 0xFF;
}  // namespace c

}  // namespace

// Entry points found by dlsym. The constructor stores this table only when every one was found, so
// a non-null fns_ means that each pointer is set. The pointers are good only while handle_ stays
// open.
struct RtdmLibrary::Functions {
  void* (*request_master)(unsigned int);
  void* (*master_create_domain)(void*);
  void* (*master_slave_config)(void*, std::uint16_t, std::uint16_t, std::uint32_t, std::uint32_t);
  int (*slave_config_pdos)(void*, unsigned int, const c::SyncInfo*);
  int (*domain_reg_pdo_entry_list)(void*, const c::PdoEntryReg*);
  int (*master_activate)(void*);
  std::size_t (*domain_size)(const void*);
  std::uint8_t* (*domain_data)(void*);
  int (*master_receive)(void*);
  int (*domain_process)(void*);
  int (*domain_queue)(void*);
  int (*master_send)(void*);
  int (*master_state)(const void*, c::MasterState*);
  int (*master_reset)(void*);
  void (*release_master)(void*);
};

namespace {

// F is deduced from the Functions field, so that field alone decides the signature of the cast.
// dlsym knows nothing of types: a wrong declaration would still compile and bind, then misbehave
// when called. out is left alone on failure.
template <class F>
bool bind(void* handle, const char* symbol, F& out, std::string& error) {
  void* p = ::dlsym(handle, symbol);
  if (p == nullptr) {
    error = std::string("missing function ") + symbol;
    return false;
  }
  out = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

// A load failure is not thrown: handle_ and fns_ stay null and error_ holds the reason. An empty
// path means the names in kRtdmLibraries are tried; any other path is the only candidate.
RtdmLibrary::RtdmLibrary(std::string_view path) {
  std::vector<std::string> names;
  if (path.empty()) {
    for (auto n : kRtdmLibraries) names.emplace_back(n);
  } else {
    names.emplace_back(path);
  }
  // The first name that loads wins. Failures are joined with "; ", so two names that both fail
  // leave "first reason; second reason".
  for (const auto& n : names) {
    // RTLD_NOW makes unresolved functions fail here, at set-up, and not at a first call during a
    // bus tick. RTLD_LOCAL keeps the library's symbols from resolving references in libraries
    // loaded later.
    handle_ = ::dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) break;
    const char* why = ::dlerror();
    if (!error_.empty()) error_ += "; ";
    error_ += why != nullptr ? why : n + ": cannot be loaded";
  }
  if (handle_ == nullptr) return;
  // Drops the reasons of names tried before the one that loaded, so from here on error_ can only
  // hold a message from bind.
  error_.clear();
  auto f = std::make_unique<Functions>();
  // The && chain stops at the first missing function, so error_ names just that one. A library
  // that loads but lacks a function ends the search; later names are not tried.
  const bool ok = bind(handle_, "ecrt_request_master", f->request_master, error_) &&
                  bind(handle_, "ecrt_master_create_domain", f->master_create_domain, error_) &&
                  bind(handle_, "ecrt_master_slave_config", f->master_slave_config, error_) &&
                  bind(handle_, "ecrt_slave_config_pdos", f->slave_config_pdos, error_) &&
                  bind(handle_, "ecrt_domain_reg_pdo_entry_list", f->domain_reg_pdo_entry_list, error_) &&
                  bind(handle_, "ecrt_master_activate", f->master_activate, error_) &&
                  bind(handle_, "ecrt_domain_size", f->domain_size, error_) &&
                  bind(handle_, "ecrt_domain_data", f->domain_data, error_) &&
                  bind(handle_, "ecrt_master_receive", f->master_receive, error_) &&
                  bind(handle_, "ecrt_domain_process", f->domain_process, error_) &&
                  bind(handle_, "ecrt_domain_queue", f->domain_queue, error_) &&
                  bind(handle_, "ecrt_master_send", f->master_send, error_) &&
                  bind(handle_, "ecrt_master_state", f->master_state, error_) &&
                  bind(handle_, "ecrt_master_reset", f->master_reset, error_) &&
                  bind(handle_, "ecrt_release_master", f->release_master, error_);
  if (ok) {
    fns_ = std::move(f);
  } else {
    ::dlclose(handle_);
    // Without this the destructor would close the same handle twice.
    handle_ = nullptr;
  }
}

// Unloading makes the pointers in fns_ useless, so an EtherCATMaster that uses this object must be
// destroyed first: its destructor still calls release_master.
RtdmLibrary::~RtdmLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

// This is the one wrapper that checks fns_; the others dereference it directly. They may be called
// only after this has returned a master, an order EtherCATMaster::create keeps by stopping at a
// null result.
Master* RtdmLibrary::request_master(unsigned master_index) noexcept {
  if (!fns_) {
    errno = EADDRNOTAVAIL;
    return nullptr;
  }
  return static_cast<Master*>(fns_->request_master(master_index));
}
Domain* RtdmLibrary::master_create_domain(Master* master) noexcept {
  return static_cast<Domain*>(fns_->master_create_domain(master));
}
SlaveConfig* RtdmLibrary::master_slave_config(Master* master, std::uint16_t alias, std::uint16_t position,
                                              std::uint32_t vendor_id, std::uint32_t product_code) noexcept {
  return static_cast<SlaveConfig*>(fns_->master_slave_config(master, alias, position, vendor_id, product_code));
}

// Rebuilds the nested spans as C arrays that point into each other: list points into pdos, and
// pdos into entries. All three vectors die on return, so the pointers are good only during the
// library call.
int RtdmLibrary::slave_config_pdos(SlaveConfig* config, std::span<const SyncInfo> syncs) noexcept {
  try {
    std::vector<std::vector<c::PdoEntryInfo>> entries;
    std::vector<std::vector<c::PdoInfo>> pdos;
    std::vector<c::SyncInfo> list;
    // Growing past 64 does no harm: the inner vectors are then moved, and a moved vector keeps its
    // heap buffer, so es.data() pointers already stored stay valid.
    entries.reserve(64);
    pdos.reserve(syncs.size());
    for (const auto& s : syncs) {
      auto& ps = pdos.emplace_back();
      for (const auto& p : s.pdos) {
        auto& es = entries.emplace_back();
        for (const auto& e : p.entries) es.push_back({e.index, e.subindex, e.bit_length});
        // es.data() is taken only once es is full, because a later push_back could reallocate its
        // buffer.
        ps.push_back({p.index, static_cast<unsigned>(es.size()), es.data()});
      }
      // The casts keep the numeric value, so Direction and WatchdogMode in the interface must be
      // numbered like the enums in c. For the table in master.cpp, sync manager 2 gives n_pdos 2
      // with 21 and 4 entries, while 0 and 1 give n_pdos 0 and a null pointer.
      list.push_back({s.index, static_cast<c::Direction>(s.dir), static_cast<unsigned>(ps.size()),
                      ps.empty() ? nullptr : ps.data(), static_cast<c::WatchdogMode>(s.watchdog_mode)});
    }
    list.push_back({c::kSyncEndIndex, c::kDirInvalid, 0, nullptr, c::kWdDefault});
    return fns_->slave_config_pdos(config, c::kEnd, list.data());
  } catch (...) {
    // An exception leaving a noexcept function would end the process. errno is set as well as the
    // result because EtherCATMaster::create reports errno.
    errno = ENOMEM;
    return -ENOMEM;
  }
}

int RtdmLibrary::domain_reg_pdo_entry_list(Domain* domain, std::span<const PdoEntryReg> regs) noexcept {
  try {
    std::vector<c::PdoEntryReg> list;
    // One extra place for the end marker, so n registrations make n + 1 records.
    list.reserve(regs.size() + 1);
    for (const auto& r : regs) {
      list.push_back({r.alias, r.position, r.vendor_id, r.product_code, r.index, r.subindex, r.offset,
                      r.bit_position});
    }
    // A registration with index 0 inside regs would end the list early in the same way.
    list.push_back({});  // end marker: index 0
    return fns_->domain_reg_pdo_entry_list(domain, list.data());
  } catch (...) {
    errno = ENOMEM;
    return -ENOMEM;
  }
}

// The forwarders from here on return the library's result unchanged, so EtherCATMaster::note sees
// the original sign and error number.
int RtdmLibrary::master_activate(Master* master) noexcept { return fns_->master_activate(master); }
std::size_t RtdmLibrary::domain_size(const Domain* domain) noexcept { return fns_->domain_size(domain); }
std::uint8_t* RtdmLibrary::domain_data(Domain* domain) noexcept { return fns_->domain_data(domain); }
int RtdmLibrary::master_receive(Master* master) noexcept { return fns_->master_receive(master); }
int RtdmLibrary::domain_process(Domain* domain) noexcept { return fns_->domain_process(domain); }
int RtdmLibrary::domain_queue(Domain* domain) noexcept { return fns_->domain_queue(domain); }
int RtdmLibrary::master_send(Master* master) noexcept { return fns_->master_send(master); }
// state is written even when the call fails. raw starts zeroed, so if the library leaves it
// untouched the caller reads 0 slaves and no link, not stack garbage.
int RtdmLibrary::master_state(const Master* master, MasterState* state) noexcept {
  c::MasterState raw{};
  const int r = fns_->master_state(master, &raw);
  state->slaves_responding = raw.slaves_responding;
  state->al_states = static_cast<std::uint8_t>(raw.al_states);
  state->link_up = raw.link_up != 0;
  return r;
}
int RtdmLibrary::master_reset(Master* master) noexcept { return fns_->master_reset(master); }
void RtdmLibrary::release_master(Master* master) noexcept { fns_->release_master(master); }

}  // namespace controller::ethercat_arm::rtdm
