#pragma once
// Publication of status snapshots: controller thread -> StatusProducer::send (a copy into a preallocated slot of a
// 16-entry bounded queue; never waits, never allocates) -> thread "ch_status" (takes the newest queued record,
// makes it a shared immutable snapshot) -> latest-value cell -> StatusWatcher (any thread; coroutines through
// controller/status/watcher_async.hpp).
//   auto [producer, watcher] = controller::status::new_status_channel();
//   controller thread:  producer.send(ctx.status());
//   reader:             auto s = watcher.wait_status();   // nullptr once the controller is gone
//
// Each snapshot carries its place in the sequence the controller sent (Status::publication). A caller that has
// seen the effect of something the controller did (a command's outcome, delivered after the cycle's send) and
// then reads the cell waits first for the snapshot of that send, which the forwarding thread may not have
// reached yet: wait_published(watcher, watcher.sent()) (controller/status/watcher_async.hpp).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "controller/status/status.hpp"
#include "util/watch.hpp"

namespace controller::status {

/// Snapshots the queue holds before the producer drops the newest one.
inline constexpr std::size_t kStatusQueue = 16;

class StatusWatcher;

/// The producing side, kept by the controller. Dropping it ends "ch_status" (which logs "status ch drop").
class StatusProducer {
 public:
  StatusProducer(StatusProducer&&) noexcept;
  StatusProducer& operator=(StatusProducer&&) noexcept;
  ~StatusProducer();

  /// Copies `status` into a free slot of the queue. When the queue is full or the forwarding thread is gone,
  /// the record is dropped, counted and logged at Info on "controller::status" as "status ch Full(..)" or
  /// "status ch Disconnected(..)". Either way StatusWatcher::sent() moves on before send returns: to this
  /// record's publication, or (dropped) to that of the next record that gets through. Thread: the controller
  /// thread. Never waits, never allocates.
  void send(const Status& status) noexcept;
  /// Records dropped by send so far.
  std::uint64_t dropped() const noexcept;

  struct Impl;

 private:
  friend std::pair<StatusProducer, StatusWatcher> new_status_channel(std::move_only_function<void()>);
  explicit StatusProducer(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

/// A reader of the latest snapshot, with its own mark of the last snapshot it has seen; copies keep their own
/// mark. Thread: one thread or coroutine at a time per copy.
class StatusWatcher {
 public:
  /// The latest published snapshot, shared; does not move the mark.
  std::shared_ptr<const Status> get_status() const { return sub_.borrow(); }
  /// The publication that shows everything the controller had done when it last sent a record: that record's,
  /// or, when it was dropped, the next one's. Thread: any; what the caller saw of the controller's work before
  /// the call (a command's outcome) is in that publication.
  std::uint64_t sent() const noexcept { return sent_->load(std::memory_order_acquire); }

  /// Plain thread: waits until a snapshot newer than the mark is published, moves the mark to it and returns
  /// it; nullptr once the publishing side is gone and nothing new is there. A slow caller sees only the
  /// newest snapshot.
  std::shared_ptr<const Status> wait_status();
  /// As wait_status, giving up after `timeout_ms` (nullptr, mark unchanged).
  std::shared_ptr<const Status> wait_status_for(std::uint64_t timeout_ms);

  /// The underlying subscription (for controller/status/watcher_async.hpp).
  util::watch::Subscribe<Status>& subscription() noexcept { return sub_; }

 private:
  friend std::pair<StatusProducer, StatusWatcher> new_status_channel(std::move_only_function<void()>);
  StatusWatcher(util::watch::Subscribe<Status> sub, std::shared_ptr<const std::atomic<std::uint64_t>> sent) noexcept
      : sub_(std::move(sub)), sent_(std::move(sent)) {}
  util::watch::Subscribe<Status> sub_;
  std::shared_ptr<const std::atomic<std::uint64_t>> sent_;
};

/// Creates the cell holding a first snapshot of a default Status (publication 0), the queue of kStatusQueue
/// records, and starts the detached thread "ch_status" that forwards the newest queued record into the cell,
/// stamped with its publication (logging "status block <n> times" at Info when it skipped more than 10 at once). The thread runs `on_start` (when given) before it
/// forwards anything (tests hold the thread there). Thread: start-up; allocates.
std::pair<StatusProducer, StatusWatcher> new_status_channel(std::move_only_function<void()> on_start = {});

}  // namespace controller::status
