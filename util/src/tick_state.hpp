#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "util/spin_lock.hpp"
#include "util/tick.hpp"

namespace util::tick::detail {

struct TickState {
  std::atomic<std::uint64_t> consumed{0};
  std::atomic<std::uint64_t> latest{0};
  util::SpinLock lock;           // taken by the consumer, only tried by the producer
  std::shared_ptr<Waker> waker;  // guarded by lock
  // Wakes a plain thread blocked in Tick::wait.
  std::shared_ptr<util::wake::Doorbell> thread_waker = std::make_shared<util::wake::Doorbell>();
};

}  // namespace util::tick::detail
