// A restore puts its files in place whole: refused for space it changes nothing, killed at any moment it leaves
// every file it restores old and removes nothing, or every one new (the next start finishing it once it was
// decided), a restored store holds what the archive holds and nothing else, and one cut short while it renames
// keeps the files renamed before the failure and nothing else of it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvdb/dbs.hpp"
#include "kvdb/kvdb.hpp"
#include "kvdb/ops.hpp"
#include "orvik/backup.pb.h"
#include "task/backup.hpp"
#include "task/file.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"

namespace file_backup_test {
namespace {

namespace fs = std::filesystem;
namespace file = velmar::tool::file;
using namespace std::chrono_literals;

orvik::backup::Options data_set() {
  orvik::backup::Options o;
  o.set_data(true);
  return o;
}

/// A restore as the operation makes it: every file staged, then put in place.
file::FileResult<void> restore_files(const file::FileSystem& files, std::string_view name) {
  auto r = file::open_restore(files, name, data_set());
  if (!r) return std::unexpected(r.error());
  if (auto s = r->stage(); !s) return s;
  return r->commit();
}

fs::path user_db() { return util::paths::sys("/data/user/db/0"); }
file::FileSystem user_files() { return file::FileSystem(util::paths::sys("/data/user/file").string()); }

/// Every regular file of `dir` (not below it), by name.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = util::fs::read_file(e.path()).value();
  }
  return out;
}

/// The names whose files differ between `got` and `want`, with the sizes they have ("k3: 4096 of 8192 bytes").
std::vector<std::string> differing(const std::map<std::string, std::string>& got,
                                   const std::map<std::string, std::string>& want) {
  std::vector<std::string> out;
  for (const auto& [name, v] : want) {
    const auto it = got.find(name);
    if (it == got.end()) {
      out.push_back(name + ": missing");
    } else if (it->second != v) {
      out.push_back(name + ": " + std::to_string(it->second.size()) + " of " + std::to_string(v.size()) + " bytes");
    }
  }
  for (const auto& [name, v] : got) {
    if (!want.contains(name)) out.push_back(name + ": not expected");
  }
  return out;
}

/// The temporary files anywhere below `dir` but the user's own `kept` ones, and the restore's note and mark.
std::vector<std::string> leftovers(const fs::path& dir, const std::vector<fs::path>& kept = {}) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (orvik_kvdb::is_temp_file_name(e.path().filename().string()) &&
        std::find(kept.begin(), kept.end(), e.path()) == kept.end()) {
      out.push_back(e.path().string());
    }
  }
  if (fs::exists(util::paths::sys(file::kRestoreNote))) out.push_back("the note");
  if (fs::exists(util::paths::sys(file::kRestoreMark))) out.push_back("the mark");
  if (fs::exists(util::paths::sys(file::kRestoreMarkSums))) out.push_back("the mark's sums");
  return out;
}

/// The data root on a small tmpfs of its own.
class SmallDataRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = util::paths::sys("/data");
    fs::create_directories(data_);
    if (::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=4m") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
  }

  /// Writes a file until the data root has `leave` bytes left.
  void fill(std::size_t leave) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(data_.c_str(), &st), 0);
    const std::size_t free_bytes = st.f_bavail * st.f_frsize;
    ASSERT_GT(free_bytes, leave);
    ASSERT_TRUE(util::fs::write_file_atomic(data_ / "filler", std::string(free_bytes - leave, 'f')));
  }

  test_support::TempRoot root_;
  fs::path data_;
  bool mounted_ = false;
};

// 200 values of 8 KiB in the archive, each key overwritten since with a small value, 200 KiB left: the restore
// is refused with the system's reason and every file keeps its newer value whole; with room it restores them all.
TEST_F(SmallDataRoot, ARestoreShortOfSpaceChangesNothing) {
  auto dbs = orvik_kvdb::dbs::Dbs::open(util::paths::sys(orvik_kvdb::dbs::kUserDb));
  auto db = dbs->db("");
  std::mt19937 rng(7);
  std::map<std::string, std::string> archived;
  for (int i = 0; i < 200; ++i) {
    std::string v(8192, 'a');
    for (char& c : v) c = static_cast<char>('a' + rng() % 26);
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(db->set(key, orvik_kvdb::Bytes::copy_of(v)));
    archived[key] = std::move(v);
  }
  ASSERT_TRUE(db->flush());
  ASSERT_TRUE(file::backup(user_files(), "rf.zip", data_set(), {}));
  for (const auto& [key, v] : archived) ASSERT_TRUE(db->set(key, orvik_kvdb::Bytes::copy_of("newer " + key)));
  ASSERT_TRUE(db->flush());
  const auto newer = files_of(user_db());
  ASSERT_EQ(newer.size(), archived.size());

  fill(200 * 1024);
  const auto refused = restore_files(user_files(), "rf.zip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "No space left on device (os error 28)");
  EXPECT_EQ(differing(files_of(user_db()), newer), std::vector<std::string>{});
  EXPECT_EQ(leftovers(data_), std::vector<std::string>{});

  fs::remove(data_ / "filler");
  ASSERT_TRUE(restore_files(user_files(), "rf.zip"));
  EXPECT_EQ(differing(files_of(user_db()), archived), std::vector<std::string>{});
  EXPECT_EQ(leftovers(data_), std::vector<std::string>{});
}

/// A data root of its own on a memory file system where there is one (the page cache survives a process's
/// death on any file system; memory keeps the rounds quick).
class FastRoot {
 public:
  FastRoot() {
    if (fs::is_directory("/dev/shm")) {
      path_ = fs::path("/dev/shm") / ("orvik-restore-" + std::to_string(::getpid()));
      fs::remove_all(path_);
      fs::create_directories(path_);
      if (const char* prev = std::getenv("ORVIK_ROOT")) previous_ = prev;
      ::setenv("ORVIK_ROOT", path_.c_str(), 1);
    } else {
      fallback_.emplace();
      path_ = fallback_->path();
    }
  }
  ~FastRoot() {
    if (fallback_) return;
    if (previous_) {
      ::setenv("ORVIK_ROOT", previous_->c_str(), 1);
    } else {
      ::unsetenv("ORVIK_ROOT");
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
  std::optional<std::string> previous_;
  std::optional<test_support::TempRoot> fallback_;
};

// A restore killed at random moments, each round from the same old files: after the next start (what it left is
// cleared, the store opened) every value file and user file holds its old or its new content, whole.
TEST(RestoreKilled, EveryFileIsWholeOldOrNew) {
  FastRoot root;
  constexpr std::size_t kSize = std::size_t{1} << 18;
  const std::string old_value(kSize, 'o');
  const std::string new_value(kSize, 'n');
  std::vector<fs::path> paths;
  for (int i = 0; i < 12; ++i) paths.push_back(user_db() / ("v" + std::to_string(i)));
  for (int i = 0; i < 2; ++i) paths.push_back(util::paths::sys("/data/user/file/.dir_x") / ("f" + std::to_string(i)));
  fs::create_directories(user_db());
  fs::create_directories(util::paths::sys("/data/user/file/.dir_x"));
  const auto set_all = [&](const std::string& v) {
    for (const auto& p : paths) ASSERT_TRUE(util::fs::write_file_atomic(p, v));
  };
  set_all(new_value);
  ASSERT_TRUE(file::backup(user_files(), "big.zip", data_set(), {}));

  // How long one restore takes here: the kills fall within twice that (a forked child runs slower at first).
  set_all(old_value);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(restore_files(user_files(), "big.zip"));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::int64_t> after_us(0, 2 * took.count());
  int cut = 0;
  int mixed = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    set_all(old_value);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const char b = 1;
      if (::write(ready[1], &b, 1) != 1) ::_exit(3);
      ::_exit(restore_files(user_files(), "big.zip") ? 0 : 4);
    }
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(after_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      ++cut;
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    file::settle_restore();  // the next start
    auto db = orvik_kvdb::FileDb::open(user_db(), 300ms);
    ASSERT_TRUE(db.has_value());
    int olds = 0;
    for (const auto& p : paths) {
      const std::string v = util::fs::read_file(p).value();
      EXPECT_TRUE(v == old_value || v == new_value) << p << ": " << v.size() << " bytes";
      olds += v == old_value ? 1 : 0;
      if (p.parent_path() == user_db()) {
        EXPECT_EQ((*db)->get(p.filename().string()), orvik_kvdb::Bytes::copy_of(v));
      }
    }
    mixed += olds > 0 && olds < static_cast<int>(paths.size()) ? 1 : 0;
    EXPECT_EQ(leftovers(root.path()), std::vector<std::string>{});
  }
  std::printf("%d of 24 restores cut short\n", cut);
  EXPECT_GT(cut, 0);
  EXPECT_EQ(mixed, 0) << "restores cut short left some files old and others new";
}

// The rename of one file in the middle fails (its target became a directory after the files were staged): the
// restore answers that failure, the files renamed before it hold their new content, the others their old one,
// and nothing staged is left.
TEST(RestoreCutShort, KeepsTheFilesRenamedBeforeTheFailureAndNothingElse) {
  FastRoot root;
  fs::create_directories(user_db());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(util::fs::write_file_atomic(user_db() / ("v" + std::to_string(i)), "new"));
  ASSERT_TRUE(file::backup(user_files(), "b.zip", data_set(), {}));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(util::fs::write_file_atomic(user_db() / ("v" + std::to_string(i)), "old"));
  // The order in which the restore puts them in place: the archive's.
  auto archive =
      file::Archive::open(util::paths::sys("/data/user/file/.backup/b.zip").string(), file::Archive::Mode::Read);
  ASSERT_TRUE(archive);
  const auto order =
      file::select_entries(*archive, {"data/db/*"}, util::paths::sys(orvik_kvdb::dbs::kUserDb).string()).value();
  ASSERT_EQ(order.size(), 6u);

  auto restore = file::open_restore(user_files(), "b.zip", data_set());
  ASSERT_TRUE(restore);
  ASSERT_TRUE(restore->stage());
  fs::remove(order[3].dest);
  fs::create_directory(order[3].dest);
  const auto cut = restore->commit();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(), "Is a directory (os error 21)");
  EXPECT_TRUE(restore->changed());
  restore = std::unexpected(cut.error());  // dropped
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == 3) continue;
    EXPECT_EQ(util::fs::read_file(order[i].dest).value(), i < 3 ? "new" : "old") << order[i].dest;
  }
  EXPECT_TRUE(fs::is_directory(order[3].dest));
  EXPECT_EQ(leftovers(root.path()), std::vector<std::string>{});
}


/// Every regular file below each of `dirs` but the backup directory, by its path below the data root.
std::map<std::string, std::string> tree_of(const std::vector<fs::path>& dirs) {
  std::map<std::string, std::string> out;
  const fs::path root = util::paths::sys("/");
  for (const fs::path& dir : dirs) {
    if (!fs::exists(dir)) continue;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == file::kBackupDir) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) {
        out[it->path().lexically_relative(root).string()] = util::fs::read_file(it->path()).value();
      }
    }
  }
  return out;
}

void write_tree(const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) {
    const fs::path p = util::paths::sys("/") / rel;
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(util::fs::write_file_atomic(p, content));
  }
}

orvik::backup::Options data_and_config() {
  orvik::backup::Options o;
  o.set_data(true);
  o.set_config(true);
  return o;
}

/// A restore of `name` with data_and_config(), its steps reported to `hook`.
file::FileResult<void> restore_with(const file::FileSystem& files, std::string_view name, file::Restore::StepHook hook) {
  auto r = file::open_restore(files, name, data_and_config());
  if (!r) return std::unexpected(r.error());
  r->on_step(std::move(hook));
  if (auto s = r->stage(); !s) return s;
  return r->commit();
}

// A restore of two stores (two databases of one, a named directory's among them) and user files, over stores
// holding keys the archive lacks, killed after each of its steps in turn: after the next start (the restore
// settled, the stores opened) every file is as it was before the restore, or every file is as the archive has it
// and the keys it lacks are gone, never a mix; from the mark on, always the latter. The user's files whose names
// only look temporary, in a restored folder and in its parent, stay in every case.
TEST(RestoreKilledAtEachStep, LeavesEverythingOldOrEverythingRestored) {
  FastRoot root;
  const std::vector<fs::path> dirs = {util::paths::sys("/data/user/db"), util::paths::sys("/data/user/cfg"),
                                      util::paths::sys("/data/user/file")};
  std::map<std::string, std::string> restored;
  for (const char* key : {"k0", "k1", "k2"}) {
    restored[std::string("data/user/db/0/") + key] = std::string("new ") + key;
    restored[std::string("data/user/db/1/") + key] = std::string("new 1 ") + key;
  }
  restored["data/user/cfg/0/c0"] = "new c0";
  restored["data/user/file/.dir_x/f"] = "new f";
  restored["data/user/file/.top"] = "new top";
  write_tree(restored);
  ASSERT_TRUE(file::backup(user_files(), "s.zip", data_and_config(), {}));
  std::map<std::string, std::string> old;
  for (const auto& [rel, content] : restored) old[rel] = "old " + content.substr(4);
  old["data/user/db/0/gone"] = "a key set since";
  old["data/user/db/1/gone"] = "a key set since";
  old["data/user/cfg/0/gone"] = "a key set since";
  std::vector<fs::path> users_own;
  for (const char* dir : {"data/user/file/.dir_x/", "data/user/file/"}) {
    for (const char* name : {"draft~tmp", "~tmp.5.7", "~tmp.9"}) {
      old[std::string(dir) + name] = "the user's own";
      restored[std::string(dir) + name] = "the user's own";
      users_own.push_back(util::paths::sys("/") / dir / name);
    }
  }
  const auto reset = [&] {
    for (const fs::path& d : dirs) {
      for (const auto& e : fs::directory_iterator(d)) {
        if (e.path().filename() != file::kBackupDir) fs::remove_all(e.path());
      }
    }
    write_tree(old);
  };

  // The steps of a whole restore, by name.
  reset();
  std::vector<std::string> steps;
  ASSERT_TRUE(restore_with(user_files(), "s.zip", [&](std::string_view step) { steps.emplace_back(step); }));
  EXPECT_EQ(tree_of(dirs), restored);
  const auto marked = std::find(steps.begin(), steps.end(), "marked");
  ASSERT_NE(marked, steps.end());
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "removed"), 3);

  for (std::size_t kill_at = 0; kill_at < steps.size(); ++kill_at) {
    SCOPED_TRACE("killed after step " + std::to_string(kill_at) + ", " + steps[kill_at]);
    reset();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::size_t n = 0;
      (void)restore_with(user_files(), "s.zip", [&](std::string_view) {
        if (n++ == kill_at) ::raise(SIGKILL);
      });
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the restore was not killed";

    file::settle_restore();  // the next start
    auto db = orvik_kvdb::dbs::Dbs::open(dirs[0]);
    auto cfg = orvik_kvdb::dbs::Dbs::open(dirs[1]);
    const bool decided = kill_at >= static_cast<std::size_t>(marked - steps.begin());
    EXPECT_EQ(tree_of(dirs), decided ? restored : old);
    EXPECT_EQ(db->db("")->get("gone").has_value(), !decided);
    EXPECT_EQ(db->db("")->get("k1"), orvik_kvdb::Bytes::copy_of(decided ? "new k1" : "old k1"));
    EXPECT_EQ(leftovers(root.path(), users_own), std::vector<std::string>{});
  }
}

/// A mark as a restore writes it: each step its kind and its paths, every field ended by NUL.
std::string mark_of(const std::vector<std::vector<std::string>>& steps) {
  std::string out;
  for (const auto& step : steps) {
    for (const std::string& field : step) {
      out += field;
      out.push_back('\0');
    }
  }
  return out;
}

void write_mark(const std::string& mark) {
  const fs::path path = util::paths::sys(file::kRestoreMark);
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(util::fs::write_file_atomic(path, mark));
}

// A mark no restore of this controller writes (a path outside the data root or through "..", a file put in place
// outside the directories a restore writes or from a file that is no staged file beside it, a file removed that
// holds no key of a store) is refused whole at the start: nothing of it is done, its first sound step included,
// and it is set aside for a person to look at; the start goes on.
TEST(RestoreMark, OneNoRestoreWritesIsRefusedWholeAndSetAside) {
  const std::string beyond_name = "orvik-beyond-" + std::to_string(::getpid());
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> steps;  // after a sound first step
  };
  const std::vector<Case> cases = {
      {"a staged file by an absolute path", {{"put", "@/data/user/db/0/~tmp.1.2", "data/user/db/0/k"}}},
      {"a file outside the data root removed by an absolute path", {{"remove", "@/../" + beyond_name}}},
      {"a file outside the data root removed through ..", {{"remove", "data/user/db/0/../../../../../" + beyond_name}}},
      {"a store's value moved out of the data root", {{"put", "data/user/db/0/k", "../" + beyond_name + "-moved"}}},
      {"an outside file moved over a store's value", {{"put", "../" + beyond_name, "data/user/db/0/k"}}},
      {"an outside file overwritten by a user file", {{"put", "data/user/file/u", "data/outside"}}},
      {"a staged file put outside the restored directories", {{"put", "data/data/rc/~tmp.1.2", "data/data/rc/x"}}},
      {"a user file put over another", {{"put", "data/user/file/u", "data/user/file/v"}}},
      {"a user file that looks temporary put in place", {{"put", "data/user/file/draft~tmp", "data/user/file/draft"}}},
      {"a staged file put in another directory", {{"put", "data/user/db/0/~tmp.1.2", "data/user/file/k"}}},
      {"a user file removed", {{"remove", "data/user/file/u"}}},
      {"an empty outside directory removed", {{"remove", "data/empty"}}},
      {"a database directory removed", {{"remove", "data/user/db/0"}}},
      {"a step cut short", {{"put", "data/user/db/0/~tmp.1.2"}}},
      {"a step of no kind", {{"rename", "data/user/db/0/~tmp.1.2", "data/user/db/0/k"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FastRoot root;
    const fs::path beyond = root.path().parent_path() / beyond_name;
    ASSERT_TRUE(util::fs::write_file_atomic(beyond, "beyond the data root"));
    write_tree({{"data/user/db/0/k", "a store's value"},
                {"data/user/db/0/gone", "a key the first step removes"},
                {"data/user/db/0/~tmp.1.2", "staged"},
                {"data/data/rc/~tmp.1.2", "staged"},
                {"data/user/file/u", "a user file"},
                {"data/user/file/v", "another user file"},
                {"data/user/file/draft~tmp", "a user file that looks temporary"},
                {"data/outside", "outside the restored directories"}});
    fs::create_directories(util::paths::sys("/data/empty"));
    const auto before = tree_of({util::paths::sys("/data")});
    std::vector<std::vector<std::string>> steps = {{"remove", "data/user/db/0/gone"}};
    for (auto step : c.steps) {
      for (std::string& field : step) {
        if (field.starts_with('@')) field = util::paths::sys(field.substr(1)).lexically_normal().string();
      }
      steps.push_back(std::move(step));
    }
    const std::string mark = mark_of(steps);
    write_mark(mark);
    test_support::LogCapture log(root.path() / "start.log");

    file::settle_restore();
    auto after = tree_of({util::paths::sys("/data")});
    std::erase_if(after, [](const auto& f) { return f.first.starts_with("data/data/rc/restore_mark.refused"); });
    EXPECT_EQ(after, before);
    EXPECT_EQ(util::fs::read_file(beyond).value_or("gone"), "beyond the data root");
    EXPECT_FALSE(fs::exists(root.path().parent_path() / (beyond_name + "-moved")));
    EXPECT_TRUE(fs::is_directory(util::paths::sys("/data/empty")));
    EXPECT_FALSE(fs::exists(util::paths::sys(file::kRestoreMark)));
    const fs::path aside = util::paths::sys(std::string(file::kRestoreMark) + ".refused");
    EXPECT_EQ(util::fs::read_file(aside).value_or("none"), mark);
    EXPECT_TRUE(log.wait_for("ERROR velmar::tool::file::backup - the mark of a restore cut short is refused, "));
    EXPECT_TRUE(log.wait_for("it is set aside as \"" + aside.string() + "\""));

    // Another one beside the first is set aside under a name of its own.
    write_mark(mark);
    file::settle_restore();
    EXPECT_EQ(util::fs::read_file(fs::path(aside.string() + ".2")).value_or("none"), mark);
    EXPECT_EQ(util::fs::read_file(aside).value_or("none"), mark);
    fs::remove(beyond);
  }
}

// A mark as the version before this one wrote it (the files staged under the stores' temporary names, no sizes or
// digests beside it) is finished while every file it puts in place is still staged; once one is gone (a store of
// an earlier version removed it as it opened), nothing tells whether it was put in place: nothing is removed,
// nothing more put in place, and the mark is discarded.
TEST(RestoreMark, OneOfTheVersionBeforeIsFinishedOnlyWhileEveryFileIsStaged) {
  for (const bool one_gone : {false, true}) {
    SCOPED_TRACE(one_gone ? "a staged file gone" : "every file staged");
    FastRoot root;
    write_tree({{"data/user/db/0/k1", "old k1"},
                {"data/user/db/0/k2", "old k2"},
                {"data/user/db/0/gone", "a key set since"},
                {"data/user/db/0/~tmp.77.0", "new k1"},
                {"data/user/db/0/~tmp.77.1", "new k2"},
                {"data/user/file/.d/~tmp.77.2", "new f"},
                {"data/user/file/.d/~tmp.5.7", "the user's own"}});
    write_mark(mark_of({{"put", "data/user/db/0/~tmp.77.0", "data/user/db/0/k1"},
                        {"put", "data/user/db/0/~tmp.77.1", "data/user/db/0/k2"},
                        {"put", "data/user/file/.d/~tmp.77.2", "data/user/file/.d/f"},
                        {"remove", "data/user/db/0/gone"}}));
    if (one_gone) fs::remove(util::paths::sys("/data/user/db/0/~tmp.77.1"));
    test_support::LogCapture log(root.path() / "start.log");

    file::settle_restore();
    const std::map<std::string, std::string> finished = {{"data/user/db/0/k1", "new k1"},
                                                         {"data/user/db/0/k2", "new k2"},
                                                         {"data/user/file/.d/f", "new f"},
                                                         {"data/user/file/.d/~tmp.5.7", "the user's own"}};
    const std::map<std::string, std::string> kept = {{"data/user/db/0/k1", "old k1"},
                                                     {"data/user/db/0/k2", "old k2"},
                                                     {"data/user/db/0/gone", "a key set since"},
                                                     {"data/user/file/.d/~tmp.5.7", "the user's own"}};
    EXPECT_EQ(tree_of({util::paths::sys("/data/user")}), one_gone ? kept : finished);
    EXPECT_FALSE(fs::exists(util::paths::sys(file::kRestoreMark)));
    EXPECT_TRUE(log.wait_for(one_gone ? "ERROR velmar::tool::file::backup - a restore cut short cannot be finished: 1 "
                                        "of the 3 file(s) it puts in place are no longer staged"
                                      : "INFO velmar::tool::file::backup - a restore cut short was finished: 3 file(s) "
                                        "put in place, 1 removed"));
  }
}

// A restore killed once it was decided, then a start of a version that knows no mark (its stores remove the
// staged files as they open) that stores a value of a key the archive lacks, then a start of this one: the restore
// cannot be finished (the stores' files are neither staged nor in place), so it removes nothing and puts nothing
// more in place: every store holds its old values and the value stored in between, the user files their old
// content, and the user file still staged is removed.
TEST(RestoreMark, ItsStagedFilesGoneLeavesEverythingAsItWas) {
  FastRoot root;
  const std::vector<fs::path> dirs = {util::paths::sys("/data/user/db"), util::paths::sys("/data/user/cfg"),
                                      util::paths::sys("/data/user/file")};
  write_tree({{"data/user/db/0/k", "new k"}, {"data/user/cfg/0/c", "new c"}, {"data/user/file/.d/f", "new f"}});
  ASSERT_TRUE(file::backup(user_files(), "s.zip", data_and_config(), {}));
  std::map<std::string, std::string> old = {{"data/user/db/0/k", "old k"},
                                            {"data/user/db/0/gone", "a key the archive lacks"},
                                            {"data/user/cfg/0/c", "old c"},
                                            {"data/user/file/.d/f", "old f"}};
  write_tree(old);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)restore_with(user_files(), "s.zip", [&](std::string_view step) {
      if (step == "marked") ::raise(SIGKILL);
    });
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the restore was not killed";
  ASSERT_TRUE(fs::exists(util::paths::sys(file::kRestoreMark)));

  {  // The version that knows no mark.
    auto db = orvik_kvdb::dbs::Dbs::open(dirs[0]);
    auto cfg = orvik_kvdb::dbs::Dbs::open(dirs[1]);
    ASSERT_TRUE(db->db("")->set("gone", orvik_kvdb::Bytes::copy_of("stored in between")));
    ASSERT_TRUE(db->db("")->flush());
  }
  old["data/user/db/0/gone"] = "stored in between";
  test_support::LogCapture log(root.path() / "start.log");

  file::settle_restore();
  auto db = orvik_kvdb::dbs::Dbs::open(dirs[0]);
  auto cfg = orvik_kvdb::dbs::Dbs::open(dirs[1]);
  EXPECT_EQ(tree_of(dirs), old);
  EXPECT_EQ(db->db("")->get("gone"), orvik_kvdb::Bytes::copy_of("stored in between"));
  EXPECT_EQ(leftovers(root.path()), std::vector<std::string>{});
  EXPECT_TRUE(log.wait_for("ERROR velmar::tool::file::backup - a restore cut short cannot be finished: 2 of the 3 "
                           "file(s) it puts in place are neither staged nor in place"));
}

// A restore leaves the stores it restores as the archive holds them: the keys of their databases that it does not
// bring back are removed (also in a database the archive has none of), and nothing else is: not what lies beside
// the keys in a store's directory, not a store whose set is not restored, not the user files the archive lacks,
// nor the stores' reserve and the data root's lock file.
TEST(RestoreOfAStore, RemovesTheKeysItDoesNotBringBackAndNothingElse) {
  FastRoot root;
  write_tree({{"data/user/db/0/a", "archived a"}, {"data/user/cfg/0/c", "archived c"}});
  ASSERT_TRUE(file::backup(user_files(), "r.zip", data_and_config(), {}));
  const std::map<std::string, std::string> stays = {
      {"data/user/db/0/sub/x", "below a database"},
      {"data/user/db/readme", "beside the databases"},
      {"data/user/db/named/k", "in a directory that is no database"},
      {"data/user/db/0/&&", "a name that holds no key"},
      {"data/user/cfg/0/z", "a store not restored"},
      {"data/user/file/.dir_y/u", "a user file the archive lacks"},
      {"data/orvikd.reserve", "the reserve"},
      {"data/orvikd.lock", "the lock"},
  };
  write_tree(stays);
  write_tree({{"data/user/db/0/a", "since"}, {"data/user/db/0/b", "set since"}, {"data/user/db/3/c", "set since"}});

  {
    auto r = file::open_restore(user_files(), "r.zip", data_set());
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->stage());
    EXPECT_TRUE(fs::exists(util::paths::sys("/data/user/db/0/b"))) << "removed before the restore was decided";
    ASSERT_TRUE(r->commit());
  }
  auto want = stays;
  want["data/user/db/0/a"] = "archived a";
  want["data/user/cfg/0/c"] = "archived c";
  EXPECT_EQ(tree_of({util::paths::sys("/data")}), want);
  EXPECT_TRUE(fs::is_directory(util::paths::sys("/data/user/db/3"))) << "only its keys go";
}

}  // namespace
}  // namespace file_backup_test
