// The catalogue of the API: every message of every package exists under its full name, and every
// enumeration has exactly its values, numbers and declaration order.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "orvik/auto.pb.h"
#include "orvik/backup.pb.h"
#include "orvik/claw.pb.h"
#include "orvik/cmp.pb.h"
#include "orvik/db.pb.h"
#include "orvik/dynamic.pb.h"
#include "orvik/file.pb.h"
#include "orvik/hardware.pb.h"
#include "orvik/io.pb.h"
#include "orvik/kinematic.pb.h"
#include "orvik/led.pb.h"
#include "orvik/message.pb.h"
#include "orvik/modbus.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/motor.pb.h"
#include "orvik/multi_devices.pb.h"
#include "orvik/plugin.pb.h"
#include "orvik/quality.pb.h"
#include "orvik/root.pb.h"
#include "orvik/safety.pb.h"
#include "orvik/serial.pb.h"
#include "orvik/shortcut.pb.h"
#include "orvik/signal.pb.h"
#include "orvik/storage.pb.h"
#include "orvik/structure.pb.h"
#include "orvik/system.pb.h"
#include "orvik/task.pb.h"
#include "orvik/trigger.pb.h"
#include "orvik/upgrade.pb.h"

namespace file_pkg_catalogue_test {
namespace {

namespace pb = google::protobuf;

// Naming a generated type from each package makes the linker keep that package's object file, and
// with it the code that registers its descriptors; otherwise a static library could drop a package
// that nothing else uses, and its names would be missing from the pool. One type per file is
// enough, since a file registers all its messages together. The cmp package is reached through its
// enumeration, as no message of it is listed below. A new package needs its include above and an
// entry in this list.
TEST(PkgCatalogue, EveryMessageExists) {
  // Every package file is linked and loaded before names are looked up.
  const pb::FileDescriptor* const files[] = {
    orvik::auto_::GetAutoRequest::descriptor()->file(),      orvik::backup::Options::descriptor()->file(),
    orvik::claw::Claw::descriptor()->file(),                 orvik::cmp::Relation_descriptor()->file(),
    orvik::db::Dirs::descriptor()->file(),                   orvik::dynamic::Payload::descriptor()->file(),
    orvik::file::File::descriptor()->file(),                 orvik::hardware::OtaState::descriptor()->file(),
    orvik::io::ButtonIndex::descriptor()->file(),            orvik::kinematic::KinData::descriptor()->file(),
    orvik::led::LedStyle::descriptor()->file(),              orvik::message::Messages::descriptor()->file(),
    orvik::modbus::Modbus::descriptor()->file(),             orvik::motion::Trajectory::descriptor()->file(),
    orvik::motor::ServoParams::descriptor()->file(),         orvik::multi_devices::DeviceInfo::descriptor()->file(),
    orvik::plugin::PluginInfo::descriptor()->file(),         orvik::quality::Auth::descriptor()->file(),
    orvik::SubscribeRequest::descriptor()->file(),           orvik::safety::JointsLimit::descriptor()->file(),
    orvik::serial::SetSerialParityRequest::descriptor()->file(), orvik::shortcut::Shortcut::descriptor()->file(),
    orvik::signal::WaitSignalRequest::descriptor()->file(),  orvik::storage::Item::descriptor()->file(),
    orvik::structure::Structure::descriptor()->file(),       orvik::system::RobotInfo::descriptor()->file(),
    orvik::task::Task::descriptor()->file(),                 orvik::trigger::Trigger::descriptor()->file(),
    orvik::upgrade::CheckUpgradeResponse::descriptor()->file(),
  };
  // Using every pointer also keeps the list from being an unused variable. ASSERT ends the test at
  // once, as the lookups below would say little if a package had not loaded.
  for (const auto* f : files) ASSERT_NE(f, nullptr);
  // Full names are the proto package followed by the message name, not C++ names: dots stand where
  // C++ has "::". The auto package is registered as `orvik.auto_`, with the underscore, although
  // the JSON errors of that package print `orvik.auto.GetAutoRequest`. SubscribeRequest and
  // CommandStdout sit directly in `orvik`. The same short name can occur in two packages, as
  // DeviceInfo does in system and multi_devices, so the package part is needed to tell them apart.
  // Only the names listed are looked up, so a new message must be added here by hand.
  const char* const names[] = {
      "orvik.motion.MoveParam", "orvik.motion.SpeedParam", "orvik.motion.MoveRequest", "orvik.motion.MovecRequest",
      "orvik.motion.SpeedJRequest", "orvik.motion.SpeedLRequest", "orvik.motion.JointMove",
      "orvik.motion.MovePvatRequest", "orvik.motion.Trajectory", "orvik.motion.SaveTrajectoryRequest",
      "orvik.motion.StartRecordTrajectoryRequest", "orvik.motion.EndRecordTrajectoryRequest",
      "orvik.motion.SetForceSensorRequest", "orvik.motion.StartForceModeRequest", "orvik.motion.SetForceModeParamRequest",
      "orvik.motion.Wrench", "orvik.motion.MotionIndex", "orvik.motion.GetMotionStateResponse",
      "orvik.kinematic.DhParam", "orvik.kinematic.DhParams", "orvik.kinematic.KinFactor", "orvik.kinematic.KinData",
      "orvik.kinematic.CalcTcpRequest", "orvik.kinematic.CalcFrameRequest", "orvik.kinematic.SaveTcpRequest",
      "orvik.dynamic.Payload", "orvik.dynamic.SetPayloadRequest", "orvik.dynamic.SavePayloadRequest",
      "orvik.safety.JointLimit", "orvik.safety.JointsLimit", "orvik.safety.CartesianLimit",
      "orvik.safety.CollisionDetector", "orvik.safety.CollisionTorqueDiff", "orvik.structure.Structure",
      "orvik.structure.SaveStructureRequest", "orvik.shortcut.Shortcut", "orvik.shortcut.ShortcutIndex",
      "orvik.shortcut.ShortcutList", "orvik.claw.Claw", "orvik.claw.InitClawRequest", "orvik.claw.SetClawRequest",
      "orvik.claw.GetClawAiRequest", "orvik.claw.GetClawAiResponse", "orvik.claw.SetClawAoRequest",
      "orvik.claw.WaitClawAiRequest", "orvik.auto_.GetAutoRequest", "orvik.auto_.SetAutoRequest",
      "orvik.auto_.GetAutoResponse", "orvik.trigger.Condition", "orvik.trigger.Trigger", "orvik.trigger.Triggers",
      "orvik.task.Task", "orvik.task.Tasks", "orvik.task.TaskIndex", "orvik.task.TaskIds", "orvik.task.StartTaskRequest",
      "orvik.task.TaskStdout", "orvik.CommandStdout", "orvik.SubscribeRequest",
      "orvik.io.ButtonIndex", "orvik.io.ButtonStatus", "orvik.io.ButtonsStatus", "orvik.io.GetDioPinRequest",
      "orvik.io.GetDioPinsRequest", "orvik.io.GetDioPinResponse", "orvik.io.GetDioPinsResponse",
      "orvik.io.SetDoPinRequest", "orvik.io.SetDoPinsRequest", "orvik.io.GetAioPinRequest", "orvik.io.GetAioPinsRequest",
      "orvik.io.GetAioPinResponse", "orvik.io.GetAioPinsResponse", "orvik.io.SetAoPinRequest", "orvik.io.SetAoPinsRequest",
      "orvik.io.SetDioModeRequest", "orvik.io.GetDioModeRequest", "orvik.io.GetDioModeResponse",
      "orvik.io.GetDiosModeRequest", "orvik.io.GetDiosModeResponse", "orvik.led.LedData", "orvik.led.LedStyle",
      "orvik.led.LedStyles", "orvik.led.LedStyleItem", "orvik.led.SaveLedStyleRequest", "orvik.led.VoiceData",
      "orvik.led.FanData", "orvik.signal.GetSignalRequest", "orvik.signal.GetSignalResponse",
      "orvik.signal.GetSignalsRequest", "orvik.signal.GetSignalsResponse", "orvik.signal.SetSignalRequest",
      "orvik.signal.SetSignalsRequest", "orvik.signal.WaitSignalRequest", "orvik.modbus.Modbus",
      "orvik.modbus.ModbusRegister", "orvik.modbus.SaveModbusRequest", "orvik.modbus.SaveModbusRegisterRequest",
      "orvik.modbus.LoadModbusRegisterRequest", "orvik.modbus.LoadModbusRegisterListRequest",
      "orvik.modbus.GetCoilsRequest", "orvik.modbus.GetCoilsResponse", "orvik.modbus.GetRegistersRequest",
      "orvik.modbus.GetRegistersResponse", "orvik.modbus.SetCoilRequest", "orvik.modbus.SetCoilsRequest",
      "orvik.modbus.SetRegisterRequest", "orvik.modbus.SetRegistersRequest", "orvik.modbus.SetModbusTimeoutRequest",
      "orvik.modbus.SetModbusRetryRequest", "orvik.serial.SetSerialTimeoutRequest", "orvik.serial.SetSerialBaudRateRequest",
      "orvik.serial.SetSerialParityRequest", "orvik.serial.WriteSerialRequest", "orvik.serial.ReadSerialRequest",
      "orvik.serial.ReadSerialResponse", "orvik.system.GetRobotStateResponse", "orvik.system.GetEstopReasonResponse",
      "orvik.system.PhyData", "orvik.system.HelloData", "orvik.system.RobotInfo", "orvik.system.SystemInfo",
      "orvik.system.MemoryInfo", "orvik.system.DiskInfo", "orvik.system.CpuInfo", "orvik.system.NetworkInfo",
      "orvik.system.SetVirtualIpRequest", "orvik.system.GetBoxDevicesRequest", "orvik.system.GetBoxDevicesResponse",
      "orvik.system.HardwareInfo", "orvik.system.DeviceInfo", "orvik.system.SoftwareInfo",
      "orvik.system.SoftwareItemInfo", "orvik.hardware.StartOtaRequest", "orvik.hardware.SwitchPartitionRequest",
      "orvik.hardware.OtaState", "orvik.hardware.FirmwareInfo", "orvik.motor.ServoParam", "orvik.motor.ServoParams",
      "orvik.motor.ExtraServoParam", "orvik.motor.SetExtraServoParamsRequest", "orvik.motor.ResetExtraServoParamsRequest",
      "orvik.motor.SetZeroRequest", "orvik.storage.Item", "orvik.storage.Items", "orvik.storage.ItemIndex",
      "orvik.storage.GetItemsRequest", "orvik.file.FileIndex", "orvik.file.File", "orvik.file.FileName",
      "orvik.file.SaveFileRequest", "orvik.file.RenameFileRequest", "orvik.file.DownloadFileRequest",
      "orvik.file.LoadFileListRequest", "orvik.file.LoadFileListResponse", "orvik.file.ZipRequest",
      "orvik.file.UnzipRequest", "orvik.file.LoadZipListRequest", "orvik.file.LoadZipListResponse",
      "orvik.plugin.PluginInfo", "orvik.plugin.Plugins", "orvik.plugin.PluginIndex", "orvik.plugin.RunPluginCmdRequest",
      "orvik.backup.Options", "orvik.backup.BackupRequest", "orvik.backup.RestoreRequest",
      "orvik.backup.GetBackupInfoRequest", "orvik.backup.BackupInfo", "orvik.db.Dir", "orvik.db.Dirs",
      "orvik.db.LoadRequest", "orvik.db.LoadListRequest", "orvik.db.LoadListResponse", "orvik.db.UpdateDirRequest",
      "orvik.message.Message", "orvik.message.Messages", "orvik.multi_devices.DeviceInfo",
      "orvik.multi_devices.DiscoverRobotsResponse", "orvik.quality.Auth", "orvik.quality.EmptyRequest",
      "orvik.quality.InitRobotRequest", "orvik.quality.InitRobotResponse", "orvik.quality.BoxTestResponse",
      "orvik.upgrade.CheckUpgradeResponse",
  };
  // The generated pool holds the descriptors compiled into this program, and a lookup returns null
  // for a name it does not have. The match is exact, so a renamed message or a moved package shows
  // up here. EXPECT lets the loop run on, so one run reports every missing name, and the streamed
  // name tells which lookup failed.
  for (const char* n : names) EXPECT_NE(pb::DescriptorPool::generated_pool()->FindMessageTypeByName(n), nullptr) << n;
}

// Turns an enumeration into one line of text so that names, numbers and order are checked by a
// single string comparison. For `orvik.cmp.Relation` the result is "EQ=0 NEQ=2 LT=3 LTE=4 GT=5
// GTE=6".
std::string values(const char* enum_name) {
  const pb::EnumDescriptor* e = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(enum_name);
  // A word is returned instead of failing here, so the comparison in the test shows "missing"
  // beside the expected list and the remaining enumerations are still checked.
  if (!e) return "missing";
  std::string out;
  // Indexes follow the order of declaration in the proto file, not the numbers, so swapping two
  // values changes the text even when their numbers stay the same.
  for (int i = 0; i < e->value_count(); ++i) {
    // The space goes before each value but the first, which leaves none at the end; the expected
    // strings must match to the character.
    if (i) out += ' ';
    // The number comes from the descriptor and not from the index, because many enumerations have
    // gaps: the fourth value of `orvik.motion.ForceSensor` has index 3 but number 11.
    out += e->value(i)->name() + "=" + std::to_string(e->value(i)->number());
  }
  return out;
}

// Numbers are what the binary encoding carries and names are what JSON carries, so a change to
// either one breaks data already exchanged or stored. A value that is added, removed, renamed,
// renumbered or moved makes the comparison fail, and the row here then has to be changed on
// purpose.
TEST(PkgCatalogue, EnumerationsWithTheirNumbers) {
  struct Case {
    const char* name;
    // The whole expected list in the format `values` produces: NAME=number, in declaration order,
    // with single spaces. Long rows are split into adjacent literals, which the compiler joins, so
    // each piece but the last must end with a space.
    const char* values;
  };
  // Each row starts with the value numbered 0, which is what a field left out of the encoding
  // reads as. Value names of top-level enumerations share the scope of their package, so two
  // enumerations in one package cannot both declare the same name: led has HOLD_LED,
  // HOLD_LED_SPEED and HOLD_FAN, while NONE can appear in both trigger and task. Spelling and case
  // count as they stand, for example `None` in `orvik.serial.Parity` against NONE elsewhere. Gaps
  // are part of the check too, such as 2 to 3 and then 11 to 13 around the jump in EstopReason.
  const Case cases[] = {
      {"orvik.motion.PvatKind", "PT=0 PVT=1 PVAT=2"},
      {"orvik.motion.ForceSensor", "DISABLE=0 INSTANTANEOUS=1 CONTINUOUS=2 WEIGHT1=11 TORQUE6=21"},
      {"orvik.motion.MotionState", "WAIT=0 RUNNING=1 FINISHED=2"},
      {"orvik.safety.CollisionDetectorAction", "ESTOP=0 PAUSE=1 STOP_MOVE=2 NONE=99"},
      {"orvik.claw.Address",
       "AMPLITUDE=0 FORCE=1 VOLTAGE=2 DISTANCE=3 DO=4 ACTUAL_AMPLITUDE=5 ACTUAL_FORCE=6 WEIGHT=7 INIT=8 FLAG=9 ERROR=10 "
       "DISABLE_INIT=90 SAVE_TRAVEL=91"},
      {"orvik.auto_.AutoCfg", "ARM_POWER=0 ENABLE_JOINT=1 INIT_CLAW=2"},
      {"orvik.trigger.Function",
       "NONE=0 START_TEACH_MODE=1 END_TEACH_MODE=2 SET_ZERO=3 CHANGE_POWER=4 SHORT_TASK1=11 SHORT_TASK2=12 "
       "SHORT_TASK3=13 SHORT_TASK4=14 SHORT_TASK5=15 SHORT_TASK6=16 SHORT_TASK7=17 SHORT_TASK8=18 SHORT_TASK9=19"},
      {"orvik.cmp.Relation", "EQ=0 NEQ=2 LT=3 LTE=4 GT=5 GTE=6"},
      {"orvik.task.TaskState",
       "NONE=0 RUNNING=1 PAUSE=2 SUCCESS=3 INTERRUPT=4 FAIL=5 WAIT=10 BEGIN=11 INTERRUPTING=14"},
      {"orvik.task.TaskKind", "LUA=0 APP=10"},
      {"orvik.io.IoDevice", "ROBOT=0 FLANGE=1 EXTRA=2 ROBOT_BTN=10 SHOULDER=11 FLANGE_BTN=12"},
      {"orvik.io.DigitalMode", "INPUT=0 OUTPUT=1"},
      {"orvik.io.ButtonState", "EMPTY=0 UP=1 LONG_DOWN=2 CLICK=3"},
      {"orvik.led.LedMode", "HOLD_LED=0 CLOSE_LED=1 OPEN_LED=2 BREATH=3 FOUR=4 WATER=5 BLINK=6"},
      {"orvik.led.LedSpeed", "HOLD_LED_SPEED=0 FAST=1 NORMAL=2 SLOW=3"},
      {"orvik.led.LedColor",
       "RED=0 GREEN=1 BLUE=2 PINK=3 YELLOW=4 CYAN=5 GRAY=6 BROWN=7 ORANGE=8 GOLD=9 INDIGO=10 LIGHT_SKY_BLUE=11 "
       "DARK_VIOLET=12 CHOCOLATE=13 LIGHT_RED=14 WHITE=15"},
      {"orvik.led.VoiceKind",
       "OFF=0 BOOTING=1 STOPING=2 COLLISION_DETECTED=3 UPGRADE=4 TEACH_MODE_ON=5 TEACH_MODE_OFF=6 FINE_TUNNING_ON=7 "
       "FINE_TUNNING_OFF=8 FINE_TUNNING_CHANGE=9 BORING=10 CUSTOM1=11 CUSTOM2=12 CUSTOM3=13 CUSTOM4=14 CUSTOM5=15"},
      {"orvik.led.Volume", "MUTE=0 LOW=1 MID=2 HIGH=3"},
      {"orvik.led.FanMode", "HOLD_FAN=0 CLOSE_FAN=1 OPEN_FAN=2"},
      {"orvik.modbus.ModbusKind", "ROBOT=0 FLANGE=1 EXTRA=2 MODBUS_FLANGE=3 MODBUS_RTU=4 MODBUS_TCP=5"},
      {"orvik.modbus.ModbusRegisterKind", "DISCRETE_INPUT=0 COIL=1 INPUT_REGISTER=2 HOLDING_REGISTER=3"},
      {"orvik.serial.Parity", "None=0 Odd=1 Even=2"},
      {"orvik.system.RobotState",
       "DISCONNECTED=0 ESTOP=1 BOOTING=2 ROBOT_OFF=3 ROBOT_ON=4 IDLE=5 PAUSED=6 MOVING=7 UPDATING=8 STARTING=9 "
       "STOPPING=10 TEACHING=11 STOP=12"},
      {"orvik.system.EstopReason",
       "NONE=0 SYSTEM=2 MANUAL=3 HARD_ESTOP=4 COLLISION=5 JOINT_LIMIT=6 EXCEED=7 TRAJECTORY_ERROR=8 COMM_ERROR=11 "
       "CAN_ERROR=12 JOINT_ERROR=13"},
      {"orvik.system.ArmModel", "X6P1=0 X6Q1=1 X5Q1=11 X5R1=51"},
      {"orvik.system.BoxModel", "QV7=0 QZ7=10"},
      {"orvik.system.NetworkKind", "UNKNOWN=0 LOOPBACK=1 ETHERNET=2 WIRELESS=3 CELLULAR=4 USB=5 DOCKER=11"},
      {"orvik.hardware.Address",
       "EMPTY=0 JOINT1=1 JOINT2=2 JOINT3=3 JOINT4=4 JOINT5=5 JOINT6=6 JOINT7=7 FLANGE=8 CLAW=9 LED=10 DIAL=13 "
       "COMM_BOARD=14 TEST_BOARD=15"},
      {"orvik.hardware.FirmwarePartition", "A=0 B=1 C=2 UNKNOWN=3"},
      {"orvik.hardware.OtaStep", "NONE=0 WAIT=1 DOWNLOADING=2 FLASHING=3 DONE=4 FAIL=5 RESTART=11"},
      {"orvik.message.MessageLevel", "INFO=0 WARN=1 ERROR=2"},
      {"orvik.message.MessageKind",
       "ESTOP=0 HARD_ESTOP_LOCK=1 DRIVER_ERROR=2 REACH_JOINT_LIMIT=3 COLLISION_DETECTED=4 JONIT_SPEED_EXCEED=5 "
       "TRAJECTOR_ERROR=6 OTA_FAILED=7"},
  };
  // Both sides must be compared as text: `values` returns a std::string, so the equality compares
  // characters and not the pointer held in the row. The enumeration's name is streamed because the
  // two lists alone do not say which one differs.
  for (const auto& c : cases) EXPECT_EQ(values(c.name), c.values) << c.name;
}

}  // namespace
}  // namespace file_pkg_catalogue_test
