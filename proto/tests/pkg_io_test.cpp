// The IO, signal and serial packages.
#include <gtest/gtest.h>

#include <limits>

#include "orvik/io.pb.h"
#include "orvik/serial.pb.h"
#include "orvik/signal.pb.h"
#include "pkg_support.hpp"

namespace file_pkg_io_test {
namespace {

using namespace orvik::io;
namespace signal = orvik::signal;
namespace serial = orvik::serial;

// Ending of the message for a device number that has no name. It begins with its own "expected",
// so the joined text reads "expected expected one of"; both words are part of the compared
// message.
constexpr std::string_view kDevices =
    R"(expected one of: ["ROBOT", "FLANGE", "EXTRA", "ROBOT_BTN", "SHOULDER", "FLANGE_BTN"])";
// The error for a numeric field whose JSON value is neither a number that fits nor a string, such
// as -1 for an unsigned pin, 3.0 or null.
constexpr std::string_view kNoContent = "data did not match any variant of untagged enum Content";

// Builds an expected error from up to two parts, so that a fixed beginning can be joined with a
// shared ending such as kDevices. The second part is empty by default.
std::string err(std::string_view a, std::string_view b = {}) { return "!" + std::string(a) + std::string(b); }

// Covers the two ways to name a device and the number forms a pin accepts. A device given as a
// string must match a name exactly, including case; one given as a number is matched by value, so
// 10 is ROBOT_BTN while the string "1" is an unknown variant.
TEST(PkgIo, PinAddresses) {
  // Number strings are not trimmed, so "3 " fails at the space. For an unsigned pin a leading + is
  // allowed but a minus is not, even in "-0", whose value would be zero. Undefined device numbers
  // and unknown device names produce different messages, one listing the names in brackets and the
  // other in backticks.
  const pkg::JsonCase cases[] = {
      {GetDioPinRequest::descriptor(), "{}", R"({"device":"ROBOT","pin":0})"},
      {GetDioPinRequest::descriptor(), R"({"device":"FLANGE","pin":"3"})", R"({"device":"FLANGE","pin":3})"},
      {GetDioPinRequest::descriptor(), R"({"pin":"+7"})", R"({"device":"ROBOT","pin":7})"},
      {GetDioPinRequest::descriptor(), R"({"pin":"-0"})", err("invalid digit found in string")},
      {GetDioPinRequest::descriptor(), R"({"pin":-1})", err(kNoContent)},
      {GetDioPinRequest::descriptor(), R"({"pin":3.0})", err(kNoContent)},
      {GetDioPinRequest::descriptor(), R"({"pin":null})", err(kNoContent)},
      {GetDioPinRequest::descriptor(), R"({"pin":"3 "})", err("invalid digit found in string")},
      {GetDioPinRequest::descriptor(), R"({"device":5})", err("invalid value: integer `5`, expected ", kDevices)},
      {GetDioPinRequest::descriptor(), R"({"device":"flange"})",
       err("unknown variant `flange`, expected one of `ROBOT`, `FLANGE`, `EXTRA`, `ROBOT_BTN`, `SHOULDER`, `FLANGE_BTN`")},
      {GetDioPinRequest::descriptor(), R"({"device":"1"})",
       err("unknown variant `1`, expected one of `ROBOT`, `FLANGE`, `EXTRA`, `ROBOT_BTN`, `SHOULDER`, `FLANGE_BTN`")},
      {GetDioPinRequest::descriptor(), R"({"device":10})", R"({"device":"ROBOT_BTN","pin":0})"},
      {GetDioPinRequest::descriptor(), R"({"device":"ROBOT_BTN"})", R"({"device":"ROBOT_BTN","pin":0})"},
      {GetDioPinRequest::descriptor(), R"({"pin":1,"pin":1})", err("duplicate field `pin`")},
      {GetDioPinRequest::descriptor(), R"({"device":"ROBOT","extra":{"a":[1]}})", R"({"device":"ROBOT","pin":0})"},
      {GetDioPinRequest::descriptor(), "[]", err("invalid type: sequence, expected struct orvik.io.GetDioPinRequest")},
      {GetDioPinsRequest::descriptor(), "{}", R"({"device":"ROBOT","pin":0,"count":0})"},
      {GetAioPinsRequest::descriptor(), R"({"count":"8"})", R"({"device":"ROBOT","pin":0,"count":8})"},
      {GetDiosModeRequest::descriptor(), R"({"device":"EXTRA"})", R"({"device":"EXTRA","pin":0,"count":0})"},
      {ButtonIndex::descriptor(), R"({"device":"SHOULDER","pin":2})", R"({"device":"SHOULDER","pin":2})"},
      {ButtonStatus::descriptor(), "{}", R"({"state":"EMPTY","time":0})"},
      {ButtonStatus::descriptor(), R"({"state":"LONG_DOWN","time":1500})", R"({"state":"LONG_DOWN","time":1500})"},
  };
  pkg::expect_json(cases);
}

// Adds lists, floating-point values and modes to the pin addresses. List elements follow the same
// rules as single values, so numbers and number strings may be mixed in one list.
TEST(PkgIo, ValuesAndModes) {
  // Floating-point strings may use exponents, so "1e3" is written as 1000.0. "-INF" is read
  // successfully but written as null, since JSON has no infinity; such a value does not survive a
  // round trip. With only two names the error says "`INPUT` or `OUTPUT`" instead of "one of".
  // Unset nested messages are omitted, which leaves ButtonsStatus as {}.
  const pkg::JsonCase cases[] = {
      {SetDoPinRequest::descriptor(), "{}", R"({"device":"ROBOT","pin":0,"value":0})"},
      {SetDoPinsRequest::descriptor(), R"({"values":[1,"0",1]})", R"({"device":"ROBOT","pin":0,"values":[1,0,1]})"},
      {SetDoPinsRequest::descriptor(), R"({"values":null})", err("invalid type: null, expected a sequence")},
      {SetAoPinRequest::descriptor(), R"({"value":"1e3"})", R"({"device":"ROBOT","pin":0,"value":1000.0})"},
      {SetAoPinRequest::descriptor(), R"({"value":"-INF"})", R"({"device":"ROBOT","pin":0,"value":null})"},
      {SetAoPinRequest::descriptor(), R"({"value":"1.5.2"})", err("invalid float literal")},
      {SetAoPinsRequest::descriptor(), R"({"values":[0.5,"2"]})", R"({"device":"ROBOT","pin":0,"values":[0.5,2.0]})"},
      {SetDioModeRequest::descriptor(), R"({"mode":"OUTPUT"})", R"({"device":"ROBOT","pin":0,"mode":"OUTPUT"})"},
      {SetDioModeRequest::descriptor(), R"({"mode":2})", err(R"(invalid value: integer `2`, expected expected one of: ["INPUT", "OUTPUT"])")},
      {SetDioModeRequest::descriptor(), R"({"mode":"output"})", err("unknown variant `output`, expected `INPUT` or `OUTPUT`")},
      {GetDioPinResponse::descriptor(), "{}", R"({"value":0})"},
      {GetDioPinsResponse::descriptor(), "{}", R"({"values":[]})"},
      {GetAioPinResponse::descriptor(), R"({"value":2})", R"({"value":2.0})"},
      {GetAioPinsResponse::descriptor(), R"({"values":[0.25]})", R"({"values":[0.25]})"},
      {GetDioModeResponse::descriptor(), R"({"mode":1})", R"({"mode":"OUTPUT"})"},
      {ButtonsStatus::descriptor(), "{}", "{}"},
      {ButtonsStatus::descriptor(), R"({"status":{"state":"CLICK","time":500},"button":{"device":"FLANGE_BTN","pin":1}})",
       R"({"button":{"device":"FLANGE_BTN","pin":1},"status":{"state":"CLICK","time":500}})"},
  };
  pkg::expect_json(cases);

  // JSON has no literal for NaN, so the value is set on the message directly. It is written as
  // null, just like infinity.
  GetAioPinResponse nan;
  nan.set_value(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(pkg::write_json(nan), R"({"value":null})");
  // These inputs are wire bytes, because the JSON reader already refuses undefined modes and would
  // never let them reach the writer. 0a 03 00 01 02 is a packed list of 0, 1 and 2, where only the
  // last is undefined, yet the whole write fails. The last case puts 3 in a nested message,
  // showing that the check reaches inside it.
  const pkg::WriteCase writes[] = {
      {GetDioModeResponse::descriptor(), "08 07", "!Invalid variant 7"},
      {GetDiosModeResponse::descriptor(), "0a 03 00 01 02", "!Invalid variant 2"},
      {GetDiosModeResponse::descriptor(), "0a 02 00 01", R"({"modes":["INPUT","OUTPUT"]})"},
      {ButtonsStatus::descriptor(), "0a 02 08 03", "!Invalid variant 3"},
  };
  pkg::expect_write(writes);
}

// Signal values are signed 32-bit numbers, while keys are unsigned. A value of -7 is therefore
// fine, but a key of -1 is refused.
TEST(PkgSignal, Signals) {
  // The limits are just past each end of the signed range: 2147483648 is 2 to the 31st, and
  // -2147483649 is one below the minimum. The first is given as a string and reports an overflow;
  // the second is a JSON number and gives the general kNoContent error. A string may carry one
  // sign and needs at least one digit after it, so "+-1" and "-" both fail. Without a relation, a
  // wait request defaults to EQ.
  const pkg::JsonCase cases[] = {
      {signal::SetSignalRequest::descriptor(), R"({"key":3,"value":"-7"})", R"({"key":3,"value":-7})"},
      {signal::SetSignalRequest::descriptor(), R"({"value":"2147483648"})", err("number too large to fit in target type")},
      {signal::SetSignalRequest::descriptor(), R"({"value":-2147483649})", err(kNoContent)},
      {signal::SetSignalRequest::descriptor(), R"({"key":-1})", err(kNoContent)},
      {signal::SetSignalRequest::descriptor(), R"({"value":"+-1"})", err("invalid digit found in string")},
      {signal::SetSignalRequest::descriptor(), R"({"value":"-"})", err("invalid digit found in string")},
      {signal::WaitSignalRequest::descriptor(), "{}", R"({"key":0,"value":0,"relation":"EQ"})"},
      {signal::WaitSignalRequest::descriptor(), R"({"relation":"GTE"})", R"({"key":0,"value":0,"relation":"GTE"})"},
      {signal::GetSignalRequest::descriptor(), R"({"key":"255"})", R"({"key":255})"},
      {signal::GetSignalsRequest::descriptor(), R"({"key":1,"len":3})", R"({"key":1,"len":3})"},
      {signal::SetSignalsRequest::descriptor(), R"({"values":[-1,"2"]})", R"({"key":0,"values":[-1,2]})"},
      {signal::GetSignalResponse::descriptor(), R"({"value":-1})", R"({"value":-1})"},
      {signal::GetSignalResponse::descriptor(), "{}", R"({"value":0})"},
      {signal::GetSignalsResponse::descriptor(), "{}", R"({"values":[]})"},
  };
  pkg::expect_json(cases);
}

// Serial data is a JSON list of numbers, not base64 text as in the file package, so the string
// "Hi" is refused instead of being taken as bytes.
TEST(PkgSerial, Ports) {
  // Parity names are in mixed case and matched exactly, so neither "NONE" nor "odd" is accepted,
  // though the number 2 is read as Even. A misspelt key is not an error: baudRate and baudrate are
  // both skipped as unknown, and baud_rate stays 0.
  const pkg::JsonCase cases[] = {
      {serial::WriteSerialRequest::descriptor(), R"({"device":"x","data":[72,"105"]})", R"({"device":"x","data":[72,105]})"},
      {serial::WriteSerialRequest::descriptor(), R"({"data":"Hi"})", err(R"(invalid type: string "Hi", expected a sequence)")},
      {serial::WriteSerialRequest::descriptor(), R"({"device":null})", err("invalid type: null, expected a string")},
      {serial::WriteSerialRequest::descriptor(), R"({"device":1})", err("invalid type: integer `1`, expected a string")},
      {serial::SetSerialParityRequest::descriptor(), R"({"parity":"Even"})", R"({"device":"","parity":"Even"})"},
      {serial::SetSerialParityRequest::descriptor(), R"({"parity":2})", R"({"device":"","parity":"Even"})"},
      {serial::SetSerialParityRequest::descriptor(), "{}", R"({"device":"","parity":"None"})"},
      {serial::SetSerialParityRequest::descriptor(), R"({"parity":"NONE"})",
       err("unknown variant `NONE`, expected one of `None`, `Odd`, `Even`")},
      {serial::SetSerialParityRequest::descriptor(), R"({"parity":"odd"})",
       err("unknown variant `odd`, expected one of `None`, `Odd`, `Even`")},
      {serial::SetSerialParityRequest::descriptor(), R"({"parity":3})",
       err(R"(invalid value: integer `3`, expected expected one of: ["None", "Odd", "Even"])")},
      {serial::SetSerialBaudRateRequest::descriptor(), R"({"baudRate":9600,"baudrate":1})", R"({"device":"","baud_rate":0})"},
      {serial::SetSerialBaudRateRequest::descriptor(), R"({"baud_rate":115200})", R"({"device":"","baud_rate":115200})"},
      {serial::SetSerialTimeoutRequest::descriptor(), R"({"timeout":"0"})", R"({"device":"","timeout":0})"},
      {serial::ReadSerialRequest::descriptor(), R"({"device":"/dev/ttyS0","len":16})", R"({"device":"/dev/ttyS0","len":16})"},
      {serial::ReadSerialResponse::descriptor(), "{}", R"({"data":[]})"},
  };
  pkg::expect_json(cases);
  // 10 03 is field 2, the parity, with value 3. That is one past Even, the last defined number, so
  // writing must fail rather than emit a bare number.
  const pkg::WriteCase writes[] = {
      {serial::SetSerialParityRequest::descriptor(), "10 03", "!Invalid variant 3"},
  };
  pkg::expect_write(writes);
}

}  // namespace
}  // namespace file_pkg_io_test
