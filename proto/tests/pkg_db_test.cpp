// The storage and database packages: free items, directories and record references, and the
// stored directory table.
#include <gtest/gtest.h>

#include "orvik/db.pb.h"
#include "orvik/storage.pb.h"
#include "pkg_support.hpp"

namespace file_pkg_db_test {
namespace {

using namespace orvik::db;
namespace storage = orvik::storage;

// Marks an expected result as a failure: the leading ! sets an error message apart from expected
// JSON, which starts with a brace in these tables.
std::string err(std::string_view a) { return "!" + std::string(a); }

// Output follows a fixed field order rather than the order of the input, so value before key comes
// back as key before value. An unset string is written as "" and an empty list as [], while an
// explicit null for a string is an error, not a default.
TEST(PkgStorage, Items) {
  const pkg::JsonCase cases[] = {
      {storage::Item::descriptor(), R"({"value":"v","key":"k"})", R"({"key":"k","value":"v"})"},
      {storage::Items::descriptor(), "{}", R"({"items":[]})"},
      {storage::Items::descriptor(), R"({"items":[{"key":"a"}]})", R"({"items":[{"key":"a","value":""}]})"},
      {storage::ItemIndex::descriptor(), R"({"key":null})", err("invalid type: null, expected a string")},
      {storage::GetItemsRequest::descriptor(), R"({"prefix":"data_"})", R"({"prefix":"data_"})"},
  };
  pkg::expect_json(cases);
}

// An id may be a JSON number or a string of digits, and the two fail differently. A number that is
// negative, fractional or above 32 bits matches no accepted form and gives the Content error,
// while a string is parsed and reports its own cause.
TEST(PkgDb, Directories) {
  // The limit is 4294967296, which is 2 to the 32nd, one more than an unsigned 32-bit id can hold.
  // A string may start with + but not with -, so "+7" gives 7 and "-7" is an invalid digit. A
  // repeated field is an error, but an unknown one is skipped whatever its value. A wrong type at
  // the top level or in a list entry is reported with the full message name.
  const pkg::JsonCase cases[] = {
      {Dir::descriptor(), "{}", R"({"name":"","id":0})"},
      {Dir::descriptor(), R"({"name":"a"})", R"({"name":"a","id":0})"},
      {Dir::descriptor(), R"({"id":"7"})", R"({"name":"","id":7})"},
      {Dir::descriptor(), R"({"id":"+7"})", R"({"name":"","id":7})"},
      {Dir::descriptor(), R"({"id":-1})", err("data did not match any variant of untagged enum Content")},
      {Dir::descriptor(), R"({"id":1.5})", err("data did not match any variant of untagged enum Content")},
      {Dir::descriptor(), R"({"id":null})", err("data did not match any variant of untagged enum Content")},
      {Dir::descriptor(), R"({"id":4294967296})", err("data did not match any variant of untagged enum Content")},
      {Dir::descriptor(), R"({"id":"4294967296"})", err("number too large to fit in target type")},
      {Dir::descriptor(), R"({"id":"-7"})", err("invalid digit found in string")},
      {Dir::descriptor(), R"({"name":"a","name":"b"})", err("duplicate field `name`")},
      {Dir::descriptor(), R"({"name":"a","x":[1,{}]})", R"({"name":"a","id":0})"},
      {Dir::descriptor(), R"({"name":null})", err("invalid type: null, expected a string")},
      {Dirs::descriptor(), "{}", R"({"dirs":[]})"},
      {Dirs::descriptor(), R"({"dirs":[{"name":"a","id":1}]})", R"({"dirs":[{"name":"a","id":1}]})"},
      {Dirs::descriptor(), R"({"dirs":[null]})", err("invalid type: null, expected struct orvik.db.Dir")},
      {LoadRequest::descriptor(), "{}", R"({"name":"","dir":""})"},
      {LoadRequest::descriptor(), "7", err("invalid type: integer `7`, expected struct orvik.db.LoadRequest")},
      {LoadListRequest::descriptor(), R"({"dir":"d"})", R"({"dir":"d"})"},
      {LoadListRequest::descriptor(), "true", err("invalid type: boolean `true`, expected struct orvik.db.LoadListRequest")},
      {LoadListResponse::descriptor(), "{}", R"({"names":[]})"},
      {LoadListResponse::descriptor(), R"({"names":["a","b"]})", R"({"names":["a","b"]})"},
      {LoadListResponse::descriptor(), R"({"names":null})", err("invalid type: null, expected a sequence")},
      {UpdateDirRequest::descriptor(), R"({"to":"b","from":"a"})", R"({"from":"a","to":"b"})"},
      {UpdateDirRequest::descriptor(), R"({"from":1})", err("invalid type: integer `1`, expected a string")},
      {UpdateDirRequest::descriptor(), R"("x")", err(R"(invalid type: string "x", expected struct orvik.db.UpdateDirRequest)")},
  };
  pkg::expect_json(cases);
}

// Pins the byte encoding in both directions. Changing a field number or type in the schema would
// alter these bytes, and data already written could no longer be read back the same way.
TEST(PkgDb, StoredDirectoryTable) {
  // In 0a 05 0a 01 61 10 01, 0a opens field 1 with a length of 5. Inside it, 0a 01 61 is the name
  // "a" and 10 01 is field 2, the id, with value 1. Zero and empty fields take no bytes, yet an
  // empty list entry still needs its own 0a 00, or the list would lose an element. In LoadRequest,
  // dir has tag 5a, which is field 11 with a length, not field 2.
  const pkg::WireCase cases[] = {
      {Dirs::descriptor(), R"({"dirs":[{"name":"a","id":1}]})", "0a 05 0a 01 61 10 01"},
      {Dirs::descriptor(), R"({"dirs":[{"name":"a","id":1},{"name":"b","id":2}]})",
       "0a 05 0a 01 61 10 01 0a 05 0a 01 62 10 02"},
      {Dirs::descriptor(), R"({"dirs":[{}]})", "0a 00"},
      {Dirs::descriptor(), "{}", ""},
      {LoadRequest::descriptor(), R"({"name":"a","dir":"d"})", "0a 01 61 5a 01 64"},
      {LoadRequest::descriptor(), R"({"dir":"d"})", "5a 01 64"},
  };
  pkg::expect_wire(cases);
  // The first id is the varint 80 80 80 80 10, whose last byte adds 16 shifted left by 28, or
  // 4294967296; its low 32 bits are 0. In the second input, 18 05 is field 3 with value 5, and the
  // id after it must still be read.
  const pkg::DecodeCase decodes[] = {
      // Only the low 32 bits of the number count.
      {Dirs::descriptor(), "0a 06 10 80 80 80 80 10", R"({"dirs":[{"name":"","id":0}]})"},
      // An undeclared field inside an entry is skipped.
      {Dirs::descriptor(), "0a 07 0a 01 61 18 05 10 01", R"({"dirs":[{"name":"a","id":1}]})"},
  };
  pkg::expect_decode(decodes);
}

}  // namespace
}  // namespace file_pkg_db_test
