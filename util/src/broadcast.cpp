/*
 * Passes type-erased shared values from senders to many receivers through one ring of fixed size.
 * A send overwrites the oldest slot and never waits for a receiver; each receiver keeps its own
 * position and learns from it how many values it missed. The ring, its tail and the closed flag
 * share one mutex, and waiters are woken after it is released.
 */
#include "util/broadcast.hpp"

#include <fmt/format.h>

#include "broadcast_core.hpp"

namespace util::broadcast {

std::string debug(const RecvError& e) {
  switch (e.kind) {
    case RecvError::Kind::Empty: return "Empty";
    case RecvError::Kind::Lagged: return fmt::format("Lagged({})", e.missed);
    case RecvError::Kind::Closed: return "Closed";
  }
  return "Unknown";
}

namespace detail {

std::expected<std::size_t, SendError> Core::send(std::shared_ptr<const void> value) {
  // A snapshot: receivers may come or go before the value is stored, so the result doesn't prove
  // how many will read it.
  const std::size_t receivers_now = receivers.load(std::memory_order_acquire);
  if (receivers_now == 0) return std::unexpected(SendError::NoReceivers);
  {
    std::lock_guard l(m_);
    ring_[tail_ % ring_.size()].swap(value);
    ++tail_;
  }
  // The value pushed out of the ring is released here, outside the lock.
  bell.wake();
  notifiers.notify_all();
  return receivers_now;
}

std::expected<std::shared_ptr<const void>, RecvError> Core::try_recv(std::uint64_t& next) {
  std::lock_guard l(m_);
  // With 4 slots and a tail of 10, the oldest value held is 6: a receiver at 3 gets Lagged(3) and
  // moves to 6, which its next call reads from slot 2.
  const std::uint64_t oldest = tail_ > ring_.size() ? tail_ - ring_.size() : 0;
  if (next < oldest) {
    const std::uint64_t missed = oldest - next;
    next = oldest;
    return std::unexpected(RecvError::lagged(missed));
  }
  if (next < tail_) return ring_[next++ % ring_.size()];
  // Reached only when nothing is left to read, so values sent before the close are still delivered
  // first.
  return std::unexpected(closed_ ? RecvError::closed() : RecvError::empty());
}

void Core::close() {
  {
    std::lock_guard l(m_);
    closed_ = true;
  }
  bell.wake();
  notifiers.notify_all();
}

std::shared_ptr<Core> core_new(std::size_t capacity) { return std::make_shared<Core>(capacity); }
void core_add_sender(Core& c) noexcept { c.senders.fetch_add(1, std::memory_order_relaxed); }
void core_drop_sender(Core& c) noexcept {
  // fetch_sub gives the count before the drop: 1 means this was the last sender.
  if (c.senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  try {
    c.close();
  } catch (...) {
    // Out of memory while waking asynchronous receivers: they see the channel closed on their next look.
  }
}
std::uint64_t core_subscribe(Core& c) noexcept {
  c.receivers.fetch_add(1, std::memory_order_relaxed);
  // Starting at the tail, a new receiver gets no earlier values.
  return c.tail();
}
void core_add_receiver(Core& c) noexcept { c.receivers.fetch_add(1, std::memory_order_relaxed); }
void core_drop_receiver(Core& c) noexcept { c.receivers.fetch_sub(1, std::memory_order_relaxed); }
std::size_t core_receivers(const Core& c) noexcept { return c.receivers.load(std::memory_order_relaxed); }

std::expected<std::size_t, SendError> core_send(Core& c, std::shared_ptr<const void> value) {
  return c.send(std::move(value));
}

std::expected<std::shared_ptr<const void>, RecvError> core_try_recv(Core& c, std::uint64_t& next) {
  return c.try_recv(next);
}

std::expected<std::shared_ptr<const void>, RecvError> core_recv_until(Core& c, std::uint64_t& next,
                                                                      std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Taken before the look at the ring: taken after it, a send between the two could go unnoticed
    // and the wait sleep through it.
    const std::uint32_t mark = c.bell.mark();
    auto r = c.try_recv(next);
    if (r || r.error().kind != RecvError::Kind::Empty) return r;
    if (!c.bell.wait_until(mark, deadline)) return std::unexpected(RecvError::empty());
  }
}

}  // namespace detail
}  // namespace util::broadcast
