// The db area: user directories get the database of their number and a file directory, names are checked,
// renaming keeps the database (and its records), and a store root opened again finds them all.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "area_helpers.hpp"
#include "kvdb/dbs.hpp"
#include "orvik/db.pb.h"
#include "rc/tool.hpp"
#include "test_support/files.hpp"
#include "util/paths.hpp"

namespace file_db_methods_test {
namespace {

using namespace areas_test;

std::vector<std::pair<std::string, std::uint32_t>> dirs() {
  const auto list = parse<orvik::db::Dirs>(ok("get_dirs"));
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& d : list.dirs()) out.emplace_back(d.name(), d.id());
  return out;
}

std::string create(const std::string& name) { return args(R"({"name":")" + name + R"(","id":7})"); }
std::string rename_req(const std::string& from, const std::string& to) {
  return args(R"({"from":")" + from + R"(","to":")" + to + R"("})");
}

TEST(DbArea, DirectoriesAreNumberedRenamedAndKeptAcrossARestart) {
  (void)robot();
  EXPECT_EQ(ok("get_dirs"), R"({"dirs":[]})");
  EXPECT_EQ(ok("create_dir", create("cell")), "{}");
  EXPECT_EQ(ok("create_dir", create("line")), "{}");
  EXPECT_EQ(dirs(), (std::vector<std::pair<std::string, std::uint32_t>>{{"cell", 1}, {"line", 2}}));
  const auto file_root = util::paths::sys("/data/user/file");
  EXPECT_TRUE(std::filesystem::is_directory(file_root / ".dir_cell"));
  EXPECT_TRUE(std::filesystem::is_directory(util::paths::sys("/data/user/db") / "2"));

  // Records saved with the directory's name live in its own database.
  auto cell = robot().kvdb("cell");
  ASSERT_TRUE(cell);
  (*cell)->set("pose_p", orvik_kvdb::Bytes::copy_of("x"));
  EXPECT_FALSE(robot().kvdb("")->get()->get("pose_p"));
  test_support::write_text(file_root / ".dir_cell" / "main.lua", "print(1)");

  EXPECT_EQ(error_of("create_dir", create("cell")).message, "Dir already exists");
  EXPECT_EQ(error_of("update_dir", rename_req("nowhere", "x")).message, "Dir isn't exists");
  EXPECT_EQ(error_of("update_dir", rename_req("cell", "line")).message, "Dir already exists");
  for (const char* bad : {"", "a/b", "..", "."}) {
    SCOPED_TRACE(bad);
    const auto e = error_of("create_dir", create(bad));
    EXPECT_EQ(e.code, -32001);
    EXPECT_EQ(e.message, std::string(bad).empty() ? "Dir name can't be empty"
                                                    : std::string(orvik_kvdb::dbs::display(
                                                          orvik_kvdb::dbs::DirError::InvalidName)));
  }
  EXPECT_EQ(error_of("create_dir").message, "Dir name can't be empty");
  EXPECT_EQ(error_of("update_dir", rename_req("cell", "../up")).message,
            orvik_kvdb::dbs::display(orvik_kvdb::dbs::DirError::InvalidName));
  EXPECT_FALSE(std::filesystem::exists(file_root / "up"));

  // Renamed: same number, same records, the file directory moved with its files.
  EXPECT_EQ(ok("update_dir", rename_req("cell", "booth")), "{}");
  EXPECT_EQ(dirs(), (std::vector<std::pair<std::string, std::uint32_t>>{{"booth", 1}, {"line", 2}}));
  EXPECT_FALSE(robot().kvdb("cell"));
  ASSERT_TRUE(robot().kvdb("booth"));
  EXPECT_TRUE((*robot().kvdb("booth"))->get("pose_p"));
  EXPECT_EQ(test_support::read_text(file_root / ".dir_booth" / "main.lua"), "print(1)");

  // Opened again (as at the next start): the table and the databases by number.
  for (const char* d : {"", "booth", "line"}) ASSERT_TRUE((*robot().kvdb(d))->flush()) << d;
  const auto again = orvik_kvdb::dbs::Dbs::open(util::paths::sys("/data/user/db"));
  ASSERT_EQ(again->get_dirs().dirs_size(), 2);
  auto booth = again->db("booth");
  ASSERT_TRUE(booth);
  EXPECT_TRUE(booth->get("pose_p"));
  EXPECT_TRUE(again->db("line"));
}

TEST(DbArea, TwentyDirectoriesAtMost) {
  (void)robot();
  for (int i = 1; i <= 20; ++i) ASSERT_EQ(ok("create_dir", create("d" + std::to_string(i))), "{}") << i;
  EXPECT_EQ(error_of("create_dir", create("d21")).message, "The num of dir has reached the upper limit");
  EXPECT_EQ(error_of("create_dir", create("d3")).message, "Dir already exists");
  // The twentieth has its database, also after a restart.
  ASSERT_TRUE(robot().kvdb("d20"));
  (*robot().kvdb("d20"))->set("k", orvik_kvdb::Bytes::copy_of("v"));
  ASSERT_TRUE((*robot().kvdb("d20"))->flush());
  ASSERT_TRUE((*robot().kvdb(""))->flush());
  const auto again = orvik_kvdb::dbs::Dbs::open(util::paths::sys("/data/user/db"));
  auto d20 = again->db("d20");
  ASSERT_TRUE(d20);
  EXPECT_TRUE(d20->get("k"));
}

}  // namespace
}  // namespace file_db_methods_test
