// The Modbus package: device and register definitions (JSON and stored) and function calls.
#include <gtest/gtest.h>

#include "orvik/modbus.pb.h"
#include "pkg_support.hpp"

namespace file_pkg_modbus_test {
namespace {

using namespace orvik::modbus;

// Listed in number order, ROBOT at 0 to MODBUS_TCP at 5, so 6 is the first number past the end. It
// is appended to a text that already ends in "expected ", hence the repeated word in the full
// message.
constexpr std::string_view kKinds =
    R"(expected one of: ["ROBOT", "FLANGE", "EXTRA", "MODBUS_FLANGE", "MODBUS_RTU", "MODBUS_TCP"])";
// The same text answers a negative, fractional or null number, so these rows cannot tell which of
// the three was wrong. Numeric text that fails to parse has a separate message.
constexpr std::string_view kNoContent = "data did not match any variant of untagged enum Content";
// What a device looks like with nothing set. It is also the expected result for a key the reader
// does not know, such as `slaveId`.
const std::string kDefaultModbus = R"({"kind":"ROBOT","address":"","port":0,"slave_id":0})";

// Marks a row as an expected failure with `!`; the second part takes a shared list such as kKinds
// and may be left out.
std::string err(std::string_view a, std::string_view b = {}) { return "!" + std::string(a) + std::string(b); }

// Definitions are read leniently for numbers and strictly for enums: port "502" or "+7" is
// accepted as a number, but kind "5" is searched for among the names and fails, while the integer
// 5 gives MODBUS_TCP. Output follows a fixed field order, whatever the order of the input keys.
TEST(PkgModbus, Definitions) {
  // An empty port text is an error, not zero. Register address 40001 is kept as given, with no
  // offset taken off. SetModbusRetryRequest reads its number from `timeout`; `retry` is an unknown
  // key there, so sending it leaves 0. A null `data` in a save request is dropped from the output,
  // while a null `address` is refused.
  const pkg::JsonCase cases[] = {
      {Modbus::descriptor(), "{}", kDefaultModbus},
      {Modbus::descriptor(), R"({"kind":"MODBUS_TCP","port":"502","address":"10.0.0.9"})",
       R"({"kind":"MODBUS_TCP","address":"10.0.0.9","port":502,"slave_id":0})"},
      {Modbus::descriptor(), R"({"kind":5})", R"({"kind":"MODBUS_TCP","address":"","port":0,"slave_id":0})"},
      {Modbus::descriptor(), R"({"kind":"5"})",
       err("unknown variant `5`, expected one of `ROBOT`, `FLANGE`, `EXTRA`, `MODBUS_FLANGE`, `MODBUS_RTU`, `MODBUS_TCP`")},
      {Modbus::descriptor(), R"({"kind":6})", err("invalid value: integer `6`, expected ", kKinds)},
      {Modbus::descriptor(), R"({"slaveId":3})", kDefaultModbus},
      {Modbus::descriptor(), R"({"port":-1})", err(kNoContent)},
      {Modbus::descriptor(), R"({"port":1.0})", err(kNoContent)},
      {Modbus::descriptor(), R"({"port":null})", err(kNoContent)},
      {Modbus::descriptor(), R"({"port":"+7"})", R"({"kind":"ROBOT","address":"","port":7,"slave_id":0})"},
      {Modbus::descriptor(), R"({"port":""})", err("cannot parse integer from empty string")},
      {Modbus::descriptor(), R"({"address":null})", err("invalid type: null, expected a string")},
      {ModbusRegister::descriptor(), "{}", R"({"kind":"DISCRETE_INPUT","address":0})"},
      {ModbusRegister::descriptor(), R"({"kind":"HOLDING_REGISTER","address":40001})",
       R"({"kind":"HOLDING_REGISTER","address":40001})"},
      {ModbusRegister::descriptor(), R"({"kind":4})",
       err(R"(invalid value: integer `4`, expected expected one of: ["DISCRETE_INPUT", "COIL", "INPUT_REGISTER", )"
           R"("HOLDING_REGISTER"])")},
      {SaveModbusRequest::descriptor(), R"({"name":"a","name":"b"})", err("duplicate field `name`")},
      {SaveModbusRequest::descriptor(), R"({"name":"a","data":null})", R"({"name":"a"})"},
      {SaveModbusRequest::descriptor(), R"({"data":{"kind":1},"name":"a"})",
       R"({"name":"a","data":{"kind":"FLANGE","address":"","port":0,"slave_id":0}})"},
      {SaveModbusRegisterRequest::descriptor(), R"({"device":"d","name":"r","data":{"kind":"COIL"}})",
       R"({"device":"d","name":"r","data":{"kind":"COIL","address":0}})"},
      {LoadModbusRegisterRequest::descriptor(), "{}", R"({"device":"","name":""})"},
      {LoadModbusRegisterListRequest::descriptor(), R"({"device":"d"})", R"({"device":"d"})"},
      {SetModbusTimeoutRequest::descriptor(), R"({"device":"d","timeout":"300"})", R"({"device":"d","timeout":300})"},
      {SetModbusRetryRequest::descriptor(), R"({"device":"d","timeout":3})", R"({"device":"d","timeout":3})"},
      {SetModbusRetryRequest::descriptor(), R"({"device":"d","retry":3})", R"({"device":"d","timeout":0})"},
  };
  pkg::expect_json(cases);
  // Tag 60 is field 12, the kind in both messages, but their limits differ: 7 lies past the device
  // kinds, which end at 5, and 4 lies past the register kinds, which end at 3.
  const pkg::WriteCase writes[] = {
      {Modbus::descriptor(), "60 07", "!Invalid variant 7"},
      {ModbusRegister::descriptor(), "60 04", "!Invalid variant 4"},
  };
  pkg::expect_write(writes);
}

// `pin` is text even when it looks like a number, so "40001" passes and 40001 is refused. Register
// values are the reverse case, where both 65535 and "1" are read as numbers. Booleans have no such
// leniency: 1 and "true" both fail. In a list one bad element fails the whole request, as in
// [1,-1].
TEST(PkgModbus, FunctionCalls) {
  const pkg::JsonCase cases[] = {
      {GetCoilsRequest::descriptor(), R"({"device":"d","pin":"40001","count":2})", R"({"device":"d","pin":"40001","count":2})"},
      {GetCoilsRequest::descriptor(), R"({"pin":40001})", err("invalid type: integer `40001`, expected a string")},
      {GetRegistersRequest::descriptor(), "{}", R"({"device":"","pin":"","count":0})"},
      {GetCoilsResponse::descriptor(), "{}", R"({"values":[]})"},
      {GetCoilsResponse::descriptor(), R"({"values":[true,false]})", R"({"values":[true,false]})"},
      {GetCoilsResponse::descriptor(), R"({"values":[1]})", err("invalid type: integer `1`, expected a boolean")},
      {GetRegistersResponse::descriptor(), R"({"values":[65535,"1"]})", R"({"values":[65535,1]})"},
      {SetCoilRequest::descriptor(), R"({"value":true})", R"({"device":"","pin":"","value":true})"},
      {SetCoilRequest::descriptor(), R"({"value":"true"})", err(R"(invalid type: string "true", expected a boolean)")},
      {SetCoilsRequest::descriptor(), R"({"values":[false]})", R"({"device":"","pin":"","values":[false]})"},
      {SetRegisterRequest::descriptor(), R"({"value":"7"})", R"({"device":"","pin":"","value":7})"},
      {SetRegistersRequest::descriptor(), R"({"values":null})", err("invalid type: null, expected a sequence")},
      {SetRegistersRequest::descriptor(), R"({"values":[1,-1]})", err(kNoContent)},
  };
  pkg::expect_json(cases);
}

// These bytes are the stored form, so changing a field number or type would make saved definitions
// read differently. Values at zero are left out, which makes a default device, or a DISCRETE_INPUT
// at address 0, an empty byte string.
TEST(PkgModbus, StoredDefinitions) {
  // Numbers are stored seven bits at a time, lowest first. Port 502 is f6 03, that is 118 + 3 *
  // 128, and address 40001 is c1 b8 02, that is 65 + 56 * 128 + 2 * 16384. Field 13 is text in a
  // device (tag 6a) but a number in a register (tag 68), so the two are not interchangeable.
  const pkg::WireCase cases[] = {
      {Modbus::descriptor(), R"({"kind":"MODBUS_RTU","address":"abcd","port":502,"slave_id":1})",
       "60 04 6a 04 61 62 63 64 70 f6 03 78 01"},
      {Modbus::descriptor(), "{}", ""},
      {Modbus::descriptor(), R"({"kind":"MODBUS_TCP"})", "60 05"},
      {ModbusRegister::descriptor(), R"({"kind":"HOLDING_REGISTER","address":40001})", "60 03 68 c1 b8 02"},
      {ModbusRegister::descriptor(), R"({"kind":"DISCRETE_INPUT","address":0})", ""},
  };
  pkg::expect_wire(cases);
  // Field 1 is unknown here and is skipped both as a number and as text before kind 1, FLANGE, is
  // read. A port sent twice keeps the last value, 2. In the register row 80 80 80 80 10 encodes
  // 2^32; only the low 32 bits are kept, so the address becomes 0 without an error.
  const pkg::DecodeCase decodes[] = {
      {Modbus::descriptor(), "08 01 0a 01 61 60 01", R"({"kind":"FLANGE","address":"","port":0,"slave_id":0})"},
      {Modbus::descriptor(), "60 09", "!Invalid variant 9"},
      {Modbus::descriptor(), "70 01 70 02", R"({"kind":"ROBOT","address":"","port":2,"slave_id":0})"},
      {ModbusRegister::descriptor(), "68 80 80 80 80 10", R"({"kind":"DISCRETE_INPUT","address":0})"},
  };
  pkg::expect_decode(decodes);
}

}  // namespace
}  // namespace file_pkg_modbus_test
