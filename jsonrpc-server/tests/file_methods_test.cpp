// The file area over a temporary user file root: writing, deleting (never the root, never outside it), reading
// and listing; downloads from a loopback HTTP server (status, time-out and size refusals); ZIP archives packed,
// listed and unpacked by pattern, and a non-archive replaced whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http_fixture.hpp"
#include "orvik/file.pb.h"
#include "proto/file.hpp"
#include "rc/error.hpp"
#include "services_rig.hpp"
#include "task/file_ops.hpp"
#include "test_support/files.hpp"
#include "test_support/run_coro.hpp"

namespace file_file_methods_test {
namespace {

using namespace areas_test;
namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// Turns a request message into call params. If the conversion fails, the test is marked as failed
// and goes on with "{}", so the message text is reported instead of a crash on the missing value.
std::string json(const google::protobuf::Message& m) {
  auto text = orvik_proto::json::to_json(m);
  EXPECT_TRUE(text) << (text ? "" : text.error().text);
  return args(text.value_or("{}"));
}

// One request serves three purposes: with data it writes a file, with is_dir it makes a directory,
// and with neither it deletes the path.
std::string save(const std::string& dir, const std::string& name, std::optional<std::string> data, bool is_dir = false) {
  orvik::file::SaveFileRequest r;
  r.set_dir(dir);
  r.set_name(name);
  // Leaving the file member out is what asks for deletion, so empty data must still set it:
  // save("d", "f", "") writes an empty file, while save("d", "f", std::nullopt) removes it.
  if (data || is_dir) {
    r.mutable_file()->set_is_dir(is_dir);
    r.mutable_file()->set_data(data.value_or(""));
  }
  return json(r);
}

// The parts are pasted into the JSON without escaping, so a caller has to pass text that is
// already escaped: two backslashes in dir reach the method as one.
std::string at_index(const std::string& dir, const std::string& name) {
  return args(R"({"dir":")" + dir + R"(","name":")" + name + R"("})");
}

std::vector<std::pair<std::string, bool>> names(const orvik::file::LoadFileListResponse& r) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& f : r.files()) out.emplace_back(f.name(), f.is_dir());
  // Directory listings come in no fixed order, so they are sorted before being compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileArea, SaveLoadDeleteStayInsideTheRoot) {
  services();
  const fs::path root = file_root();
  // The missing directories a, b and c are created on the way. The data ends in byte 0xff, which
  // is not valid UTF-8, so content must travel as bytes and not as text.
  EXPECT_EQ(ok("save_file", save("a/b/c", "x.lua", "print(\"\\0\")\n\xff")), "{}");
  EXPECT_EQ(read_text(root / "a/b/c/x.lua"), "print(\"\\0\")\n\xff");
  struct stat st {};
  ASSERT_EQ(::stat((root / "a/b/c/x.lua").c_str(), &st), 0);
  // The mask removes the file type, leaving the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Leading separators are dropped: "/a" and "a" are the same place.
  const auto loaded = parse<orvik::file::File>(ok("load_file", at_index("/\\\\a/b/c", "//x.lua")));
  EXPECT_FALSE(loaded.is_dir());
  EXPECT_EQ(loaded.data(), "print(\"\\0\")\n\xff");
  // Loading a directory is no error: it answers is_dir with empty data. With no params at all the
  // path is the root, which gives the same answer.
  EXPECT_EQ(ok("load_file", at_index("a", "")), R"({"is_dir":true,"data":""})");
  EXPECT_EQ(ok("load_file"), R"({"is_dir":true,"data":""})");
  EXPECT_EQ(ok("save_file", save("a", "b", std::nullopt, /*is_dir=*/true)), "{}");  // exists: nothing changes
  EXPECT_TRUE(fs::exists(root / "a/b/c/x.lua"));

  // Nothing outside the root is named: ".." is refused, and the root itself is never deleted.
  write_text(root.parent_path() / "secret", "keep");
  // The ".." stands alone, behind an existing directory, inside the name and behind a leading
  // separator. Each pair would lead to the file placed just above the root.
  for (const auto& [dir, name] : std::vector<std::pair<std::string, std::string>>{
           {"..", "secret"}, {"a/../..", "secret"}, {"", "../secret"}, {"/..", "secret"}}) {
    SCOPED_TRACE(dir + " " + name);
    // With no data this is a delete; the next line tries to overwrite, and the load after it to
    // read. The file must survive the first two unchanged.
    EXPECT_EQ(error_of("save_file", save(dir, name, std::nullopt)).code, -32001);
    EXPECT_EQ(error_of("save_file", save(dir, name, "overwritten")).code, -32001);
    EXPECT_EQ(error_of("load_file", at_index(dir, name)).code, -32001);
  }
  EXPECT_EQ(read_text(root.parent_path() / "secret"), "keep");
  // Three ways to say "delete the root": no params, an empty path, and a path made only of
  // separators and dots, which is the root once normalised.
  for (const auto& p : {std::optional<std::string>(), std::optional<std::string>(save("", "", std::nullopt)),
                        std::optional<std::string>(save("/./", ".", std::nullopt))}) {
    EXPECT_EQ(error_of("save_file", p).message, "the user file root cannot be deleted");
  }
  EXPECT_TRUE(fs::exists(root / "a/b/c/x.lua"));

  // Deleting: a directory with its tree; a missing path is the system's error.
  EXPECT_EQ(ok("save_file", save("", "a", std::nullopt)), "{}");
  EXPECT_FALSE(fs::exists(root / "a"));
  // The second delete finds nothing and passes on the system's text for the missing path.
  EXPECT_EQ(error_of("save_file", save("", "a", std::nullopt)).message, "No such file or directory (os error 2)");
}

TEST(FileArea, ListRenameAndReadLimits) {
  services();
  const fs::path root = file_root();
  for (const char* n : {"a1.lua", "a2.txt", "b.lua", ".hidden.lua"}) write_text(root / "list" / n, "x");
  fs::create_directories(root / "list" / "adir.lua");
  // The link's name fits the filter used below and its target is a plain file, so its absence from
  // both lists shows that links are left out.
  fs::create_symlink(root / "list" / "a1.lua", root / "list" / "alink.lua");
  auto all = parse<orvik::file::LoadFileListResponse>(ok("load_file_list", args(R"({"dir":"list"})")));
  EXPECT_EQ(names(all), (std::vector<std::pair<std::string, bool>>{
                            {".hidden.lua", false}, {"a1.lua", false}, {"a2.txt", false}, {"adir.lua", true}, {"b.lua", false}}));
  auto some = parse<orvik::file::LoadFileListResponse>(
      ok("load_file_list", args(R"({"dir":"list","prefix":"a","suffix":".lua"})")));
  // Prefix and suffix must both match, and directories are filtered as well: a2.txt fails the
  // suffix, b.lua the prefix, and adir.lua passes both.
  EXPECT_EQ(names(some), (std::vector<std::pair<std::string, bool>>{{"a1.lua", false}, {"adir.lua", true}}));
  EXPECT_EQ(error_of("load_file_list", args(R"({"dir":"nowhere"})")).message, "No such file or directory (os error 2)");

  // An empty target name would point at the directory itself, so the rename is refused and the
  // source stays.
  const std::string to_empty = args(R"({"from":{"dir":"list","name":"b.lua"},"to":{"dir":"list","name":""}})");
  EXPECT_EQ(error_of("rename_file", to_empty).message, "address not available");
  EXPECT_TRUE(fs::exists(root / "list/b.lua"));
  // The two ends are separate paths, so a rename can also move a file to another directory, here
  // up to the root.
  EXPECT_EQ(ok("rename_file", args(R"({"from":{"dir":"list","name":"b.lua"},"to":{"dir":"","name":"c.lua"}})")), "{}");
  EXPECT_TRUE(fs::exists(root / "c.lua"));
  EXPECT_EQ(error_of("rename_file", args(R"({"from":{"name":"c.lua"},"to":{"dir":"..","name":"c.lua"}})")).code, -32001);
  EXPECT_TRUE(fs::exists(root / "c.lua"));

  // A file too large for one reply is refused, not read.
  { std::ofstream(root / "big.bin").seekp(velmar::tool::file::kMaxLoadBytes) << 'x'; }
  // Seeking to the limit and writing one byte gives a file one byte over it, the smallest size
  // that must be refused, without writing the bytes before it. The braces close the stream, so the
  // byte is on disk before the load.
  EXPECT_NE(error_of("load_file", at_index("", "big.bin")).message.find("file larger than"), std::string::npos);
}

TEST(FileArea, DownloadsFromLoopback) {
  services();
  const fs::path root = file_root();
  HttpFixture http;
  // The true in the /slow route is what separates it from the others; the read time-out below is
  // tested against it.
  http.route("/pkg/file.bin", {200, "payload", false});
  http.route("/", {200, "index", false});
  http.route("/gone", {404, "not here", false});
  http.route("/slow", {200, "never", true});
  http.route("/big", {200, std::string(64, 'b'), false});

  const auto download = [&](const std::string& url, const std::string& dir, const std::string& name) {
    return args(R"({"url":")" + url + R"(","dir":")" + dir + R"(","name":")" + name + R"("})");
  };
  // An empty name is filled in from the last part of the URL, here file.bin. When the URL has no
  // such part, as with "/", the host without its port is used.
  EXPECT_EQ(ok("download_file", download(http.url("/pkg/file.bin"), "dl", "")), "{}");
  EXPECT_EQ(read_text(root / "dl/file.bin"), "payload");
  EXPECT_EQ(ok("download_file", download(http.url("/"), "dl", "")), "{}");
  EXPECT_EQ(read_text(root / "dl/127.0.0.1"), "index");
  // The leading separator of the name is dropped, so the file lands in dl and not at the root.
  EXPECT_EQ(ok("download_file", download(http.url("/pkg/file.bin"), "dl", "/named")), "{}");
  EXPECT_EQ(read_text(root / "dl/named"), "payload");

  // A failed download leaves the target as it was and no temporary file.
  write_text(root / "dl/keep", "old");
  // The body of the 404 must not replace the file: only the status is reported.
  EXPECT_EQ(error_of("download_file", download(http.url("/gone"), "dl", "keep")).message, "http status 404");
  EXPECT_EQ(error_of("download_file", download("not a url", "dl", "keep")).message, "address not available");
  // A file address is refused outright, as text that is no URL is, so a download cannot copy a
  // local file into the root.
  EXPECT_EQ(error_of("download_file", download("file:///etc/passwd", "dl", "keep")).message, "address not available");
  EXPECT_EQ(error_of("download_file", download("ftp://127.0.0.1:1/x", "dl", "keep")).message, "not connected");
  EXPECT_EQ(error_of("download_file", download("http://127.0.0.1:1/x", "dl", "keep")).message, "not connected");
  // The target directory is checked against the root even though the URL itself is good.
  EXPECT_EQ(error_of("download_file", download(http.url("/pkg/file.bin"), "..", "keep")).code, -32001);
  EXPECT_EQ(read_text(root / "dl/keep"), "old");

  // The next two cases call the download function directly, because they need their own time-out
  // and size limit.
  auto fsys = std::shared_ptr<const velmar::tool::file::FileSystem>(services().file);
  orvik::file::DownloadFileRequest req;
  req.set_dir("dl");
  req.set_name("keep");
  req.set_url(http.url("/slow"));
  velmar::tool::file::DownloadOptions quick;
  // Keeps the test short: the slow route has to fail after about a second.
  quick.read_timeout = std::chrono::seconds(1);
  auto r = test_support::run(velmar::tool::file::download_file(fsys, req, quick));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "timed out");
  req.set_url(http.url("/big"));
  velmar::tool::file::DownloadOptions small;
  // The /big route serves 64 bytes, well past this limit.
  small.max_bytes = 10;
  r = test_support::run(velmar::tool::file::download_file(fsys, req, small));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "download larger than 10 bytes");
  EXPECT_EQ(read_text(root / "dl/keep"), "old");
  // Lists what is left in dl: three downloads and the old file. A temporary file left by one of
  // the failed downloads would appear as an extra name.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root / "dl")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"127.0.0.1", "file.bin", "keep", "named"}));
}

// Builds params for both zip and unzip, where dir means different things: for zip it is the
// directory inside the archive, for unzip the one under the root that receives the files. The
// archive is named without a directory, so it lies at the root.
std::string zip_req(const std::string& method_dir, const std::string& zip, const std::vector<std::string>& files) {
  std::string list;
  // The comma goes before each entry except the first, so {"a", "b"} gives "a","b" and no files
  // give an empty list.
  for (const auto& f : files) list += (list.empty() ? "\"" : ",\"") + f + "\"";
  return args(R"({"zip":{"name":")" + zip + R"("},"dir":")" + method_dir + R"(","files":[)" + list + "]}");
}

std::vector<std::pair<std::string, bool>> zip_list(const std::string& zip, const std::string& dir) {
  return names(parse<orvik::file::LoadFileListResponse>(
      ok("load_zip_list", args(R"({"zip":{"name":")" + zip + R"("},"dir":")" + dir + R"("})"))));
}

TEST(FileArea, ZipListAndUnzip) {
  services();
  const fs::path root = file_root();
  write_text(root / "a/b.txt", "bee");
  write_text(root / "a/c/d.txt", "dee");
  // A listed path that does not exist is skipped without an error, and the archive is still made
  // from the rest.
  EXPECT_EQ(ok("zip", zip_req("out", "pack.zip", {"a", "missing"})), "{}");
  // Directories are listed through their own entries only: "out/" has none.
  EXPECT_TRUE(zip_list("pack.zip", "").empty());
  // Entries are stored as out/a and below, so listing "out" shows only the directory a, not the
  // files deeper down.
  EXPECT_EQ(zip_list("pack.zip", "out"), (std::vector<std::pair<std::string, bool>>{{"a", true}}));
  EXPECT_EQ(zip_list("pack.zip", "out/a"),
            (std::vector<std::pair<std::string, bool>>{{"b.txt", false}, {"c", true}}));
  // The suffix filter also applies to directories, so c is dropped along with names of another
  // type.
  EXPECT_EQ(ok("load_zip_list", args(R"({"zip":{"name":"pack.zip"},"dir":"out/a","suffix":".txt"})")),
            R"({"files":[{"name":"b.txt","is_dir":false}]})");

  // Appending keeps the entries; a second add of the same name is the archive's error.
  write_text(root / "e.txt", "eee");
  // The leading separator is dropped here too, and the file becomes out/e.txt beside out/a.
  EXPECT_EQ(ok("zip", zip_req("out", "pack.zip", {"/e.txt"})), "{}");
  EXPECT_EQ(zip_list("pack.zip", "out").size(), 2u);
  EXPECT_EQ(error_of("zip", zip_req("out", "pack.zip", {"e.txt"})).code, -32001);
  EXPECT_EQ(error_of("zip", zip_req("out", "pack.zip", {"../x"})).code, -32001);

  // Patterns: everything; a prefix; one entry by name; none.
  EXPECT_EQ(ok("unzip", zip_req("all", "pack.zip", {"*"})), "{}");
  // A bare "*" keeps the full path of each entry below the target directory.
  EXPECT_EQ(read_text(root / "all/out/a/c/d.txt"), "dee");
  // The part before the star is cut off when unpacking: out/a/c/d.txt becomes pre/c/d.txt.
  EXPECT_EQ(ok("unzip", zip_req("pre", "pack.zip", {"out/a/*"})), "{}");
  EXPECT_EQ(read_text(root / "pre/b.txt"), "bee");
  EXPECT_EQ(read_text(root / "pre/c/d.txt"), "dee");
  EXPECT_EQ(ok("unzip", zip_req("one", "pack.zip", {"out/a/b.txt"})), "{}");
  // An entry named in full loses its directories, so only b.txt arrives.
  EXPECT_EQ(read_text(root / "one/b.txt"), "bee");
  EXPECT_FALSE(fs::exists(root / "one/c"));
  // An empty list unpacks nothing, but the target directory is still created.
  EXPECT_EQ(ok("unzip", zip_req("none", "pack.zip", {})), "{}");
  EXPECT_TRUE(fs::is_directory(root / "none"));
  EXPECT_TRUE(fs::is_empty(root / "none"));
  EXPECT_EQ(error_of("unzip", zip_req("..", "pack.zip", {"*"})).code, -32001);

  // Not an archive: reading fails; packing into it replaces the file whole.
  write_text(root / "plain.zip", std::string(100000, 'p'));
  EXPECT_EQ(error_of("load_zip_list", args(R"({"zip":{"name":"plain.zip"}})")).code, -32001);
  EXPECT_EQ(error_of("unzip", zip_req("x", "plain.zip", {"*"})).code, -32001);
  EXPECT_EQ(ok("zip", zip_req("", "plain.zip", {"e.txt"})), "{}");
  // The old content was 100000 bytes. ZIP readers find the directory from the end of the file, so
  // an archive appended to the old bytes could still be readable; the size shows that they are
  // gone.
  EXPECT_LT(fs::file_size(root / "plain.zip"), 1000u);
  // With an empty dir the entry is stored at the top of the archive, so listing the top level
  // finds it.
  EXPECT_EQ(zip_list("plain.zip", ""), (std::vector<std::pair<std::string, bool>>{{"e.txt", false}}));
}

}  // namespace
}  // namespace file_file_methods_test
