// Stored items: the user data store's free text items by key, the key length limit and the call's log line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvdb/db.hpp"
#include "kvdb/dbs.hpp"
#include "kvdb/kvdb.hpp"
#include "kvdb/testing/disk.hpp"
#include "kvdb/proto.hpp"
#include "kvdb/room.hpp"
#include "kvdb/writers.hpp"
#include "orvik/auto.pb.h"
#include "orvik/led.pb.h"
#include "orvik/posture.pb.h"
#include "orvik/safety.pb.h"
#include "orvik/shortcut.pb.h"
#include "rc/cmd/peripherals.hpp"
#include "rc/cmd/dirs.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/cmd/stored.hpp"
#include "rc/error.hpp"
#include "rc/testing/fake_robot.hpp"
#include "rc/testing/stalled_disk.hpp"
#include "rc/tool.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/will_exit.hpp"

namespace file_storage_test {
namespace {

namespace asio = boost::asio;
using rc_test::FakeRobot;
using rc_test::eventually;
using rc_test::run;
using velmar::Result;
using velmar::cmd::Robot;
using Items = std::vector<std::pair<std::string, std::string>>;

TEST(Storage, ItemsAreStoredReadAndListedByPrefix) {
  FakeRobot f;
  const Robot robot{*f.rc};
  ASSERT_TRUE(run(robot.set_item("st_speed", "0.5")));
  ASSERT_TRUE(run(robot.set_item("st_speed", "say \"hi\"\n")));  // replaced
  ASSERT_TRUE(run(robot.set_item("st_span", "")));
  ASSERT_TRUE(run(robot.set_item("su_other", "x")));
  EXPECT_EQ(robot.get_item("st_speed").value(), "say \"hi\"\n");
  EXPECT_EQ(robot.get_item("st_span").value(), "");
  EXPECT_EQ(robot.get_item("st_nothing").value(), "");
  Items listed = robot.get_items("st_").value();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (Items{{"st_span", ""}, {"st_speed", "say \"hi\"\n"}}));
  EXPECT_TRUE(robot.get_items("st_zz").value().empty());
  // Kept under "data_" and the key, as a JSON string, in the default database.
  EXPECT_EQ(rc_test::tool().kvdb->db("")->load_item("su_other"), std::optional<std::string>("x"));
  EXPECT_TRUE(f.controller.texts().empty());  // no controller command
}

TEST(Storage, KeysAboveTheLimitAreRefusedAndNothingIsStored) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const std::string longest(velmar::cmd::kMaxItemKey, 'k');
  ASSERT_TRUE(run(robot.set_item(longest, "kept")));
  EXPECT_EQ(robot.get_item(longest).value(), "kept");
  const std::string over = longest + "k";
  const auto r = run(robot.set_item(over, "lost"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "error: set_item: key is longer than 250 bytes");
  EXPECT_FALSE(Robot::check_item_key(over));
  EXPECT_TRUE(Robot::check_item_key(longest));
  EXPECT_EQ(robot.get_item(over).value(), "");
}

// Every key the limit admits is kept on disk, however long its file name would be ("data_" and the key with
// every byte outside [A-Za-z0-9*-._] escaped): it is read back from the directory afresh.
TEST(Storage, KeysUpToTheLimitAreKeptWhateverTheirBytes) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<std::string> keys = {
      repeat("\xE4\xB8\xAD", 28),  // 28 CJK characters, 84 bytes
      std::string(84, '/'),
      repeat("\xC3\xA9", 125),  // 125 "é", 250 bytes
      std::string(velmar::cmd::kMaxItemKey, '%'),
      "st_short",
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(run(robot.set_item(keys[i], "v" + std::to_string(i)))) << i;
  }
  const auto db = rc_test::tool().kvdb->db("");
  ASSERT_TRUE(db->flush());
  const auto again = orvik_kvdb::db::Db::open(db->dir()).value();
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(again->load_item(keys[i]), "v" + std::to_string(i)) << i;
}

// While the stores are held for a restore or wipe, a change is refused with the store's text (nothing is
// acknowledged that only memory would keep), and taken again once they are resumed.
TEST(Storage, ChangesAreRefusedWhileTheStoresAreHeld) {
  FakeRobot f;
  const Robot robot{*f.rc};
  ASSERT_TRUE(run(robot.set_item("st_held", "before")));
  orvik::posture::Pose pose;
  ASSERT_TRUE(run(robot.save_pose("held", pose, "")));
  orvik::shortcut::Shortcut shortcut;
  shortcut.set_id(7);
  shortcut.set_name("before");
  ASSERT_TRUE(run(robot.set_short_pose(shortcut)));
  ASSERT_TRUE(run(robot.set_short_task(shortcut)));
  ASSERT_TRUE(run(robot.set_auto(orvik::auto_::ENABLE_JOINT, true)));
  orvik::shortcut::Shortcut changed = shortcut;
  changed.set_name("during");
  orvik::shortcut::Shortcut cleared = shortcut;
  cleared.clear_name();
  ASSERT_TRUE(orvik_kvdb::stop_all_writers());
  const auto item = run(robot.set_item("st_held", "during"));
  const auto removal = run(robot.save_pose("held", std::nullopt, ""));
  // The short poses and tasks answer nothing but the store's outcome: a refusal must not become success.
  const auto short_pose = run(robot.set_short_pose(changed));
  const auto short_task = run(robot.set_short_task(changed));
  const auto short_pose_cleared = run(robot.set_short_pose(cleared));
  const auto short_task_cleared = run(robot.set_short_task(cleared));
  const auto start_flag = run(robot.set_auto(orvik::auto_::ENABLE_JOINT, false));
  orvik_kvdb::resume_all_writers();  // before any assertion: the hold is process-wide
  const std::string refused = "error: the stores are being restored: try again after the restart";
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().display(), refused);
  EXPECT_EQ(item.error().refusal(), velmar::Error::Refusal::ForNow);  // Modbus answers it Server Device Busy
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().display(), refused);
  const std::pair<const char*, const Result<void>*> shortcuts[] = {{"set_short_pose", &short_pose},
                                                                   {"set_short_task", &short_task},
                                                                   {"set_short_pose, cleared", &short_pose_cleared},
                                                                   {"set_short_task, cleared", &short_task_cleared},
                                                                   {"set_auto", &start_flag}};
  for (const auto& [what, r] : shortcuts) {
    ASSERT_FALSE(*r) << what;
    EXPECT_EQ(r->error().display(), refused) << what;
  }
  EXPECT_EQ(robot.get_item("st_held").value(), "before");
  EXPECT_TRUE(robot.load_pose("held", "").value().has_value());
  EXPECT_EQ(robot.get_short_pose(7).value_or(orvik::shortcut::Shortcut{}).name(), "before");
  EXPECT_EQ(robot.get_short_task(7).value_or(orvik::shortcut::Shortcut{}).name(), "before");
  EXPECT_EQ(robot.get_auto(orvik::auto_::ENABLE_JOINT), true);
  ASSERT_TRUE(run(robot.set_item("st_held", "after")));
  EXPECT_EQ(robot.get_item("st_held").value(), "after");
}

// Every store write of the handle waits for room in a full backlog without holding its thread (the thread that
// runs it serves other clients meanwhile), then stores what it was given once the disk takes the earlier changes.
TEST(Storage, StoreWritesWaitForRoomWithoutHoldingTheirThread) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto user_cfg = f.rc->user_cfg().value();
  orvik::shortcut::Shortcut shortcut;
  shortcut.set_id(3);
  shortcut.set_name("stalled");
  orvik::safety::CollisionDetector detector;
  detector.set_sensitivity(42);
  orvik::led::LedStyle style;
  style.set_voice(orvik::led::CUSTOM3);
  const struct {
    const char* what;
    std::function<velmar::cmd::Async<void>()> call;
    std::function<bool()> stored;
  } cases[] = {
      // A setting stored once the controller took it.
      {"set_velocity_factor", [&] { return robot.set_velocity_factor(37); },
       [&] { return user_cfg->get_velocity_factor() == 37; }},
      // A setting stored before its command.
      {"set_collision_detector", [&] { return robot.set_collision_detector(detector); },
       [&] {
         const auto stored = user_cfg->get_collision_detector();
         return stored && stored->sensitivity() == 42;
       }},
      // A table read and written back under its lock.
      {"set_led_style", [&] { return velmar::cmd::set_led_style(robot, 5, style); },
       [&] {
         const auto styles = user_cfg->get_led_styles();
         return styles && styles->styles().contains(5) && styles->styles().at(5).voice() == orvik::led::CUSTOM3;
       }},
      {"set_short_pose", [&] { return robot.set_short_pose(shortcut); },
       [&] { return robot.get_short_pose(3).has_value(); }},
      {"set_short_task", [&] { return robot.set_short_task(shortcut); },
       [&] { return robot.get_short_task(3).has_value(); }},
      // A named record (it waited for room before).
      {"set_item", [&] { return robot.set_item("st_stalled", "x"); },
       [&] { return robot.get_item("st_stalled").value_or("") == "x"; }},
      // A start-up flag (both front ends wrote it without the wait).
      {"set_auto", [&] { return robot.set_auto(orvik::auto_::INIT_CLAW, true); },
       [&] { return robot.get_auto(orvik::auto_::INIT_CLAW) == true; }},
      // The directory table of a new user directory (the JSON-RPC front end wrote it on its worker's thread).
      {"create_dir",
       []() -> velmar::cmd::Async<void> {
         const auto r = co_await velmar::cmd::dirs::create_dir("st_stalled");
         if (!r) co_return std::unexpected(velmar::Error::custom(std::string(orvik_kvdb::dbs::display(r.error()))));
         co_return Result<void>{};
       },
       [] { return velmar::get_tool()->kvdb->db("st_stalled") != nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.stored());
    rc_test::StalledDisk disk;
    asio::io_context io;  // one thread, as a front end's connection has
    auto work = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    std::atomic<bool> done{false};
    Result<void> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await c.call();
          done = true;
        },
        asio::detached);
    const bool waited = eventually([] { return orvik_kvdb::testing::room_waiters() == 1; });
    EXPECT_TRUE(waited) << "the call never waited for room";
    std::atomic<bool> other_ran{false};
    asio::post(io, [&] { other_ran = true; });
    EXPECT_TRUE(eventually([&] { return other_ran.load(); })) << "the wait held the thread";
    if (waited) {
      EXPECT_FALSE(c.stored()) << "stored before there was room";
    }
    disk.release();
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    work.reset();
    thread.join();
    EXPECT_TRUE(result) << result.error().display();
    EXPECT_TRUE(c.stored());
  }
}

TEST(Storage, SetItemLogsItsCall) {
  FakeRobot f;
  const std::filesystem::path file = test_support::temp_path("rc_storage_log.txt");
  test_support::LogCapture log(file);
  const Robot robot{*f.rc};
  ASSERT_TRUE(run(robot.set_item("st_log", "a\"b")));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::storage - set_item((\"st_log\", \"a\\\"b\"))\n"));
}

// Shared with the child below: what each writer had answered as stored.
struct Answered {
  static constexpr int kWriters = 4;
  std::atomic<std::int64_t> acked[kWriters];
  std::atomic<std::int64_t> at_signal[kWriters];  // acked once the exit's flag was up
};

// From the exit's signal on, a store write is answered only once it is on disk: the final write at the end of the
// grace period may meet a disk that another program slows, here one that takes nothing from then on, and what it
// was left to write would be lost though answered. Writers on the runtime keep changing keys through the signal
// until the process ends; every change they were answered after the signal is on disk afterwards. (One answered
// before it is written by the passes of the grace, or counted by the final write when a loaded disk is slower.)
TEST(StoredAtExit, ChangesAnsweredAfterTheSignalAreOnDiskBeforeTheFinalWrite) {
  constexpr int kGraceMs = 1500;
  test_support::TempRoot root;
  const std::filesystem::path dir = root.path() / "db";
  void* mem = ::mmap(nullptr, sizeof(Answered), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* answered = new (mem) Answered{};
  const auto value_of = [](int w) { return std::string(100, static_cast<char>('a' + w)); };
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!will_exit::init(kGraceMs)) ::_exit(100);
    // Registered before the store's own step, so it runs first: the disk takes nothing in the final write.
    will_exit::add_exit_step([](std::chrono::milliseconds) { orvik_kvdb::testing::hold_passes(true); });
    // Open to the end, as the daemon's stores are: closing would write them.
    orvik_kvdb::FileDb* db = orvik_kvdb::FileDb::open(dir, orvik_kvdb::FileDb::kFlushPeriod).value().release();
    asio::io_context io;
    for (int w = 0; w < Answered::kWriters; ++w) {
      asio::co_spawn(
          io,
          [db, answered, w, value = value_of(w)]() -> asio::awaitable<void> {
            for (std::int64_t n = 0;; ++n) {
              const std::string key = "w" + std::to_string(w) + "_" + std::to_string(n);
              const Result<void> r = co_await velmar::cmd::stored("test", value.size(), [&] {
                return orvik_kvdb::written(db->set(key, orvik_kvdb::Bytes::copy_of(value)), key);
              });
              if (!r) ::_exit(101);
              answered->acked[w].store(n + 1);
            }
          },
          asio::detached);
    }
    asio::steady_timer signal(io, std::chrono::milliseconds(500));
    signal.async_wait([answered](boost::system::error_code) {
      ::kill(::getpid(), SIGTERM);
      while (!will_exit::will_exit()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int w = 0; w < Answered::kWriters; ++w) answered->at_signal[w].store(answered->acked[w].load());
    });
    std::thread([&] { io.run(); }).detach();
    io.run();  // until the process ends
    ::_exit(102);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) << status;
  auto db = orvik_kvdb::FileDb::open(dir, std::chrono::hours(1)).value();
  std::int64_t acked = 0;
  std::int64_t after = 0;
  std::vector<std::string> lost;
  for (int w = 0; w < Answered::kWriters; ++w) {
    const std::int64_t n = answered->acked[w].load();
    const std::int64_t from = answered->at_signal[w].load();
    acked += n;
    after += n - from;
    for (std::int64_t i = from; i < n; ++i) {
      const std::string key = "w" + std::to_string(w) + "_" + std::to_string(i);
      if (db->get(key) != orvik_kvdb::Bytes::copy_of(value_of(w))) lost.push_back(key);
    }
  }
  ::munmap(mem, sizeof(Answered));
  EXPECT_GT(acked, 0);
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << after << " changes answered after the signal lost, e.g. "
                            << lost.front();
  std::printf("%lld changes answered, %lld of them after the signal\n", static_cast<long long>(acked),
              static_cast<long long>(after));
}

}  // namespace
}  // namespace file_storage_test
