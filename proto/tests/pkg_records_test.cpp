// Damaged stored records: every stored record type refuses bytes it cannot read with the exact
// text and field path, so that a store can tell a damaged record from a missing one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orvik/db.pb.h"
#include "orvik/dynamic.pb.h"
#include "orvik/led.pb.h"
#include "orvik/message.pb.h"
#include "orvik/modbus.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/shortcut.pb.h"
#include "orvik/structure.pb.h"
#include "orvik/task.pb.h"
#include "pkg_support.hpp"

namespace file_pkg_records_test {
namespace {

using orvik::db::Dirs;
using orvik::dynamic::Payload;
using orvik::led::LedStyle;
using orvik::message::Message;
using orvik::message::Messages;
using orvik::modbus::Modbus;
using orvik::modbus::ModbusRegister;
using orvik::motion::Trajectory;
using orvik::shortcut::Shortcut;
using orvik::structure::Structure;
using orvik::task::Task;

// The path runs from the innermost field outwards. A wrong wire type in a pose inside a stored
// trajectory reads "JointMove.pose: MovePvatRequest.joints: Trajectory.data". An error in the tag
// itself, such as field number 0 or wire type 7, has no path, because no field is known yet.
TEST(PkgRecords, DamagedBytesAreRefusedWithTheirPath) {
  // The fifth byte of "80 80 80 80 10" contributes 16 shifted left by 28, which is 4294967296 and
  // one past what a 32-bit key can hold. In "5a 04 52 02 08 01" the lengths 4 and 2 are right, so
  // decoding reaches tag 08, a varint where pose needs eight bytes. In "5a 03 52 01" the outer
  // length claims 3 bytes with only 2 left, so the error stays with Trajectory.data and the inner
  // field is not named.
  const pkg::DecodeCase cases[] = {
      {Trajectory::descriptor(), "08", "!failed to decode Protobuf message: Trajectory.kind: invalid varint"},
      {Trajectory::descriptor(), "2c", "!failed to decode Protobuf message: unexpected end group tag"},
      {Trajectory::descriptor(), "00", "!failed to decode Protobuf message: invalid tag value: 0"},
      {Trajectory::descriptor(), "07", "!failed to decode Protobuf message: invalid wire type value: 7"},
      {Trajectory::descriptor(), "80", "!failed to decode Protobuf message: invalid varint"},
      {Trajectory::descriptor(), "80 80 80 80 10", "!failed to decode Protobuf message: invalid key value: 4294967296"},
      {Trajectory::descriptor(), "5a 02 58 01",
       "!failed to decode Protobuf message: MovePvatRequest.duration: Trajectory.data: invalid wire type: Varint "
       "(expected SixtyFourBit)"},
      {Trajectory::descriptor(), "5a 04 52 02 08 01",
       "!failed to decode Protobuf message: JointMove.pose: MovePvatRequest.joints: Trajectory.data: invalid wire "
       "type: Varint (expected SixtyFourBit)"},
      {Trajectory::descriptor(), "5a 03 52 01", "!failed to decode Protobuf message: Trajectory.data: buffer underflow"},
      {Payload::descriptor(), "09 00 00", "!failed to decode Protobuf message: Payload.mass: buffer underflow"},
      {Payload::descriptor(), "12 02 08 01",
       "!failed to decode Protobuf message: Position.x: Payload.cog: invalid wire type: Varint (expected SixtyFourBit)"},
      {Structure::descriptor(), "82 01 01 ff",
       "!failed to decode Protobuf message: Structure.servo: invalid string value: data is not UTF-8 encoded"},
      {Shortcut::descriptor(), "12 02 61", "!failed to decode Protobuf message: Shortcut.dir: buffer underflow"},
      {Dirs::descriptor(), "0a 04 0a 01 ff", "!failed to decode Protobuf message: Dirs.dirs: buffer underflow"},
      {Dirs::descriptor(), "0a 03 0a 01 ff",
       "!failed to decode Protobuf message: Dir.name: Dirs.dirs: invalid string value: data is not UTF-8 encoded"},
      {Dirs::descriptor(), "0a 04 0a 01 61 10", "!failed to decode Protobuf message: Dir.id: Dirs.dirs: invalid varint"},
      {Dirs::descriptor(), "08 01",
       "!failed to decode Protobuf message: Dirs.dirs: invalid wire type: Varint (expected LengthDelimited)"},
      {Dirs::descriptor(), "0a 02 10 80", "!failed to decode Protobuf message: Dir.id: Dirs.dirs: invalid varint"},
      {LedStyle::descriptor(), "10 00 11",
       "!failed to decode Protobuf message: LedStyle.voice: invalid wire type: SixtyFourBit (expected Varint)"},
      {LedStyle::descriptor(), "0a 03 1a 02 00",
       "!failed to decode Protobuf message: LedData.colors: LedStyle.led: buffer underflow"},
      {Modbus::descriptor(), "6a 01 ff",
       "!failed to decode Protobuf message: Modbus.address: invalid string value: data is not UTF-8 encoded"},
      {ModbusRegister::descriptor(), "6a 00",
       "!failed to decode Protobuf message: ModbusRegister.address: invalid wire type: LengthDelimited (expected Varint)"},
      {Message::descriptor(), "1a 01 ff",
       "!failed to decode Protobuf message: Message.detail: invalid string value: data is not UTF-8 encoded"},
      {Messages::descriptor(), "0a 03 1a 01 ff",
       "!failed to decode Protobuf message: Message.detail: Messages.messages: invalid string value: data is not UTF-8 "
       "encoded"},
      {Messages::descriptor(), "0a 04 5a 03 08 01",
       "!failed to decode Protobuf message: Message.time: Messages.messages: buffer underflow"},
      {Task::descriptor(), "0a 00",
       "!failed to decode Protobuf message: Task.id: invalid wire type: LengthDelimited (expected Varint)"},
      {Task::descriptor(), "92 01 02 0a 00",
       "!failed to decode Protobuf message: Timestamp.seconds: Task.started_at: invalid wire type: LengthDelimited "
       "(expected Varint)"},
  };
  // The two Dirs rows ending in "0a 01 ff" differ only in the outer length. With 4 the record is
  // too short and Dirs.dirs underflows; with 3 the name is reached and fails as bad UTF-8. Field
  // numbers from 16 up need two tag bytes: "82 01" is 130, or field 16 with a length, and "92 01"
  // is 146, or field 18.
  pkg::expect_decode(cases);
}

// Negative zero compares equal to zero, so a plain field holding it is left out and its sign is
// lost in the record. A field that can be absent is written whenever it is set, so there the sign
// survives.
TEST(PkgRecords, NegativeZeroIsADefault) {
  EXPECT_EQ(pkg::encode_hex(Payload::descriptor(), R"({"mass":-0.0})"), "");
  // Only velocity appears. Doubles are stored with the lowest byte first, so the sign bit shows up
  // as the final 80.
  EXPECT_EQ(pkg::encode_hex(orvik::motion::JointMove::descriptor(), R"({"pose":-0.0,"velocity":-0.0})"),
            "11 00 00 00 00 00 00 00 80");
}

}  // namespace
}  // namespace file_pkg_records_test
