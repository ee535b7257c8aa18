#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <set>

#include <fmt/format.h>

#include "file_io.hpp"
#include "kvdb/kvdb.hpp"
#include "kvdb/testing/disk.hpp"
#include "kvdb/ops.hpp"
#include "kvdb/staged.hpp"
#include "kvdb/writers.hpp"
#include "sync_fault.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/fs.hpp"
#include "util/will_exit.hpp"

namespace orvik_kvdb {
namespace file_file_db_test {
namespace {

using namespace std::chrono_literals;

std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string read(const std::filesystem::path& p) { return util::fs::read_file(p).value(); }

void write(const std::filesystem::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

TEST(FileName, SerializerTable) {
  struct Case {
    std::string key, name;
  } cases[] = {
      {"kinematic/velocity_factor", "kinematic%2Fvelocity_factor"},
      {"safe/joint_limit", "safe%2Fjoint_limit"},
      {"pose_1", "pose_1"},
      {"a b", "a+b"},
      {"~", "%7E"},
      {"*-._09AZaz", "*-._09AZaz"},
      {"a+b&c=d%", "a%2Bb%26c%3Dd%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_to_file_name(c.key), c.name) << c.key;
    if (!c.name.empty()) {
      EXPECT_EQ(file_name_to_key(c.name), c.key) << c.name;
    }
  }
}

TEST(FileName, ParserReadsFormData) {
  struct Case {
    std::string name;
    std::optional<std::string> key;
  } cases[] = {
      {"a=b", "a"},
      {"&&x&y", "x"},
      {"&&&", std::nullopt},
      {"=v", ""},
      {"%zz%4", "%zz%4"},
      {"%ff", "\xEF\xBF\xBD"},         // a byte that is no UTF-8 becomes U+FFFD
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"%E2%82", "\xEF\xBF\xBD"},       // truncated sequence: one replacement (maximal subpart)
      {"%E2%82%AC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_to_key(c.name), c.key) << c.name;
}

TEST(DbOpMerger, LastOperationPerKeyWins) {
  DbOpMerger m;
  EXPECT_TRUE(m.empty());
  m.merge(op::Set{"a", Bytes::copy_of("1")});
  m.merge(op::Delete{"a"});          // set then delete: only the removal stays
  m.merge(op::Delete{"b"});
  m.merge(op::Set{"b", Bytes::copy_of("2")});  // delete then set: the value stays
  m.merge(op::DeleteMany{{"c"}});
  DbOps ops = std::move(m).into_ops();
  EXPECT_FALSE(ops.clear);
  ASSERT_EQ(ops.sets.size(), 1u);
  EXPECT_EQ(ops.sets.at("b"), "2");
  std::set<std::string> dels(ops.deletes.begin(), ops.deletes.end());
  EXPECT_EQ(dels, (std::set<std::string>{"a", "c"}));

  DbOpMerger c;
  c.merge(op::Set{"x", Bytes::copy_of("1")});
  c.merge(op::Clear{});
  c.merge(op::SetMany{{{"y", Bytes::copy_of("2")}}});
  DbOps cops = std::move(c).into_ops();
  EXPECT_TRUE(cops.clear);
  EXPECT_EQ(cops.sets.size(), 1u);
  EXPECT_TRUE(cops.sets.contains("y"));
  EXPECT_TRUE(cops.deletes.empty());
}

class FileDbTest : public ::testing::Test {
 protected:
  test_support::TempRoot root_;
  std::filesystem::path dir_ = root_.path() / "db" / "0";

  std::unique_ptr<FileDb> open() { return FileDb::open(dir_, 300ms).value(); }
};

TEST_F(FileDbTest, ReadsFromMemoryAndWritesBehind) {
  auto db = open();
  db->set("kinematic/velocity_factor", Bytes::copy_of("50"));
  EXPECT_EQ(db->get("kinematic/velocity_factor"), Bytes::copy_of("50"));  // before any file exists
  db->set("empty", Bytes{});
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(read(dir_ / "kinematic%2Fvelocity_factor"), "50");
  EXPECT_EQ(std::filesystem::file_size(dir_ / "empty"), 0u);
  db.reset();
  auto again = open();
  EXPECT_EQ(again->get("kinematic/velocity_factor"), Bytes::copy_of("50"));
  ASSERT_TRUE(again->get("empty").has_value());
  EXPECT_TRUE(again->get("empty")->empty());
}

TEST_F(FileDbTest, SetAndDeleteWithinOnePeriod) {
  std::filesystem::create_directories(dir_);
  write(dir_ / "old", "x");
  auto db = open();
  db->set("new", Bytes::copy_of("1"));
  db->remove("new");  // set then delete: no file
  db->set("old", Bytes::copy_of("2"));
  db->remove("old");  // existing file is removed
  db->remove("gone");
  db->set("back", Bytes::copy_of("1"));
  db->remove("back");
  db->set("back", Bytes::copy_of("2"));  // delete then set: the new value
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(files_in(dir_), (std::set<std::string>{"back"}));
  EXPECT_EQ(read(dir_ / "back"), "2");
}

TEST_F(FileDbTest, ClosingWritesPendingChanges) {
  {
    auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
    db->set("a", Bytes::copy_of("1"));
  }
  EXPECT_EQ(read(dir_ / "a"), "1");
}

TEST_F(FileDbTest, FlushAllReachesEveryStore) {
  auto a = FileDb::open(dir_, std::chrono::hours(1)).value();
  auto b = FileDb::open(root_.path() / "db" / "1", std::chrono::hours(1)).value();
  a->set("k", Bytes::copy_of("a"));
  b->set("k", Bytes::copy_of("b"));
  EXPECT_TRUE(flush_all());
  EXPECT_EQ(read(dir_ / "k"), "a");
  EXPECT_EQ(read(root_.path() / "db" / "1" / "k"), "b");
}

TEST_F(FileDbTest, StoppedWritersWriteWhatWasQueuedAndRefuseEveryChangeAfter) {
  auto a = FileDb::open(dir_, std::chrono::hours(1)).value();
  auto b = FileDb::open(root_.path() / "db" / "1", std::chrono::hours(1)).value();
  a->set("k", Bytes::copy_of("a"));
  b->set("gone", Bytes::copy_of("b"));
  ASSERT_TRUE(std::filesystem::exists(root_.path() / "db" / "1"));
  EXPECT_TRUE(stop_all_writers());
  EXPECT_EQ(read(dir_ / "k"), "a");
  EXPECT_EQ(read(root_.path() / "db" / "1" / "gone"), "b");
  // What a restore then puts into the directory stays as it is: later changes are refused, not kept in memory.
  write(dir_ / "k", "restored");
  const Changed refused = std::unexpected(Refusal::Restoring);
  EXPECT_EQ(a->set("k", Bytes::copy_of("newer")), refused);
  EXPECT_EQ(a->set("other", Bytes::copy_of("x")), refused);
  EXPECT_EQ(b->remove("gone"), refused);
  EXPECT_EQ(a->get("k"), Bytes::copy_of("a"));
  EXPECT_FALSE(a->get("other").has_value());
  EXPECT_EQ(b->get("gone"), Bytes::copy_of("b"));
  EXPECT_FALSE(a->flush(100ms));
  a.reset();  // closing writes nothing either
  EXPECT_EQ(read(dir_ / "k"), "restored");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other"));
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "db" / "1" / "gone"));
  resume_all_writers();  // the hold is process-wide: later tests start without it
}

TEST_F(FileDbTest, ResumedWritersTakeAndWriteChangesAgain) {
  auto a = FileDb::open(dir_, std::chrono::hours(1)).value();
  a->set("k", Bytes::copy_of("a"));
  EXPECT_TRUE(stop_all_writers());
  EXPECT_TRUE(stop_all_writers());  // a second stop, with nothing queued meanwhile: both must be undone
  write(dir_ / "k", "restored");
  const Changed refused = std::unexpected(Refusal::Restoring);
  EXPECT_EQ(a->set("later", Bytes::copy_of("x")), refused);
  auto c = FileDb::open(root_.path() / "db" / "2", std::chrono::hours(1)).value();  // opened meanwhile
  EXPECT_EQ(c->set("c", Bytes::copy_of("y")), refused);
  EXPECT_FALSE(c->flush(100ms));
  resume_all_writers();
  EXPECT_EQ(a->set("later", Bytes::copy_of("x")), refused);  // one stop is still in force
  EXPECT_FALSE(a->flush(100ms));

  resume_all_writers();
  EXPECT_TRUE(a->set("later", Bytes::copy_of("x")));
  EXPECT_TRUE(c->set("c", Bytes::copy_of("y")));
  EXPECT_TRUE(a->flush());
  EXPECT_TRUE(c->flush());
  EXPECT_EQ(read(dir_ / "later"), "x");
  EXPECT_EQ(read(root_.path() / "db" / "2" / "c"), "y");
  EXPECT_EQ(read(dir_ / "k"), "restored");  // what the writer had written before is not written again
  a->set("k", Bytes::copy_of("newest"));
  EXPECT_TRUE(flush_all());
  EXPECT_EQ(read(dir_ / "k"), "newest");
  resume_all_writers();  // none in force: nothing happens
  EXPECT_TRUE(flush_all());
}

// A restore or wipe that changed a held store's directory and is followed by no restart: the store reads the
// directory again before it writes again, so it never answers what the directory no longer holds; a store that is
// not held, or that has changes it took and did not write, keeps its memory.
TEST_F(FileDbTest, AHeldStoreReadsItsDirectoryAgain) {
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  const std::string long_key(300, 'k');
  db->set("a", Bytes::copy_of("1"));
  db->set("b", Bytes::copy_of("2"));
  db->set(long_key, Bytes::copy_of("long"));
  ASSERT_TRUE(db->flush());
  write(dir_ / "a", "restored");
  const auto not_held = db->reload();
  ASSERT_FALSE(not_held);
  EXPECT_EQ(not_held.error(), std::errc::device_or_resource_busy);
  EXPECT_EQ(db->get("a"), Bytes::copy_of("1"));

  db->set("queued", Bytes::copy_of("q"));
  ASSERT_TRUE(stop_all_writers());
  std::filesystem::remove(dir_ / "b");
  write(dir_ / "c%2Fd", "new");
  write(dir_ / "~tmp.5", "left by a kill");
  ASSERT_TRUE(db->reload());
  EXPECT_EQ(db->get("a"), Bytes::copy_of("restored"));
  EXPECT_FALSE(db->get("b").has_value());
  EXPECT_EQ(db->get("c/d"), Bytes::copy_of("new"));
  EXPECT_EQ(db->get(long_key), Bytes::copy_of("long"));
  EXPECT_EQ(db->get("queued"), Bytes::copy_of("q"));  // written before the hold
  const auto keys = db->scan_keys([](std::string_view) { return true; });
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), (std::set<std::string>{"a", "c/d", long_key, "queued"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "~tmp.5"));
  resume_all_writers();
  db->set("a", Bytes::copy_of("later"));
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(read(dir_ / "a"), "later");
  EXPECT_EQ(read(dir_ / "c%2Fd"), "new");
}

// A file replaced whole the stores' way by another writer: nothing of it shows before commit, and a staged file
// given up leaves the old content and no temporary file.
TEST_F(FileDbTest, AStagedFileReplacesItsTargetWholeAtCommit) {
  std::filesystem::create_directories(dir_);
  write(dir_ / "v", "old");
  {
    auto given_up = StagedFile::create(dir_ / "v").value();
    ASSERT_TRUE(given_up.append("half"));
  }
  EXPECT_EQ(files_in(dir_), (std::set<std::string>{"v"}));
  auto f = StagedFile::create(dir_ / "v").value();
  ASSERT_TRUE(f.append("ne"));
  ASSERT_TRUE(f.append("w"));
  ASSERT_TRUE(f.close());
  EXPECT_EQ(read(dir_ / "v"), "old");
  const auto staged = files_in(dir_);
  ASSERT_EQ(staged.size(), 2u);
  for (const auto& name : staged) EXPECT_TRUE(name == "v" || is_temp_file_name(name)) << name;
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(read(dir_ / "v"), "new");
  EXPECT_EQ(files_in(dir_), (std::set<std::string>{"v"}));
  auto g = StagedFile::create(dir_ / "w").value();  // a new file
  ASSERT_TRUE(g.sync());
  ASSERT_TRUE(g.commit());
  EXPECT_EQ(read(dir_ / "w"), "");
}

/// Runs `body` in a forked child, then takes the exit path with no grace period; the child's exit status.
int exit_in_child(const std::function<void()>& body) {
  testing::end_sync_threads();  // the child starts its own
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    will_exit::EXIT_TIME = 0;
    will_exit::exit(7);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The exit path writes what the stores hold, although they write only once an hour; stores held for a restore
// write nothing (the restored files stay as they are for the restart).
TEST_F(FileDbTest, TheExitWritesWhatTheStoresHoldUnlessTheyAreHeld) {
  const auto two = root_.path() / "db" / "1";
  EXPECT_EQ(exit_in_child([&] {
              // Open to the end, as the daemon's stores are: closing would write them.
              FileDb* a = FileDb::open(dir_, std::chrono::hours(1)).value().release();
              FileDb* b = FileDb::open(two, std::chrono::hours(1)).value().release();
              for (int i = 0; i < 50; ++i) a->set("k" + std::to_string(i), Bytes::copy_of(std::to_string(i)));
              b->set("gone", Bytes::copy_of("b"));
              b->remove("gone");
              b->set("last", Bytes::copy_of("b"));
            }),
            7);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(read(dir_ / ("k" + std::to_string(i))), std::to_string(i)) << i;
  EXPECT_EQ(files_in(two), (std::set<std::string>{"last"}));

  EXPECT_EQ(exit_in_child([&] {
              FileDb* b = FileDb::open(two, std::chrono::hours(1)).value().release();
              if (!stop_all_writers()) ::_exit(100);
              write(two / "last", "restored");
              if (b->set("last", Bytes::copy_of("newer")) || b->set("other", Bytes::copy_of("x"))) ::_exit(101);
            }),
            7);
  EXPECT_EQ(files_in(two), (std::set<std::string>{"last"}));
  EXPECT_EQ(read(two / "last"), "restored");
}

TEST_F(FileDbTest, OpenLoadsRegularFilesOnly) {
  std::filesystem::create_directories(dir_ / "sub");
  write(dir_ / "sub" / "inner", "no");
  write(dir_ / "a=b", "from a=b");
  write(dir_ / "&&&", "skipped");
  write(dir_ / "pose_1~tmp", "half written");  // temporary files as written by earlier versions
  write(dir_ / "~tmp", "half written");
  write(dir_ / "~tmp.0", "half written");
  write(dir_ / "~tmp.4711", "half written");
  // As written now: by this process, by one that has ended, and by one that still runs and may rename it yet.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string own = "~tmp." + std::to_string(::getpid()) + ".3";
  const std::string gone = "~tmp." + std::to_string(ended) + ".0";
  const std::string running = "~tmp.1.0";  // init's
  for (const std::string& tmp : {own, gone, running}) write(dir_ / tmp, "half written");
  write(dir_ / "b", "B");
  auto db = open();
  EXPECT_EQ(db->get("a"), Bytes::copy_of("from a=b"));
  EXPECT_EQ(db->get("b"), Bytes::copy_of("B"));
  EXPECT_FALSE(db->get("pose_1~tmp"));
  EXPECT_FALSE(db->get("pose_1"));
  std::vector<std::string> keys = db->scan_keys([](std::string_view) { return true; });
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), (std::set<std::string>{"a", "b"}));
  // the crash leftovers are cleaned up
  for (const std::string& tmp : {std::string("pose_1~tmp"), std::string("~tmp"), std::string("~tmp.0"),
                                 std::string("~tmp.4711"), own, gone}) {
    EXPECT_FALSE(std::filesystem::exists(dir_ / tmp)) << tmp;
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / running)) << "another running process's file was removed";
  EXPECT_FALSE(db->get(running));

  db->set("a", Bytes::copy_of("new"));  // writes the file "a"; "a=b" stays
  db->remove("x");
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(read(dir_ / "a"), "new");
  EXPECT_EQ(read(dir_ / "a=b"), "from a=b");
  EXPECT_EQ(read(dir_ / "sub" / "inner"), "no");
}

TEST_F(FileDbTest, UnreadableFileFailsTheOpen) {
  std::filesystem::create_directories(dir_);
  write(dir_ / "ok", "1");
  // A regular file whose read fails, even for root: offset 0 of a process's memory is never mapped.
  std::filesystem::create_symlink("/proc/self/mem", dir_ / "bad");
  auto db = FileDb::open(dir_, 300ms);
  ASSERT_FALSE(db.has_value());
  std::filesystem::remove(dir_ / "bad");
  EXPECT_TRUE(FileDb::open(dir_, 300ms).has_value());
}

// Two processes never write one directory: a store opened in a second process while another has it open (a second
// daemon that reaches the first's stores through a link or a mount of a folder above them, or any other program
// using the store) is refused, names the holder, and reads or removes nothing there, not even the temporary files
// of the holder's writes; the holder goes on writing, and once it has closed the store the second process opens
// it with the holder's last values. When both opened it, each wrote its keys over the other's files, and the
// files held whichever wrote last.
TEST_F(FileDbTest, ASecondProcessIsRefusedTheDirectoryAnotherHolds) {
  constexpr int kKeys = 24;
  std::filesystem::create_directories(dir_);
  const auto value = [](int k, int round) { return fmt::format("c{}={}", k, round); };
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  testing::end_sync_threads();  // the child starts its own
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    auto db = FileDb::open(dir_, 1ms);
    if (!db) ::_exit(2);
    for (int round = 0; round < 2; ++round) {
      for (int k = 0; k < kKeys; ++k) {
        if (!(*db)->set(fmt::format("c{}", k), Bytes::copy_of(value(k, round)))) ::_exit(3);
      }
      if (!(*db)->flush()) ::_exit(4);
      if (round > 0) break;
      // A write of its own under way: its temporary file is there while the other process tries to open.
      write(dir_ / ("~tmp." + std::to_string(::getpid()) + ".99"), "under way");
      char b = 0;
      if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &b, 1) != 1) ::_exit(5);
      std::filesystem::remove(dir_ / ("~tmp." + std::to_string(::getpid()) + ".99"));
    }
    db->reset();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  const auto before = files_in(dir_);
  {
    test_support::LogCapture log(root_.path() / "log.txt");
    const auto refused = FileDb::open(dir_, 1ms);
    ASSERT_FALSE(refused) << "a second process opened the store another holds";
    EXPECT_EQ(refused.error(), std::errc::device_or_resource_busy) << refused.error().message();
    EXPECT_TRUE(log.wait_for(fmt::format("ERROR orvik_kvdb::file_db - the store {} is not opened: the directory {} is "
                                         "held by process {}",
                                         dir_.string(), dir_.string(), pid)));
  }
  EXPECT_EQ(files_in(dir_), before) << "the refused open removed files of the holder";
  EXPECT_EQ(read(dir_ / "c0"), value(0, 0));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder's: " << status;
  ::close(ready[0]);
  ::close(go[1]);
  auto db = FileDb::open(dir_, 1ms);
  ASSERT_TRUE(db) << "the store of an ended holder was not opened: " << db.error().message();
  for (int k = 0; k < kKeys; ++k) EXPECT_EQ((*db)->get(fmt::format("c{}", k)), Bytes::copy_of(value(k, 1))) << k;
  for (const auto& name : files_in(dir_)) EXPECT_FALSE(is_temp_file_name(name)) << name;
}

TEST_F(FileDbTest, ReadsAndScans) {
  auto db = open();
  db->set("a", Bytes::copy_of("1"));
  db->set("b", Bytes::copy_of("2"));
  std::vector<std::string> keys = {"a", "zz", "a"};
  KeyMap<Bytes> got = db->get_many(keys);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at("a"), "1");
  std::vector<std::string> none = {"x", "y"};
  EXPECT_TRUE(db->get_many(none).empty());
  EXPECT_TRUE(db->scan_keys([](std::string_view) { return false; }).empty());
  // a read shares the stored bytes
  EXPECT_TRUE(db->get("a")->same_buffer(*db->get("a")));
}

TEST_F(FileDbTest, FsdbExecAppliesEachKind) {
  std::filesystem::create_directories(dir_ / "sub");
  ASSERT_TRUE(fsdb_exec(dir_, op::SetMany{{{"a", Bytes::copy_of("1")}, {"b/c", Bytes::copy_of("2")}}}));
  EXPECT_EQ(read(dir_ / "b%2Fc"), "2");
  ASSERT_TRUE(fsdb_exec(dir_, op::Delete{"missing"}));
  ASSERT_TRUE(fsdb_exec(dir_, op::DeleteMany{{"a", "missing"}}));
  EXPECT_EQ(files_in(dir_), (std::set<std::string>{"b%2Fc", "sub"}));
  ASSERT_TRUE(fsdb_exec(dir_, op::Clear{}));
  EXPECT_EQ(files_in(dir_), (std::set<std::string>{"sub"}));
}

TEST_F(FileDbTest, SetManyWritesEveryEntryItCan) {
  std::filesystem::create_directories(dir_ / "taken" / "inside");  // a directory where a value file would go
  auto r = fsdb_exec(dir_, op::SetMany{{{"a", Bytes::copy_of("1")}, {"taken", Bytes::copy_of("2")},
                                       {"b", Bytes::copy_of("3")}, {"c", Bytes::copy_of("4")}}});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(files_in(dir_), (std::set<std::string>{"a", "b", "c", "taken"}));
}

TEST_F(FileDbTest, LargeBatchesLandWhole) {
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  for (int i = 0; i < 40; ++i) db->set("k" + std::to_string(i), Bytes::copy_of(std::string(100 + i, 'x')));
  db->remove("k3");
  ASSERT_TRUE(db->flush());
  std::set<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    if (i == 3) continue;
    expected.insert("k" + std::to_string(i));
    EXPECT_EQ(read(dir_ / ("k" + std::to_string(i))), std::string(100 + i, 'x'));
  }
  EXPECT_EQ(files_in(dir_), expected);  // no temporary file is left
  op::SetMany many;
  for (int i = 0; i < 20; ++i) many.values.emplace("m" + std::to_string(i), Bytes::copy_of("v"));
  ASSERT_TRUE(fsdb_exec(dir_, many));
  EXPECT_EQ(files_in(dir_).size(), expected.size() + 20);
}

// The temporary file of a write is short, so every name the file system takes is written under the key's own
// name; a key whose name would be longer is written under a short name of its own, holding the key.
TEST_F(FileDbTest, KeysOfEveryLengthLand) {
  std::filesystem::create_directories(dir_);
  const long max = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GE(max, static_cast<long>(kMaxFileName));
  const auto key_of_name_length = [](std::size_t n) { return "a/" + std::string(n - 4, 'k'); };
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  std::set<std::string> names;
  for (std::size_t n = kMaxFileName - 4; n <= kMaxFileName; ++n) {
    db->set(key_of_name_length(n), Bytes::copy_of(std::to_string(n)));
    names.insert(key_to_file_name(key_of_name_length(n)));
  }
  ASSERT_EQ(key_to_file_name(key_of_name_length(kMaxFileName)).size(), kMaxFileName);
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(files_in(dir_), names);

  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<std::string> long_keys = {
      key_of_name_length(kMaxFileName + 1),
      "data_" + repeat("\xE4\xB8\xAD", 28),  // 28 CJK characters
      "data_" + std::string(84, '/'),
      "data_" + repeat("\xC3\xA9", 125),  // 125 "é"
      std::string(188, 'k') + std::string(40, '/'),  // the readable start ends before an escape
      std::string(189, 'k') + std::string(40, '/'),
      std::string(1000, 'x'),
      std::string(999, 'x') + "y",  // the same readable start
      std::string("a\nb\n", 4) + std::string(300, '\0'),
  };
  for (std::size_t i = 0; i < long_keys.size(); ++i) db->set(long_keys[i], Bytes::copy_of("v" + std::to_string(i)));
  ASSERT_TRUE(db->flush());
  const std::set<std::string> all = files_in(dir_);
  EXPECT_EQ(all.size(), names.size() + long_keys.size());
  for (const auto& name : all) {
    EXPECT_LE(name.size(), kMaxFileName) << name;
    EXPECT_EQ(names.contains(name), name.find('~') == std::string::npos) << name;
  }
  EXPECT_EQ(all.count(file_name_of(long_keys[4])), 1u);
  EXPECT_EQ(file_name_of(long_keys[4]).substr(0, 189), std::string(188, 'k') + "~");
  EXPECT_EQ(file_name_of(long_keys[5]).substr(0, 190), std::string(189, 'k') + "~");

  db.reset();
  auto again = open();
  for (std::size_t n = kMaxFileName - 4; n <= kMaxFileName; ++n) {
    EXPECT_EQ(again->get(key_of_name_length(n)), Bytes::copy_of(std::to_string(n))) << n;
  }
  for (std::size_t i = 0; i < long_keys.size(); ++i) {
    EXPECT_EQ(again->get(long_keys[i]), Bytes::copy_of("v" + std::to_string(i))) << i;
  }
  EXPECT_EQ(again->scan_keys([](std::string_view) { return true; }).size(), all.size());
  // Replaced and removed like any other key.
  again->set(long_keys[1], Bytes::copy_of("new"));
  for (std::size_t i = 2; i < long_keys.size(); ++i) again->remove(long_keys[i]);
  ASSERT_TRUE(again->flush());
  names.insert(file_name_of(long_keys[0]));
  names.insert(file_name_of(long_keys[1]));
  EXPECT_EQ(files_in(dir_), names);
  again.reset();
  EXPECT_EQ(open()->get(long_keys[1]), Bytes::copy_of("new"));
}

// What a directory already holds is read as before: a "~" in a name is a long key's mark only when the file
// holds that key.
TEST_F(FileDbTest, NamesLikeALongKeysAreReadAsBeforeUnlessTheyHoldTheirKey) {
  std::filesystem::create_directories(dir_);
  const std::string key(300, 'q');
  const std::string name = file_name_of(key);
  const std::string shaped = std::string(190, 'k') + "~" + std::string(64, 'a');  // no key of its own
  const std::string other = std::string(190, 'k') + "~" + std::string(64, 'b');
  const std::string cut = name.substr(0, 100) + "~" + name.substr(191);  // the key's hash after another start
  const std::string head = std::to_string(key.size()) + "\n" + key;
  struct Case {
    std::string name, content, key, value;
  } cases[] = {
      {"a~b", "1", "a~b", "1"},
      {shaped, "2", shaped, "2"},
      {other, head + "3", other, head + "3"},  // holds a key whose name is another
      {name, "4", name, "4"},                  // the key's name without the key in it
      {cut, head + "5", cut, head + "5"},
  };
  for (const auto& c : cases) write(dir_ / c.name, c.content);
  auto db = open();
  for (const auto& c : cases) EXPECT_EQ(db->get(c.key), Bytes::copy_of(c.value)) << c.name;
  EXPECT_FALSE(db->get(key).has_value());
  write(dir_ / name, head + "6");
  db.reset();
  EXPECT_EQ(open()->get(key), Bytes::copy_of("6"));
}

// A key whose file name is taken by a directory cannot be written: it stays in memory only, and no flush
// succeeds until the key is written.
TEST_F(FileDbTest, AKeyThatCannotBeWrittenStaysInMemoryOnly) {
  std::filesystem::create_directories(dir_ / "blocked" / "inside");
  test_support::LogCapture log(root_.path() / "log.txt");
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  db->set("blocked", Bytes::copy_of("x"));
  EXPECT_FALSE(db->flush());
  EXPECT_TRUE(log.wait_for("the key stays in memory only"));
  EXPECT_EQ(db->get("blocked"), Bytes::copy_of("x"));
  db->set("short", Bytes::copy_of("s"));
  EXPECT_FALSE(db->flush());  // the blocked key is still not on disk
  EXPECT_EQ(read(dir_ / "short"), "s");
  std::filesystem::remove_all(dir_ / "blocked");
  db->set("blocked", Bytes::copy_of("y"));
  EXPECT_TRUE(db->flush());
  EXPECT_EQ(read(dir_ / "blocked"), "y");
  EXPECT_EQ(files_in(dir_), (std::set<std::string>{"blocked", "short"}));  // no temporary file is left
}

// A batch syncs the data of its own files and its directory, never the whole file system (which would also
// wait for every other program's unwritten data), whatever its size.
TEST_F(FileDbTest, WritesSyncOnlyTheStoresOwnFiles) {
  auto db = FileDb::open(dir_, std::chrono::hours(1)).value();
  const std::filesystem::path dir = std::filesystem::canonical(dir_);
  write(root_.path() / "other", std::string(1 << 20, 'o'));  // another program's unwritten data
  for (const int batch : {3, 40, 150}) {
    test_fault::SyncLog syncs;
    for (int i = 0; i < batch; ++i) db->set("b" + std::to_string(batch) + "_" + std::to_string(i), Bytes::copy_of("v"));
    ASSERT_TRUE(db->flush());
    EXPECT_EQ(syncs.syncfs_calls(), 0) << batch;
    int files = 0, dirs = 0;
    for (const auto& p : syncs.synced()) {
      if (p == dir) {
        ++dirs;
      } else {
        EXPECT_EQ(p.parent_path(), dir) << p;
        ++files;
      }
    }
    EXPECT_EQ(files, batch);
    EXPECT_GE(dirs, 1) << batch;
  }
  EXPECT_EQ(files_in(dir_).size(), 3u + 40u + 150u);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// However many files a batch has and however long their syncs take, the writer holds at most a window of them
// open (the daemon's servers share the process's descriptors): with every sync held, the batch stops staging
// once the window is full, and lands whole once the syncs go through.
TEST_F(FileDbTest, ABatchHoldsAWindowOfFilesOpenAtMost) {
  std::filesystem::create_directories(dir_);
  constexpr int kBatch = 3 * static_cast<int>(detail::kSyncWindow);
  op::SetMany many;
  for (int i = 0; i < kBatch; ++i) many.values.emplace("k" + std::to_string(i), Bytes::copy_of("held"));
  const std::size_t before = open_descriptors();
  std::thread pass;
  test_fault::SyncGate gate("held");  // opened, whatever happens, before the pass is joined
  pass = std::thread([&] { EXPECT_TRUE(fsdb_exec(dir_, many)); });
  // The threads syncing the window, each holding one sync (the calling thread waits to rename them).
  const int holders = static_cast<int>(detail::kSyncThreads);
  const auto never = std::chrono::steady_clock::now() + 60s;
  while (gate.waiting() < holders && std::chrono::steady_clock::now() < never) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gate.waiting(), holders);
  EXPECT_LE(open_descriptors(), before + detail::kSyncWindow + 1);  // the directory's, for its sync, at most
  std::size_t staged = 0;
  for (const auto& name : files_in(dir_)) staged += is_temp_file_name(name) ? 1 : 0;
  EXPECT_EQ(staged, detail::kSyncWindow);
  gate.open();
  pass.join();
  const auto landed = files_in(dir_);
  EXPECT_EQ(landed.size(), static_cast<std::size_t>(kBatch));  // no temporary file is left
  EXPECT_EQ(read(dir_ / ("k" + std::to_string(kBatch - 1))), "held");
  EXPECT_EQ(open_descriptors(), before);
}

// A change counts as written once the directory holding its new name is synced; a failed sync is retried at
// the following passes, and no flush reports success meanwhile.
TEST_F(FileDbTest, FailedDirectorySyncIsRetried) {
  test_support::LogCapture log(root_.path() / "log.txt");
  auto db = FileDb::open(dir_, 20ms).value();
  struct Step {
    const char* what;
    std::function<void()> change;
    std::set<std::string> files;
  } steps[] = {
      {"set", [&] { db->set("a", Bytes::copy_of("1")); }, {"a"}},
      {"delete", [&] { db->remove("a"); }, {}},
  };
  for (const auto& step : steps) {
    test_fault::DirSyncFault fault(dir_);
    step.change();
    EXPECT_FALSE(db->flush()) << step.what;
    EXPECT_GT(fault.failed(), 0) << step.what;
    EXPECT_FALSE(db->flush()) << step.what;  // nothing new, but the change is not durable yet
    fault.heal();
    // The next pass syncs without being asked to.
    for (int i = 0; i < 6000 && fault.passed() == 0; ++i) std::this_thread::sleep_for(10ms);  // a minute: never
    EXPECT_GT(fault.passed(), 0) << step.what;
    EXPECT_TRUE(db->flush()) << step.what;
    EXPECT_EQ(files_in(dir_), step.files) << step.what;
  }
  EXPECT_TRUE(log.wait_for("syncing " + dir_.string() + " failed: Input/output error"));

  // The executor reports the failed sync too.
  test_fault::DirSyncFault fault(dir_);
  EXPECT_FALSE(fsdb_exec(dir_, op::Set{"b", Bytes::copy_of("2")}));
}

TEST_F(FileDbTest, NewFilesFollowTheUmask) {
  std::filesystem::create_directories(dir_.parent_path());
  const mode_t old = ::umask(022);
  ASSERT_TRUE(fsdb_exec(dir_.parent_path(), op::Set{"m", Bytes::copy_of("1")}));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.parent_path() / "m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace file_file_db_test
}  // namespace orvik_kvdb

namespace orvik_kvdb {
namespace file_file_db_test {
namespace {

// Readers and writers on one store at once: every read sees a whole value that some writer set, and the
// directory ends with the values memory ends with.
TEST(Concurrency, ReadersAndWritersShareOneStore) {
  test_support::TempRoot root;
  auto db = FileDb::open(root.path() / "db", std::chrono::milliseconds(2)).value();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 3000; ++i) {
        const std::string key = "k" + std::to_string(i % 17);
        if (i % 11 == 0) {
          db->remove(key);
        } else {
          db->set(key, Bytes::copy_of(std::string(static_cast<std::size_t>(1 + (i + w) % 50), static_cast<char>('a' + w))));
        }
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        for (int k = 0; k < 17; ++k) {
          if (auto v = db->get("k" + std::to_string(k))) {
            const std::string_view s = v->view();
            if (s.empty() || s.find_first_not_of(s[0]) != std::string_view::npos) ++bad;
          }
        }
      }
    });
  }
  for (int w = 0; w < 3; ++w) threads[w].join();
  stop = true;
  for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_TRUE(db->flush());
  auto again = FileDb::open(root.path() / "db", std::chrono::milliseconds(300)).value();
  for (int k = 0; k < 17; ++k) {
    const std::string key = "k" + std::to_string(k);
    EXPECT_EQ(again->get(key), db->get(key)) << key;
  }
}

}  // namespace
}  // namespace file_file_db_test
}  // namespace orvik_kvdb
