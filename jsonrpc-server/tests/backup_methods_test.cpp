// The backup area: an archive of every data set restored into a fresh data root gives the same stores and user
// files; refused archive names; an archive without sets; a failed backup leaves the older archive; the wipe of
// chosen sets. Restore and wipe reboot through the launcher, which the tests replace.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvdb/dbs.hpp"
#include "kvdb/kvdb.hpp"
#include "kvdb/ops.hpp"
#include "kvdb/testing/disk.hpp"
#include "kvdb/writers.hpp"
#include "orvik/backup.pb.h"
#include "rc/cmd/launch.hpp"
#include "rc/instance.hpp"
#include "services_rig.hpp"
#include "task/file.hpp"
#include "task/file_ops.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/will_exit.hpp"

namespace file_backup_methods_test {
namespace {

using namespace areas_test;
namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

/// Counts the programs the daemon asks to start (none is started); with `verdict`, a program waited for
/// ends so.
struct Launches {
  explicit Launches(velmar::Result<void> verdict = {}) : Launches([verdict] { return verdict; }) {}
  /// A program waited for ends as `verdict` says when it is called.
  explicit Launches(std::function<velmar::Result<void>()> verdict) {
    velmar::cmd::launch::set_launcher([this, verdict](const std::vector<std::string>& argv, bool wait) {
      {
        std::lock_guard lock(m);
        seen.push_back(argv);
        waited.push_back(wait);
      }
      return wait ? verdict() : velmar::Result<void>{};
    });
  }
  ~Launches() { velmar::cmd::launch::set_launcher({}); }
  std::vector<std::vector<std::string>> all() {
    std::lock_guard lock(m);
    return seen;
  }
  std::mutex m;
  std::vector<std::vector<std::string>> seen;
  std::vector<bool> waited;
};

/// Runs `f` on the file area's blocking pool, without waiting for it.
void start_blocking(std::function<void()> f) {
  static boost::asio::io_context* io = [] {
    auto* c = new boost::asio::io_context();
    std::thread([c] {
      auto guard = boost::asio::make_work_guard(*c);
      c->run();
    }).detach();
    return c;
  }();
  boost::asio::co_spawn(*io, velmar::tool::file::on_blocking(std::move(f)), boost::asio::detached);
}

const std::string kAll = R"({"tmp":true,"arm":true,"config":true,"data":true,"file":true,"docker":true,"ds":true})";

std::string request(const std::string& file, const std::string& option = "") {
  return args(R"({"file":")" + file + "\"" + (option.empty() ? "" : R"(,"option":)" + option) + "}");
}

/// Every key and value of a store root's databases, "<db>/<key>" -> value.
std::map<std::string, std::string> contents(const orvik_kvdb::dbs::Dbs& dbs, const std::vector<std::string>& dirs) {
  std::map<std::string, std::string> out;
  for (const auto& d : dirs) {
    auto db = dbs.db(d);
    EXPECT_TRUE(db) << d;
    if (!db) continue;
    for (const auto& k : db->scan_keys([](std::string_view) { return true; })) out[d + "/" + k] = db->get(k)->str();
  }
  return out;
}

void fill() {
  auto& tool = services();
  ASSERT_TRUE(tool.kvdb->create_dir("cell"));
  (void)tool.kvdb->db("")->save_item("speed", "0.5");
  tool.kvdb->db("cell")->set("pose_p", orvik_kvdb::Bytes::copy_of("pp"));
  tool.user_cfg->db("")->set("safe/x", orvik_kvdb::Bytes::copy_of("1"));
  tool.arm_cfg->db("")->set("motor/servo", orvik_kvdb::Bytes::copy_of("[]"));
  tool.tmp_db->db("")->set("message", orvik_kvdb::Bytes::copy_of("m"));
  write_text(file_root() / "prog.lua", "print(1)");
  write_text(file_root() / ".dir_cell/main.lua", "print(2)");
  write_text(file_root() / ".backup/older.zip", "not archived");
  write_text(util::paths::sys("/data/user/space/img"), "docker");
}

TEST(BackupArea, RestoreIntoAFreshRootGivesTheSameStores) {
  fill();
  auto& tool = services();
  EXPECT_EQ(ok("backup", request("all.zip", kAll)), "{}");
  const auto info = parse<orvik::backup::BackupInfo>(ok("get_backup_info", request("all.zip")));
  EXPECT_TRUE(info.option().tmp() && info.option().ds() && info.option().file());
  EXPECT_GT(info.timestamp().seconds(), 0);
  const auto user_db = contents(*tool.kvdb, {"", "cell"});
  const auto user_cfg = contents(*tool.user_cfg, {""});
  const auto arm_cfg = contents(*tool.arm_cfg, {""});
  ASSERT_TRUE(user_db.contains("cell/pose_p"));

  const fs::path archive = file_root() / ".backup/all.zip";
  test_support::TempRoot fresh;
  fs::create_directories(file_root() / ".backup");
  fs::copy_file(archive, file_root() / ".backup/all.zip");
  tool.file = std::make_shared<velmar::tool::file::FileSystem>(file_root().string());
  Launches launches;
  EXPECT_EQ(ok("restore", request("all.zip", kAll)), "{}");
  EXPECT_EQ(launches.all(), (std::vector<std::vector<std::string>>{{"reboot"}}));
  EXPECT_EQ(launches.waited, std::vector<bool>{true});  // success is answered only once the restart is under way

  EXPECT_EQ(contents(*orvik_kvdb::dbs::Dbs::open(util::paths::sys("/data/user/db")), {"", "cell"}), user_db);
  EXPECT_EQ(contents(*orvik_kvdb::dbs::Dbs::open(util::paths::sys("/data/user/cfg")), {""}), user_cfg);
  EXPECT_EQ(contents(*orvik_kvdb::dbs::Dbs::open(util::paths::sys("/data/data/rc/arm_cfg")), {""}), arm_cfg);
  EXPECT_EQ(read_text(util::paths::sys("/data/data/rc/tmp_db/0/message")), "m");
  EXPECT_EQ(read_text(file_root() / "prog.lua"), "print(1)");
  EXPECT_EQ(read_text(file_root() / ".dir_cell/main.lua"), "print(2)");
  EXPECT_FALSE(fs::exists(file_root() / ".backup/older.zip"));  // archives are never archived
  EXPECT_EQ(read_text(util::paths::sys("/data/user/space/img")), "docker");

  // The running process's stores no longer write or take changes: the restored files stay as they are until
  // the restart.
  EXPECT_EQ(tool.kvdb->db("")->set("list_dir", orvik_kvdb::Bytes::copy_of("later")),
            orvik_kvdb::Changed(std::unexpected(orvik_kvdb::Refusal::Restoring)));
  EXPECT_FALSE(tool.kvdb->db("")->flush(std::chrono::milliseconds(100)));
  orvik_kvdb::resume_all_writers();  // as the next start would: later tests start with writing stores
}

TEST(BackupArea, NamesSetsAndFailures) {
  fill();
  for (const char* bad : {"", "../x.zip", "a/b.zip", "a\\\\b.zip", "..", "."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of("backup", request(bad, kAll)).message, "the backup name must be a plain file name");
    EXPECT_EQ(error_of("get_backup_info", request(bad)).code, -32001);
    EXPECT_EQ(error_of("restore", request(bad, kAll)).code, -32001);
  }
  EXPECT_FALSE(fs::exists(file_root() / "x.zip"));

  // No sets: only the description.
  EXPECT_EQ(ok("backup", request("none.zip")), "{}");
  EXPECT_EQ(ok("load_zip_list", args(R"({"zip":{"dir":".backup","name":"none.zip"}})")),
            R"({"files":[{"name":"info.json","is_dir":false}]})");
  // Not an archive, or no description: refused, and nothing is stopped or rebooted.
  Launches launches;
  EXPECT_EQ(error_of("get_backup_info", request("older.zip")).code, -32001);
  EXPECT_EQ(error_of("restore", request("older.zip", kAll)).code, -32001);
  EXPECT_EQ(error_of("restore", request("missing.zip", kAll)).code, -32001);
  EXPECT_TRUE(launches.all().empty());
  EXPECT_TRUE(services().kvdb->db("")->flush());

  // A backup that fails part way (an unreadable file) leaves the archive of that name as it was.
  const std::string before = read_text(file_root() / ".backup/none.zip");
  write_text(file_root() / "locked.txt", "x");
  fs::permissions(file_root() / "locked.txt", fs::perms::none);
  if (::geteuid() != 0) {
    EXPECT_EQ(error_of("backup", request("none.zip", R"({"file":true})")).message,
              "Permission denied (os error 13)");
    EXPECT_EQ(read_text(file_root() / ".backup/none.zip"), before);
  }
  fs::permissions(file_root() / "locked.txt", fs::perms::owner_all);

  // A set the archive lacks is not restored.
  EXPECT_EQ(ok("backup", request("cfg.zip", R"({"config":true})")), "{}");
  write_text(file_root() / "prog.lua", "changed");
  EXPECT_EQ(ok("restore", request("cfg.zip", kAll)), "{}");
  EXPECT_EQ(read_text(file_root() / "prog.lua"), "changed");
  EXPECT_EQ(launches.all().size(), 1u);
}

TEST(BackupArea, CleanWipesTheChosenSetsAndReboots) {
  fill();
  Launches launches;
  EXPECT_EQ(ok("clean"), "{}");  // nothing chosen: nothing removed, the box still restarts
  EXPECT_TRUE(fs::exists(file_root() / "prog.lua"));
  EXPECT_EQ(launches.all().size(), 1u);

  EXPECT_EQ(ok("clean", args(R"({"config":true,"file":true,"data":true})")), "{}");
  EXPECT_EQ(launches.all().size(), 2u);
  EXPECT_FALSE(fs::exists(file_root() / "prog.lua"));
  EXPECT_FALSE(fs::exists(file_root() / ".dir_cell"));
  EXPECT_TRUE(fs::exists(file_root() / ".backup/older.zip"));
  EXPECT_TRUE(fs::exists(file_root()));
  EXPECT_TRUE(fs::is_empty(util::paths::sys("/data/user/cfg/0")));
  EXPECT_FALSE(fs::exists(util::paths::sys("/data/user/db/0/data_speed")));
  EXPECT_TRUE(fs::exists(util::paths::sys("/data/data/rc/tmp_db/0")));
  EXPECT_TRUE(fs::exists(util::paths::sys("/data/user/space/img")));
}

TEST(BackupArea, AFailedRestartIsAnsweredAndTheStoresWriteAgain) {
  fill();
  auto& tool = services();
  EXPECT_EQ(ok("backup", request("cfg.zip", R"({"config":true})")), "{}");
  const fs::path log_file = file_root() / "restart.log";
  test_support::LogCapture log(log_file);
  Launches launches(std::unexpected(velmar::Error::custom("reboot exited with status 1")));
  struct Case {
    const char* method;
    std::string params;
  };
  const Case cases[] = {{"restore", request("cfg.zip", kAll)}, {"clean", args(R"({"config":true})")}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_TRUE(tool.user_cfg->db("")->set("safe/x", orvik_kvdb::Bytes::copy_of("newer")));
    ASSERT_TRUE(tool.user_cfg->db("")->flush());
    const auto e = error_of(c.method, c.params);
    EXPECT_EQ(e.code, -32001);
    // A restore says that it is done all the same, and from when it is in force.
    EXPECT_EQ(e.message, std::string_view(c.method) == "restore"
                             ? "the restored files are in place, but the restart failed (error: reboot exited with "
                               "status 1): they are in force from the next start; until then the controller goes on "
                               "serving its running tasks"
                             : "error: reboot exited with status 1");
    EXPECT_EQ(launches.all().size(), static_cast<std::size_t>(++n));
    EXPECT_TRUE(log.wait_for(std::string("ERROR velmar::cmd::backup - ") + c.method +
                             ": the restart failed: error: reboot exited with status 1; the stores write again"));
    // The stores answer what their directories hold: the archive's value after the restore, none after the wipe.
    const auto x = tool.user_cfg->db("")->get("safe/x");
    if (std::string_view(c.method) == "restore") {
      EXPECT_EQ(x, orvik_kvdb::Bytes::copy_of("1"));
    } else {
      EXPECT_FALSE(x.has_value());
    }
    // A later change reaches the disk, and so survives the next start.
    const std::string key = std::string("after_") + c.method;
    ASSERT_TRUE(tool.kvdb->db("")->save_item(key, "kept"));
    EXPECT_TRUE(tool.kvdb->db("")->flush());
    EXPECT_TRUE(fs::exists(util::paths::sys("/data/user/db/0/data_" + key)));
    EXPECT_TRUE(tool.user_cfg->db("")->flush());
  }
  EXPECT_EQ(launches.waited, (std::vector<bool>{true, true}));
}

/// While alive, the file `path` can be neither replaced nor removed (the immutable flag), where the file system
/// has the flag.
class Immutable {
 public:
  explicit Immutable(fs::path path) : path_(std::move(path)) { set(FS_IMMUTABLE_FL); }
  ~Immutable() { set(0); }
  bool held() const noexcept { return held_; }

 private:
  void set(int flag) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = (flags & ~FS_IMMUTABLE_FL) | flag;
      held_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && flag != 0;
    }
    ::close(fd);
  }
  fs::path path_;
  bool held_ = false;
};

// A restore cut short while it puts its files in place (the last of them cannot be replaced): the call answers
// that failure and no restart follows; the files replaced before it stay, and the stores answer what their
// directories hold, those files and the others alike.
TEST(BackupArea, ARestoreCutShortLeavesTheStoresAnsweringTheirDirectories) {
  fill();
  auto& tool = services();
  auto db = tool.kvdb->db("");
  std::vector<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    keys.push_back("cut_" + std::to_string(i));
    ASSERT_TRUE(db->set(keys.back(), orvik_kvdb::Bytes::copy_of("archived")));
  }
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(ok("backup", request("cut.zip", R"({"data":true})")), "{}");
  for (const auto& key : keys) ASSERT_TRUE(db->set(key, orvik_kvdb::Bytes::copy_of("newer")));
  ASSERT_TRUE(db->flush());
  // The last value file the restore puts in place (the archive's order) cannot be replaced.
  auto archive = velmar::tool::file::Archive::open((file_root() / ".backup/cut.zip").string(),
                                                   velmar::tool::file::Archive::Mode::Read);
  ASSERT_TRUE(archive);
  const auto order = velmar::tool::file::select_entries(*archive, {"data/db/*"},
                                                        util::paths::sys("/data/user/db").string());
  ASSERT_TRUE(order);
  fs::path last;
  for (const auto& e : *order) {
    if (e.dest.filename().string().starts_with("cut_")) last = e.dest;
  }
  Immutable stuck(last);
  if (!stuck.held()) GTEST_SKIP() << "the data root's file system has no immutable flag";
  Launches launches;
  EXPECT_EQ(error_of("restore", request("cut.zip", R"({"data":true})")).message,
            "Operation not permitted (os error 1)");
  EXPECT_TRUE(launches.all().empty());
  int archived = 0;
  for (const auto& key : keys) {
    const std::string on_disk = read_text(util::paths::sys("/data/user/db/0") / key);
    EXPECT_EQ(db->get(key), orvik_kvdb::Bytes::copy_of(on_disk)) << key;
    archived += on_disk == "archived" ? 1 : 0;
  }
  EXPECT_EQ(archived, 7);
  EXPECT_EQ(read_text(last), "newer");
  for (const auto& e : fs::directory_iterator(util::paths::sys("/data/user/db/0"))) {
    EXPECT_FALSE(orvik_kvdb::is_temp_file_name(e.path().filename().string())) << e.path();
  }
  ASSERT_TRUE(db->set(keys[0], orvik_kvdb::Bytes::copy_of("later")));  // the stores write again
  EXPECT_TRUE(db->flush());
}

// Stores that cannot write what they took before the hold (here: no pass of theirs begins): a restore is refused
// with the stores' text, before it has put anything in place, and the change is written once the disk takes it.
TEST(BackupArea, ARestoreWaitsForNothingTheStoresCouldNotWrite) {
  fill();
  auto& tool = services();
  EXPECT_EQ(ok("backup", request("held.zip", R"({"data":true})")), "{}");
  auto db = tool.kvdb->db("");
  orvik_kvdb::testing::hold_passes(true);
  ASSERT_TRUE(db->set("pose_p", orvik_kvdb::Bytes::copy_of("taken")));
  Launches launches;
  EXPECT_EQ(error_of("restore", request("held.zip", R"({"data":true})")).message,
            "the stores could not write the earlier changes in time: try again later");
  orvik_kvdb::testing::hold_passes(false);
  EXPECT_TRUE(launches.all().empty());
  EXPECT_TRUE(db->flush());
  EXPECT_EQ(read_text(util::paths::sys("/data/user/db/0/pose_p")), "taken");
  EXPECT_EQ(db->get("pose_p"), orvik_kvdb::Bytes::copy_of("taken"));
}

// The caller goes away (the peer-gone cancellation of its connection) while the writers are being stopped: the
// call still runs to its end, and the failed restart lets the stores write again; a restart that starts keeps
// them stopped.
TEST(BackupArea, ACallerThatLeavesMidCallLeavesNoStoreStopped) {
  fill();
  auto& tool = services();
  EXPECT_EQ(ok("backup", request("cfg.zip", R"({"config":true})")), "{}");
  const fs::path log_file = file_root() / "leave.log";
  test_support::LogCapture log(log_file);
  struct Case {
    const char* method;
    std::string params;
    bool restarts;
  };
  const Case cases[] = {{"restore", request("cfg.zip", kAll), false},
                        {"clean", args(R"({"config":true})"), false},
                        {"clean", args(R"({"tmp":true})"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.restarts ? ", restarting" : ""));
    Launches launches(c.restarts ? velmar::Result<void>{}
                                 : std::unexpected(velmar::Error::custom("reboot exited with status 1")));
    // Both threads of the blocking pool are taken, so the call waits in its first blocking step (stopping the
    // writers) until the cancellation has been emitted.
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool release = false;
    for (int i = 0; i < 2; ++i) {
      start_blocking([&] {
        std::unique_lock lock(m);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      });
    }
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered == 2; }));
    }
    CancellableCall call(c.method, c.params);
    call.cancel();
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    ASSERT_EQ(call.answer().wait_for(std::chrono::minutes(1)), std::future_status::ready);
    try {
      (void)call.answer().get();  // nobody reads it: only its arrival matters
    } catch (const std::exception&) {
    }
    EXPECT_EQ(launches.all().size(), 1u);
    const std::string key = std::string("left_") + c.method + (c.restarts ? "_r" : "");
    if (c.restarts) {
      // The restart is under way: the stores stay held and refuse changes, which no one would write.
      const auto refused = tool.kvdb->db("")->save_item(key, "kept");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().refused, orvik_kvdb::Refusal::Restoring);
      EXPECT_FALSE(tool.kvdb->db("")->flush(std::chrono::milliseconds(100)));
      orvik_kvdb::resume_all_writers();  // as the next start would
    } else {
      EXPECT_TRUE(log.wait_for(std::string("ERROR velmar::cmd::backup - ") + c.method +
                               ": the restart failed: error: reboot exited with status 1; the stores write again"));
    }
    ASSERT_TRUE(tool.kvdb->db("")->save_item(key, "kept"));
    EXPECT_TRUE(tool.kvdb->db("")->flush());
    EXPECT_TRUE(fs::exists(util::paths::sys("/data/user/db/0/data_" + key)));
  }
}

/// The exit's flag, raised for a scope as the exit's signal raises it.
struct Exiting {
  Exiting() { will_exit::EXITING.store(true); }
  ~Exiting() { will_exit::EXITING.store(false); }
  Exiting(const Exiting&) = delete;
  Exiting& operator=(const Exiting&) = delete;
};

// From the exit's signal on the disk is the stores' final write's: a restore or wipe is refused with the exit's
// reason, as a backup is, and changes nothing (the stores keep their newer values on disk and in memory, the user
// files theirs, nothing restarts, and the stores take changes still), whether the signal came before the call or
// while the stores were writing what they took for it. One whose files are in place when the exit begins (its
// restart then refused, as the stopped controller refuses it) did what it was asked: it is answered as done, and
// the stores stay held to the end, so that their final write puts nothing over those files. Before, a restore
// sent half a second after the signal rewrote every key and was answered "cmd error: Ignored".
TEST(BackupDuringTheExit, RestoreAndWipeChangeNothingOnceTheExitBegan) {
  fill();
  auto& tool = services();
  EXPECT_EQ(ok("backup", request("exit.zip", kAll)), "{}");
  auto user_db = tool.kvdb->db("");
  auto cfg = tool.user_cfg->db("");
  const fs::path cfg_file = util::paths::sys("/data/user/cfg/0/safe%2Fx");
  const fs::path item_file = util::paths::sys("/data/user/db/0/data_speed");
  const auto newer = [&] {
    ASSERT_TRUE(cfg->set("safe/x", orvik_kvdb::Bytes::copy_of("newer")));
    ASSERT_TRUE(user_db->save_item("speed", "newer"));
    ASSERT_TRUE(cfg->flush());
    ASSERT_TRUE(user_db->flush());
    write_text(file_root() / "prog.lua", "newer");
  };
  enum class When { BeforeTheCall, WhileTheStoresWrite };
  struct Case {
    const char* method;
    std::string params;
    When when;
  };
  const Case refused[] = {{"restore", request("exit.zip", kAll), When::BeforeTheCall},
                          {"restore", request("exit.zip", kAll), When::WhileTheStoresWrite},
                          {"clean", args(kAll), When::BeforeTheCall},
                          {"clean", args(kAll), When::WhileTheStoresWrite}};
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.method) + (c.when == When::BeforeTheCall ? ", before" : ", while the stores write"));
    newer();
    Launches launches;
    std::optional<jsonrpc_server::rpc::MethodResult> answer;
    if (c.when == When::BeforeTheCall) {
      Exiting exiting;
      answer = call(c.method, c.params);
    } else {
      // The stores' passes are held, so the call waits in the stores' hold (they refuse changes from its start)
      // while the signal comes.
      orvik_kvdb::testing::hold_passes(true);
      auto pending = start_call(c.method, c.params);
      const bool holding = eventually([&] {
        return user_db->set("probe", orvik_kvdb::Bytes::copy_of("p")) ==
               orvik_kvdb::Changed(std::unexpected(orvik_kvdb::Refusal::Restoring));
      });
      Exiting exiting;
      orvik_kvdb::testing::hold_passes(false);
      ASSERT_TRUE(holding) << "the call never held the stores";
      ASSERT_EQ(pending.wait_for(std::chrono::minutes(1)), std::future_status::ready);
      answer = pending.get();
    }
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer) << c.method << " answered " << **answer;
    EXPECT_EQ(answer->error().code, -32001);
    EXPECT_EQ(answer->error().message, will_exit::kExitRefusal);
    EXPECT_TRUE(launches.all().empty());
    EXPECT_EQ(read_text(cfg_file), "newer");
    EXPECT_EQ(read_text(item_file), "\"newer\"");
    EXPECT_EQ(cfg->get("safe/x"), orvik_kvdb::Bytes::copy_of("newer"));
    EXPECT_EQ(user_db->load_item("speed"), "newer");
    EXPECT_EQ(read_text(file_root() / "prog.lua"), "newer");
    EXPECT_TRUE(fs::exists(file_root() / ".dir_cell/main.lua"));
    // Not held: a change is taken and written.
    ASSERT_TRUE(user_db->save_item("after", c.method));
    EXPECT_TRUE(user_db->flush());
  }

  // The exit begins once the files are in place: the restart is refused, and the call is done all the same.
  const Case done[] = {{"restore", request("exit.zip", kAll), When::WhileTheStoresWrite},
                       {"clean", args(R"({"config":true,"data":true,"file":true})"), When::WhileTheStoresWrite}};
  for (const auto& c : done) {
    SCOPED_TRACE(c.method);
    newer();
    Launches launches([]() -> velmar::Result<void> {
      will_exit::EXITING.store(true);
      return std::unexpected(velmar::Error::custom("the controller stopped"));
    });
    const auto r = call(c.method, c.params);
    will_exit::EXITING.store(false);
    ASSERT_TRUE(r) << c.method << " answered " << r.error().message;
    EXPECT_EQ(*r, "{}");
    EXPECT_EQ(launches.all().size(), 1u);
    if (std::string_view(c.method) == "restore") {
      EXPECT_EQ(read_text(cfg_file), "1");
      EXPECT_EQ(read_text(item_file), "\"0.5\"");
      EXPECT_EQ(read_text(file_root() / "prog.lua"), "print(1)");
    } else {
      EXPECT_FALSE(fs::exists(cfg_file));
      EXPECT_FALSE(fs::exists(item_file));
      EXPECT_FALSE(fs::exists(file_root() / "prog.lua"));
    }
    // Held to the end: nothing the process holds is written over them.
    EXPECT_EQ(user_db->set("late", orvik_kvdb::Bytes::copy_of("x")),
              orvik_kvdb::Changed(std::unexpected(orvik_kvdb::Refusal::Restoring)));
    orvik_kvdb::resume_all_writers();  // as the next start would
  }
}

}  // namespace
}  // namespace file_backup_methods_test
