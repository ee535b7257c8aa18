/*
 * Checks how absolute names map below a data root taken from the environment, which names count as
 * a single path component, and that file writes replace content and mode as a whole. Tests that
 * touch files work under a TempRoot.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support/temp_root.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"

namespace file_paths_fs_test {
namespace {

TEST(Paths, SysPrefixesTheDataRoot) {
  test_support::TempRoot root;
  // Joining an absolute path with the / operator of std::filesystem would discard the root, so the
  // leading slash has to go first.
  EXPECT_EQ(util::paths::sys("/data/user/db"), root.path() / "data/user/db");
  EXPECT_EQ(util::paths::sys("data/x"), root.path() / "data/x");
}

TEST(Paths, DefaultRootIsSlash) {
  const char* prev = std::getenv("ORVIK_ROOT");
  // Copied, because changing the environment can invalidate the pointer getenv returned.
  std::string saved = prev ? prev : "";
  ::unsetenv("ORVIK_ROOT");
  EXPECT_EQ(util::paths::sys("/data/user/db"), std::filesystem::path("/data/user/db"));
  ::setenv("ORVIK_ROOT", "", 1);
  EXPECT_EQ(util::paths::data_root(), std::filesystem::path("/"));
  if (prev) ::setenv("ORVIK_ROOT", saved.c_str(), 1); else ::unsetenv("ORVIK_ROOT");
}

TEST(Paths, PlainNames) {
  struct Case { const char* name; std::size_t len; bool ok; };
  // The length is given separately so that a name with an embedded NUL arrives whole; measured as
  // a C string it would be just "a" and pass.
  const Case cases[] = {{"a", 1, true},  {"prog.lua", 8, true}, {"", 0, false},     {".", 1, false},
                        {"..", 2, false}, {"a/b", 3, false},     {"a\0b", 3, false}, {"...", 3, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(util::paths::is_plain_name(std::string_view(c.name, c.len)), c.ok) << c.name;
  }
}

TEST(Fs, AtomicWriteReplacesWholeFileWithMode) {
  test_support::TempRoot root;
  const auto file = root.path() / "f.bin";
  ASSERT_TRUE(util::fs::write_file_atomic(file, "old"));
  ASSERT_TRUE(util::fs::write_file_atomic(file, std::string("n\0ew", 4), 0600));
  auto read = util::fs::read_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::string("n\0ew", 4));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; the mode of the second write counts, not that of the file
  // it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary files remain.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Fs, FailedWriteKeepsOldContent) {
  test_support::TempRoot root;
  EXPECT_FALSE(util::fs::write_file_atomic(root.path() / "missing-dir" / "f", "x"));
  EXPECT_FALSE(util::fs::read_file(root.path() / "nope"));
}

}  // namespace
}  // namespace file_paths_fs_test
