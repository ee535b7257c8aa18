/*
 * Exercises a bounded channel between threads and coroutines, along with the wait list and
 * doorbell that wake its blocked parties. The first tests check queue order, refusals,
 * disconnection and throwing copies on one thread. The later ones build whole paths, in which a
 * controller thread only uses calls that return at once while other threads or coroutines on a
 * Runner may block. Heap operations and waits are counted around the controller's calls and must
 * come to zero. Dropping the last sender or the receiver is what ends the loops and waits on the
 * other side, so handles are moved into the threads that own them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support/no_alloc.hpp"
#include "test_support/no_wait.hpp"
#include "util/channel.hpp"
#include "util/channel_async.hpp"
#include "util/tick.hpp"
#include "util/watch.hpp"

namespace file_channel_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using util::channel::RecvError;
using util::channel::SendError;

/// Runs an io_context on its own thread for the duration of a test.
class Runner {
 public:
  // run() returns as soon as an io_context has no work, so the guard keeps the thread alive until
  // a test spawns its first coroutine.
  Runner() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // stop() abandons whatever is still pending, so a coroutine that never finishes cannot hold up
  // the join. The join must come before io_ is destroyed, because the thread is still inside
  // run().
  ~Runner() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  // Members are built in this order: the guard needs the context, and the thread must start last,
  // or run() could find no work and return.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

/// Heap operations and waits made by this thread inside the calls it measures.
struct RealtimeTally {
  // Allocations and frees are added together, so one temporary buffer counts as 2.
  std::size_t heap = 0;
  std::size_t waits = 0;
  // Adds the change in the counters across one call of f. The result is handed back after the
  // second reading, so what the caller does with it, including destroying it, is not counted.
  template <class F>
  auto operator()(F&& f) {
    const std::size_t allocs = test_support::allocation_count(), frees = test_support::free_count();
    const std::size_t waited = test_support::wait_count();
    auto r = f();
    heap += test_support::allocation_count() - allocs + test_support::free_count() - frees;
    waits += test_support::wait_count() - waited;
    return r;
  }
};

// Polls about once a millisecond. The condition is tested before the time limit, so it is looked
// at at least once even with a limit of zero.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 1min) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Channel, QueuesInOrderUpToItsCapacityAndReportsFullEmptyAndDisconnected) {
  // A move-only item shows whether a refused send has moved from its argument: the pointer would
  // then be null.
  auto [tx, rx] = util::channel::bounded<std::unique_ptr<int>>(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(std::make_unique<int>(i)));
  auto extra = std::make_unique<int>(99);
  EXPECT_EQ(tx.try_send(std::move(extra)).error(), SendError::Full);
  ASSERT_TRUE(extra);  // a refused value stays with the caller
  EXPECT_EQ(tx.queued(), 4u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(**rx.try_recv(), i);
  // With 0 and 1 taken, 99 and then 100 fill the two free places, leaving 2, 3, 99, 100 to come
  // out in that order.
  ASSERT_TRUE(tx.try_send(std::move(extra)));  // room again, and the ring wraps
  auto late = tx;  // a copy is one more sender
  ASSERT_TRUE(late.try_send(std::make_unique<int>(100)));
  { auto gone = std::move(tx); }
  EXPECT_EQ(**rx.try_recv(), 2);  // one sender is left: items and then Empty
  EXPECT_EQ(**rx.try_recv(), 3);
  EXPECT_EQ(**rx.try_recv(), 99);
  { auto gone = std::move(late); }
  // Sent before the last sender left: still delivered, then Disconnected.
  EXPECT_EQ(**rx.try_recv(), 100);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  // The blocking form must return as well, since with no sender left nothing could ever wake it.
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);

  auto [tx2, rx2] = util::channel::bounded<int>(0);  // counts as 2
  EXPECT_TRUE(tx2.try_send(1));
  EXPECT_TRUE(tx2.try_send(2));
  EXPECT_EQ(tx2.try_send(3).error(), SendError::Full);
  EXPECT_EQ(rx2.try_recv().value(), 1);
  EXPECT_EQ(util::channel::display(SendError::Full), "Full");
  EXPECT_EQ(util::channel::display(SendError::Disconnected), "Disconnected");
  EXPECT_EQ(util::channel::display(RecvError::Empty), "Empty");
}

TEST(Channel, DroppingTheReceiverDisconnectsSendersAndDestroysWhatIsQueued) {
  auto token = std::make_shared<int>(7);
  auto [tx, rx] = util::channel::bounded<std::shared_ptr<int>>(8);
  ASSERT_TRUE(tx.try_send(std::shared_ptr<int>(token)));
  ASSERT_TRUE(tx.try_send(std::shared_ptr<int>(token)));
  // One reference is the token itself and two are the queued copies.
  EXPECT_EQ(token.use_count(), 3);
  { auto gone = std::move(rx); }
  EXPECT_EQ(token.use_count(), 1);  // the queued items went with the receiver, not with the last sender
  auto mine = std::shared_ptr<int>(token);
  EXPECT_EQ(tx.try_send(std::move(mine)).error(), SendError::Disconnected);
  // The refused value must still be whole, because the next call moves the same pointer again.
  EXPECT_TRUE(mine);
  EXPECT_EQ(tx.send(std::move(mine)).error(), SendError::Disconnected);
  EXPECT_TRUE(tx.is_disconnected());
}

// An item whose copy assignment throws once on request. The flag is shared by all instances and
// cleared by the throw, so exactly one assignment fails; copy construction and moves are
// unaffected.
struct Fragile {
  static inline bool fail_next_copy = false;
  int v = 0;
  Fragile() = default;
  explicit Fragile(int x) : v(x) {}
  Fragile(const Fragile&) = default;
  Fragile(Fragile&&) noexcept = default;
  Fragile& operator=(Fragile&&) noexcept = default;
  Fragile& operator=(const Fragile& o) {
    if (std::exchange(fail_next_copy, false)) throw std::runtime_error("copy failed");
    v = o.v;
    return *this;
  }
};

TEST(Channel, ASlotWhoseCopyThrewIsSkippedInsteadOfBlockingTheQueue) {
  auto [tx, rx] = util::channel::bounded<Fragile>(2);
  const Fragile one(1), two(2);
  Fragile::fail_next_copy = true;
  EXPECT_THROW((void)tx.try_send(one), std::runtime_error);
  ASSERT_TRUE(tx.try_send(two));
  // The first value received is 2: the failed send of 1 left neither a value nor a gap that the
  // receiver would stop at.
  EXPECT_EQ(rx.try_recv()->v, 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  ASSERT_TRUE(tx.try_send(one));  // both slots are usable again
  ASSERT_TRUE(tx.try_send(two));
  Fragile out;
  // Takes the item by swapping it with out, so the receiver passes in an object of its own instead
  // of getting a new one.
  ASSERT_TRUE(rx.try_recv_swap(out));
  EXPECT_EQ(out.v, 1);
}

/// A snapshot with lists, as the controller publishes it once per cycle.
struct Snapshot {
  std::uint64_t cycle = 0;
  std::vector<double> joints;
  std::vector<bool> inputs;
  // Gives the lists their full lengths up front. Assigning between vectors of equal length reuses
  // their storage, which lets a snapshot be copied without touching the heap.
  static Snapshot sized() { return Snapshot{0, std::vector<double>(7), std::vector<bool>(64)}; }
};

TEST(ChannelStatusPath, RealtimeWriterNeitherAllocatesNorWaitsAndTheCellEndsOnTheNewestSnapshot) {
  const Snapshot prototype = Snapshot::sized();
  auto [tx, rx] = util::channel::bounded<Snapshot>(16, prototype);
  util::watch::Watch<Snapshot> cell(prototype);
  auto watcher = cell.subscribe();
  std::uint64_t received = 0;
  // The forwarding thread ("ch_status"): the newest snapshot into the cell, until the controller is gone.
  std::thread forwarder([rx = std::move(rx), &cell, &received, prototype]() mutable {
    Snapshot last = prototype;
    // Leaves the newest queued snapshot in last and yields how many older ones it passed over.
    // With 3 passed over, received grows by 4, so skipped snapshots still count as received.
    while (auto replaced = rx.recv_latest(last)) {
      received += 1 + *replaced;
      cell.send(last);
    }
  });

  constexpr std::uint64_t kCycles = 5000;
  std::size_t heap = 0, waits = 0;
  std::uint64_t full = 0;
  std::thread controller([&, tx = std::move(tx)]() mutable {
    // Copied before the guards start, so the allocations for its lists are not charged to the
    // cycle loop.
    Snapshot live = prototype;
    test_support::NoAllocScope heap_guard;
    test_support::NoWaitScope wait_guard;
    for (std::uint64_t c = 1; c <= kCycles; ++c) {
      live.cycle = c;
      live.joints[c % 7] = static_cast<double>(c);
      live.inputs[c % 64] = !live.inputs[c % 64];
      // The newest snapshot must get through; a full queue drops it, so retry the last one only.
      while (!tx.try_send(live)) {
        // Any cycle but the last gives up at the first refusal and is counted in full. Only cycle
        // 5000 is retried, since the final checks expect the cell to hold it.
        if (c != kCycles) {
          ++full;
          break;
        }
        std::this_thread::yield();
      }
    }
    heap = heap_guard.allocations() + heap_guard.frees();
    waits = wait_guard.waits();
  });
  // The controller's end destroys the only sender, which in turn ends the forwarder's loop, so the
  // joins go in this order. They also make heap, waits, full and received readable here without
  // locks.
  controller.join();
  forwarder.join();
  EXPECT_EQ(heap, 0u);
  EXPECT_EQ(waits, 0u);
  auto v = watcher.borrow();
  EXPECT_EQ(v->cycle, kCycles);
  // 5000 % 7 is 2, and joints[2] was last written in cycle 5000, so the lists must come from the
  // same snapshot as the cycle number.
  EXPECT_EQ(v->joints[kCycles % 7], static_cast<double>(kCycles));
  EXPECT_EQ(received, kCycles - full);  // whatever the queue accepted reached the forwarder
}

TEST(ChannelCommandPath, FullQueueHoldsThreadAndCoroutineSendersUntilTheConsumerTakesOne) {
  Runner runner;
  auto [tx, rx] = util::channel::bounded<int>(64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(tx.try_send(int{i}));
  std::atomic<int> thread_sent{0};
  // thread_sent stays 0 while send blocks, then becomes 1 for a delivered value or -1 for a
  // refused one.
  std::thread blocked([&, tx = tx]() mutable { thread_sent = tx.send(1000) ? 1 : -1; });
  auto async_sent = asio::co_spawn(runner.io(), util::channel::send(tx, 2000), asio::use_future);
  // Gives both senders time to reach the full queue; neither may have finished by then.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(thread_sent, 0);
  EXPECT_EQ(async_sent.wait_for(0s), std::future_status::timeout);

  std::vector<int> got;
  got.reserve(66);
  RealtimeTally consumer;
  // 66 is the 64 queued items plus one from each waiting sender. Each take frees the place that
  // one of them needs.
  while (got.size() < 66) {
    if (auto v = consumer([&] { return rx.try_recv(); })) {
      got.push_back(*v);
    } else {
      std::this_thread::yield();
    }
  }
  blocked.join();
  ASSERT_EQ(async_sent.wait_for(1min), std::future_status::ready);
  EXPECT_TRUE(async_sent.get());
  EXPECT_EQ(thread_sent, 1);
  EXPECT_EQ(consumer.heap, 0u);  // waking the waiting senders included
  EXPECT_EQ(consumer.waits, 0u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  // The two waiting senders race for the freed places, so 1000 and 2000 may arrive in either
  // order, but only after the 64 that were queued before them.
  EXPECT_EQ(std::min(got[64], got[65]), 1000);
  EXPECT_EQ(std::max(got[64], got[65]), 2000);
}

TEST(ChannelCommandPath, DroppedReceiverReleasesWaitingSendersAndACancelledSendSendsNothing) {
  using namespace asio::experimental::awaitable_operators;
  Runner runner;
  auto [tx, rx] = util::channel::bounded<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  // A cancelled wait leaves nothing registered and sends nothing.
  // Coroutine lambdas take what they use as parameters: captures would dangle once co_spawn returns.
  auto cancelled = asio::co_spawn(
      runner.io(),
      [](util::channel::Sender<int> tx) -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
        // The operator cancels the side that loses. The queue stays full, so the timer wins, and
        // its index is 1.
        auto r = co_await (util::channel::send(tx, 3) || timer.async_wait(asio::use_awaitable));
        co_return r.index();
      }(tx),
      asio::use_future);
  ASSERT_EQ(cancelled.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), 1u);
  EXPECT_TRUE(tx.state()->core.room_waiters().empty());

  // -1 means send has not returned, 0 that it delivered; otherwise it holds the error's number.
  std::atomic<int> thread_result{-1};
  std::thread blocked([&, tx = tx]() mutable {
    const auto r = tx.send(4);
    thread_result = r ? 0 : static_cast<int>(r.error());
  });
  auto async_result = asio::co_spawn(runner.io(), util::channel::send(tx, 5), asio::use_future);
  // Waits until at least one sender is registered as waiting, so the drop has someone to release.
  // A sender that arrives after the drop is refused directly and gives the same result.
  ASSERT_TRUE(eventually([&] { return !tx.state()->core.room_waiters().empty(); }));
  { auto gone = std::move(rx); }
  blocked.join();
  ASSERT_EQ(async_result.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(thread_result, static_cast<int>(SendError::Disconnected));
  EXPECT_EQ(async_result.get().error(), SendError::Disconnected);
}

struct Command {
  int sender = 0;
  int seq = 0;
  std::shared_ptr<int> state;  // stands for the command's state cell
};

TEST(ChannelCommandPath, ControllerTakesTicksAndCommandsWithoutAllocatingOrWaiting) {
  Runner runner;
  // The channel and the tick ring the same doorbell, so the controller can sleep in one place and
  // be woken by either.
  auto bell = std::make_shared<util::wake::Doorbell>();
  auto [tx, rx] = util::channel::bounded<Command>(64, bell);
  util::tick::Tick tick;
  constexpr int kThreads = 3, kCoroutines = 3, kEach = 2000;
  constexpr int kSenders = kThreads + kCoroutines;
  std::atomic<bool> done{false};
  // The sequence number expected next from each sender. Order is checked per sender, as commands
  // from different senders may interleave freely.
  std::vector<int> next(kSenders, 0);
  std::vector<Command> kept;  // executed commands are kept, so that no state cell is freed here
  kept.reserve(kSenders * kEach);
  RealtimeTally controller_side;
  std::size_t cycles = 0;
  bool in_order = true;

  std::thread controller([&, rx = std::move(rx)]() mutable {
    const std::shared_ptr<util::tick::Waker> waker = bell;
    while (kept.size() < kSenders * kEach) {
      // The mark is read before either source is checked. A ring that comes after the checks but
      // before the wait changes the mark, so the wait returns at once; read later, the mark would
      // already include that ring and the controller could sleep on a waiting command.
      const std::uint32_t mark = bell->mark();
      if (auto cmd = controller_side([&] { return rx.try_recv(); })) {
        in_order = in_order && cmd->seq == next[static_cast<std::size_t>(cmd->sender)];
        ++next[static_cast<std::size_t>(cmd->sender)];
        kept.push_back(std::move(*cmd));
        continue;
      }
      // Ticks are polled only when no command was waiting, so commands go first.
      if (controller_side([&] { return tick.poll(waker); })) {
        ++cycles;
        std::this_thread::sleep_for(300us);  // the cycle's work; meanwhile the queue fills up
        continue;
      }
      bell->wait(mark);
    }
  });
  std::thread bus([&] {
    for (std::uint64_t stamp = 1; !done; ++stamp) {
      (void)tick.tick(stamp);
      std::this_thread::sleep_for(200us);
    }
  });
  std::vector<std::thread> threads;
  for (int s = 0; s < kThreads; ++s) {
    threads.emplace_back([&, s, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(Command{s, i, std::make_shared<int>(i)}));
    });
  }
  std::vector<std::future<void>> coroutines;
  for (int s = kThreads; s < kSenders; ++s) {
    coroutines.push_back(asio::co_spawn(
        runner.io(),
        [](int s, util::channel::Sender<Command> tx) -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            Command cmd{s, i, std::make_shared<int>(i)};  // named: see util/channel_async.hpp
            if (!co_await util::channel::send(tx, std::move(cmd))) co_return;
          }
        }(s, tx),
        asio::use_future));
  }
  for (auto& t : threads) t.join();
  for (auto& c : coroutines) ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
  controller.join();
  // The bus keeps ticking until the controller has taken all 12000 commands, and only then is it
  // told to stop.
  done = true;
  bus.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(controller_side.heap, 0u);
  EXPECT_EQ(controller_side.waits, 0u);
  EXPECT_GT(cycles, 0u);
}

TEST(ChannelWaitList, AWakeAskedForWhileTheListIsHeldIsRunByTheHolder) {
  util::channel::detail::WaitList list;
  struct Nested final : util::wake::Waker {
    explicit Nested(util::channel::detail::WaitList& l) : list(l) {}
    void wake() noexcept override {
      // Runs while the list is held: a second wake now cannot take it and is left to the holder.
      if (++woken == 1) list.wake_all();
    }
    util::channel::detail::WaitList& list;
    int woken = 0;
  } waker(list);
  ASSERT_TRUE(list.add(&waker));
  // The outer wake_all calls wake and woken becomes 1; the nested wake_all finds the list held and
  // leaves its request behind. The holder then makes a second round, woken becomes 2, and no
  // further request follows.
  list.wake_all();
  EXPECT_EQ(waker.woken, 2);
  list.remove(&waker);
  EXPECT_TRUE(list.empty());
  list.wake_all();
  EXPECT_EQ(waker.woken, 2);

  std::vector<std::unique_ptr<util::wake::Doorbell>> bells;
  // The earlier waker was removed, so every slot is free: kSlots bells fit and one more is
  // refused.
  for (std::size_t i = 0; i < util::channel::detail::WaitList::kSlots; ++i) {
    bells.push_back(std::make_unique<util::wake::Doorbell>());
    ASSERT_TRUE(list.add(bells.back().get()));
  }
  util::wake::Doorbell one_too_many;
  EXPECT_FALSE(list.add(&one_too_many));
  const std::uint32_t mark = bells[3]->mark();
  list.wake_all();
  EXPECT_NE(bells[3]->mark(), mark);
  // The list was given plain pointers to the bells, so they are taken out before the bells are
  // destroyed.
  for (auto& b : bells) list.remove(b.get());
}

TEST(Doorbell, ARingBeforeTheWaitIsNeverLostAndTimeoutsEndTheWait) {
  util::wake::Doorbell bell;
  const std::uint32_t mark = bell.mark();
  bell.wake();
  bell.wait(mark);  // returns at once
  // The bell has rung since the mark was taken, so even a zero timeout reports a ring.
  EXPECT_TRUE(bell.wait_for(mark, 0ns));
  const std::uint32_t now = bell.mark();
  EXPECT_FALSE(bell.wait_for(now, 10ms));
  // A deadline already in the past ends the wait at once with false, as nothing has rung since the
  // new mark.
  EXPECT_FALSE(bell.wait_until(now, std::chrono::steady_clock::now() - 1s));
  std::thread ringer([&] {
    std::this_thread::sleep_for(20ms);
    bell.wake();
  });
  // Adding this limit to the current time would overflow the clock's count, so it tests a wait
  // that is in effect endless. The ring about 20 ms later must end it, and one that came before
  // the wait would count too.
  EXPECT_TRUE(bell.wait_for(now, std::chrono::nanoseconds::max()));
  ringer.join();
}

}  // namespace
}  // namespace file_channel_test
