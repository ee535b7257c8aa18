// A store survives being killed at any moment and a full disk without losing a complete value.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "disk.hpp"
#include "kvdb/kvdb.hpp"
#include "kvdb/testing/disk.hpp"
#include "kvdb/ops.hpp"
#include "kvdb/reserve.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/fs.hpp"
#include "util/will_exit.hpp"

namespace orvik_kvdb {
namespace file_reliability_test {
namespace {

using namespace std::chrono_literals;

// A self-checking value: "<8-digit body length>" then the body, one repeated letter.
std::string make_value(std::uint64_t n) {
  const std::size_t len = 1 + (n * 7919) % 4000;
  return fmt::format("{:08}", len) + std::string(len, static_cast<char>('a' + n % 26));
}

bool is_complete(std::string_view v) {
  if (v.size() < 9) return false;
  std::size_t len = 0;
  for (char c : v.substr(0, 8)) {
    if (c < '0' || c > '9') return false;
    len = len * 10 + static_cast<std::size_t>(c - '0');
  }
  if (v.size() != 8 + len) return false;
  return v.substr(8).find_first_not_of(v[8]) == std::string_view::npos;
}

// Tells `ready_fd` once the first values are on disk, then keeps writing until killed.
[[noreturn]] void write_forever(const std::filesystem::path& dir, int ready_fd) {
  auto db = FileDb::open(dir, 1ms);
  if (!db) ::_exit(3);
  for (std::uint64_t n = 0;; ++n) {
    if (n == 24) {
      (void)(*db)->flush();
      const char b = 1;
      if (::write(ready_fd, &b, 1) != 1) ::_exit(4);
    }
    (*db)->set("key/" + std::to_string(n % 12), Bytes::copy_of(make_value(n)));
    if (n % 64 == 0) std::this_thread::sleep_for(100us);
  }
}

TEST(Reliability, KilledWriterLeavesCompleteValues) {
  // SIGKILL tests what a process death leaves; the page cache survives it on any file system, so a memory file
  // system keeps the many data syncs of the writer from dominating the run time.
  test_support::TempRoot root;
  std::filesystem::path base = root.path();
  if (std::filesystem::is_directory("/dev/shm")) base = "/dev/shm";
  const auto dir = base / ("orvik-kvdb-kill-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{dir};
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> wait_us(0, 15'000);
  std::size_t files_seen = 0;
  for (int round = 0; round < 50; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    testing::end_sync_threads();  // the child starts its own
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) write_forever(dir, ready[1]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

    auto db = FileDb::open(dir, 300ms);
    ASSERT_TRUE(db.has_value()) << "round " << round << ": " << db.error().message();
    for (const auto& key : (*db)->scan_keys([](std::string_view) { return true; })) {
      const auto v = (*db)->get(key);
      ASSERT_TRUE(v && is_complete(v->view())) << "round " << round << " key " << key;
      ++files_seen;
    }
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_FALSE(is_temp_file_name(e.path().filename().string()));  // leftovers are removed at open
    }
  }
  EXPECT_GT(files_seen, 0u);
}

// A 256 KiB tmpfs: writes that do not fit fail, are logged and retried; earlier values stay whole, and the changes
// made once a write has failed are refused with the system's reason until the disk takes the writes again.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mnt_ = root_.path() / "small";
    std::filesystem::create_directories(mnt_);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                   << "); the full-disk behaviour is not exercised";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  test_support::TempRoot root_;
  std::filesystem::path mnt_;
  bool mounted_ = false;
};

TEST_F(FullDisk, WritesFailLoggedAndRetriedWithoutLoss) {
  test_support::LogCapture log(root_.path() / "log.txt");
  const auto dir = mnt_ / "db";
  auto db = FileDb::open(dir, std::chrono::hours(1)).value();  // passes when flushed only
  const std::string small(1000, 's');
  db->set("kinematic/tcp", Bytes::copy_of(small));
  ASSERT_TRUE(db->flush());

  // Fill the disk, leaving 16 KiB.
  struct statvfs st {};
  ASSERT_EQ(::statvfs(mnt_.c_str(), &st), 0);
  const std::size_t free_bytes = st.f_bavail * st.f_frsize;
  ASSERT_GT(free_bytes, 32u * 1024);
  ASSERT_TRUE(util::fs::write_file_atomic(mnt_ / "filler", std::string(free_bytes - 16 * 1024, 'f')));
  const std::string big(64 * 1024, 'B');
  ASSERT_TRUE(db->set("kinematic/tcp", Bytes::copy_of(big)));  // taken: no write has failed yet
  ASSERT_TRUE(db->set("other", Bytes::copy_of(big)));
  EXPECT_FALSE(db->flush());
  EXPECT_TRUE(util::fs::read_file(dir / "kinematic%2Ftcp").value() == small);  // the old value, whole
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
  EXPECT_TRUE(db->get("kinematic/tcp") == Bytes::copy_of(big));               // memory keeps the new one
  EXPECT_TRUE(log.wait_for("WARN orvik_kvdb::file_db - write of key \"kinematic/tcp\""));
  EXPECT_NE(log.text().find("No space left on device; retrying"), std::string::npos);

  // Later changes on the full disk are refused with the reason, small or large; memory keeps what it had.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(db->set("batch/" + std::to_string(i), Bytes::copy_of(std::string(4096, 'b'))),
              Changed(std::unexpected(Refusal::Unwritable)));
  }
  EXPECT_EQ(db->set("tiny", Bytes::copy_of("t")), Changed(std::unexpected(Refusal::Unwritable)));
  EXPECT_EQ(display(Refusal::Unwritable),
            "the stores cannot write to the disk (No space left on device): try again once they can");
  EXPECT_FALSE(db->get("tiny").has_value());
  EXPECT_FALSE(db->flush());

  // Room again: the acknowledged writes land at a later pass without being set again, and changes are taken
  // again; the refused ones are nowhere.
  std::filesystem::remove(mnt_ / "filler");
  EXPECT_TRUE(db->flush());
  EXPECT_TRUE(util::fs::read_file(dir / "kinematic%2Ftcp").value() == big);
  EXPECT_TRUE(util::fs::read_file(dir / "other").value() == big);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(std::filesystem::exists(dir / ("batch%2F" + std::to_string(i))));
  EXPECT_TRUE(db->set("tiny", Bytes::copy_of("t")));
  EXPECT_TRUE(db->flush());
  EXPECT_EQ(util::fs::read_file(dir / "tiny").value(), "t");
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(is_temp_file_name(e.path().filename().string()));
  }
}

// Writes the file `path` until its file system refuses more: a disk another program has filled.
void fill_up(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::close(fd);
}

// The reserve of the tests below: room for a few values of 4 KiB; dropped at the end of the test.
constexpr std::int64_t kReserve = 96 * 1024;
struct KeptReserve {
  std::error_code made;
  explicit KeptReserve(const std::filesystem::path& file) : made(keep_reserve(file, kReserve)) {}
  ~KeptReserve() { testing::drop_reserve(); }
};

// The first changes after the disk fills, taken before any write failed, are written all the same: the first write
// that fails for want of space gives the reserve back, and they are written in its room. From then on every change
// is refused with the reason, until space returns and the reserve is made again. Without the reserve those changes
// were acknowledged and stayed in memory only.
TEST_F(FullDisk, ChangesAcknowledgedAsTheDiskFillsAreWrittenInTheReserve) {
  test_support::LogCapture log(root_.path() / "log.txt");
  const auto dir = mnt_ / "db";
  KeptReserve reserve(mnt_ / "reserve");
  ASSERT_FALSE(reserve.made) << reserve.made.message();
  EXPECT_EQ(backlog().reserve, kReserve);
  auto db = FileDb::open(dir, std::chrono::hours(1)).value();  // passes when flushed only
  ASSERT_TRUE(db->set("kinematic/tcp", Bytes::copy_of("old")));
  ASSERT_TRUE(db->flush());
  fill_up(mnt_ / "filler");

  // Taken: no write has failed yet, and the reserve has room for them.
  const std::string value(4096, 'v');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db->set("acked/" + std::to_string(i), Bytes::copy_of(value)));
  ASSERT_TRUE(db->set("kinematic/tcp", Bytes::copy_of("new")));
  ASSERT_TRUE(db->remove("gone"));
  EXPECT_LE(backlog().disk, kReserve);
  // One more than its room holds waits for room, and is refused once the reserve is given back.
  std::optional<Changed> beyond;
  std::thread late([&] { beyond = db->set("beyond", Bytes::copy_of(std::string(kReserve, 'b'))); });
  EXPECT_TRUE(db->flush()) << "the changes acknowledged as the disk filled were not written";
  late.join();
  EXPECT_EQ(beyond, Changed(std::unexpected(Refusal::Unwritable)));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(util::fs::read_file(dir / ("acked%2F" + std::to_string(i))).value(), value);
  EXPECT_EQ(util::fs::read_file(dir / "kinematic%2Ftcp").value(), "new");
  EXPECT_TRUE(log.wait_for("WARN orvik_kvdb::reserve - a store's write failed (No space left on device): the "
                           "stores give back their reserve"));
  EXPECT_EQ(backlog().reserve, 0);

  EXPECT_EQ(db->set("refused", Bytes::copy_of("r")), Changed(std::unexpected(Refusal::Unwritable)));
  EXPECT_EQ(display(Refusal::Unwritable),
            "the stores cannot write to the disk (No space left on device): try again once they can");
  EXPECT_FALSE(db->get("refused").has_value());
  EXPECT_TRUE(db->flush());  // still full: the reserve cannot be made again
  EXPECT_EQ(db->set("refused", Bytes::copy_of("r")), Changed(std::unexpected(Refusal::Unwritable)));

  // Space again: a later pass makes the reserve again, and changes are taken.
  std::filesystem::remove(mnt_ / "filler");
  const auto never = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (backlog().reserve == 0 && std::chrono::steady_clock::now() < never) {
    (void)db->flush();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(backlog().reserve, kReserve);
  EXPECT_TRUE(db->set("after", Bytes::copy_of("a")));
  EXPECT_TRUE(db->flush());
  EXPECT_EQ(util::fs::read_file(dir / "after").value(), "a");
  EXPECT_TRUE(log.wait_for("INFO orvik_kvdb::reserve - the stores' reserve of 96 KiB is made again"));
}

// Another program empties the reserve's file (truncates it) while the daemon runs. Its size is no promise of room:
// what counts is what the file holds. With room on the disk, the next change makes it whole again and is taken; on a
// disk filled after it was emptied, no change is taken (the reserve cannot be made again), rather than taken,
// counted on room that is not there and lost, and no give-back of that room is logged. Space again, changes are
// taken again.
TEST_F(FullDisk, AReserveEmptiedByAnotherProgramIsNotCountedOn) {
  test_support::LogCapture log(root_.path() / "log.txt");
  const auto dir = mnt_ / "db";
  const auto file = mnt_ / "reserve";
  KeptReserve reserve(file);
  ASSERT_FALSE(reserve.made) << reserve.made.message();
  auto db = FileDb::open(dir, std::chrono::hours(1)).value();  // passes when flushed only
  const auto empty = [&] { ASSERT_EQ(::truncate(file.c_str(), 0), 0); };
  const auto held = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : -1;
  };
  const std::string value(4096, 'v');

  empty();
  ASSERT_TRUE(db->set("roomy", Bytes::copy_of(value)));
  EXPECT_GE(held(), kReserve) << "taken without making the reserve whole again";
  EXPECT_TRUE(log.wait_for("WARN orvik_kvdb::reserve - the stores' reserve of 96 KiB in " + file.string() +
                           " held 0 KiB (another program emptied it): it is made whole again"));
  ASSERT_TRUE(db->flush());

  empty();
  fill_up(mnt_ / "filler");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(db->set("full/" + std::to_string(i), Bytes::copy_of(value)),
              Changed(std::unexpected(Refusal::Unwritable)))
        << i;
  }
  EXPECT_EQ(display(Refusal::Unwritable),
            "the stores cannot write to the disk (No space left on device): try again once they can");
  EXPECT_EQ(backlog().reserve, 0);
  EXPECT_TRUE(db->flush());
  EXPECT_FALSE(std::filesystem::exists(dir / "full%2F0"));
  EXPECT_TRUE(log.wait_for("ERROR orvik_kvdb::reserve - the stores' reserve of 96 KiB in " + file.string() +
                           " holds 0 KiB (another program emptied it) and cannot be made whole again (No space left "
                           "on device)"));

  std::filesystem::remove(mnt_ / "filler");
  const auto never = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (backlog().reserve == 0 && std::chrono::steady_clock::now() < never) {
    (void)db->flush();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(db->set("after", Bytes::copy_of(value)));
  EXPECT_TRUE(db->flush());
  EXPECT_GE(held(), kReserve);
  EXPECT_EQ(log.text().find("give back their reserve"), std::string::npos) << log.text();
}

// The reserve emptied by another program after the changes counted on it, and then the disk filled: the write
// that fails finds no room to give back and says so, instead of claiming a give-back of room that was not there;
// the changes stay queued, and are written once the disk has room.
TEST_F(FullDisk, AGiveBackOfAnEmptiedReserveSaysThereWasNoRoom) {
  test_support::LogCapture log(root_.path() / "log.txt");
  const auto dir = mnt_ / "db";
  const auto file = mnt_ / "reserve";
  KeptReserve reserve(file);
  ASSERT_FALSE(reserve.made) << reserve.made.message();
  auto db = FileDb::open(dir, std::chrono::hours(1)).value();  // passes when flushed only
  const std::string value(4096, 'v');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db->set("k" + std::to_string(i), Bytes::copy_of(value)));
  ASSERT_EQ(::truncate(file.c_str(), 0), 0);
  fill_up(mnt_ / "filler");
  EXPECT_FALSE(db->flush());
  EXPECT_TRUE(log.wait_for("ERROR orvik_kvdb::reserve - a store's write failed (No space left on device): the "
                           "stores' reserve of 96 KiB in " + file.string() + " holds nothing (another program "
                           "emptied it)"));
  EXPECT_EQ(log.text().find("give back their reserve"), std::string::npos) << log.text();
  EXPECT_EQ(db->set("refused", Bytes::copy_of("r")), Changed(std::unexpected(Refusal::Unwritable)));
  std::filesystem::remove(mnt_ / "filler");
  EXPECT_TRUE(db->flush());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(util::fs::read_file(dir / ("k" + std::to_string(i))).value(), value);
}

// The reserve's file tampered with by another program at each step of a fill, which then takes whatever room that
// freed: cut to part of its size, emptied, replaced by an empty file renamed over it, or removed; before the
// changes are taken (the changes find it short and make it whole first), after they are taken, or once the disk is
// full. A change made then is taken only where the room it counts on is there. The pass that fails for space gives
// back whatever the reserve still holds, also when a change found it cut and it could not be made whole again
// (the reserve missing from then on): the changes acknowledged before are written in that room while the disk is
// still full, wherever it held room for them. Only a file emptied after they were taken holds none; they stay
// queued then and are written once the disk has room. Space again, the reserve is made again at its name. When the
// give-back skipped a reserve that had gone missing, the room a cut file still held was never released and the
// changes acknowledged before were lost at the exit.
TEST_F(FullDisk, WhateverBecameOfTheReserveItsRoomIsGivenBackForTheAcknowledgedChanges) {
  enum class When : std::uint8_t { BeforeTheChanges, AfterTheChanges, OnTheFullDisk };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& file)> tamper;
    bool holds_room;  // the file (or what the stores have open of it) still holds room once tampered with
  };
  const auto renamed_over = [](const std::filesystem::path& file) {
    test_support::write_text(file.string() + ".new", "");
    std::filesystem::rename(file.string() + ".new", file);
  };
  const Case cases[] = {
      {"cut to two thirds", [](const auto& file) { ASSERT_EQ(::truncate(file.c_str(), kReserve * 2 / 3), 0); }, true},
      {"emptied", [](const auto& file) { ASSERT_EQ(::truncate(file.c_str(), 0), 0); }, false},
      {"replaced", renamed_over, true},
      {"removed", [](const auto& file) { std::filesystem::remove(file); }, true},
  };
  const auto held = [](const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : -1;
  };
  const std::string value(4096, 'v');
  int n = 0;
  for (const auto& c : cases) {
    for (const When when : {When::BeforeTheChanges, When::AfterTheChanges, When::OnTheFullDisk}) {
      SCOPED_TRACE(std::string(c.what) + " " +
                   (when == When::BeforeTheChanges  ? "before the changes"
                    : when == When::AfterTheChanges ? "after the changes"
                                                    : "on the full disk"));
      const auto mnt = root_.path() / ("disk" + std::to_string(n++));
      std::filesystem::create_directories(mnt);
      ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
      struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
      } unmount{mnt};
      const auto file = mnt / "reserve";
      const auto filler = mnt / "filler";
      const auto dir = mnt / "db";
      // A disk of the row's own: what the rows before did to the process's plays no part.
      detail::Disk disk;
      const std::error_code made = disk.keep_reserve(file, kReserve);
      ASSERT_FALSE(made) << made.message();
      auto db = FileDb::open(dir, std::chrono::hours(1), disk).value();  // passes when flushed only
      ASSERT_TRUE(db->set("before", Bytes::copy_of("b")));
      ASSERT_TRUE(db->flush());

      std::vector<std::string> acked;
      if (when == When::BeforeTheChanges) c.tamper(file);
      for (int i = 0; i < 4; ++i) {
        const std::string key = "acked" + std::to_string(i);
        ASSERT_TRUE(db->set(key, Bytes::copy_of(value))) << key;  // the disk has room: taken
        acked.push_back(key);
      }
      if (when == When::AfterTheChanges) c.tamper(file);
      fill_up(filler);
      if (when == When::OnTheFullDisk) {
        c.tamper(file);
        fill_up(mnt / "filler2");  // what that freed is taken at once
      }
      // A change now is taken only on room the reserve really holds; refused with the reason otherwise.
      const Changed probe = db->set("probe", Bytes::copy_of(value));
      if (probe) {
        acked.push_back("probe");
      } else {
        EXPECT_EQ(probe, Changed(std::unexpected(Refusal::Unwritable)));
      }

      const bool room = c.holds_room || when == When::BeforeTheChanges;
      EXPECT_EQ(db->flush(), room) << "the acknowledged changes were not written in the reserve's room";
      const auto written = [&](const std::string& key) { return util::fs::read_file(dir / key).value_or("") == value; };
      if (room) {
        for (const auto& key : acked) EXPECT_TRUE(written(key)) << key << " is not written";
      }
      EXPECT_EQ(db->set("refused", Bytes::copy_of("r")), Changed(std::unexpected(Refusal::Unwritable)));

      std::filesystem::remove(filler);
      std::filesystem::remove(mnt / "filler2");
      EXPECT_TRUE(db->flush());
      for (const auto& key : acked) EXPECT_TRUE(written(key)) << key << " is not written";
      EXPECT_FALSE(std::filesystem::exists(dir / "refused"));
      const auto never = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!db->set("after", Bytes::copy_of("a")) && std::chrono::steady_clock::now() < never) {
        (void)db->flush();
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(db->flush());
      EXPECT_EQ(util::fs::read_file(dir / "after").value_or("(none)"), "a");
      EXPECT_GE(held(file), kReserve) << "the reserve was not made again at its name";
    }
  }
}

// A disk too full for the reserve at start: every change is refused with the reason rather than acknowledged
// without room to keep it, until there is room for the reserve.
TEST_F(FullDisk, NoChangeIsTakenWhileTheReserveCannotBeMade) {
  const auto dir = mnt_ / "db";
  auto db = FileDb::open(dir, std::chrono::hours(1)).value();
  fill_up(mnt_ / "filler");
  KeptReserve reserve(mnt_ / "reserve");
  EXPECT_EQ(reserve.made, std::error_code(ENOSPC, std::generic_category()));
  EXPECT_EQ(backlog().reserve, 0);
  EXPECT_EQ(db->set("k", Bytes::copy_of("v")), Changed(std::unexpected(Refusal::Unwritable)));
  EXPECT_EQ(display(Refusal::Unwritable),
            "the stores cannot write to the disk (No space left on device): try again once they can");
  std::filesystem::remove(mnt_ / "filler");
  const auto never = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (backlog().reserve == 0 && std::chrono::steady_clock::now() < never) {
    (void)db->flush();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(db->set("k", Bytes::copy_of("v")));
  EXPECT_TRUE(db->flush());
}

// The exit of a process whose disk filled after it acknowledged changes (SIGTERM, the disk still full): its final
// write gives the reserve back and writes them; they are on disk afterwards. Without the reserve they were lost,
// and the exit's last line counted them.
TEST_F(FullDisk, TheExitWritesWhatWasAcknowledgedAsTheDiskFilled) {
  const auto dir = mnt_ / "db";
  testing::end_sync_threads();  // the child starts its own
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!will_exit::init(100)) ::_exit(100);
    if (keep_reserve(mnt_ / "reserve", kReserve)) ::_exit(101);
    // Open to the end, as the daemon's stores are: closing would write them.
    FileDb* db = FileDb::open(dir, std::chrono::hours(1)).value().release();
    fill_up(mnt_ / "filler");
    for (int i = 0; i < 5; ++i) {
      if (!db->set("k" + std::to_string(i), Bytes::copy_of(std::string(2000, static_cast<char>('a' + i))))) {
        ::_exit(102);
      }
    }
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), SIGTERM) << "the child did not reach its exit";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(util::fs::read_file(dir / ("k" + std::to_string(i))).value_or("(none)"),
              std::string(2000, static_cast<char>('a' + i)))
        << i;
  }
}

}  // namespace
}  // namespace file_reliability_test
}  // namespace orvik_kvdb
