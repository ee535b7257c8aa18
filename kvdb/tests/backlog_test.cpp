#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "disk.hpp"
#include "file_io.hpp"
#include "kvdb/db.hpp"
#include "kvdb/kvdb.hpp"
#include "kvdb/testing/disk.hpp"
#include "kvdb/ops.hpp"
#include "kvdb/room.hpp"
#include "kvdb/writers.hpp"
#include "sync_fault.hpp"
#include "test_support/temp_root.hpp"
#include "util/fs.hpp"
#include "util/will_exit.hpp"

namespace orvik_kvdb {
namespace file_backlog_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The cost of a change with a one-byte value.
constexpr std::int64_t kSmall = Backlog::kKeyCost + 1;

// Fixes the backlog's bound at `keys` one-byte changes while alive (half of it is where coroutines wait, a
// quarter where the writer stops waiting for its period).
class FixedBound {
 public:
  explicit FixedBound(std::int64_t keys) {
    testing::fix_write_cost(Backlog::kBacklogTime.count() * 1'000'000'000LL / (keys * kSmall));
  }
  ~FixedBound() { testing::fix_write_cost(0); }
};

std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string key(int n) { return "k" + std::to_string(n); }

// A change of the key "late" made on a thread of its own, which may wait for room: once taken, the files of
// `dir` at that moment are kept in `on_disk`, then `taken` is set.
struct LateChange {
  LateChange(FileDb& db, const std::filesystem::path& dir)
      : thread([this, &db, dir] {
          EXPECT_TRUE(db.set("late", Bytes::copy_of("v")));
          on_disk = files_in(dir);
          taken = true;
        }) {}
  void join() { thread.join(); }

  std::atomic<bool> taken{false};
  std::set<std::string> on_disk;  // read once joined
  std::thread thread;
};

class BacklogTest : public ::testing::Test {
 protected:
  test_support::TempRoot root_;
  std::filesystem::path dir_ = root_.path() / "db" / "0";
};

// A key changed many times before the writer takes it is one file to write: the backlog counts it once, and
// its changes never wait however often they come.
TEST_F(BacklogTest, AKeyChangedManyTimesCountsOnce) {
  FixedBound bound(24);  // five keys stay below the level where the writer writes at once
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  EXPECT_EQ(backlog().pending, 0);
  for (int round = 0; round < 500; ++round) {
    for (int k = 0; k < 5; ++k) {
      ASSERT_TRUE(db->set(key(k), Bytes::copy_of(std::string(1, static_cast<char>('a' + round % 26)))));
    }
  }
  ASSERT_TRUE(db->remove(key(4)));  // a removal replaces the key's queued value: still one change
  EXPECT_EQ(backlog().pending, 4 * kSmall + Backlog::kKeyCost);
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(backlog().pending, 0);
  EXPECT_EQ(files_in(dir_), (std::set<std::string>{"k0", "k1", "k2", "k3"}));
  EXPECT_EQ(util::fs::read_file(dir_ / "k0").value(), std::string(1, static_cast<char>('a' + 499 % 26)));
}

// With the backlog full, a change waits until the writer has written some of it, and is not visible before it
// is taken; then it is taken and written like any other.
TEST_F(BacklogTest, AFullBacklogHoldsAChangeUntilTheWriterHasWritten) {
  FixedBound bound(10);
  test_fault::SlowDisk disk(100ms, 0us);  // a pass of the first changes takes 600 ms at least
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(db->set(key(k), Bytes::copy_of("v")));  // the third wakes the writer
  EXPECT_LE(backlog().pending, backlog().bound);
  LateChange late(*db, dir_);
  std::this_thread::sleep_for(50ms);  // far less than one file's write
  EXPECT_FALSE(late.taken.load()) << "a change was taken beyond the bound";
  if (!late.taken.load()) {
    EXPECT_FALSE(db->get("late").has_value()) << "a change is visible before it is taken";
  }
  late.join();
  std::size_t written = 0;
  for (int k = 0; k < 10; ++k) written += late.on_disk.count(key(k));
  EXPECT_GE(written, 1u) << "the change was taken before the writer made room";
  EXPECT_EQ(db->get("late"), Bytes::copy_of("v"));
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(files_in(dir_).size(), 11u);
}

// The files a pass has written leave the backlog while the pass goes on: a change waiting for room is taken
// once the writer has written some of the pass, not when the pass's slowest file is done.
TEST_F(BacklogTest, WrittenFilesMakeRoomBeforeTheirPassEnds) {
  FixedBound bound(10);
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  test_fault::SyncGate gate("s");  // one file's sync holds the pass until the test lets it through
  // Every other file of the pass takes a while, so the ten changes below fill the backlog before any is written.
  std::optional<test_fault::SlowDisk> disk(std::in_place, 200ms, 0us);
  ASSERT_TRUE(db->set("slow", Bytes::copy_of("s")));
  for (int k = 0; k < 9; ++k) ASSERT_TRUE(db->set(key(k), Bytes::copy_of("v")));  // a pass begins at the third
  LateChange late(*db, dir_);
  // Far less than the store's own wait for room (FileDb::kRoomWait), after which the change is refused.
  const auto never = std::chrono::steady_clock::now() + 8s;
  while (!late.taken.load() && std::chrono::steady_clock::now() < never) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(late.taken.load()) << "a change waited for the whole pass";
  disk.reset();
  gate.open();
  late.join();
  EXPECT_EQ(late.on_disk.count("slow"), 0u) << "the change was taken only once the pass had ended";
  std::size_t written = 0;
  for (int k = 0; k < 9; ++k) written += late.on_disk.count(key(k));
  EXPECT_GE(written, 1u) << "the change was taken before the writer made room";
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(files_in(dir_).size(), 11u);
  EXPECT_EQ(backlog().pending, 0);
}

// A coroutine waits for room without holding its thread: other work of the same thread goes on meanwhile.
TEST_F(BacklogTest, ACoroutineWaitsForRoomWithoutHoldingItsThread) {
  FixedBound bound(10);
  test_fault::SlowDisk disk(100ms, 0us);
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  for (int k = 0; k < 6; ++k) ASSERT_TRUE(db->set(key(k), Bytes::copy_of("v")));  // past half the bound
  asio::io_context io;  // run by this thread alone
  bool other_ran = false;
  bool other_ran_first = false;
  bool room = false;
  std::set<std::string> on_disk;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const Changed r = co_await room_for(1);
        EXPECT_TRUE(r.has_value());
        room = true;
        other_ran_first = other_ran;
        on_disk = files_in(dir_);
        EXPECT_TRUE(db->set("late", Bytes::copy_of("v")));
      },
      asio::detached);
  asio::steady_timer timer(io, 10ms);
  timer.async_wait([&](boost::system::error_code) { other_ran = true; });
  io.run();
  ASSERT_TRUE(room);
  EXPECT_TRUE(other_ran_first) << "the wait for room held the thread";
  std::size_t written = 0;
  for (int k = 0; k < 6; ++k) written += on_disk.count(key(k));
  EXPECT_GE(written, 1u) << "room was given before the writer made any";

  // With room, the wait completes at once, without the thread's help.
  ASSERT_TRUE(db->flush());
  asio::io_context quick;
  bool at_once = false;
  asio::co_spawn(
      quick,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await room_for(100)).has_value());
        at_once = true;
      },
      asio::detached);
  quick.run_one();
  EXPECT_TRUE(at_once);
}

// Callers that wait for room before each change (as the servers' calls do) are never left waiting for the
// writer's period: the writer writes at once well before the level where they wait, so with a period of an
// hour a flood of such changes goes through, none refused for a full backlog.
TEST_F(BacklogTest, CallersWaitingForRoomKeepTheWriterBusy) {
  FixedBound bound(40);
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  asio::io_context io;
  int taken = 0;
  std::optional<Refusal> refused;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int k = 0; k < 200 && !refused; ++k) {
          if (auto r = co_await room_for(1); !r) {
            refused = r.error();
            co_return;
          }
          if (!db->set(key(k), Bytes::copy_of("v"))) co_return;
          ++taken;
        }
      },
      asio::detached);
  io.run();
  EXPECT_FALSE(refused.has_value()) << "refused after " << taken << " changes: the writer waited for its period";
  EXPECT_EQ(taken, 200);
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(files_in(dir_).size(), 200u);
}

// A slow moment may set a write cost so high that the bound is smaller than the passes the cost is measured
// from; the small passes that follow bring the cost down again, instead of keeping the bound small for good.
TEST_F(BacklogTest, SmallPassesBringAnOverstatedWriteCostDown) {
  const std::int64_t overstated = Backlog::kBacklogTime.count() * 1'000'000'000LL / (8 * kSmall);  // 8 keys
  testing::assume_write_cost(overstated);
  struct Reset {
    ~Reset() { testing::fix_write_cost(0); }
  } reset;
  ASSERT_LT(backlog().bound, Backlog::kPaceKeys * kSmall);
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  // Each pass writes 6 fresh keys; a pass on this disk costs far less than the overstated 37 ms a key.
  for (int pass = 0; pass < 50 && backlog().ps_per_unit >= overstated / 2; ++pass) {
    for (int k = 0; k < 6; ++k) ASSERT_TRUE(db->set(key(pass * 6 + k), Bytes::copy_of("v")));
    ASSERT_TRUE(db->flush());
  }
  EXPECT_LT(backlog().ps_per_unit, overstated / 2);
}

// A backlog filled to just below the level where calls on the runtime wait for room (half the bound), whose
// writer makes no room before the test lets it: its period is long, and the filler's sync waits at a gate until
// release() (the writer begins its pass at once, well below that level).
class NearlyFull {
 public:
  explicit NearlyFull(const std::filesystem::path& dir) : db_(FileDb::open(dir, std::chrono::hours(1)).value()) {
    const std::int64_t soft = backlog().bound / 2;
    const std::string filler(static_cast<std::size_t>(soft - Backlog::kKeyCost - 512), 'f');
    gate_.emplace(filler);
    EXPECT_TRUE(db_->set("filler", Bytes::copy_of(filler)));
  }
  FileDb& db() { return *db_; }
  /// Lets the writer write the filler.
  void release() { gate_->open(); }

 private:
  std::unique_ptr<FileDb> db_;
  std::optional<test_fault::SyncGate> gate_;  // ends (and opens) before the store is closed
};

// Calls waiting for room hold their values meanwhile: each counts kHeldCopies times its bytes from its first
// wait, and what they hold together stays within the bound. A call that would pass it is refused at once with
// the store's text, instead of holding its value through a wait; only a call alone may hold more (a value
// larger than the whole bound waits for an empty backlog). Once the writer has written, every waiting call gets
// its room and gives its count back.
TEST_F(BacklogTest, CallsWaitingForRoomHoldNoMoreThanTheBound) {
  FixedBound fixed(64);
  const std::int64_t bound = backlog().bound;
  // Value sizes: many fit beside one another, two, one alone larger than the whole bound.
  for (const std::int64_t size : {bound / 32, bound / 8, 2 * bound}) {
    SCOPED_TRACE(size);
    NearlyFull full(dir_ / std::to_string(size));
    const std::int64_t held = kHeldCopies * size;
    const std::size_t fit = static_cast<std::size_t>(std::max<std::int64_t>(bound / held, 1));
    constexpr std::size_t kCalls = 40;
    asio::io_context io;  // run by this thread alone
    std::vector<std::optional<Changed>> results(kCalls);
    for (auto& r : results) {
      asio::co_spawn(
          io, [&r, size]() -> asio::awaitable<void> { r = co_await room_for(static_cast<std::size_t>(size)); },
          asio::detached);
    }
    io.poll();  // every call has either begun to wait or been answered, without any timer's help
    const Backlog during = backlog();
    const std::size_t refused = std::count(results.begin(), results.end(), Changed(std::unexpected(Refusal::Busy)));
    EXPECT_EQ(testing::room_waiters(), fit);
    EXPECT_EQ(refused, kCalls - fit) << "a call neither waited nor was refused";
    EXPECT_EQ(during.waiting, static_cast<std::int64_t>(fit) * held);
    if (fit > 1) {
      EXPECT_LE(during.waiting, during.bound);
    }
    EXPECT_EQ(display(Refusal::Busy), "the stores could not write the earlier changes in time: try again later");

    std::thread flusher([&] {
      full.release();
  EXPECT_TRUE(full.db().flush());
    });
    io.run();  // until every waiting call has its answer
    flusher.join();
    EXPECT_EQ(static_cast<std::size_t>(std::count(results.begin(), results.end(), Changed{})), fit)
        << "a waiting call did not get its room";
    EXPECT_EQ(backlog().waiting, 0);
    EXPECT_EQ(testing::room_waiters(), 0u);
  }
}

// A waiting call gives its count back when its wait is cancelled (its client has gone), and when its coroutine is
// destroyed with its executor still waiting: the room is free for the next calls.
TEST_F(BacklogTest, ACancelledOrAbandonedWaitGivesItsCountBack) {
  FixedBound fixed(64);
  NearlyFull full(dir_);
  const std::size_t size = static_cast<std::size_t>(backlog().bound / 32);
  const std::int64_t held = kHeldCopies * static_cast<std::int64_t>(size);
  constexpr int kCalls = 4;
  {
    asio::io_context io;
    std::vector<asio::cancellation_signal> signals(kCalls);
    int ended = 0;
    for (auto& signal : signals) {
      asio::co_spawn(io, room_for(size),
                     asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Changed) { ++ended; }));
    }
    io.poll();
    ASSERT_EQ(testing::room_waiters(), static_cast<std::size_t>(kCalls));
    EXPECT_EQ(backlog().waiting, kCalls * held);
    for (auto& signal : signals) signal.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(ended, kCalls);
    EXPECT_EQ(backlog().waiting, 0) << "a cancelled wait kept its count";
    EXPECT_EQ(testing::room_waiters(), 0u);
  }
  {
    auto io = std::make_unique<asio::io_context>();
    for (int i = 0; i < kCalls; ++i) asio::co_spawn(*io, room_for(size), asio::detached);
    io->poll();
    ASSERT_EQ(testing::room_waiters(), static_cast<std::size_t>(kCalls));
    io.reset();
    EXPECT_EQ(backlog().waiting, 0) << "a wait destroyed with its executor kept its count";
    EXPECT_EQ(testing::room_waiters(), 0u);
  }
  full.release();
  EXPECT_TRUE(full.db().flush());
}

// While the stores are held for a restore or wipe, every change is refused with the one text and memory keeps
// what it had; once resumed, changes are taken again. The record layer passes the refusal on.
TEST_F(BacklogTest, HeldStoresRefuseChanges) {
  auto opened = db::Db::open(dir_);
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<db::Db> db = *opened;
  ASSERT_TRUE(db->save_item("a", "1"));
  ASSERT_TRUE(stop_all_writers());
  EXPECT_EQ(display(Refusal::Restoring), "the stores are being restored: try again after the restart");
  const auto refused = [](const db::Written& w) {
    return !w && w.error().refused == Refusal::Restoring &&
           w.error().display() == "the stores are being restored: try again after the restart";
  };
  EXPECT_TRUE(refused(db->save_item("a", "2")));
  EXPECT_TRUE(refused(db->save_item("b", "2")));
  EXPECT_TRUE(refused(db->delete_short_pose(1)));
  EXPECT_EQ(db->set("raw", Bytes::copy_of("x")), Changed(std::unexpected(Refusal::Restoring)));
  EXPECT_EQ(db->remove("data_a"), Changed(std::unexpected(Refusal::Restoring)));
  EXPECT_EQ(db->load_item("a"), "1");
  EXPECT_FALSE(db->load_item("b").has_value());
  // A store opened while they are held refuses too.
  auto later = FileDb::open(root_.path() / "db" / "1", std::chrono::hours(1)).value();
  EXPECT_EQ(later->set("x", Bytes::copy_of("x")), Changed(std::unexpected(Refusal::Restoring)));
  resume_all_writers();
  EXPECT_TRUE(db->save_item("b", "3"));
  EXPECT_TRUE(later->set("x", Bytes::copy_of("x")));
  ASSERT_TRUE(flush_all());
  EXPECT_EQ(util::fs::read_file(dir_ / "data_b").value(), "\"3\"");
}

// Runs `room_for(bytes)` on a context of this thread until it ends; its outcome.
Changed room_on_this_thread(std::size_t bytes) {
  asio::io_context io;
  std::optional<Changed> r;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { r = co_await room_for(bytes); }, asio::detached);
  io.run();
  return r.value_or(Changed(std::unexpected(Refusal::Busy)));
}

// A writer whose pass fails (a full disk, no quota left, an I/O error) makes every store refuse the changes that
// follow, with the system's reason, until a pass succeeds: they could not be written, and acknowledging them would
// promise what the disk does not keep. What was acknowledged before stays queued and is written once the disk
// takes it; the refused changes are nowhere. The failing passes, fast as they are, teach the pace nothing: the
// bound would otherwise rise toward its cap.
TEST_F(BacklogTest, AWriterThatCannotWriteRefusesChangesWithItsReasonUntilAPassSucceeds) {
  const std::int64_t cost = Backlog::kBacklogTime.count() * 1'000'000'000LL / (64 * kSmall);  // 64 keys
  struct Reset {
    ~Reset() { testing::fix_write_cost(0); }
  } reset;
  const struct {
    int error;
    const char* reason;
  } cases[] = {{ENOSPC, "No space left on device"}, {EDQUOT, "Disk quota exceeded"}, {EIO, "Input/output error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::filesystem::path dir = dir_ / std::to_string(c.error);
    auto db = db::Db::open(dir).value();
    auto other = FileDb::open(dir_ / "other" / std::to_string(c.error), std::chrono::hours(1)).value();
    ASSERT_TRUE(db->save_item("before", "1"));
    ASSERT_TRUE(db->flush());
    testing::assume_write_cost(cost);
    std::optional<test_fault::FileSyncFault> full(std::in_place, dir, c.error);
    ASSERT_TRUE(db->save_item("acked", "2"));  // nothing has failed yet
    for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(db->flush());
    EXPECT_GT(full->failed(), 0);
    EXPECT_EQ(backlog().ps_per_unit, cost) << "a failed pass changed the measured pace";

    const std::string text = std::string("the stores cannot write to the disk (") + c.reason +
                             "): try again once they can";
    EXPECT_EQ(display(Refusal::Unwritable), text);
    const db::Written refused = db->save_item("refused", "3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().refused, Refusal::Unwritable);
    EXPECT_EQ(refused.error().display(), text);
    EXPECT_EQ(db->remove("data_before"), Changed(std::unexpected(Refusal::Unwritable)));
    // Asked beforehand, without a change, the store says the same.
    EXPECT_EQ(db->takes_changes(), Changed(std::unexpected(Refusal::Unwritable)));
    EXPECT_EQ(other->set("x", Bytes::copy_of("x")), Changed(std::unexpected(Refusal::Unwritable)))
        << "another store took a change the disk would not keep";
    EXPECT_EQ(room_on_this_thread(1), Changed(std::unexpected(Refusal::Unwritable)));
    EXPECT_EQ(testing::room_waiters(), 0u);
    EXPECT_FALSE(db->load_item("refused").has_value());
    EXPECT_EQ(db->load_item("before"), "1");
    EXPECT_EQ(db->load_item("acked"), "2");

    full->heal();
    EXPECT_TRUE(db->flush());  // the acknowledged change is written at the next pass
    EXPECT_EQ(util::fs::read_file(dir / "data_acked").value(), "\"2\"");
    EXPECT_FALSE(std::filesystem::exists(dir / "data_refused"));
    EXPECT_TRUE(db->takes_changes());
    EXPECT_TRUE(db->save_item("after", "4"));
    EXPECT_TRUE(other->set("x", Bytes::copy_of("x")));
    EXPECT_TRUE(room_on_this_thread(1));
    ASSERT_TRUE(flush_all());
    full.reset();
    testing::fix_write_cost(0);
  }
}

// A store whose own directory is gone refuses its changes with the reason; the other stores, which share the disk
// but not that directory, take theirs (every store of the process used to refuse until the gone one could write).
TEST_F(BacklogTest, AStoreWhoseDirectoryIsGoneRefusesAloneUntilItIsBack) {
  const std::filesystem::path dir = dir_ / "gone";
  auto db = FileDb::open(dir, std::chrono::hours(1)).value();
  auto other = FileDb::open(dir_ / "other", std::chrono::hours(1)).value();
  ASSERT_TRUE(db->set("before", Bytes::copy_of("1")));
  ASSERT_TRUE(db->flush());
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(db->takes_changes());  // nothing has failed yet
  ASSERT_TRUE(db->set("acked", Bytes::copy_of("2")));
  EXPECT_FALSE(db->flush());
  EXPECT_EQ(db->takes_changes(), Changed(std::unexpected(Refusal::StoreUnwritable)));
  EXPECT_TRUE(other->takes_changes());

  const Changed refused = db->set("refused", Bytes::copy_of("3"));
  ASSERT_FALSE(refused);
  // The store's own failure, in its words: which store, not the disk's.
  EXPECT_EQ(refused.error(), Refusal::StoreUnwritable);
  EXPECT_EQ(db->explain(refused.error()),
            "the store " + dir.string() + " cannot write to its directory (No such file or directory): try again once it can");
  EXPECT_EQ(display(Refusal::Unwritable).find("No such file or directory"), std::string::npos)
      << "the disk's refusal gives one store's reason: " << display(Refusal::Unwritable);
  EXPECT_TRUE(other->set("x", Bytes::copy_of("x"))) << "another store refused for a directory not its own";
  EXPECT_TRUE(room_on_this_thread(1));
  EXPECT_TRUE(other->flush());

  std::filesystem::create_directories(dir);
  EXPECT_TRUE(db->flush());  // the acknowledged change is written once the directory is back
  EXPECT_EQ(util::fs::read_file(dir / "acked").value(), "2");
  EXPECT_TRUE(db->takes_changes());
  EXPECT_TRUE(db->set("after", Bytes::copy_of("4")));
  ASSERT_TRUE(flush_all());
}

// From the exit's signal on a change is answered once it is on disk, and the wait is for the store that holds it
// alone: with another store's directory gone, a healthy store's change is answered once written, and the gone
// store's change is refused in that store's own words (every store's waiting calls used to be refused with the
// disk's words while one directory was gone).
TEST_F(BacklogTest, AWaitForTheDiskIsForTheStoreThatHoldsTheChange) {
  const std::filesystem::path gone_dir = dir_ / "gone";
  const std::filesystem::path well_dir = dir_ / "well";
  auto gone = FileDb::open(gone_dir, std::chrono::hours(1)).value();
  auto well = FileDb::open(well_dir, std::chrono::hours(1)).value();
  std::filesystem::remove_all(gone_dir);
  ASSERT_TRUE(gone->set("acked", Bytes::copy_of("1")));  // nothing has failed yet
  EXPECT_FALSE(gone->flush());                             // now it has

  const Changed in_well = well->set("healthy", Bytes::copy_of("v"));
  ASSERT_TRUE(in_well);
  Changed in_gone;
  {
    // A change made while the gone store's refusal is lifted for a moment (its directory back, then gone again
    // before its writer passes): taken, and then refused with its words.
    std::filesystem::create_directories(gone_dir);
    EXPECT_TRUE(gone->flush());
    std::filesystem::remove_all(gone_dir);
    in_gone = gone->set("stuck", Bytes::copy_of("v"));
    ASSERT_TRUE(in_gone);
  }
  EXPECT_NE(in_well->writer, in_gone->writer);
  asio::io_context io;
  std::optional<std::expected<void, std::string>> healthy, stuck;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { healthy = co_await on_disk(*in_well); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { stuck = co_await on_disk(*in_gone); }, asio::detached);
  EXPECT_TRUE(well->flush());
  EXPECT_FALSE(gone->flush());
  io.run_for(60s);
  ASSERT_TRUE(healthy.has_value());
  EXPECT_TRUE(*healthy) << healthy->error();
  EXPECT_EQ(util::fs::read_file(well_dir / "healthy").value_or(""), "v");
  ASSERT_TRUE(stuck.has_value());
  ASSERT_FALSE(*stuck);
  EXPECT_EQ(stuck->error(), "the store " + gone_dir.string() +
                                " cannot write to its directory (No such file or directory): try again once it can");
  // No writer took it: nothing to wait for.
  asio::io_context quick;
  std::optional<std::expected<void, std::string>> none;
  asio::co_spawn(quick, [&]() -> asio::awaitable<void> { none = co_await on_disk(Taken{}); }, asio::detached);
  quick.run_one();
  EXPECT_EQ(none, (std::expected<void, std::string>{}));

  std::filesystem::create_directories(gone_dir);
  EXPECT_TRUE(gone->flush());
  EXPECT_EQ(util::fs::read_file(gone_dir / "stuck").value_or(""), "v");
  ASSERT_TRUE(flush_all());
}

// A change of a store on a disk of its own carries that disk: the wait for it to be on disk is that disk's, and so
// is a wait for room for a change of that store, while the process's disk, with nothing of its own pending, has
// room at once. The process's disk, among whose writers that store's is not, answered at once that the change was
// on disk, before its writer had written it.
TEST_F(BacklogTest, AStoreOnADiskOfItsOwnIsWaitedForOnThatDisk) {
  const auto dir = dir_ / "own";
  detail::Disk disk;
  auto db = FileDb::open(dir, std::chrono::hours(1), disk).value();  // passes when flushed only
  const Changed taken = db->set("k", Bytes::copy_of("v"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->disk, &disk);
  asio::io_context io;
  std::optional<std::expected<void, std::string>> written;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { written = co_await on_disk(*taken); }, asio::detached);
  io.poll();
  EXPECT_FALSE(written.has_value()) << "answered on disk before its writer wrote it";
  ASSERT_TRUE(db->flush());
  io.run_for(60s);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(*written) << written->error();
  EXPECT_EQ(util::fs::read_file(dir / "k").value_or(""), "v");

  // A bound of two changes on that disk, one of them pending (its writer held: a disk that takes nothing): a
  // coroutine waits there for room, not on the process's.
  disk.fix_pace(Backlog::kBacklogTime.count() * 1'000'000'000LL / (2 * kSmall));
  disk.hold_passes(true);
  ASSERT_TRUE(db->set("pending", Bytes::copy_of("p")));
  asio::io_context rooms;
  std::optional<Changed> in_store, in_process;
  asio::co_spawn(rooms, [&]() -> asio::awaitable<void> { in_store = co_await room_for(*db, 1); }, asio::detached);
  asio::co_spawn(rooms, [&]() -> asio::awaitable<void> { in_process = co_await room_for(1); }, asio::detached);
  rooms.poll();
  EXPECT_EQ(in_process, Changed(Taken{}));
  EXPECT_FALSE(in_store.has_value()) << "room for a change of the store was its disk's at once";
  disk.hold_passes(false);
  ASSERT_TRUE(db->flush());
  rooms.run_for(60s);
  EXPECT_EQ(in_store, Changed(Taken{}));
}

// A call waiting for room when the writer's pass fails is refused at once with the reason, rather than after the
// whole wait (FileDb::kRoomWait) for room that a failing disk never makes.
TEST_F(BacklogTest, AWaitForRoomEndsWithTheRefusalWhenThePassFails) {
  FixedBound fixed(64);
  NearlyFull full(dir_);  // its pass holds the filler's sync until released
  test_fault::FileSyncFault fault(dir_, ENOSPC);  // ... which then fails
  asio::io_context io;
  std::optional<Changed> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await room_for(Backlog::kKeyCost); },
                 asio::detached);
  io.poll();
  ASSERT_EQ(testing::room_waiters(), 1u);
  full.release();
  io.run();  // the wait for room ends by itself after FileDb::kRoomWait at the latest
  EXPECT_EQ(result, Changed(std::unexpected(Refusal::Unwritable)));
  fault.heal();
  EXPECT_TRUE(full.db().flush());
}

// A pass that runs longer than the measured pace promised (another program slows the disk after the fact) lowers
// the bound while it runs, so that no more is acknowledged meanwhile than the disk, as it is now, writes in the
// backlog's time; once the pass has ended, the bound follows the passes' measurements again.
TEST_F(BacklogTest, APassSlowerThanItsPaceLowersTheBoundWhileItRuns) {
  testing::assume_write_cost(Backlog::kBacklogTime.count() * 1'000'000'000LL / (64 * kSmall));  // 64 keys
  struct Reset {
    ~Reset() { testing::fix_write_cost(0); }
  } reset;
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  const std::int64_t before = backlog().bound;
  test_fault::SyncGate gate("slow");
  ASSERT_TRUE(db->set("slow", Bytes::copy_of("slow")));
  EXPECT_FALSE(db->flush(0ms));  // the pass begins, and stays at the gate
  const auto never = std::chrono::steady_clock::now() + 60s;
  while (gate.waiting() == 0 && std::chrono::steady_clock::now() < never) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(gate.waiting(), 1);
  // One key was promised some 5 ms; the bound falls as the pass goes on.
  while (backlog().bound >= 2 * kSmall && std::chrono::steady_clock::now() < never) std::this_thread::sleep_for(5ms);
  const Backlog during = backlog();
  EXPECT_LT(during.bound, 2 * kSmall) << "the bound still promised " << during.bound / kSmall
                                      << " keys while one key's pass had not ended";
  EXPECT_GT(during.ps_per_unit, Backlog::kBacklogTime.count() * 1'000'000'000LL / (64 * kSmall));
  gate.open();
  ASSERT_TRUE(db->flush());
  EXPECT_GT(backlog().bound, during.bound);
  EXPECT_LE(backlog().bound, before);
}

// A coroutine waiting for its change to reach the disk is woken once the writer has written it and synced its
// directory, and not before (another store's later change written meanwhile does not end it); for a change written
// already it completes at once; while the writer cannot write it is refused with the reason.
TEST_F(BacklogTest, OnDiskCompletesOnceTheChangeIsWritten) {
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  auto other = FileDb::open(dir_.parent_path() / "1", std::chrono::hours(1)).value();
  const Changed held = db->set("held", Bytes::copy_of("held"));
  ASSERT_TRUE(held);
  {
    test_fault::SyncGate gate("held");
    EXPECT_FALSE(db->flush(0ms));  // its pass holds at the gate
    ASSERT_TRUE(other->set("quick", Bytes::copy_of("q")));  // a later change of another store
    asio::io_context io;
    std::optional<std::expected<void, std::string>> result;
    bool written_then = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await on_disk(*held);
          written_then = util::fs::read_file(dir_ / "held").value_or("") == "held";
        },
        asio::detached);
    io.poll();
    EXPECT_TRUE(other->flush());  // written: the wait goes on for the first store
    io.poll();
    EXPECT_FALSE(result.has_value()) << "answered before the change was written";
    gate.open();
    io.run_for(60s);  // until the writer has written it
    EXPECT_EQ(result, (std::expected<void, std::string>{}));
    EXPECT_TRUE(written_then);
  }
  asio::io_context quick;
  std::optional<std::expected<void, std::string>> at_once;
  asio::co_spawn(quick, [&]() -> asio::awaitable<void> { at_once = co_await on_disk(*held); }, asio::detached);
  quick.run_one();
  EXPECT_EQ(at_once, (std::expected<void, std::string>{}));

  test_fault::FileSyncFault fault(dir_, EIO);
  const Changed failing_change = db->set("failing", Bytes::copy_of("f"));
  ASSERT_TRUE(failing_change);
  asio::io_context failing;
  std::optional<std::expected<void, std::string>> refused;
  asio::co_spawn(failing, [&]() -> asio::awaitable<void> { refused = co_await on_disk(*failing_change); },
                 asio::detached);
  EXPECT_FALSE(db->flush());
  failing.run_for(60s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused,
            (std::expected<void, std::string>(std::unexpected(display(Refusal::Unwritable)))));
  EXPECT_EQ(display(Refusal::Unwritable),
            "the stores cannot write to the disk (Input/output error): try again once they can");
  fault.heal();
  EXPECT_TRUE(db->flush());
}

// The threads that sync the stores' files belong to the disk, not to each store: however many stores write bursts
// of files, the process holds one crew of at most kSyncThreads of them, which a pass starts only as the jobs under
// way need them, and which outlives the stores. With a crew of each store's own, twenty stores written in bursts
// held twenty crews for their lives.
TEST_F(BacklogTest, TheStoresShareOneCrewOfSyncThreads) {
  const auto threads = [] {
    std::set<std::string> ids;  // "<tid> <name>"
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name = util::fs::read_file(t.path() / "comm").value_or("");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      ids.insert(t.path().filename().string() + " " + name);
    }
    return ids;
  };
  const auto named = [](const std::set<std::string>& ids) {
    return std::count_if(ids.begin(), ids.end(), [](const std::string& id) {
      return id.ends_with(" " + std::string(detail::kSyncThreadName));
    });
  };
  FixedBound bound(4000);  // no pass before the test asks for one, and no change waits
  constexpr int kStores = 20;
  const int files = 2 * static_cast<int>(detail::kSyncWindow);
  std::vector<std::unique_ptr<FileDb>> dbs;
  for (int d = 0; d < kStores; ++d) dbs.push_back(FileDb::open(dir_ / std::to_string(d), std::chrono::hours(1)).value());
  // Every store writes a burst of files, all at once.
  std::vector<std::thread> writers;
  for (auto& db : dbs) {
    writers.emplace_back([&db, files] {
      for (int k = 0; k < files; ++k) EXPECT_TRUE(db->set(key(k), Bytes::copy_of("w")));
      EXPECT_TRUE(db->flush());
    });
  }
  for (auto& w : writers) w.join();
  const std::set<std::string> started = threads();
  EXPECT_GE(named(started), 1);
  EXPECT_LE(named(started), static_cast<long>(detail::kSyncThreads)) << "the stores hold a crew each";
  {
    // The next pass of two windows, held at one file's sync: no thread was started for it.
    test_fault::SyncGate gate("last");
    for (int k = 0; k < files; ++k) ASSERT_TRUE(dbs[0]->set(key(k), Bytes::copy_of(k + 1 == files ? "last" : "v")));
    EXPECT_FALSE(dbs[0]->flush(0ms));
    const auto never = std::chrono::steady_clock::now() + 60s;
    while (gate.waiting() == 0 && std::chrono::steady_clock::now() < never) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(gate.waiting(), 1);
    EXPECT_LE(named(threads()), static_cast<long>(detail::kSyncThreads));
    // Another store's pass goes on meanwhile, on the threads the held one does not hold.
    ASSERT_TRUE(dbs[1]->set("other", Bytes::copy_of("o")));
    EXPECT_TRUE(dbs[1]->flush());
  }
  ASSERT_TRUE(dbs[0]->flush());
  EXPECT_EQ(files_in(dir_ / "0").size(), static_cast<std::size_t>(files));
  const long crew = named(threads());
  EXPECT_LE(crew, static_cast<long>(detail::kSyncThreads));
  dbs.clear();
  EXPECT_EQ(named(threads()), crew) << "the crew is the process's: it outlives the stores";
}

// Shared with the child below: what each writing thread had acknowledged, and when the signal was sent.
struct Shared {
  static constexpr int kThreads = 4;
  std::atomic<std::int64_t> acked[kThreads];
  std::atomic<std::int64_t> signalled_ns;
};

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One run of the flood below in a child process: what it acknowledged and lost, and how long its exit took.
struct FloodRun {
  bool exited = false;  // by SIGTERM's exit code
  std::chrono::nanoseconds took{};
  std::int64_t acked = 0;
  std::int64_t lost = 0;
  bool outran = false;  // a thread had every change acknowledged: nothing held the flood back
};

constexpr int kGraceMs = 300;

FloodRun flood_until_sigterm(const std::filesystem::path& dir) {
  constexpr std::int64_t kPerThread = 20'000;  // far beyond what the disk takes in the time
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return {};
  auto* shared = new (mem) Shared{};
  testing::end_sync_threads();  // the child starts its own
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!will_exit::init(kGraceMs)) ::_exit(100);
    test_fault::SlowDisk disk(1ms, 2ms);
    // Open to the end, as the daemon's stores are: closing would write them.
    FileDb* db = FileDb::open(dir, FileDb::kFlushPeriod).value().release();
    for (int t = 0; t < Shared::kThreads; ++t) {
      std::thread([db, shared, t] {
        const std::string value(200, static_cast<char>('a' + t));
        for (std::int64_t n = 0; n < kPerThread; ++n) {
          if (!db->set("t" + std::to_string(t) + "_" + std::to_string(n), Bytes::copy_of(value))) ::_exit(101);
          shared->acked[t].store(n + 1);
        }
      }).detach();
    }
    std::this_thread::sleep_for(1500ms);
    shared->signalled_ns.store(monotonic_ns());
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  }
  FloodRun run;
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return run;
  run.took = std::chrono::nanoseconds(monotonic_ns() - shared->signalled_ns.load());
  run.exited = WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM;
  for (int t = 0; t < Shared::kThreads; ++t) {
    const std::string value(200, static_cast<char>('a' + t));
    const std::int64_t n = shared->acked[t].load();
    run.acked += n;
    run.outran = run.outran || n >= kPerThread;
    for (std::int64_t i = 0; i < n; ++i) {
      auto v = util::fs::read_file(dir / ("t" + std::to_string(t) + "_" + std::to_string(i)));
      if (!v || *v != value) ++run.lost;
    }
  }
  ::munmap(mem, sizeof(Shared));
  return run;
}

// Threads that change keys as fast as the store takes them, on a disk that writes about 1,000 files a second,
// until SIGTERM's exit: every change the store acknowledged is on disk afterwards, and the exit ends within
// the grace period and the final write's limit.
// The backlog is sized from the writers' measured pace with a threefold margin; a machine so busy that the
// final write ran slower than that for its whole limit (the exit then took the limit) gets the run again, in a
// fresh directory. A backlog without a bound loses thousands of changes at every run, so it still fails.
TEST_F(BacklogTest, EveryAcknowledgedChangeSurvivesTheExitOfAFlood) {
  FloodRun run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::filesystem::path dir = dir_ / ("run" + std::to_string(attempt));
    std::filesystem::create_directories(dir);
    run = flood_until_sigterm(dir);
    ASSERT_TRUE(run.exited);
    std::printf("%lld changes acknowledged, %lld lost; the exit took %lld ms after the signal\n",
                static_cast<long long>(run.acked), static_cast<long long>(run.lost),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(run.took).count()));
    const bool final_write_ran_out = run.took >= std::chrono::milliseconds(kGraceMs) + will_exit::kFinalWriteBound;
    if (run.lost == 0 || !final_write_ran_out) break;
  }
  // The exit bound is the behaviour itself: the grace, the final write's bound, and a generous margin.
  EXPECT_LT(run.took, std::chrono::milliseconds(kGraceMs) + will_exit::kFinalWriteBound + 2000ms);
  EXPECT_FALSE(run.outran) << "the flood outran the disk's pace: nothing held it back";
  EXPECT_GT(run.acked, 0);
  EXPECT_EQ(run.lost, 0) << "of " << run.acked << " acknowledged changes";
}

// Runs `child` in a child process with its standard output captured: the output and the wait status.
template <class F>
std::pair<std::string, int> run_child(F child) {
  int out[2];
  if (::pipe(out) != 0) return {"", -1};
  testing::end_sync_threads();  // the child starts its own
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::dup2(out[1], STDOUT_FILENO);
    child();
    ::_exit(102);
  }
  ::close(out[1]);
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return {output, status};
}

// A final write that needs longer than the exit's steps are normally given (a disk slowed to ten files a second
// holding forty acknowledged changes at the end of the grace) keeps the process until it is done, says why in the
// log, and loses nothing: the exit used to end a second after the grace and lose what was left.
TEST_F(BacklogTest, AFinalWriteSlowerThanTheGraceKeepsTheProcessUntilItIsDone) {
  constexpr int kChanges = 40;
  std::filesystem::create_directories(dir_);
  const auto [output, status] = run_child([&] {
    if (!will_exit::init(100)) ::_exit(100);
    FixedBound bound(1000);  // no pass before the final write, and no change waits
    // Open to the end, as the daemon's stores are: closing would write them.
    FileDb* db = FileDb::open(dir_, std::chrono::hours(1)).value().release();
    static test_fault::SlowDisk slow(100ms, 1ms);  // 4 s of renames
    for (int k = 0; k < kChanges; ++k) {
      if (!db->set(key(k), Bytes::copy_of("v"))) ::_exit(101);
    }
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) << status;
  EXPECT_NE(output.find("WARN will_exit - the stores' final write did not end within the exit's grace: "),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("the stores' final write did not finish"), std::string::npos) << output;
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  EXPECT_EQ(db->scan_keys([](std::string_view) { return true; }).size(), static_cast<std::size_t>(kChanges));
}

// A final write that cannot finish (the disk stops answering after ten files) says so in the log, with how many
// acknowledged changes it left; the files it synced before are kept.
TEST_F(BacklogTest, AFinalWriteThatCannotFinishSaysHowManyChangesItLeft) {
  constexpr int kChanges = 40;
  constexpr int kSynced = 10;
  std::filesystem::create_directories(dir_);
  const auto [output, status] = run_child([&] {
    if (!will_exit::init(100)) ::_exit(100);
    FixedBound bound(1000);  // no pass before the final write, and no change waits
    // Open to the end, as the daemon's stores are: closing would write them.
    FileDb* db = FileDb::open(dir_, std::chrono::hours(1)).value().release();
    test_fault::stall_syncs_after(kSynced);
    for (int k = 0; k < kChanges; ++k) {
      if (!db->set(key(k), Bytes::copy_of("v"))) ::_exit(101);
    }
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) << status;
  EXPECT_NE(output.find("ERROR orvik_kvdb::file_db - the stores' final write did not finish: " +
                        std::to_string(kChanges - kSynced) + " acknowledged change(s) of 1 store(s) are not written\n"),
            std::string::npos)
      << output;
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  EXPECT_EQ(db->scan_keys([](std::string_view) { return true; }).size(), static_cast<std::size_t>(kSynced));
}

// The exit counts what was answered. Changes taken before the signal were acknowledged when taken; from the
// signal on a change is answered only once it is on disk, so one the final write could not write (the disk stops
// answering after the files of the pass under way: the changes made after the signal wait behind it) was never
// acknowledged, and the last lines say so apart, instead of counting it among the acknowledged ones.
TEST_F(BacklogTest, TheExitCountsAsAcknowledgedOnlyWhatWasAnswered) {
  constexpr int kAcked = 40;
  constexpr int kSynced = 10;
  constexpr int kLate = 6;
  std::filesystem::create_directories(dir_);
  const auto [output, status] = run_child([&] {
    if (!will_exit::init(100)) ::_exit(100);
    FixedBound bound(1000);  // no pass before the test asks for one, and no change waits
    // Open to the end, as the daemon's stores are: closing would write them.
    FileDb* db = FileDb::open(dir_, std::chrono::hours(1)).value().release();
    for (int k = 0; k < kAcked; ++k) {
      if (!db->set(key(k), Bytes::copy_of("v"))) ::_exit(101);
    }
    test_fault::stall_syncs_after(kSynced);
    (void)db->flush(0ms);  // a pass takes them, and writes ten before the disk stops answering
    const auto written = [&] {
      const auto files = files_in(dir_);
      return std::count_if(files.begin(), files.end(), [](const std::string& f) { return !is_temp_file_name(f); });
    };
    const auto never = std::chrono::steady_clock::now() + 60s;
    while (written() < kSynced && std::chrono::steady_clock::now() < never) std::this_thread::sleep_for(1ms);
    if (written() != kSynced) ::_exit(103);
    ::kill(::getpid(), SIGTERM);
    if (!will_exit::will_exit()) ::_exit(104);
    // Taken after the signal, behind the stalled pass: their callers would answer them once on disk.
    for (int k = 0; k < kLate; ++k) {
      if (!db->set("late" + std::to_string(k), Bytes::copy_of("v"))) ::_exit(105);
    }
    for (;;) ::pause();
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) << status;
  EXPECT_NE(output.find("acknowledged change(s) of 1 store(s) are still being written"), std::string::npos)
      << output;
  EXPECT_NE(output.find("ERROR orvik_kvdb::file_db - the stores' final write did not finish: " +
                        std::to_string(kAcked - kSynced) + " acknowledged change(s) of 1 store(s) are not written\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("WARN orvik_kvdb::file_db - the stores' final write left " + std::to_string(kLate) +
                        " change(s) taken since the exit's signal unwritten; their callers were not answered\n"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace file_backlog_test
}  // namespace orvik_kvdb
