// User files: paths below the root, deletion, the walk, ZIP archives of trees and extraction by pattern
// (hostile entry names included), clearing a tree of its files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orvik/file.pb.h"
#include "task/file.hpp"
#include "task/file_ops.hpp"
#include "test_support/run_coro.hpp"
#include "util/will_exit.hpp"

namespace file_file_test {
namespace {

namespace fs = std::filesystem;
using velmar::tool::file::Archive;
using velmar::tool::file::EntryOptions;
using velmar::tool::file::FileError;
using velmar::tool::file::FileSystem;

/// A fresh directory, removed with everything below it at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a mutable
    // std::string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "orvik_file_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    // Symbolic links are deleted as links, so a link's target outside the directory survives.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Missing parent directories are created first, so callers can name a deep path directly. An
// existing file is truncated, and the temporary stream is closed at the end of its statement, so
// the data can be read back as soon as this returns.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Returns the whole content byte for byte. A file that can't be opened gives an empty string, just
// as an empty file does, so tests that care about the difference check existence separately.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Every regular file below `dir` with its content, by path relative to `dir`.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // symlink_status looks at the link itself, so a link to a regular file is left out of the map.
    // The iterator doesn't descend into linked directories either.
    if (fs::is_regular_file(e.symlink_status())) out[fs::relative(e.path(), dir).string()] = read(e.path());
  }
  return out;
}

// Names come back in archive index order, which lets callers check positions as well as
// membership. A failed open is recorded with EXPECT, since gtest's ASSERT macros can't be used in
// a function that returns a value.
std::vector<std::string> entry_names(const fs::path& archive) {
  auto za = Archive::open(archive.string(), Archive::Mode::Read);
  EXPECT_TRUE(za) << za.error().display();
  std::vector<std::string> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za->get(), 0); ++i) {
    out.emplace_back(zip_get_name(za->get(), static_cast<zip_uint64_t>(i), 0));
  }
  return out;
}

/// An archive written with libzip directly, entries in the given order with the given contents.
void write_raw_archive(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : entries) {
    // The last argument 0 leaves ownership of the buffer with the caller, and libzip keeps the
    // pointer until zip_close. The strings in `entries` must therefore stay alive and unchanged
    // until the close below.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, 0), 0) << name;
  }
  // libzip writes the archive file here, not in zip_file_add, so the file can't be read before
  // this call succeeds.
  ASSERT_EQ(zip_close(za), 0);
}

const auto kAll = [](std::string_view) { return true; };

TEST(FileSystem, GetPathJoinsBelowTheRoot) {
  const FileSystem fs("/data/user/file");
  struct Case {
    std::string dir, name, path;
  };
  // A leading run of slashes and backslashes is dropped from the directory and from the name, then
  // both are joined with "/". For example, "prog" and "\main.lua" give "prog/main.lua". With an
  // empty name the path ends in the separator, as in "file/a/".
  const std::vector<Case> ok = {
      {"/prog", "main.lua", "/data/user/file/prog/main.lua"},
      {"prog", "\\main.lua", "/data/user/file/prog/main.lua"},
      {"", "a.txt", "/data/user/file/a.txt"},
      {"", "", "/data/user/file/"},
      {"//x\\y", "n", "/data/user/file/x\\y/n"},  // only the leading run is dropped
      {"/\\/a", "", "/data/user/file/a/"},
      {"/etc", "/passwd", "/data/user/file/etc/passwd"},  // absolute names stay below the root
      {"./a", "b", "/data/user/file/./a/b"},
      {"a..b/..c", "..d", "/data/user/file/a..b/..c/..d"},  // names that only contain dots pass
  };
  for (const auto& c : ok) {
    const auto p = fs.get_path(c.dir, c.name);
    ASSERT_TRUE(p) << c.dir << " | " << c.name << ": " << p.error().display();
    EXPECT_EQ(*p, c.path) << c.dir << " | " << c.name;
  }
  // A ".." component is refused wherever it stands, in the directory or in the name, even if the
  // resolved path would not leave the root: "a/.." would be the root itself. "\.." shows that the
  // leading run is dropped before the components are judged.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"..", "x"}, {"a/../..", "x"}, {"a", "../x"}, {"a/..", ""}, {"/../", "etc"}, {"", "a/b/../../.."}, {"\\..", ""},
  };
  for (const auto& [dir, name] : refused) {
    const auto p = fs.get_path(dir, name);
    // The streamed `*p` is evaluated only when the assertion fails, which is exactly when p holds
    // a value.
    ASSERT_FALSE(p) << dir << " | " << name << " gave " << *p;
    EXPECT_EQ(p.error().kind, FileError::Kind::Refused);
  }
  orvik::file::FileIndex index;
  index.set_dir("/prog");
  index.set_name("main.lua");
  EXPECT_EQ(fs.get_path(index).value(), "/data/user/file/prog/main.lua");
  // A root that already ends in "/" doesn't get a second separator.
  EXPECT_EQ(FileSystem("/r/").get_path("", "a").value(), "/r/a");
}

TEST(FileSystem, RemoveDeletesFilesAndTreesButNeverTheRoot) {
  TempDir tmp;
  const fs::path root = tmp.path() / "file";
  const fs::path outside = tmp.path() / "outside";
  write(root / "a.txt", "a");
  write(root / "d/e/f.txt", "f");
  write(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, root / "link");
  // This variable shares its name with the namespace alias. `fs::` still finds the alias, because
  // lookup before "::" ignores variables, while `fs.` means the object.
  const FileSystem fs(root.string());

  // Some of these pairs reduce to the root itself: "./" with "/" leaves "./" and an empty name.
  // The others contain "..". Both groups must be refused before anything is deleted, which the
  // check on a.txt afterwards confirms.
  for (const auto& [dir, name] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"/", ""}, {".", "."}, {"./", "/"}, {"\\", ""}, {"a/..", ""}, {"..", ""}}) {
    const auto r = fs.remove(dir, name);
    ASSERT_FALSE(r) << dir << " | " << name;
    EXPECT_EQ(r.error().kind, FileError::Kind::Refused);
  }
  EXPECT_TRUE(fs::exists(root / "a.txt"));

  EXPECT_TRUE(fs.remove("", "a.txt"));
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_TRUE(fs.remove("/d", ""));
  EXPECT_FALSE(fs::exists(root / "d"));
  // A link to a directory outside the root goes, what it points to stays (also when named with a "/").
  EXPECT_TRUE(fs.remove("link/", ""));
  // The status is taken from the link itself. A plain exists would follow it, and a leftover link
  // with a deleted target would then pass as removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_EQ(read(outside / "keep.txt"), "keep");

  const auto missing = fs.remove("", "gone.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(root));
}

TEST(FileWalk, DepthFirstWithoutFollowingLinks) {
  TempDir tmp;
  write(tmp.path() / "t/a/x.txt", "x");
  write(tmp.path() / "t/b.txt", "b");
  write(tmp.path() / "elsewhere/y.txt", "y");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "t/a/link");
  std::vector<fs::path> seen;
  velmar::tool::file::walk_tree(tmp.path() / "t", [&](const velmar::tool::file::WalkEntry& e) {
    // Paths are stored relative to the temporary directory, so the walk's starting point appears
    // as "t" and not as an empty or "." path.
    seen.push_back(fs::relative(e.path, tmp.path()));
    if (e.path.filename() == "link") {
      EXPECT_EQ(e.type, fs::file_type::symlink);
    }
    return true;
  });
  // The five are t, t/a, t/a/x.txt, t/a/link and t/b.txt. The order of siblings depends on the
  // directory listing, so the checks below compare only a parent with its children.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.front(), "t");
  // Gives the index in `seen`, or seen.size() when the path was not visited.
  const auto pos = [&](const char* p) { return std::find(seen.begin(), seen.end(), fs::path(p)) - seen.begin(); };
  EXPECT_LT(pos("t/a"), pos("t/a/x.txt"));
  EXPECT_LT(pos("t/a"), pos("t/a/link"));
  EXPECT_EQ(pos("t/a/link/y.txt"), static_cast<long>(seen.size()));  // not followed
  int visits = 0;
  // Returning false ends the whole walk: the first call gives 1 < 2 and goes on, the second gives
  // 2 < 2 and stops.
  velmar::tool::file::walk_tree(tmp.path() / "t", [&](const auto&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
  // A missing start calls the visitor not even once, so the shared counter keeps its value of 2.
  velmar::tool::file::walk_tree(tmp.path() / "missing", [&](const auto&) { return ++visits < 100; });
  EXPECT_EQ(visits, 2);
}

// Gives each test its own source tree "file/prog" with a large file, an empty dot file, an empty
// directory and a link leading outside. The helpers archive that tree to a.zip and unpack it
// through the code under test. Tests may alter the tree or overwrite the archive freely, as gtest
// builds a new fixture object for each test.
class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 24593 bytes, which is not a whole number of 8192-byte blocks, so the last piece is a short
    // one of 17 bytes.
    std::string big(3 * 8192 + 17, '\0');
    // The first term repeats every 256 bytes, while the shifted term changes every 128, so swapped
    // or repeated blocks would show. Byte 0 is 0, byte 256 is 2 and byte 8192 is 64.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 7));
    write(src() / "main.lua", "print(1)\n");
    write(src() / "sub/big.bin", big);
    write(src() / "sub/.hidden", "");
    fs::create_directories(src() / "empty");
    write(tmp.path() / "outside.txt", "outside");
    fs::create_symlink(tmp.path() / "outside.txt", src() / "link.txt");
  }
  fs::path src() const { return tmp.path() / "file/prog"; }
  fs::path archive() const { return tmp.path() / "a.zip"; }

  // Archives the tree with the given filter and prefix, then closes the archive so that later
  // opens by path find it complete. An ASSERT that fails here leaves only this helper, not the
  // test that called it.
  void make_archive(const std::function<bool(std::string_view)>& filter, std::string_view prefix) {
    auto za = Archive::open(archive().string(), Archive::Mode::Create);
    ASSERT_TRUE(za) << za.error().display();
    const auto r = velmar::tool::file::zip_file(*za, src().string(), filter, prefix,
                                                EntryOptions{.deflate = true, .unix_permissions = 0755});
    ASSERT_TRUE(r) << r.error().display();
    // The close is checked separately, because libzip can still fail when it writes out the
    // archive at the end.
    const auto c = za->close();
    ASSERT_TRUE(c) << c.error().display();
  }

  // Opens the archive afresh on each call and passes an open failure on as the result. Callers
  // therefore see one error whether the archive could not be opened or an entry could not be
  // extracted.
  velmar::tool::file::FileResult<void> unzip(std::vector<std::string> patterns, const fs::path& target) {
    auto za = Archive::open(archive().string(), Archive::Mode::Read);
    if (!za) return std::unexpected(za.error());
    return velmar::tool::file::unzip_file(*za, std::move(patterns), target.string());
  }

  TempDir tmp;
};

TEST_F(ZipTest, TreeRoundTrip) {
  make_archive(kAll, "file");
  const auto names = entry_names(archive());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"file/prog/", "file/prog/main.lua", "file/prog/sub/", "file/prog/sub/big.bin",
                                   "file/prog/sub/.hidden", "file/prog/empty/"}));  // the link is left out
  // A directory's entry comes before its content, starting with the source directory itself.
  EXPECT_EQ(names.front(), "file/prog/");

  {  // entry attributes: deflated, 0755 with the kind bits, 1980-01-01 00:00:00
    auto za = Archive::open(archive().string(), Archive::Mode::Read);
    ASSERT_TRUE(za);
    zip_stat_t st;
    ASSERT_EQ(zip_stat(za->get(), "file/prog/sub/big.bin", 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    std::tm t{};
    // tm_year counts from 1900, so 80 is 1980. The expected value goes through mktime because ZIP
    // timestamps carry no time zone and are read as local time; tm_isdst = -1 leaves daylight
    // saving for mktime to work out.
    t.tm_year = 80;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    EXPECT_EQ(st.mtime, std::mktime(&t));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    const auto idx = zip_name_locate(za->get(), "file/prog/sub/big.bin", 0);
    ASSERT_EQ(zip_file_get_external_attributes(za->get(), static_cast<zip_uint64_t>(idx), 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    // For Unix entries the upper 16 bits hold the file mode, here 0100000 | 0755 = 0100755.
    EXPECT_EQ(attributes >> 16, static_cast<zip_uint32_t>(S_IFREG | 0755));
  }

  const fs::path target = tmp.path() / "out";
  // The part before "*" is stripped from the extracted path: "file/prog/sub/big.bin" lands at
  // out/sub/big.bin. That is why the result can be compared directly with the source tree.
  const auto r = unzip({"file/prog/*"}, target);
  ASSERT_TRUE(r) << r.error().display();
  auto expected = files_below(src());
  expected.erase("link.txt");
  EXPECT_EQ(files_below(target), expected);
  EXPECT_FALSE(fs::exists(target / "empty"));  // directory entries are not extracted

  // A pattern without "*" names one entry, which lands under its own last component.
  const fs::path one = tmp.path() / "one";
  // Patterns are tried in order for each entry. The first matches nothing, which is no error; the
  // second puts main.lua directly in the target; "*" strips nothing, so the remaining files keep
  // their full names.
  ASSERT_TRUE(unzip({"file/prog/nothing", "file/prog/main.lua", "*"}, one));
  EXPECT_EQ(read(one / "main.lua"), "print(1)\n");
  EXPECT_EQ(read(one / "file/prog/sub/big.bin"), expected["sub/big.bin"]);  // the catch-all took the rest
  EXPECT_FALSE(fs::exists(one / "file/prog/main.lua"));                     // the first match wins
  // Prefixes compare whole components; no pattern, no extraction.
  const fs::path none = tmp.path() / "none";
  // "file/pro" is not a whole component of "file/prog/…", "file/prog/main" is not an entry's full
  // name, and the leading "/" of the last pattern is not in the names. All three select nothing,
  // and the target directory isn't even created.
  ASSERT_TRUE(unzip({"file/pro*", "file/prog/main", "/file/prog/*"}, none));
  ASSERT_TRUE(unzip({}, none));
  EXPECT_FALSE(fs::exists(none));
}

TEST_F(ZipTest, FilterAndPrefix) {
  // The filter sees the path below the source; refusing "" leaves out the source's own entry only.
  make_archive([](std::string_view rel) { return !rel.empty() && rel != "sub/.hidden"; }, "");
  const auto names = entry_names(archive());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"prog/main.lua", "prog/sub/", "prog/sub/big.bin", "prog/empty/"}));

  // An existing archive keeps its entries when more are appended; a name already there is an error.
  auto za = Archive::open(archive().string(), Archive::Mode::Append);
  ASSERT_TRUE(za);
  // Adds x/sub/ and its two files at indexes 4 to 6. The prefix "x/" gives the same names as "x"
  // would, without a doubled separator.
  ASSERT_TRUE(velmar::tool::file::zip_file(*za, (src() / "sub").string(), kAll, "x/", EntryOptions{}));
  // "prog/" is new, since the filter above left it out, so it is added at index 7. Whatever
  // directory child comes next, main.lua, sub/ or empty/, is already in the archive and ends the
  // call.
  const auto dup = velmar::tool::file::zip_file(*za, src().string(), kAll, "", EntryOptions{});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, FileError::Kind::Zip);
  // The failed call leaves the archive usable: closing it still succeeds and writes what was added
  // before the error.
  ASSERT_TRUE(za->close());
  const auto after = entry_names(archive());
  ASSERT_EQ(after.size(), 4u + 3u + 1u);  // the failing call's entries before the duplicate stay
  EXPECT_EQ(after[4], "x/sub/");
  EXPECT_EQ(after[7], "prog/");
}

TEST_F(ZipTest, UnreadableSourceFileEndsTheCall) {
  // Permission bits don't stop root from reading, so the expected error could not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::permissions(src() / "main.lua", fs::perms::none);
  auto za = Archive::open(archive().string(), Archive::Mode::Create);
  ASSERT_TRUE(za);
  const auto r = velmar::tool::file::zip_file(*za, src().string(), kAll, "", EntryOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Permission denied (os error 13)");
}

TEST_F(ZipTest, HostileEntryNamesAreNeverExtracted) {
  // The target lies two levels down, so a name that climbs one level lands in "t", still inside
  // the temporary directory and within the listing checked below.
  const fs::path target = tmp.path() / "t/in";
  const fs::path absolute = tmp.path() / "abs.txt";
  write_raw_archive(archive(), {
                                   {"../evil.txt", "evil"},
                                   {absolute.string(), "abs"},
                                   {"ok/../../up.txt", "up"},
                                   {"ok/..", "dots"},
                                   {".", "dot"},
                                   {"ok/dir/", ""},
                                   {"ok/good.txt", "good"},
                                   {"ok/./also.txt", "also"},
                               });
  const auto r = unzip({"*"}, target);
  ASSERT_TRUE(r) << r.error().display();
  // The listing starts at the target's parent to catch escaped files too. Entries with ".." or an
  // absolute name are skipped without failing the call, while a "." component is just dropped:
  // "ok/./also.txt" becomes ok/also.txt.
  EXPECT_EQ(files_below(tmp.path() / "t"),
            (std::map<std::string, std::string>{{"in/ok/good.txt", "good"}, {"in/ok/also.txt", "also"}}));
  EXPECT_FALSE(fs::exists(absolute));
  EXPECT_FALSE(fs::exists(tmp.path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "up.txt"));
  // A pattern that climbs selects nothing either.
  ASSERT_TRUE(unzip({"../*", "ok/../*"}, tmp.path() / "u"));
  EXPECT_FALSE(fs::exists(tmp.path() / "u"));
}

TEST_F(ZipTest, BrokenArchivesAreErrors) {
  const auto missing = Archive::open((tmp.path() / "missing.zip").string(), Archive::Mode::Read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

  write(tmp.path() / "text.zip", "this is not an archive");
  const auto text = Archive::open((tmp.path() / "text.zip").string(), Archive::Mode::Read);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, FileError::Kind::Zip);
  EXPECT_EQ(text.error().display(), "Not a zip archive");
  // Appending to a file that holds no archive writes a new one.
  auto za = Archive::open((tmp.path() / "text.zip").string(), Archive::Mode::Append);
  ASSERT_TRUE(za) << za.error().display();
  ASSERT_TRUE(velmar::tool::file::zip_file(*za, (src() / "sub").string(), kAll, "", EntryOptions{}));
  ASSERT_TRUE(za->close());
  // sub/, sub/big.bin and sub/.hidden; the old text contributes no entry.
  EXPECT_EQ(entry_names(tmp.path() / "text.zip").size(), 3u);

  // A truncated archive: refused when opened, or its entry fails to read; nothing crashes.
  make_archive(kAll, "");
  std::string bytes = read(archive());
  // A ZIP file's directory is found through a record at its very end, which the cut removes.
  bytes.resize(bytes.size() / 2);
  write(archive(), bytes);
  EXPECT_FALSE(unzip({"*"}, tmp.path() / "cut"));

  // An entry whose data does not match its checksum.
  write_raw_archive(archive(), {{"a.txt", std::string(100, 'a')}});
  bytes = read(archive());
  // find returns the first occurrence, the one in the local header, and not the copy in the
  // directory at the end. Adding 5 skips the length of "a.txt".
  const auto at = bytes.find("a.txt") + 5;  // the stored data follows the local header's name
  // Flips a single bit of the entry's data and leaves the headers and the recorded checksum as
  // they were.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  write(archive(), bytes);
  const auto crc = unzip({"*"}, tmp.path() / "crc");
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().kind, FileError::Kind::Zip);
}

TEST_F(ZipTest, EncryptedEntryNeedsAPassword) {
  int err = 0;
  zip_t* za = zip_open(archive().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  // libzip reads this buffer only at zip_close and doesn't own it, so it must outlive the call
  // that adds the entry.
  static const std::string kData = "secret";
  const auto idx = zip_file_add(za, "s.txt", zip_source_buffer(za, kData.data(), kData.size(), 0), 0);
  ASSERT_GE(idx, 0);
  if (zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "pw") != 0) {
    // zip_discard frees the handle without writing anything; it is needed here because the skip
    // leaves the test before zip_close.
    zip_discard(za);
    GTEST_SKIP() << "this libzip writes no encrypted entries";
  }
  ASSERT_EQ(zip_close(za), 0);
  // The pattern selects no entry, yet the call fails: one encrypted entry is enough to refuse the
  // archive, before the target directory is created.
  const auto r = unzip({"nothing/*"}, tmp.path() / "enc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), velmar::tool::file::kPasswordRequired);
  EXPECT_FALSE(fs::exists(tmp.path() / "enc"));
}

TEST(FileClear, RemovesRegularFilesOnly) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "d";
  write(dir / "a.txt", "a");
  write(dir / "x/y/b.txt", "b");
  write(tmp.path() / "outside.txt", "outside");
  fs::create_symlink(tmp.path() / "outside.txt", dir / "x/link");
  test_support::run(velmar::tool::file::clear_all_files(dir.string()));
  // files_below leaves links out, so this covers regular files at every depth; the directories and
  // the link are checked separately below.
  EXPECT_TRUE(files_below(dir).empty());
  EXPECT_TRUE(fs::is_directory(dir / "x/y"));
  EXPECT_TRUE(fs::is_symlink(dir / "x/link"));
  EXPECT_EQ(read(tmp.path() / "outside.txt"), "outside");
  // A missing directory is accepted: the call has to run to its end without throwing.
  test_support::run(velmar::tool::file::clear_all_files((tmp.path() / "missing").string()));
}

// From the exit's signal on the disk is the stores' final write's: every write of the file area is refused with
// the exit's reason and writes nothing, while reads are served as before.
TEST(FileOps, WritesAreRefusedFromTheExitsSignalOn) {
  namespace file = velmar::tool::file;
  TempDir tmp;
  write(tmp.path() / "kept.txt", "kept");
  auto fs_ = std::make_shared<const file::FileSystem>(tmp.path().string());
  // EXITING is shared by the whole process. The destructor resets it even when an ASSERT returns
  // early, so tests that run later don't find their writes refused.
  struct Exiting {
    Exiting() { will_exit::EXITING.store(true); }
    ~Exiting() { will_exit::EXITING.store(false); }
  } exiting;
  const auto refused = [](const file::FileResult<void>& r) {
    // The order matters: error() may only be read once !r has shown that there is no success
    // value. The text is compared too, so a refusal for another reason, such as a bad path,
    // doesn't count.
    return !r && r.error().kind == file::FileError::Kind::Refused && r.error().display() == will_exit::kExitRefusal;
  };
  orvik::file::SaveFileRequest save;
  save.set_name("new.txt");
  save.mutable_file()->set_data("new");
  EXPECT_TRUE(refused(test_support::run(file::save_file(fs_, save))));
  // This request names an existing file but carries no file message. It must be refused like the
  // others, and kept.txt has to survive it.
  orvik::file::SaveFileRequest remove;
  remove.set_name("kept.txt");
  EXPECT_TRUE(refused(test_support::run(file::save_file(fs_, remove))));
  orvik::file::RenameFileRequest rename;
  rename.mutable_from()->set_name("kept.txt");
  rename.mutable_to()->set_name("moved.txt");
  EXPECT_TRUE(refused(test_support::run(file::rename_file(fs_, rename))));
  orvik::file::ZipRequest zip;
  zip.mutable_zip()->set_name("a.zip");
  zip.add_files("kept.txt");
  EXPECT_TRUE(refused(test_support::run(file::zip(fs_, zip))));
  orvik::file::UnzipRequest unzip;
  // a.zip was never written, as the zip call before was refused. The exit's reason must still be
  // reported here, not a missing archive.
  unzip.mutable_zip()->set_name("a.zip");
  unzip.set_dir("out");
  EXPECT_TRUE(refused(test_support::run(file::unzip(fs_, unzip))));
  orvik::file::DownloadFileRequest download;
  download.set_url("http://127.0.0.1:1/x");
  download.set_name("x");
  // A connection error would not satisfy the check, so the refusal has to win over whatever the
  // download itself would report.
  EXPECT_TRUE(refused(test_support::run(file::download_file(fs_, download))));
  // One listing after all the calls shows that none of them created, moved, changed or deleted a
  // file.
  EXPECT_EQ(files_below(tmp.path()), (std::map<std::string, std::string>{{"kept.txt", "kept"}}));
  orvik::file::FileIndex index;
  index.set_name("kept.txt");
  // The exit flag is still set here, so this shows that reading isn't held back by it.
  const auto loaded = test_support::run(file::load_file(fs_, index));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->data(), "kept");
}

}  // namespace
}  // namespace file_file_test
