// Debug forms of the API messages and enumerations that log lines and error texts use.
#include <gtest/gtest.h>

#include <limits>

#include "orvik/auto.pb.h"
#include "orvik/claw.pb.h"
#include "orvik/db.pb.h"
#include "orvik/dynamic.pb.h"
#include "orvik/hardware.pb.h"
#include "orvik/io.pb.h"
#include "orvik/kinematic.pb.h"
#include "orvik/led.pb.h"
#include "orvik/modbus.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/motor.pb.h"
#include "orvik/safety.pb.h"
#include "orvik/structure.pb.h"
#include "orvik/system.pb.h"
#include "orvik/task.pb.h"
#include "orvik/trigger.pb.h"
#include "pkg_support.hpp"
#include "proto/debug.hpp"

namespace file_pkg_debug_test {
namespace {

namespace pb = google::protobuf;

// Looks up the debug name of number n in the enumeration. The descriptor is dereferenced, so it
// must not be null; the generated descriptor functions used below meet that. A number without a
// name comes back as its decimal digits.
std::string enum_debug(const pb::EnumDescriptor* e, int n) { return orvik_proto::debug::enum_name(*e, n); }

// Each message is filled from JSON and then printed, so a case depends on the JSON reader as well
// as on the debug printer. Fields print in a fixed order, and those absent from the input print
// too.
TEST(PkgDebug, MessagesFromJson) {
  // Floating-point values keep a decimal point, so 1 prints as 1.0, while 1e-5 and 1e16 use
  // exponent form. An unset plain number prints as its zero, but an unset optional field or nested
  // message prints None, and a set one is wrapped in Some. Enumeration names lose their
  // underscores and keep a capital only at the start of each part: LONG_DOWN becomes LongDown and
  // X5R1 becomes X5r1. Map keys that are text in JSON print as numbers, as with 3 in LedStyles.
  const pkg::DebugCase cases[] = {
      {orvik::motion::MoveParam::descriptor(), R"({"velocity":1,"acc":2})", "MoveParam { velocity: 1.0, acc: 2.0, time: 0.0, radius: 0.0 }"},
      {orvik::motion::SpeedParam::descriptor(), R"({"acc":1,"time":0.5})", "SpeedParam { acc: 1.0, time: 0.5, constrained: false }"},
      {orvik::motion::JointMove::descriptor(), R"({"pose":0.5,"velocity":0.1})", "JointMove { pose: 0.5, velocity: Some(0.1), acc: None }"},
      {orvik::motion::JointMove::descriptor(), R"({"pose":1e-5,"acc":1e16})", "JointMove { pose: 1e-5, velocity: None, acc: Some(1e16) }"},
      {orvik::kinematic::DhParam::descriptor(), R"({"a":0.1})", "DhParam { a: 0.1, alpha: 0.0, d: 0.0, theta: 0.0 }"},
      {orvik::dynamic::Payload::descriptor(), R"({"mass":2})", "Payload { mass: 2.0, cog: None }"},
      {orvik::dynamic::Payload::descriptor(), R"({"mass":2,"cog":{"z":0.5}})",
       "Payload { mass: 2.0, cog: Some(Position { x: 0.0, y: 0.0, z: 0.5 }) }"},
      {orvik::safety::CollisionDetector::descriptor(), R"({"action":"PAUSE","pause_time":3,"sensitivity":80})",
       "CollisionDetector { action: Pause, pause_time: 3, sensitivity: 80 }"},
      {orvik::safety::CartesianLimit::descriptor(), R"({"max_a":2,"max_v":0.5,"eq_radius":0.1})",
       "CartesianLimit { max_a: 2.0, max_v: 0.5, eq_radius: 0.1 }"},
      {orvik::safety::JointLimit::descriptor(), R"({"min_position":-3})",
       "JointLimit { min_position: -3.0, max_position: 0.0, max_a: 0.0, max_v: 0.0 }"},
      {orvik::structure::Structure::descriptor(), R"({"dyn":"x","kind":"X5R1","dof":5})",
       R"(Structure { active: false, name: "", kind: X5r1, dof: 5, dh: "", dyn: "x", servo: "" })"},
      {orvik::io::ButtonIndex::descriptor(), R"({"device":"FLANGE_BTN","pin":1})", "ButtonIndex { device: FlangeBtn, pin: 1 }"},
      {orvik::io::ButtonStatus::descriptor(), R"({"state":"LONG_DOWN","time":9})", "ButtonStatus { state: LongDown, time: 9 }"},
      {orvik::led::LedData::descriptor(), R"({"mode":"BREATH","colors":["RED","LIGHT_SKY_BLUE"]})",
       "LedData { mode: Breath, speed: HoldLedSpeed, colors: [Red, LightSkyBlue] }"},
      {orvik::led::LedStyle::descriptor(), R"({"voice":"FINE_TUNNING_ON"})",
       "LedStyle { led: None, voice: FineTunningOn, volume: Mute }"},
      {orvik::led::LedStyles::descriptor(), R"({"styles":{"3":{}}})",
       "LedStyles { styles: {3: LedStyle { led: None, voice: Off, volume: Mute }} }"},
      {orvik::modbus::ModbusRegister::descriptor(), R"({"kind":"COIL","address":5})", "ModbusRegister { kind: Coil, address: 5 }"},
      {orvik::modbus::Modbus::descriptor(), R"({"kind":"MODBUS_TCP","address":"10.0.0.9","port":502,"slave_id":1})",
       R"(Modbus { kind: ModbusTcp, address: "10.0.0.9", port: 502, slave_id: 1 })"},
      {orvik::motor::ServoParam::descriptor(), R"({"position_kp":100})",
       "ServoParam { position_kp: 100.0, speed_kp: 0.0, speed_it: 0.0, torque_cmd_filter: 0.0 }"},
      {orvik::db::LoadRequest::descriptor(), R"({"name":"a\"b","dir":"d"})", R"(LoadRequest { name: "a\"b", dir: "d" })"},
      {orvik::system::RobotInfo::descriptor(), R"({"name":"r","box_model":10,"arm_model":1})",
       R"(RobotInfo { name: "r", mac: "", box_model: Qz7, box_sn: "", arm_model: X6q1, arm_sn: "" })"},
      {orvik::task::Task::descriptor(), R"({"id":3,"state":"RUNNING","started_at":"1970-01-01T00:00:01.5+00:00","params":["a"]})",
       R"(Task { id: 3, block_id: "", event_id: 0, state: Running, loop_count: 0, loop_to: 0, is_parallel: false, )"
       R"(is_simu: false, stdout: "", started_at: Some(Timestamp { seconds: 1, nanos: 500000000 }), ended_at: None, )"
       R"(pause_at: None, pre_pause: 0, kind: Lua, dir: "", name: "", params: ["a"] })"},
  };
  // The expected Task text is joined from adjacent literals, so the space that ends each piece
  // belongs to the result. Its start time, 1.5 seconds after the epoch, is split into seconds 1
  // and nanos 500000000.
  pkg::expect_debug(cases);
}

// A number with no name in its enumeration must still be printable, because debug text is wanted
// even for unexpected data. The JSON writer is stricter: pkg_io_test.cpp expects it to fail on
// such numbers.
TEST(PkgDebug, UndefinedNumbersPrintBare) {
  // The messages come from wire bytes, which can carry any number in an enumeration field. 08 07
  // is field 1 with value 7; 60 09 68 05 is field 12 with value 9, then field 13 with value 5.
  // Fields missing from the bytes print their defaults.
  const pkg::DebugHexCase cases[] = {
      {orvik::safety::CollisionDetector::descriptor(), "08 07", "CollisionDetector { action: 7, pause_time: 0, sensitivity: 0 }"},
      {orvik::modbus::ModbusRegister::descriptor(), "60 09 68 05", "ModbusRegister { kind: 9, address: 5 }"},
      {orvik::io::ButtonIndex::descriptor(), "08 05", "ButtonIndex { device: 5, pin: 0 }"},
      {orvik::structure::Structure::descriptor(), "60 02", R"(Structure { active: false, name: "", kind: 2, dof: 0, dh: "", dyn: "", servo: "" })"},
  };
  pkg::expect_debug_hex(cases);
}

// Names are looked up by number, so renumbering an enumeration breaks these checks as surely as
// renaming a value does.
TEST(PkgDebug, EnumerationDebugNames) {
  // The start-up flags are stored under "auto/" and these names.
  EXPECT_EQ(enum_debug(orvik::auto_::AutoCfg_descriptor(), 0), "ArmPower");
  // As these names are part of storage keys, a changed name would make a lookup miss the flag
  // saved under the old one.
  EXPECT_EQ(enum_debug(orvik::auto_::AutoCfg_descriptor(), 1), "EnableJoint");
  EXPECT_EQ(enum_debug(orvik::auto_::AutoCfg_descriptor(), 2), "InitClaw");
  // Digits in a name are part of the name and need not match the number: 19 is ShortTask9, and 11
  // below is Weight1.
  EXPECT_EQ(enum_debug(orvik::trigger::Function_descriptor(), 19), "ShortTask9");
  EXPECT_EQ(enum_debug(orvik::trigger::Function_descriptor(), 4), "ChangePower");
  EXPECT_EQ(enum_debug(orvik::motion::PvatKind_descriptor(), 2), "Pvat");
  EXPECT_EQ(enum_debug(orvik::motion::ForceSensor_descriptor(), 11), "Weight1");
  // Named numbers may be far apart. 90 has a name here, while 11 in the same enumeration has none
  // and falls back to its digits.
  EXPECT_EQ(enum_debug(orvik::claw::Address_descriptor(), 90), "DisableInit");
  EXPECT_EQ(enum_debug(orvik::claw::Address_descriptor(), 11), "11");
  EXPECT_EQ(enum_debug(orvik::system::RobotState_descriptor(), 3), "RobotOff");
  // Gives the same text as the kind field of Structure in the JSON cases above, where X5R1 prints
  // as X5r1.
  EXPECT_EQ(enum_debug(orvik::system::ArmModel_descriptor(), 51), "X5r1");
  // The same pair as in the RobotInfo case, where box_model 10 prints as Qz7 inside a message.
  EXPECT_EQ(enum_debug(orvik::system::BoxModel_descriptor(), 10), "Qz7");
  // This Address is a different enumeration from the one in the claw package, so the descriptor
  // passed decides which names apply.
  EXPECT_EQ(enum_debug(orvik::hardware::Address_descriptor(), 14), "CommBoard");
  // 10 is the number that pkg_io_test.cpp reads as ROBOT_BTN. The number 3, checked next, lies in
  // a gap of this enumeration and prints bare.
  EXPECT_EQ(enum_debug(orvik::io::IoDevice_descriptor(), 10), "RobotBtn");
  EXPECT_EQ(enum_debug(orvik::io::IoDevice_descriptor(), 3), "3");
  EXPECT_EQ(enum_debug(orvik::led::VoiceKind_descriptor(), 2), "Stoping");
  EXPECT_EQ(enum_debug(orvik::task::TaskState_descriptor(), 14), "Interrupting");
  EXPECT_EQ(enum_debug(orvik::task::TaskKind_descriptor(), 10), "App");
}

}  // namespace
}  // namespace file_pkg_debug_test
