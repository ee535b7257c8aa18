/*
 * Holds what the two ends of a broadcast channel share: a mutex-guarded ring of type-erased values
 * and a count of those sent. A receiver's position is not kept here but passed to try_recv by
 * reference, and waiting receivers are reached through the doorbell or the notifier list.
 */
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "notifier.hpp"
#include "util/broadcast.hpp"
#include "util/wake.hpp"

namespace util::broadcast::detail {

class Core {
 public:
  // A capacity of 0 becomes 1, so the ring starts with at least one slot.
  explicit Core(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

  std::expected<std::size_t, SendError> send(std::shared_ptr<const void> value);
  std::expected<std::shared_ptr<const void>, RecvError> try_recv(std::uint64_t& next);
  std::uint64_t tail() const {
    std::lock_guard l(m_);
    return tail_;
  }
  void close();

  std::atomic<std::size_t> senders{0};
  std::atomic<std::size_t> receivers{0};
  util::wake::Doorbell bell;               // plain-thread receivers
  util::detail::NotifierList notifiers;    // asynchronous receivers

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<const void>> ring_;  // guarded by m_
  std::uint64_t tail_ = 0;                         // values sent so far; guarded by m_
  bool closed_ = false;                            // guarded by m_
};

}  // namespace util::broadcast::detail
