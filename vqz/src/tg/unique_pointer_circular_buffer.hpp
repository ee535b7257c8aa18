#pragma once
// A fixed-capacity ring of exclusively owned objects. The oldest entry (index 0) is the head.
// The capacity is reserved at construction; push and pop never allocate. Entries that pop and clean drop
// are parked, not destroyed: the interpolation cycle drops finished moves, and a cycle frees nothing. The
// parked objects are destroyed by the next push (queueing runs between cycles) or by release.
#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace orvik {

template <class T>
class UniquePointerCircularBuffer {
 public:
  explicit UniquePointerCircularBuffer(std::size_t capacity)
      : ring_(capacity), retired_(capacity), capacity_(capacity) {}
  virtual ~UniquePointerCircularBuffer() = default;

  /// Destroys the parked entries, then appends at the tail; false (and `item` left with the caller) when
  /// full.
  bool push(std::unique_ptr<T>& item) noexcept {
    release();
    if (ring_.full() || !item) return false;
    ring_.push_back(std::move(item));
    return true;
  }
  /// Drops the head (parked); false when empty.
  bool pop() noexcept {
    if (ring_.empty()) return false;
    park(std::move(ring_.front()));
    ring_.pop_front();
    return true;
  }
  /// Entry i, or null when i is past the end (so item(size() - 1) is null on an empty ring).
  T* item(std::size_t i) const noexcept { return i < ring_.size() ? ring_[i].get() : nullptr; }
  /// Drops every entry (parked).
  void clean() noexcept {
    while (pop()) {
    }
  }
  /// Destroys the parked entries.
  void release() noexcept { retired_.clear(); }
  std::size_t size() const noexcept { return ring_.size(); }
  std::size_t parked() const noexcept { return retired_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  bool isEmpty() const noexcept { return ring_.empty(); }
  bool isFull() const noexcept { return ring_.full(); }

 private:
  // Every parked entry was in the ring when the last push released the parking, so it never holds more than
  // the ring; the direct destruction is only a guard.
  void park(std::unique_ptr<T> p) noexcept {
    if (retired_.full()) return;  // `p` is destroyed here
    retired_.push_back(std::move(p));
  }

  boost::circular_buffer<std::unique_ptr<T>> ring_;
  boost::circular_buffer<std::unique_ptr<T>> retired_;
  std::size_t capacity_;
};

}  // namespace orvik
