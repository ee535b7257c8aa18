// The structure, shortcut and claw packages, with the stored structure and shortcut records.
#include <gtest/gtest.h>

#include "orvik/shortcut.pb.h"
#include "orvik/structure.pb.h"
#include "pkg_support.hpp"
#include "proto/claw.hpp"

namespace file_pkg_structure_test {
namespace {

using orvik::shortcut::Shortcut;
using orvik::shortcut::ShortcutIndex;
using orvik::shortcut::ShortcutList;
using orvik::structure::SaveStructureRequest;
using orvik::structure::Structure;
namespace claw = orvik::claw;

// The text starts with its own "expected", and the rows put "expected " in front of it, so the
// complete message reads "expected expected one of: [...]". Comparison is by exact string, so the
// order of names and the closing bracket count.
constexpr std::string_view kAddresses =
    R"(expected one of: ["AMPLITUDE", "FORCE", "VOLTAGE", "DISTANCE", "DO", "ACTUAL_AMPLITUDE", "ACTUAL_FORCE", )"
    R"("WEIGHT", "INIT", "FLAG", "ERROR", "DISABLE_INIT", "SAVE_TRAVEL"])";

// Joins a message head and an optional shared tail into a new string behind the "!" marker. With b
// left empty the head stands alone, which suits errors that list their variants in backticks.
std::string err(std::string_view a, std::string_view b = {}) { return "!" + std::string(a) + std::string(b); }

// The writer puts out the scalar fields even when unset, so a row that sets just dyn still expects
// the default kind X6P1 and dof 0. Kind is read by exact name or by defined number: 51 gives X5R1,
// while 2 and "x6p1" fail with different texts.
TEST(PkgStructure, JsonForms) {
  const pkg::JsonCase cases[] = {
      {Structure::descriptor(), R"({"active":true,"name":"s1","kind":"X6P1","dof":6})",
       R"({"active":true,"name":"s1","kind":"X6P1","dof":6,"dh":"","dyn":"","servo":""})"},
      {Structure::descriptor(), R"({"dyn":"x"})",
       R"({"active":false,"name":"","kind":"X6P1","dof":0,"dh":"","dyn":"x","servo":""})"},
      {Structure::descriptor(), R"({"kind":51})",
       R"({"active":false,"name":"","kind":"X5R1","dof":0,"dh":"","dyn":"","servo":""})"},
      {Structure::descriptor(), R"({"kind":"X5Q1"})",
       R"({"active":false,"name":"","kind":"X5Q1","dof":0,"dh":"","dyn":"","servo":""})"},
      {Structure::descriptor(), R"({"kind":2})",
       err(R"(invalid value: integer `2`, expected expected one of: ["X6P1", "X6Q1", "X5Q1", "X5R1"])")},
      {Structure::descriptor(), R"({"kind":"x6p1"})", err("unknown variant `x6p1`, expected one of `X6P1`, `X6Q1`, `X5Q1`, `X5R1`")},
      {SaveStructureRequest::descriptor(), R"({"name":"s","data":null})", R"({"name":"s","dir":""})"},
      {Shortcut::descriptor(), R"({"id":1,"dir":"d","name":"p1"})", R"({"id":1,"dir":"d","name":"p1"})"},
      {ShortcutIndex::descriptor(), R"({"id":"3"})", R"({"id":3})"},
      {ShortcutIndex::descriptor(), R"({"id":-3})", err("data did not match any variant of untagged enum Content")},
      {ShortcutList::descriptor(), "{}", R"({"list":[]})"},
      {ShortcutList::descriptor(), R"({"list":[{"name":"a"}]})", R"({"list":[{"id":0,"dir":"","name":"a"}]})"},
  };
  pkg::expect_json(cases);
  // Hex 60 is the tag of field 12 as a varint (12 * 8 + 0 = 96), the kind. The JSON reader already
  // refuses 2, so the bytes go through the stock parser to make the writer meet an undefined
  // number.
  const pkg::WriteCase writes[] = {
      {Structure::descriptor(), "60 02", "!Invalid variant 2"},
      {Structure::descriptor(), "60 ff ff ff ff ff ff ff ff ff 01", "!Invalid variant -1"},
  };
  pkg::expect_write(writes);
}

TEST(PkgStructure, StoredStructuresAndShortcuts) {
  // Default values take no bytes, so active false and id 0 vanish from the encoding. Tags grow to
  // two bytes from field 16 on: 82 01 is 2 + 1 * 128 = 130 = 16 * 8 + 2, the length-delimited
  // servo, followed by length 01 and 64 for "d".
  const pkg::WireCase cases[] = {
      {Structure::descriptor(), R"({"dof":6})", "68 06"},
      {Structure::descriptor(), R"({"active":true,"name":"a","kind":"X6Q1","dof":6,"dh":"b","dyn":"c","servo":"d"})",
       "50 01 5a 01 61 60 01 68 06 72 01 62 7a 01 63 82 01 01 64"},
      {Structure::descriptor(), R"({"active":false})", ""},
      {Shortcut::descriptor(), R"({"id":3,"name":"p"})", "08 03 1a 01 70"},
      {Shortcut::descriptor(), R"({"id":0,"dir":"d"})", "12 01 64"},
      {Shortcut::descriptor(), "{}", ""},
  };
  pkg::expect_wire(cases);
  // Decoding a stored record refuses an undefined kind at once, before any JSON is written. A
  // repeated scalar is no error: in 08 03 08 04 the later id, 4, replaces 3.
  const pkg::DecodeCase decodes[] = {
      {Structure::descriptor(), "60 ff ff ff ff ff ff ff ff ff 01", "!Invalid variant -1"},
      {Structure::descriptor(), "60 07", "!Invalid variant 7"},
      {Shortcut::descriptor(), "08 03 08 04", R"({"id":4,"dir":"","name":""})"},
  };
  pkg::expect_decode(decodes);
  // A negative arm model takes a ten-byte varint.
  Structure s;
  // No enumerator has the value -1, so the number has to be cast in. The JSON reader cannot
  // produce this message.
  s.set_kind(static_cast<orvik::system::ArmModel>(-1));
  // The value is sign-extended to 64 bits, and at seven bits a byte that needs ten bytes: nine ff
  // and a final 01. The decode table above refuses these same bytes.
  EXPECT_EQ(pkg::hex(s.SerializeAsString()), "60 ff ff ff ff ff ff ff ff ff 01");
}

TEST(PkgClaw, JsonForms) {
  // Claw writes its unset fields as zeros, but SetClawRequest writes just those that were given,
  // so {} stays {} and a null force counts as not given. Numbers may come as text ("30" becomes
  // 30.0). The address numbers have a gap: 10 is ERROR and 91 is SAVE_TRAVEL, but 11 is refused.
  const pkg::JsonCase cases[] = {
      {claw::Claw::descriptor(), "{}", R"({"force":0.0,"amplitude":0.0,"weight":0.0,"hold_on":false})"},
      {claw::GetClawAiResponse::descriptor(), R"({"value":12.5})", R"({"value":12.5})"},
      {claw::GetClawAiRequest::descriptor(), "{}", R"({"address":"AMPLITUDE"})"},
      {claw::GetClawAiRequest::descriptor(), R"({"address":"SAVE_TRAVEL"})", R"({"address":"SAVE_TRAVEL"})"},
      {claw::GetClawAiRequest::descriptor(), R"({"address":91})", R"({"address":"SAVE_TRAVEL"})"},
      {claw::GetClawAiRequest::descriptor(), R"({"address":10})", R"({"address":"ERROR"})"},
      {claw::GetClawAiRequest::descriptor(), R"({"address":11})", err("invalid value: integer `11`, expected ", kAddresses)},
      {claw::GetClawAiRequest::descriptor(), R"({"address":-1})", err("invalid value: integer `-1`, expected ", kAddresses)},
      {claw::GetClawAiRequest::descriptor(), R"({"address":"save_travel"})",
       err("unknown variant `save_travel`, expected one of `AMPLITUDE`, `FORCE`, `VOLTAGE`, `DISTANCE`, `DO`, "
           "`ACTUAL_AMPLITUDE`, `ACTUAL_FORCE`, `WEIGHT`, `INIT`, `FLAG`, `ERROR`, `DISABLE_INIT`, `SAVE_TRAVEL`")},
      {claw::GetClawAiRequest::descriptor(), R"({"address":false})", err("invalid type: boolean `false`, expected ", kAddresses)},
      {claw::SetClawRequest::descriptor(), "{}", "{}"},
      {claw::SetClawRequest::descriptor(), R"({"force":null,"amplitude":"30"})", R"({"amplitude":30.0})"},
      {claw::InitClawRequest::descriptor(), R"({"force":1})", err("invalid type: integer `1`, expected a boolean")},
      {claw::InitClawRequest::descriptor(), R"({"force":true})", R"({"force":true})"},
      {claw::SetClawAoRequest::descriptor(), R"({"address":"DO","value":1})", R"({"address":"DO","value":1.0})"},
      {claw::WaitClawAiRequest::descriptor(), R"({"address":"WEIGHT","value":"1.5","relation":"GTE"})",
       R"({"address":"WEIGHT","value":1.5,"relation":"GTE"})"},
      {claw::WaitClawAiRequest::descriptor(), R"({"relation":1})",
       err(R"(invalid value: integer `1`, expected expected one of: ["EQ", "NEQ", "LT", "LTE", "GT", "GTE"])")},
  };
  pkg::expect_json(cases);
  // 08 0b sets field 1, the address, to 11, and 18 01 sets field 3, the relation, to 1. Neither
  // number is defined, so writing must fail and name it.
  const pkg::WriteCase writes[] = {
      {claw::SetClawAoRequest::descriptor(), "08 0b", "!Invalid variant 11"},
      {claw::WaitClawAiRequest::descriptor(), "18 01", "!Invalid variant 1"},
  };
  pkg::expect_write(writes);
}

// Checks the conversion on both edges of the gap: 10 and 90 are defined, 11 and 89 are not. A
// change to the address numbers has to be matched here and in the tables above.
TEST(PkgClaw, RegisterNumbersConvertOnlyWhenDefined) {
  for (int n : {0, 4, 10, 90, 91}) EXPECT_EQ(claw::address_from(n), static_cast<claw::Address>(n)) << n;
  // The refused number itself comes back as the error value, so a caller can report it. Streaming
  // n tells which pass of the loop failed.
  for (int n : {11, 89, 92, -1}) EXPECT_EQ(claw::address_from(n), std::unexpected(n)) << n;
}

}  // namespace
}  // namespace file_pkg_structure_test
