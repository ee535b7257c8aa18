#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "util/spin_lock.hpp"
#include "util/tick.hpp"

namespace util::tick::detail {

/// Wakes a plain thread blocked in Tick::wait through a futex.
class ThreadWaker final : public Waker {
 public:
  void wake() noexcept override;
  std::atomic<std::uint32_t> seq{0};
};

struct TickState {
  std::atomic<std::uint64_t> consumed{0};
  std::atomic<std::uint64_t> latest{0};
  util::SpinLock lock;
  std::shared_ptr<Waker> waker;  // guarded by lock
  std::shared_ptr<ThreadWaker> thread_waker = std::make_shared<ThreadWaker>();
};

}  // namespace util::tick::detail
