#include "controller/status/watcher.hpp"

#include <atomic>

#include "controller/status/watcher_async.hpp"
#include "util/channel.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"
#include "util/watch_async.hpp"

namespace controller::status {

namespace {
constexpr std::string_view kTarget = "controller::status";
/// More records skipped at once than this are logged.
constexpr std::size_t kBlockReport = 10;
}  // namespace

struct StatusProducer::Impl {
  Impl(util::channel::Sender<Status> s, std::shared_ptr<std::atomic<std::uint64_t>> sent) noexcept
      : tx(std::move(s)), sent(std::move(sent)) {}
  util::channel::Sender<Status> tx;
  std::shared_ptr<std::atomic<std::uint64_t>> sent;  // StatusWatcher::sent()
  std::uint64_t queued = 0;  // records that got into the queue: the publication of the last one
  std::uint64_t dropped = 0;
};

StatusProducer::StatusProducer(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
StatusProducer::StatusProducer(StatusProducer&&) noexcept = default;
StatusProducer& StatusProducer::operator=(StatusProducer&&) noexcept = default;
StatusProducer::~StatusProducer() = default;

void StatusProducer::send(const Status& status) noexcept {
  if (auto r = impl_->tx.try_send(status); !r) {
    ++impl_->dropped;
    // What this record shows reaches the cell with the next one that gets through.
    impl_->sent->store(impl_->queued + 1, std::memory_order_release);
    util::log::info(kTarget, "status ch {}(..)", util::channel::display(r.error()));
  } else {
    impl_->sent->store(++impl_->queued, std::memory_order_release);
  }
}

std::uint64_t StatusProducer::dropped() const noexcept { return impl_->dropped; }

namespace {
std::shared_ptr<const Status> wait_until(util::watch::Subscribe<Status>& sub,
                                         std::chrono::steady_clock::time_point deadline) {
  if (sub.has_changed()) return sub.borrow_and_update();
  for (;;) {
    if (sub.closed()) return nullptr;
    const auto before = sub.borrow();
    if (!sub.wait_changed_until(deadline)) return nullptr;
    auto now = sub.borrow_and_update();
    if (now != before) return now;
    // The same snapshot again: the cell closed (seen above), or a new subscription elsewhere published it again,
    // which is no new status.
  }
}
}  // namespace

std::shared_ptr<const Status> StatusWatcher::wait_status() {
  return wait_until(sub_, std::chrono::steady_clock::time_point::max());
}

std::shared_ptr<const Status> StatusWatcher::wait_status_for(std::uint64_t timeout_ms) {
  return wait_until(sub_, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
}

std::pair<StatusProducer, StatusWatcher> new_status_channel(std::move_only_function<void()> on_start) {
  util::watch::Watch<Status> cell(Status{});
  auto sub = cell.subscribe();
  (void)sub.borrow_and_update();  // the first snapshot counts as seen
  auto [tx, rx] = util::channel::bounded<Status>(kStatusQueue);
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  util::thread::new_thread("ch_status", [cell = std::move(cell), rx = std::move(rx),
                                         on_start = std::move(on_start)]() mutable {
    if (on_start) on_start();
    Status last;
    std::uint64_t taken = 0;  // records taken from the queue, in the order they were queued
    for (;;) {
      auto replaced = rx.recv_latest(last);
      if (!replaced) {
        util::log::error(kTarget, "status ch drop");
        return;
      }
      taken += 1 + *replaced;
      last.publication = taken;
      cell.send(last);
      if (*replaced > kBlockReport) util::log::info(kTarget, "status block {} times", *replaced);
    }
  }).detach();
  return {StatusProducer(std::make_unique<StatusProducer::Impl>(std::move(tx), sent)),
          StatusWatcher(std::move(sub), std::move(sent))};
}

boost::asio::awaitable<std::shared_ptr<const Status>> wait_status(StatusWatcher& watcher) {
  auto& sub = watcher.subscription();
  auto r = co_await util::watch::changed(sub);
  if (!r) {
    if (r.error() == util::watch::closed_error() && sub.has_changed()) co_return sub.borrow_and_update();
    co_return nullptr;
  }
  co_return sub.borrow_and_update();
}

boost::asio::awaitable<std::shared_ptr<const Status>> wait_published(StatusWatcher watcher, std::uint64_t publication) {
  auto& sub = watcher.subscription();
  for (;;) {
    auto s = sub.borrow_and_update();
    if (s->publication >= publication) co_return s;
    if (auto r = co_await util::watch::changed(sub); !r) {
      // The last snapshot before the end may be the one waited for.
      if (r.error() == util::watch::closed_error() && (s = sub.borrow())->publication >= publication) co_return s;
      co_return nullptr;
    }
  }
}

}  // namespace controller::status
