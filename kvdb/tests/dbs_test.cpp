#include <gtest/gtest.h>

#include <orvik/db.pb.h>

#include <set>
#include <thread>

#include "kvdb/dbs.hpp"
#include "kvdb/proto.hpp"
#include "kvdb/writers.hpp"
#include "test_support/dir_holder.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_root.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"

namespace orvik_kvdb::dbs {
namespace file_dbs_test {
namespace {

class DbsTest : public ::testing::Test {
 protected:
  test_support::TempRoot root_;
  std::filesystem::path store_ = util::paths::sys(kUserDb);

  static std::vector<std::pair<std::string, std::uint32_t>> entries(const orvik::db::Dirs& d) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& e : d.dirs()) out.emplace_back(e.name(), e.id());
    return out;
  }
};

TEST_F(DbsTest, FreshStoreGetsDatabaseZeroAndAnEmptyTable) {
  auto dbs = Dbs::open(store_);
  ASSERT_NE(dbs->db(""), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(store_ / "0"));
  EXPECT_EQ(dbs->get_dirs().dirs_size(), 0);
  ASSERT_TRUE(dbs->create_dir("poses"));
  EXPECT_EQ(entries(dbs->get_dirs()), (std::vector<std::pair<std::string, std::uint32_t>>{{"poses", 1}}));
  auto d1 = dbs->db("poses");
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1->dir(), store_ / "1");
  EXPECT_NE(d1, dbs->db(""));
  EXPECT_TRUE(std::filesystem::is_directory(util::paths::sys("/data/user/file/.dir_poses")));
}

TEST_F(DbsTest, DirectoryErrors) {
  auto dbs = Dbs::open(store_);
  ASSERT_TRUE(dbs->create_dir("a"));
  ASSERT_TRUE(dbs->create_dir("b"));
  struct Case {
    const char* what;
    std::expected<Taken, DirError> got;
    DirError want;
  } cases[] = {
      {"create empty", dbs->create_dir(""), DirError::EmptyName},
      {"create dup", dbs->create_dir("a"), DirError::AlreadyExists},
      {"create slash", dbs->create_dir("x/y"), DirError::InvalidName},
      {"create dot", dbs->create_dir("."), DirError::InvalidName},
      {"create dotdot", dbs->create_dir(".."), DirError::InvalidName},
      {"create nul", dbs->create_dir(std::string_view("x\0y", 3)), DirError::InvalidName},
      {"update empty from", dbs->update_dir("", "c"), DirError::EmptyName},
      {"update empty to", dbs->update_dir("a", ""), DirError::EmptyName},
      {"update escape", dbs->update_dir("a", "../../etc"), DirError::InvalidName},
      {"update missing", dbs->update_dir("zz", "c"), DirError::NotExists},
      {"update onto other", dbs->update_dir("a", "b"), DirError::AlreadyExists},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.what;
    EXPECT_EQ(c.got.error(), c.want) << c.what;
  }
  EXPECT_EQ(display(DirError::EmptyName), "Dir name can't be empty");
  EXPECT_EQ(display(DirError::AlreadyExists), "Dir already exists");
  EXPECT_EQ(display(DirError::UpperLimit), "The num of dir has reached the upper limit");
  EXPECT_EQ(display(DirError::CreateFailed), "failed to create db");
  EXPECT_EQ(display(DirError::NotExists), "Dir isn't exists");
  EXPECT_EQ(entries(dbs->get_dirs()), (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"b", 2}}));
}

TEST_F(DbsTest, RenameKeepsTheNumberAndMovesTheFiles) {
  auto dbs = Dbs::open(store_);
  ASSERT_TRUE(dbs->create_dir("old"));
  auto db = dbs->db("old");
  db->set("pose_1", Bytes::copy_of("x"));
  ASSERT_TRUE(util::fs::write_file_atomic(util::paths::sys("/data/user/file/.dir_old/prog.lua"), "print(1)"));
  ASSERT_TRUE(dbs->update_dir("old", "new"));
  EXPECT_EQ(dbs->db("old"), nullptr);
  ASSERT_EQ(dbs->db("new"), db);
  EXPECT_EQ(util::fs::read_file(util::paths::sys("/data/user/file/.dir_new/prog.lua")).value(), "print(1)");
  EXPECT_TRUE(dbs->update_dir("new", "new"));  // renaming to itself changes nothing
}

TEST_F(DbsTest, TwentyDirectoriesAndAllSurviveARestart) {
  {
    auto dbs = Dbs::open(store_);
    for (int i = 1; i <= 20; ++i) ASSERT_TRUE(dbs->create_dir("d" + std::to_string(i))) << i;
    auto r = dbs->create_dir("d21");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DirError::UpperLimit);
    dbs->db("d20")->set("pose_p", Bytes::copy_of("twenty"));
  }  // closing writes everything
  auto dbs = Dbs::open(store_);
  ASSERT_NE(dbs->db("d20"), nullptr);
  EXPECT_EQ(dbs->db("d20")->dir(), store_ / "20");
  EXPECT_EQ(dbs->db("d20")->get("pose_p"), Bytes::copy_of("twenty"));
}

TEST_F(DbsTest, DatabasesAreFoundByNumberAcrossGaps) {
  for (const char* n : {"0", "1", "3"}) std::filesystem::create_directories(store_ / n);
  {
    auto dbs = Dbs::open(store_);
    orvik::db::Dirs t;
    for (auto [name, id] : {std::pair{"one", 1u}, std::pair{"two", 2u}, std::pair{"three", 3u}}) {
      auto* d = t.add_dirs();
      d->set_name(name);
      d->set_id(id);
    }
    ASSERT_TRUE(dbs->set_dirs(t));
    EXPECT_NE(dbs->db("one"), nullptr);
    EXPECT_EQ(dbs->db("two"), nullptr);  // no database 2
    ASSERT_NE(dbs->db("three"), nullptr);
    EXPECT_EQ(dbs->db("three")->dir(), store_ / "3");
    // The next directory takes the first unused number, never an existing one's database.
    ASSERT_TRUE(dbs->create_dir("four"));
    EXPECT_EQ(dbs->db("four")->dir(), store_ / "4");
  }
}

// A directory whose creation a crash took back (its database written, the table's entry not) leaves that database
// behind. The next directory that takes its number starts empty, and so it is after a restart: the old values are
// removed from the disk before the new entry is written. Before, the new directory showed the values of the one
// that never was, and a value a start had shown gone came back.
TEST_F(DbsTest, ADirectoryTakingTheNumberOfOneACrashTookBackStartsEmpty) {
  {
    auto dbs = Dbs::open(store_);
    ASSERT_TRUE(dbs->create_dir("a"));
    ASSERT_TRUE(dbs->db("")->flush());
  }
  test_support::write_text(store_ / "2" / "pose_p", "of a directory never created");
  test_support::write_text(store_ / "2" / "k", "old");
  {
    auto dbs = Dbs::open(store_);
    EXPECT_EQ(entries(dbs->get_dirs()), (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}}));
    ASSERT_TRUE(dbs->create_dir("b"));
    auto b = dbs->db("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->dir(), store_ / "2");
    EXPECT_TRUE(b->scan_keys([](std::string_view) { return true; }).empty());
    EXPECT_FALSE(std::filesystem::exists(store_ / "2" / "pose_p")) << "the entry may be written before the removal";
    EXPECT_FALSE(std::filesystem::exists(store_ / "2" / "k"));
    ASSERT_TRUE(b->set("k", Bytes::copy_of("new")));
  }
  auto dbs = Dbs::open(store_);
  EXPECT_EQ(entries(dbs->get_dirs()),
            (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"b", 2}}));
  ASSERT_NE(dbs->db("b"), nullptr);
  EXPECT_EQ(dbs->db("b")->get("pose_p"), std::nullopt);
  EXPECT_EQ(dbs->db("b")->get("k"), Bytes::copy_of("new"));
}

TEST_F(DbsTest, NamesCompareExactlyAndTheFirstEntryWins) {
  auto dbs = Dbs::open(store_);
  ASSERT_TRUE(dbs->create_dir("A"));
  ASSERT_TRUE(dbs->create_dir("a"));
  EXPECT_NE(dbs->db("A"), dbs->db("a"));
  EXPECT_EQ(dbs->db("a "), nullptr);
  orvik::db::Dirs t = dbs->get_dirs();
  t.mutable_dirs(1)->set_name("A");  // hand-made duplicate
  ASSERT_TRUE(dbs->set_dirs(t));
  EXPECT_EQ(dbs->db("A")->dir(), store_ / "1");
}

TEST_F(DbsTest, DamagedTableIsKeptAndNeverRewritten) {
  const std::string garbage = "\x0a\x05\x0a";  // a Dir whose length runs past the end
  {
    auto dbs = Dbs::open(store_);
    dbs->db("")->set("list_dir", Bytes::copy_of(garbage));
    EXPECT_NE(dbs->db(""), nullptr);  // the empty name never reads the table
    EXPECT_EQ(dbs->get_dirs().dirs_size(), 0);
    EXPECT_EQ(dbs->db("x"), nullptr);
    auto r = dbs->create_dir("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DirError::DamagedTable);
    auto u = dbs->update_dir("x", "y");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), DirError::DamagedTable);
    EXPECT_EQ(dbs->db("")->get("list_dir"), Bytes::copy_of(garbage));
  }
  EXPECT_EQ(util::fs::read_file(store_ / "0" / "list_dir").value(), garbage);
}

TEST_F(DbsTest, ConcurrentCreationsTakeDistinctNumbers) {
  auto dbs = Dbs::open(store_);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { EXPECT_TRUE(dbs->create_dir("t" + std::to_string(i))); });
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> ids;
  const orvik::db::Dirs table = dbs->get_dirs();
  for (const auto& d : table.dirs()) ids.insert(d.id());
  EXPECT_EQ(ids, (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A name the table's record cannot hold is a name error before anything is made; a table the store refuses is
// reported as such, not as a name error.
TEST_F(DbsTest, NamesTheTableCannotHoldAreRefusedFirst) {
  auto dbs = Dbs::open(store_);
  ASSERT_TRUE(dbs->create_dir("a"));
  const std::string latin = "caf\xe9";
  EXPECT_EQ(dbs->create_dir(latin).error(), DirError::InvalidName);
  EXPECT_EQ(dbs->update_dir("a", latin).error(), DirError::InvalidName);
  EXPECT_FALSE(std::filesystem::exists(util::paths::sys("/data/user/file/.dir_" + latin)));
  EXPECT_FALSE(std::filesystem::exists(store_ / "2"));
  EXPECT_EQ(entries(dbs->get_dirs()), (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}}));

  orvik::db::Dirs bad = dbs->get_dirs();
  bad.mutable_dirs(0)->set_name(latin);
  const auto r = dbs->set_dirs(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DirError::TableNotStored);
  EXPECT_EQ(display(r.error()), "The dir list can't be stored; it is kept unchanged");
  EXPECT_EQ(entries(dbs->get_dirs()), (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}}));
}

TEST_F(DbsTest, FailedCreationLeavesTheTable) {
  auto dbs = Dbs::open(store_);
  ASSERT_TRUE(dbs->create_dir("a"));
  std::filesystem::create_directories(store_ / "2");
  std::filesystem::create_symlink("/proc/self/mem", store_ / "2" / "unreadable");
  auto r = dbs->create_dir("b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DirError::CreateFailed);
  EXPECT_EQ(dbs->get_dirs().dirs_size(), 1);
  EXPECT_TRUE(std::filesystem::is_directory(util::paths::sys("/data/user/file/.dir_b")));
}

// A database directory that another process holds (the next number's directory a link to another daemon's
// database) is not made a database of this root: the creation fails naming the holder, writes nothing there and
// leaves the table; once the holder has let it go, the name is created there. It used to fail as "failed to create
// db" alone, the reason only in the log.
TEST_F(DbsTest, ADatabaseDirectoryAnotherProcessHoldsIsRefusedNamingTheHolder) {
  auto dbs = Dbs::open(store_);
  ASSERT_TRUE(dbs->create_dir("a"));
  const auto theirs = test_support::temp_path("dbs-held-database");
  std::filesystem::create_directories(theirs);
  test_support::write_text(theirs / "their_key", "\"theirs\"");
  std::filesystem::create_directory_symlink(theirs, store_ / "2");
  {
    test_support::DirHolder other(theirs);
    ASSERT_TRUE(other.held());
    const auto r = dbs->create_dir("b");
    ASSERT_FALSE(r) << "a database another process holds was taken";
    EXPECT_EQ(r.error(), DirError::CreateFailed);
    EXPECT_EQ(display(r.error()), "failed to create db: the directory " + (store_ / "2").string() +
                                      " is held by process " + std::to_string(other.pid()));
    EXPECT_EQ(entries(dbs->get_dirs()), (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}}));
    EXPECT_EQ(dbs->db("b"), nullptr);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(theirs), {}), 1) << "written in their database";
  }
  ASSERT_TRUE(dbs->create_dir("b"));
  EXPECT_EQ(entries(dbs->get_dirs()), (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"b", 2}}));
}

// A restore that brought the table of another directory, with its database, into a held root: the root reads
// its databases again and opens the new one, so the directory is found and holds what its files hold.
TEST_F(DbsTest, ReloadReadsTheDatabasesAgainAndOpensNewOnes) {
  auto dbs = Dbs::open(store_);
  ASSERT_TRUE(dbs->create_dir("a"));
  ASSERT_TRUE(dbs->db("a")->flush());
  ASSERT_TRUE(dbs->db("")->flush());
  orvik::db::Dirs restored = dbs->get_dirs();
  auto* b = restored.add_dirs();
  b->set_name("b");
  b->set_id(2);
  ASSERT_TRUE(stop_all_writers());
  ASSERT_TRUE(util::fs::write_file_atomic(store_ / "0" / "list_dir", restored.SerializeAsString()));
  std::filesystem::create_directories(store_ / "2");
  ASSERT_TRUE(util::fs::write_file_atomic(store_ / "2" / "pose_p", "pp"));
  ASSERT_TRUE(util::fs::write_file_atomic(store_ / "1" / "x", "1"));
  EXPECT_EQ(dbs->db("b"), nullptr);
  dbs->reload();
  EXPECT_EQ(entries(dbs->get_dirs()), (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"b", 2}}));
  ASSERT_NE(dbs->db("b"), nullptr);
  EXPECT_EQ(dbs->db("b")->get("pose_p"), Bytes::copy_of("pp"));
  EXPECT_EQ(dbs->db("a")->get("x"), Bytes::copy_of("1"));
  // The database opened under the hold is held with the others, and writes once they are resumed.
  EXPECT_EQ(dbs->db("b")->set("y", Bytes::copy_of("2")), Changed(std::unexpected(Refusal::Restoring)));
  resume_all_writers();
  ASSERT_TRUE(dbs->db("b")->set("y", Bytes::copy_of("2")));
  ASSERT_TRUE(dbs->db("b")->flush());
  EXPECT_EQ(util::fs::read_file(store_ / "2" / "y").value(), "2");
}

}  // namespace
}  // namespace file_dbs_test
}  // namespace orvik_kvdb::dbs
