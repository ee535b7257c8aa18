// The web server's upload pieces: the stored-name reduction, the multipart reader and the store step.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/web_server.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_web_upload_test {
namespace {

namespace fs = std::filesystem;

// The reduction keeps what follows the last slash or backslash, so "..\\..\\win.ini" gives
// "win.ini". A result of "", "." or ".." comes back empty, which leaves the caller to make up a
// name; "..." and ".hidden" are ordinary names and pass unchanged.
TEST(WebUpload, SafeFileName) {
  struct Case {
    std::string in, out;
  };
  // The inputs with a NUL byte carry an explicit length, since a plain literal would end at the
  // NUL: 7 covers a, NUL, b and ".txt". The NUL is dropped, while a line break becomes an
  // underscore.
  const std::vector<Case> cases = {
      {"a.lua", "a.lua"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"../../etc/passwd", "passwd"},
      {"/abs/path/x.txt", "x.txt"},
      {"dir/", ""},
      {"..\\..\\win.ini", "win.ini"},
      {"sub\\..", ""},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {std::string("\0", 1), ""},
      {"line\nbreak", "line_break"},
      {".hidden", ".hidden"},
      {"...", "..."},
      {"名前.lua", "名前.lua"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::safe_file_name(c.in), c.out) << c.in;
}

// The media type and the parameter's name match in any case, and a quoted value may hold a space
// or a semicolon. An absent boundary and an empty one both give nullopt, as does any type here
// other than multipart/form-data.
TEST(WebUpload, Boundary) {
  EXPECT_EQ(web::multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(web::multipart_boundary("Multipart/Form-Data;boundary=\"a b;c\""), "a b;c");
  EXPECT_EQ(web::multipart_boundary("multipart/form-data; charset=utf-8; BOUNDARY=x"), "x");
  EXPECT_EQ(web::multipart_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(web::multipart_boundary("multipart/form-data; boundary="), std::nullopt);
  EXPECT_EQ(web::multipart_boundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(web::multipart_boundary("application/json"), std::nullopt);
  EXPECT_EQ(web::multipart_boundary(""), std::nullopt);
}

// One part, from its opening delimiter to the CRLF that ends its content. That CRLF belongs to the
// delimiter that must follow, so parts can be joined end to end and closed with kEnd. The boundary
// is fixed, so readers of these bodies must be given "XyZ".
std::string part(std::string_view disposition, std::string_view content) {
  return "--XyZ\r\nContent-Disposition: form-data; " + std::string(disposition) +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n";
}
constexpr std::string_view kEnd = "--XyZ--\r\n";

// Walks one body to its end: text before the first delimiter and after the closing one is passed
// over, and the CRLF before a delimiter is not part of the content.
TEST(WebUpload, MultipartReader) {
  const std::string body = "preamble\r\n" + part(R"(name="file"; filename="a.lua")", "print(1)\r\n--XyZnot") +
                           part(R"(name="other")", "") + part(R"(name=file; filename="q\"uote")", "\0\1") +
                           std::string(kEnd) + "epilogue";
  web::MultipartReader r(body, "XyZ");
  // The result has two layers: the outer one is false when the body is malformed or cut, the inner
  // one is empty when the parts have ended. Both must be checked before a part is read.
  auto p = r.next();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->name, "file");
  EXPECT_EQ((*p)->filename, "a.lua");
  EXPECT_EQ((*p)->content, "print(1)\r\n--XyZnot");  // a delimiter only counts after CRLF and before CRLF/"--"
  p = r.next();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->name, "other");
  // A part without a filename is told apart from one whose filename is empty.
  EXPECT_EQ((*p)->filename, std::nullopt);
  EXPECT_EQ((*p)->content, "");
  p = r.next();
  // This part's name is unquoted, and its filename holds an escaped quote that the reader turns
  // back into a plain one.
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->name, "file");
  EXPECT_EQ((*p)->filename, "q\"uote");
  // The closing delimiter is a proper end: the outer layer holds and the inner one is empty, and
  // asking once more gives the end again.
  p = r.next();
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  EXPECT_FALSE(*r.next());
}

TEST(WebUpload, BackslashesInFileNamesAreKept) {
  // Browsers send the name unescaped; only \" is an escape.
  const std::string body = part(R"(name="file"; filename="C:\dir\x.txt")", "x") + std::string(kEnd);
  web::MultipartReader r(body, "XyZ");
  auto p = r.next();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->filename, "C:\\dir\\x.txt");
  // The reader hands the name over as sent; dropping the directories is left to safe_file_name,
  // which treats a backslash as a separator.
  EXPECT_EQ(web::safe_file_name(*(*p)->filename), "x.txt");
}

TEST(WebUpload, MultipartReaderRefusesMalformedAndCutBodies) {
  // The first cut below takes off 12 bytes, the 9 of kEnd, the CRLF and the "c", so the content
  // runs out with no delimiter after it. The second keeps 30 bytes and stops inside the
  // Content-Disposition line.
  const std::string whole = part(R"(name="file"; filename="a")", "abc") + std::string(kEnd);
  for (const std::string& body : {
           std::string("no delimiter at all"),
           whole.substr(0, whole.size() - kEnd.size() - 3),  // content cut off
           whole.substr(0, 30),                              // headers cut off
           std::string("--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--"),
           std::string("--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--"),
           std::string("--XyZjunk"),
       }) {
    web::MultipartReader r(body, "XyZ");
    auto p = r.next();
    EXPECT_FALSE(p) << body;
    // A refusal lasts: the reader does not skip ahead to look for a later part.
    EXPECT_FALSE(r.next()) << body;
  }
  // The parts before the cut are whole.
  const std::string two = part(R"(name="file"; filename="a")", "abc") + part(R"(name="file"; filename="b")", "de");
  // The second part ends in "de" and CRLF, so taking 5 bytes off also breaks the blank line that
  // ends its headers. The first part is still complete, as the second one's delimiter closes it.
  const std::string cut = two.substr(0, two.size() - 5);
  web::MultipartReader r(cut, "XyZ");
  auto first = r.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->content, "abc");
  EXPECT_FALSE(r.next());
}

TEST(WebUpload, TimeStamp) {
  // 1700000000 is 2023-11-14 22:13:20 in UTC, so the stamp must not depend on the machine's time
  // zone. It is always 14 digits here, which the size checks below count on.
  EXPECT_EQ(web::time_stamp(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))),
            "20231114221320");
}

TEST(WebUpload, StoreUpload) {
  test_support::TempRoot root;
  const fs::path dir = root.path() / "files";
  fs::create_directories(dir / "sub");
  const std::string d = dir.string();

  // Five parts, four of them stored: only those named "file" count, in the order of the body. A
  // ".." and a missing filename both leave no usable name, yet their content is kept.
  const std::string body = part(R"(name="file"; filename="a.lua")", "one") + part(R"(name="skip"; filename="s")", "x") +
                           part(R"(name="file"; filename="../../escape.txt")", "two") +
                           part(R"(name="file"; filename="..")", "three") + part(R"(name="file")", "four") +
                           std::string(kEnd);
  const auto paths = web::store_upload(body, "XyZ", d);
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], "/file/a.lua");
  EXPECT_EQ(paths[1], "/file/escape.txt");
  EXPECT_TRUE(paths[2].starts_with("/file/_2")) << paths[2];  // no usable name: the time stamp alone
  EXPECT_EQ(paths[2].size(), std::string("/file/_").size() + 14);
  EXPECT_TRUE(paths[3].starts_with("/file/_2")) << paths[3];
  EXPECT_NE(paths[2], paths[3]);  // the same second: a counter keeps them apart
  EXPECT_EQ(test_support::read_text(dir / "a.lua"), "one");
  EXPECT_EQ(test_support::read_text(dir / "escape.txt"), "two");
  EXPECT_FALSE(fs::exists(root.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir / "s"));

  // A second a.lua never replaces the first; a taken name and a directory both get a time-stamped name.
  const std::string again = part(R"(name="file"; filename="a.lua")", "second") +
                            part(R"(name="file"; filename="sub")", "dir named") + std::string(kEnd);
  const auto more = web::store_upload(again, "XyZ", d);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_TRUE(more[0].starts_with("/file/a.lua_2")) << more[0];
  EXPECT_EQ(test_support::read_text(dir / "a.lua"), "one");
  // Taking off the 6 characters of "/file/" turns a returned path into the name on disk.
  EXPECT_EQ(test_support::read_text(dir / more[0].substr(6)), "second");
  EXPECT_TRUE(more[1].starts_with("/file/sub_2")) << more[1];

  // A dangling link is not followed.
  fs::create_symlink(root.path() / "outside.txt", dir / "link.txt");
  // To a check that follows links, a dangling link looks like a free name, and writing through it
  // would create outside.txt beyond the store. The link must count as a taken name instead.
  const auto linked = web::store_upload(part(R"(name="file"; filename="link.txt")", "x") + std::string(kEnd), "XyZ", d);
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_NE(linked[0], "/file/link.txt");
  EXPECT_FALSE(fs::exists(root.path() / "outside.txt"));
}

TEST(WebUpload, ANameTakenManyTimesStillFindsAFreeNameAtOnce) {
  test_support::TempRoot root;
  const fs::path dir = root.path() / "files";
  fs::create_directories(dir);
  test_support::write_text(dir / "a.lua", "first");
  // Every time-stamped and numbered name a walk over a counter would try, for this second and the next.
  const auto now = std::chrono::system_clock::now();
  // The next second is filled as well, in case the clock ticks before the store step reads it.
  // Each second takes 1001 names, so with a.lua the directory starts with 2003 files.
  for (const auto t : {now, now + std::chrono::seconds(1)}) {
    const std::string stamped = "a.lua_" + web::time_stamp(t);
    test_support::write_text(dir / stamped, "taken");
    for (int n = 1; n <= 1000; ++n) test_support::write_text(dir / (stamped + "_" + std::to_string(n)), "taken");
  }
  const auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  const auto paths = web::store_upload(part(R"(name="file"; filename="a.lua")", "new") + std::string(kEnd), "XyZ",
                                       dir.string());
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].starts_with("/file/a.lua_2")) << paths[0];
  EXPECT_EQ(test_support::read_text(dir / paths[0].substr(6)), "new");
  // Exactly one entry more: nothing temporary is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), before + 1);
}

// A stored name never passes the file systems' 255 bytes: a name that would with its time stamp (or number) is cut
// before what is added, and one longer than that alone keeps its first 255 bytes, never half a UTF-8 character. A
// taken name of 241 bytes or more used to be answered {"paths":[]} with nothing stored and nothing logged.
TEST(WebUpload, LongNamesAreCutToFitWhatIsAdded) {
  test_support::TempRoot root;
  const fs::path dir = root.path() / "files";
  fs::create_directories(dir);
  const auto now = std::chrono::system_clock::now();
  // 240 bytes, an underscore and 14 digits make exactly 255, the name that the cut gives for a
  // long run of "s" at that second.
  const auto stamped_255 = [](auto t) { return std::string(240, 's') + "_" + web::time_stamp(t); };
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> taken;  // files there before
    std::string stored_prefix;       // of the name stored
    // 0 means that the exact size is not fixed, and only the limit of 255 is checked.
    std::size_t stored_size;
  };
  // The shortest name that must be cut: the stamp adds 15 bytes, and 241 + 15 is 256, one too
  // many.
  const std::string long_name(241, 'a');
  const std::string e_acute = "\xc3\xa9";
  std::string accents;
  for (int i = 0; i < 130; ++i) accents += e_acute;  // 260 bytes
  // Each accented letter is 2 bytes, so a cut at 255 would split the 128th; 127 whole ones make
  // 254. In the last case a number is added too, so the prefix asked for is 11 bytes shorter than
  // 240 to leave room for it.
  const Case cases[] = {
      {"241 bytes, taken", long_name, {long_name}, std::string(240, 'a') + "_2", 255},
      {"255 bytes, taken", std::string(255, 'b'), {std::string(255, 'b')}, std::string(240, 'b') + "_2", 255},
      {"300 bytes, free", std::string(300, 'c'), {}, std::string(255, 'c'), 255},
      {"multi-byte characters beyond 255 bytes", accents, {}, accents.substr(0, 254), 254},
      {"taken with its time stamp too: numbered",
       std::string(250, 's'),
       {std::string(250, 's'), stamped_255(now), stamped_255(now + std::chrono::seconds(1))},
       std::string(240 - 11, 's'),
       0},
  };
  // The directory is shared by all cases and not emptied, so each uses a different letter to keep
  // its names from meeting another's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& t : c.taken) test_support::write_text(dir / t, "taken");
    const auto paths = web::store_upload(part("name=\"file\"; filename=\"" + c.name + "\"", "new") +
                                             std::string(kEnd), "XyZ", dir.string());
    ASSERT_EQ(paths.size(), 1u) << "not stored";
    const std::string name = paths[0].substr(6);
    EXPECT_TRUE(name.starts_with(c.stored_prefix)) << name;
    EXPECT_LE(name.size(), 255u) << name;
    if (c.stored_size != 0) {
      EXPECT_EQ(name.size(), c.stored_size) << name;
    }
    EXPECT_EQ(test_support::read_text(dir / name), "new");
  }
}

TEST(WebUpload, CutOffPartLeavesNothing) {
  test_support::TempRoot root;
  const std::string d = root.path().string();
  const std::string body = part(R"(name="file"; filename="whole")", "w") + part(R"(name="file"; filename="cut")", "cccc");
  // Dropping 4 bytes leaves "cc" with no delimiter after it. The first part was already complete,
  // so it is stored and listed even though the body as a whole is broken.
  const auto paths = web::store_upload(body.substr(0, body.size() - 4), "XyZ", d);
  EXPECT_EQ(paths, std::vector<std::string>{"/file/whole"});
  EXPECT_FALSE(fs::exists(root.path() / "cut"));

  // A store that does not exist: nothing is created, nothing listed, and the log says why.
  test_support::LogCapture log(test_support::temp_path("upload.log"));
  // This body is not shortened but still lacks its closing delimiter, so "whole" is the one part
  // that reaches the disk step, and the log names it.
  EXPECT_TRUE(web::store_upload(body, "XyZ", d + "/missing").empty());
  EXPECT_TRUE(log.wait_for("WARN web - the upload's file \"whole\" was not stored: whole cannot be "
                           "created (No such file or directory)"));
}

// No stored file still gives a valid object with an empty array. Quotes and backslashes in a path
// are escaped, so a file name cannot end the JSON string early.
TEST(WebUpload, Reply) {
  EXPECT_EQ(web::upload_reply({}), R"({"paths":[]})");
  EXPECT_EQ(web::upload_reply({"/file/a", "/file/q\"\\"}), R"({"paths":["/file/a","/file/q\"\\"]})");
}

}  // namespace
}  // namespace file_web_upload_test
