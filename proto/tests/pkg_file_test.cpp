// The file and plugin packages.
#include <gtest/gtest.h>

#include "proto/file.hpp"
#include "orvik/plugin.pb.h"
#include "pkg_support.hpp"

namespace file_pkg_file_test {
namespace {

using namespace orvik::file;
namespace plugin = orvik::plugin;

// The ! prefix tells an expected error message from expected JSON text.
std::string err(std::string_view a) { return "!" + std::string(a); }

// Reading is lenient and writing is strict: input may use either base64 alphabet, with full,
// partial or no padding, but output always has + and / with full padding. That is why "-_8" comes
// back as "+/8=".
TEST(PkgFile, ContentTravelsAsBase64) {
  // Leftover bits in the last symbol must be zero. In "YQ==" Q is 010000 and its low four bits are
  // unused zeros; in "YR==" R is 010001, so byte 82 at offset 1 is refused. A single leftover
  // symbol holds only 6 bits and cannot form a byte. Mixing alphabets fails too: after - and _,
  // the + at offset 2 is invalid. Error offsets count from the start of the whole text, not from
  // the last group. The key isDir is unknown here and is skipped, leaving is_dir false.
  const pkg::JsonCase cases[] = {
      {File::descriptor(), "{}", R"({"is_dir":false,"data":""})"},
      {File::descriptor(), R"({"data":"AAEC"})", R"({"is_dir":false,"data":"AAEC"})"},
      {File::descriptor(), R"({"is_dir":false,"data":"AAEC","x":[1]})", R"({"is_dir":false,"data":"AAEC"})"},
      {File::descriptor(), R"({"data":"YQ=="})", R"({"is_dir":false,"data":"YQ=="})"},
      {File::descriptor(), R"({"data":"YQ"})", R"({"is_dir":false,"data":"YQ=="})"},
      {File::descriptor(), R"({"data":"YWI"})", R"({"is_dir":false,"data":"YWI="})"},
      {File::descriptor(), R"({"data":"-_8"})", R"({"is_dir":false,"data":"+/8="})"},
      {File::descriptor(), R"({"data":"-_8="})", R"({"is_dir":false,"data":"+/8="})"},
      {File::descriptor(), R"({"data":"+/8="})", R"({"is_dir":false,"data":"+/8="})"},
      {File::descriptor(), R"({"data":"A!AA"})", err("Invalid byte 33, offset 1.")},
      {File::descriptor(), R"({"data":"A"})", err("Encoded text cannot have a 6-bit remainder.")},
      {File::descriptor(), R"({"data":"YR=="})", err("Invalid last symbol 82, offset 1.")},
      {File::descriptor(), R"({"data":"YQ="})", R"({"is_dir":false,"data":"YQ=="})"},
      {File::descriptor(), R"({"data":"YQ==YQ=="})", err("Invalid byte 61, offset 2.")},
      {File::descriptor(), R"({"data":"=AAA"})", err("Invalid byte 61, offset 0.")},
      {File::descriptor(), R"({"data":"AAAAA"})", err("Encoded text cannot have a 6-bit remainder.")},
      {File::descriptor(), R"({"data":"AAAA!"})", err("Invalid byte 33, offset 4.")},
      {File::descriptor(), R"({"data":"Zm9vYmFy"})", R"({"is_dir":false,"data":"Zm9vYmFy"})"},
      {File::descriptor(), R"({"data":"-_+/"})", err("Invalid byte 43, offset 2.")},
      // Texts of 8k + 2 to 8k + 4 characters: the last group is what follows the whole groups.
      {File::descriptor(), R"({"data":"QUJDREVGR0hJ"})", R"({"is_dir":false,"data":"QUJDREVGR0hJ"})"},
      {File::descriptor(), R"({"data":"QUJDREVGR0g"})", R"({"is_dir":false,"data":"QUJDREVGR0g="})"},
      {File::descriptor(), R"({"data":"QUJDREVGRw"})", R"({"is_dir":false,"data":"QUJDREVGRw=="})"},
      {File::descriptor(), R"({"data":"_difalselse,"})", err("Invalid byte 44, offset 11.")},
      {File::descriptor(), R"({"data":"QUJDREVGR0=="})", err("Invalid last symbol 48, offset 9.")},
      {File::descriptor(), R"({"data":"QUJDREVG=Q=="})", err("Invalid byte 61, offset 8.")},
      {File::descriptor(), R"({"data":null})", err("invalid type: null, expected a base64 string")},
      {File::descriptor(), R"({"data":[1]})", err("invalid type: sequence, expected a base64 string")},
      {File::descriptor(), R"({"isDir":true})", R"({"is_dir":false,"data":""})"},
      {File::descriptor(), R"({"is_dir":1})", err("invalid type: integer `1`, expected a boolean")},
  };
  pkg::expect_json(cases);

  File f;
  // The explicit length of 3 is needed because the data starts with a zero byte, which would
  // otherwise end the string at once. The bytes 00 01 ff split into the 6-bit values 0, 0, 7 and
  // 63, giving "AAH/".
  f.set_data(std::string("\0\x01\xff", 3));
  EXPECT_EQ(pkg::write_json(f), R"({"is_dir":false,"data":"AAH/"})");
}

// Every length decodes back, padded or not, in either alphabet.
TEST(PkgFile, Base64OfEveryLength) {
  namespace json = orvik_proto::json;
  // Grows by one byte at the end of each pass, so pass n tests exactly n bytes, from the empty
  // input up to 40. This covers every remainder modulo 3, and so each padding length.
  std::string bytes;
  for (int n = 0; n <= 40; ++n) {
    const std::string text = json::base64_encode(bytes);
    // The unpadded form. The emptiness check matters on the first pass, where the encoded text is
    // empty and calling back() would be undefined.
    std::string bare = text;
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    std::string url = bare;
    // Swaps only the two symbols that differ between the alphabets. With the single byte fb, text
    // is "+w==", bare is "+w" and url becomes "-w".
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    for (const std::string& in : {text, bare, url}) {
      auto back = json::base64_decode(in);
      // Must be a fatal check: the next line dereferences the result, which is valid only if
      // decoding succeeded. The error is read only when the check fails.
      ASSERT_TRUE(back.has_value()) << in << ": " << back.error();
      EXPECT_EQ(*back, bytes) << in;
    }
    // The value goes below zero from n = 7, where 251 - 259 is -8; the cast keeps the low eight
    // bits, giving f8.
    bytes += static_cast<char>(0xfb - 37 * n);  // high bits set, so that both alphabets' last symbols occur
  }
}

// Path text passes through as written, so "../c" is returned unchanged. A null nested message
// counts as absent and is left out of the output, unlike an unset string, which is written as "".
TEST(PkgFile, PlacesAndListings) {
  // Null is treated by type: it is accepted for the file and from messages, but refused as an
  // entry in a list of strings. A wrong type in a nested field names the nested message,
  // FileIndex, rather than the request around it.
  const pkg::JsonCase cases[] = {
      {FileIndex::descriptor(), R"({"dir":"a/b","name":"../c"})", R"({"dir":"a/b","name":"../c"})"},
      {FileIndex::descriptor(), R"({"dir":"a","dir":"b"})", err("duplicate field `dir`")},
      {FileName::descriptor(), R"({"name":"a","is_dir":true})", R"({"name":"a","is_dir":true})"},
      {SaveFileRequest::descriptor(), R"({"dir":"d","name":"n","file":{"data":"AA=="}})",
       R"({"dir":"d","name":"n","file":{"is_dir":false,"data":"AA=="}})"},
      {SaveFileRequest::descriptor(), R"({"file":null})", R"({"dir":"","name":""})"},
      {RenameFileRequest::descriptor(), R"({"from":null,"to":{"dir":"d","name":"n"}})", R"({"to":{"dir":"d","name":"n"}})"},
      {RenameFileRequest::descriptor(), R"({"from":"a"})", err(R"(invalid type: string "a", expected struct orvik.file.FileIndex)")},
      {DownloadFileRequest::descriptor(), R"({"url":"http://h/f"})", R"({"dir":"","name":"","url":"http://h/f"})"},
      {LoadFileListRequest::descriptor(), "{}", R"({"dir":"","prefix":"","suffix":""})"},
      {LoadFileListResponse::descriptor(), "{}", R"({"files":[]})"},
      {ZipRequest::descriptor(), R"({"files":["a","b"],"zip":{"name":"z.zip"}})",
       R"({"zip":{"dir":"","name":"z.zip"},"files":["a","b"],"dir":""})"},
      {UnzipRequest::descriptor(), R"({"files":[null]})", err("invalid type: null, expected a string")},
      {LoadZipListRequest::descriptor(), "{}", R"({"dir":"","prefix":"","suffix":""})"},
      {LoadZipListResponse::descriptor(), R"({"files":[{"name":"x"}]})", R"({"files":[{"name":"x","is_dir":false}]})"},
  };
  pkg::expect_json(cases);
}

// Unlike is_dir in File, auto_restart is written in camel case and read in either spelling. Both
// spellings fill one field, so giving both is a duplicate, reported under the name autoRestart.
TEST(PkgPlugin, Descriptors) {
  // The full output for a plugin with only a name. Several cases share it, including the one with
  // unknown fields and the one nested in a list, so a new field in PluginInfo must be added here
  // and in the two autoRestart texts.
  const std::string defaults =
      R"({"name":"p","description":"","homepage":"","autoRestart":false,"web":false,"daemon":false,"cmd":false,"enable":false})";
  // Whitespace after the closing brace is accepted, but anything else there is an error. That
  // whitespace case uses an ordinary literal because a raw one would keep the backslashes of \t,
  // \r and \n as characters.
  const pkg::JsonCase cases[] = {
      {plugin::PluginInfo::descriptor(), R"({"name":"p"})", defaults},
      {plugin::PluginInfo::descriptor(), R"({"name":"p","auto_restart":true})",
       R"({"name":"p","description":"","homepage":"","autoRestart":true,"web":false,"daemon":false,"cmd":false,"enable":false})"},
      {plugin::PluginInfo::descriptor(), R"({"name":"p","autoRestart":true})",
       R"({"name":"p","description":"","homepage":"","autoRestart":true,"web":false,"daemon":false,"cmd":false,"enable":false})"},
      {plugin::PluginInfo::descriptor(), R"({"autoRestart":true,"auto_restart":true})", err("duplicate field `autoRestart`")},
      {plugin::PluginInfo::descriptor(), R"({"name":"p","version":"1","extra":{"a":1}})", defaults},
      {plugin::PluginInfo::descriptor(), R"({"web":"yes"})", err(R"(invalid type: string "yes", expected a boolean)")},
      {plugin::PluginInfo::descriptor(), R"({"name":null})", err("invalid type: null, expected a string")},
      {plugin::PluginInfo::descriptor(), "{\"name\":\"p\"} \t\r\n", defaults},
      {plugin::PluginInfo::descriptor(), R"({"name":"p"} x)", err("trailing characters")},
      {plugin::Plugins::descriptor(), "{}", R"({"plugins":[]})"},
      {plugin::Plugins::descriptor(), R"({"plugins":[{"name":"p"}]})", "{\"plugins\":[" + defaults + "]}"},
      {plugin::PluginIndex::descriptor(), R"({"name":"p"})", R"({"name":"p"})"},
      {plugin::RunPluginCmdRequest::descriptor(), R"({"name":"p","params":["-a","b c"]})", R"({"name":"p","params":["-a","b c"]})"},
      {plugin::RunPluginCmdRequest::descriptor(), "[]", err("invalid type: sequence, expected struct orvik.plugin.RunPluginCmdRequest")},
  };
  pkg::expect_json(cases);
}

}  // namespace
}  // namespace file_pkg_file_test
