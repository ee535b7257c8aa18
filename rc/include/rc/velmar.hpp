#pragma once
// Robot instances and their process-wide slots. The daemon runs at most two robots, the real arm and a
// simulated one; each is one Velmar (rc/instance.hpp: its configuration, the sending end of its controller's
// command queue, its event publisher and its status cell). Start-up builds each instance once and stores it in
// its slot (RC_REAL, RC_SIMU); the global services go into TOOL before any robot. Every server, app and script
// fetches its instance from the slot by its simulation flag, on every call:
//   auto rc = velmar::get(simu);
//   if (!rc) return rc.error();                     // that robot does not exist in this process
//   velmar::cmd::Robot robot{**rc, /*task_id=*/0};
// A slot is set once and never cleared; reading a set slot takes no lock.
// This header only names the instance; a source that reads its members includes rc/instance.hpp.
#include <atomic>
#include <memory>

#include "rc/result.hpp"

namespace velmar {

namespace tool {
struct Tool;
}

class Velmar;

/// A cell set at most once and never cleared. Thread: any; reads take no lock.
template <class T>
class Slot {
 public:
  /// Stores `value` when the slot is empty; otherwise drops it and gives false. The stored value lives until
  /// the process ends.
  bool set(std::unique_ptr<T> value) noexcept {
    T* expected = nullptr;
    if (!p_.compare_exchange_strong(expected, value.get(), std::memory_order_acq_rel)) return false;
    (void)value.release();
    return true;
  }
  /// The value, or nullptr while the slot is empty.
  T* get() const noexcept { return p_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> p_{nullptr};
};

/// The real robot (not set in simulation-only mode), the simulated robot, the global services.
extern Slot<Velmar> RC_REAL;
extern Slot<Velmar> RC_SIMU;
extern Slot<tool::Tool> TOOL;

/// The simulated instance when `simu`, else the real one. Errors: Custom "robot not found" when that robot
/// does not exist (a script asking for the real robot in simulation-only mode).
Result<Velmar*> get(bool simu);
/// The real instance when it exists, else the simulated one; Custom "robot not found" when neither does.
Result<Velmar*> get_real_or_simu();
/// The global services; nullptr before start-up has built them.
tool::Tool* get_tool() noexcept;

}  // namespace velmar
