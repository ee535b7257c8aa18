// The system, hardware and quality packages: identity, host, boards, software, robot state,
// firmware updates and factory requests.
#include <gtest/gtest.h>

#include <limits>

#include "orvik/hardware.pb.h"
#include "orvik/multi_devices.pb.h"
#include "orvik/quality.pb.h"
#include "orvik/system.pb.h"
#include "orvik/upgrade.pb.h"
#include "pkg_support.hpp"
#include "proto/json_mapping.hpp"

namespace file_pkg_system_test {
namespace {

using namespace orvik::system;
namespace hw = orvik::hardware;
namespace quality = orvik::quality;

// Used for numbers and wrongly typed values. An unknown name gets a different message, with the
// variants in backticks, which the rows spell out.
constexpr std::string_view kArmModels = R"(expected one of: ["X6P1", "X6Q1", "X5Q1", "X5R1"])";
// The list gives names without their numbers, and the numbers have gaps: 1, 9 and 10 are refused,
// while 11 to 13 are COMM_ERROR, CAN_ERROR and JOINT_ERROR.
constexpr std::string_view kReasons =
    R"(expected one of: ["NONE", "SYSTEM", "MANUAL", "HARD_ESTOP", "COLLISION", "JOINT_LIMIT", "EXCEED", )"
    R"("TRAJECTORY_ERROR", "COMM_ERROR", "CAN_ERROR", "JOINT_ERROR"])";
// Shared by the rows with an undefined number and the row with null, since both errors end in this
// list.
constexpr std::string_view kBoards =
    R"(expected one of: ["EMPTY", "JOINT1", "JOINT2", "JOINT3", "JOINT4", "JOINT5", "JOINT6", "JOINT7", "FLANGE", )"
    R"("CLAW", "LED", "DIAL", "COMM_BOARD", "TEST_BOARD"])";
// What an empty object becomes once written. It is also the expected result for the row with
// "boxModel", which shows that an unknown key is skipped and leaves the defaults in place.
const std::string kDefaultRobot =
    R"({"name":"","mac":"","box_model":"QV7","box_sn":"","arm_model":"X6P1","arm_sn":""})";
// Expected form of an empty device inside the joints list. The led entry in the same row is
// written out in full because its partition differs.
const std::string kDefaultDevice =
    R"({"invalid":false,"sn":"","version":"","partition":"A","di_num":0,"do_num":0,"dio_num":0,"ai_num":0,"ao_num":0})";

// Builds an expected failure from a message head and, where one applies, one of the variant lists
// above.
std::string err(std::string_view a, std::string_view b = {}) { return "!" + std::string(a) + std::string(b); }

TEST(PkgSystem, RobotIdentity) {
  // An arm model may be the number 51 or the name "X5R1", but the text "51" is looked up as a name
  // and fails, and 51.0 fails as a floating point value. Repeating a field is an error, and so is
  // null for a string. Output follows the order of the message's fields, whatever the order of the
  // input keys.
  const pkg::JsonCase cases[] = {
      {RobotInfo::descriptor(), "{}", kDefaultRobot},
      {RobotInfo::descriptor(), R"({"arm_model":51,"box_model":10,"name":"r","arm_sn":"a1"})",
       R"({"name":"r","mac":"","box_model":"QZ7","box_sn":"","arm_model":"X5R1","arm_sn":"a1"})"},
      {RobotInfo::descriptor(), R"({"arm_model":"X5R1"})",
       R"({"name":"","mac":"","box_model":"QV7","box_sn":"","arm_model":"X5R1","arm_sn":""})"},
      {RobotInfo::descriptor(), R"({"arm_model":"x5r1"})", err("unknown variant `x5r1`, expected one of `X6P1`, `X6Q1`, `X5Q1`, `X5R1`")},
      {RobotInfo::descriptor(), R"({"arm_model":"51"})", err("unknown variant `51`, expected one of `X6P1`, `X6Q1`, `X5Q1`, `X5R1`")},
      {RobotInfo::descriptor(), R"({"arm_model":2})", err("invalid value: integer `2`, expected ", kArmModels)},
      {RobotInfo::descriptor(), R"({"arm_model":51.0})", err("invalid type: floating point `51.0`, expected ", kArmModels)},
      {RobotInfo::descriptor(), R"({"box_model":"ABC"})", err("unknown variant `ABC`, expected `QV7` or `QZ7`")},
      {RobotInfo::descriptor(), R"({"boxModel":"QZ7"})", kDefaultRobot},
      {RobotInfo::descriptor(), R"({"name":null})", err("invalid type: null, expected a string")},
      {RobotInfo::descriptor(), R"({"name":"a","name":"a"})", err("duplicate field `name`")},
      {RobotInfo::descriptor(), "[]", err("invalid type: sequence, expected struct orvik.system.RobotInfo")},
  };
  pkg::expect_json(cases);
  // 28 is field 5, the arm model, and 18 is field 3, the box model. The second row makes both
  // invalid, so the number in the error shows which field was written first.
  const pkg::WriteCase writes[] = {
      {RobotInfo::descriptor(), "28 02", "!Invalid variant 2"},
      {RobotInfo::descriptor(), "18 01 28 02", "!Invalid variant 1"},  // the box model is checked first
  };
  pkg::expect_write(writes);
}

TEST(PkgSystem, HostHardwareAndSoftware) {
  // 64-bit counts are written as text, so that readers which hold numbers as doubles lose no
  // digits; 18446744073709551615 is 2^64 - 1, the largest that fits. On input they may be numbers
  // or text, even with a leading plus, but not with a blank or a minus. The error depends on the
  // form: "-1" is an invalid digit, while -1 matches no accepted kind. In a map a repeated key
  // replaces the whole earlier entry, so rc loses its version "1.2"; contrast the repeated field
  // that RobotInfo refuses.
  const pkg::JsonCase cases[] = {
      {SystemInfo::descriptor(), "{}",
       R"({"name":"","kernel_version":"","os_version":"","host_name":"","disks":[],"networks":[]})"},
      {MemoryInfo::descriptor(), R"({"total":1024,"used":"1024","used_swap":"+1024"})",
       R"({"used":"1024","total":"1024","used_swap":"1024","total_swap":"0"})"},
      {MemoryInfo::descriptor(), R"({"total":"-1"})", err("invalid digit found in string")},
      {MemoryInfo::descriptor(), R"({"total":-1})", err("data did not match any variant of untagged enum Content")},
      {MemoryInfo::descriptor(), R"({"total":" 1024"})", err("invalid digit found in string")},
      {DiskInfo::descriptor(), R"({"name":"sda","total":18446744073709551615})",
       R"({"name":"sda","used":"0","total":"18446744073709551615"})"},
      {CpuInfo::descriptor(), R"({"brand":"b","num":4,"frequency":1800,"temperature":45.5,"critical":100})",
       R"({"brand":"b","num":4,"frequency":"1800","temperature":45.5,"critical":100.0})"},
      {CpuInfo::descriptor(), R"({"temperature":0.1})",
       R"({"brand":"","num":0,"frequency":"0","temperature":0.1,"critical":0.0})"},
      {CpuInfo::descriptor(), R"({"temperature":null})", err("data did not match any variant of untagged enum Content")},
      {NetworkInfo::descriptor(), R"({"ifname":"docker0","kind":"DOCKER","ips":["172.17.0.1"]})",
       R"({"ifname":"docker0","kind":"DOCKER","mac":"","ips":["172.17.0.1"],"virtual_ips":[],"gateway":"","netmask":""})"},
      {NetworkInfo::descriptor(), R"({"kind":11})",
       R"({"ifname":"","kind":"DOCKER","mac":"","ips":[],"virtual_ips":[],"gateway":"","netmask":""})"},
      {NetworkInfo::descriptor(), R"({"kind":6})",
       err(R"(invalid value: integer `6`, expected expected one of: ["UNKNOWN", "LOOPBACK", "ETHERNET", "WIRELESS", )"
           R"("CELLULAR", "USB", "DOCKER"])")},
      {HardwareInfo::descriptor(), "{}", R"({"joints":[]})"},
      {HardwareInfo::descriptor(), R"({"comboard":null,"joints":[{}],"led":{"partition":"UNKNOWN"}})",
       std::string(R"({"joints":[)") + kDefaultDevice +
           R"(],"led":{"invalid":false,"sn":"","version":"","partition":"UNKNOWN","di_num":0,"do_num":0,"dio_num":0,"ai_num":0,"ao_num":0}})"},
      {HardwareInfo::descriptor(), R"({"joints":null})", err("invalid type: null, expected a sequence")},
      {DeviceInfo::descriptor(), R"({"partition":4})",
       err(R"(invalid value: integer `4`, expected expected one of: ["A", "B", "C", "UNKNOWN"])")},
      {SoftwareInfo::descriptor(), "{}", R"({"software":{}})"},
      {SoftwareInfo::descriptor(), R"({"software":{"rc":{"version":"1.2"},"rc":{"branch":"main"}}})",
       R"({"software":{"rc":{"version":"","branch":"main"}}})"},
      {SoftwareInfo::descriptor(), R"({"software":null})", err("invalid type: null, expected a map")},
      {SoftwareInfo::descriptor(), R"({"software":{"rc":null}})",
       err("invalid type: null, expected struct orvik.system.SoftwareItemInfo")},
  };
  pkg::expect_json(cases);

  // Built by hand because JSON text has no way to write NaN.
  CpuInfo hot;
  hot.set_temperature(std::numeric_limits<float>::quiet_NaN());
  // NaN is written as null, yet the reader refuses a null temperature, as a row above shows. This
  // output therefore cannot be read back, and the check has to stand outside the round-trip table.
  EXPECT_EQ(pkg::write_json(hot), R"({"brand":"","num":0,"frequency":"0","temperature":null,"critical":0.0})");
  // The last two rows bury the bad number one level down. In 12 02 20 05, field 2 holds a two-byte
  // message whose field 4, the partition, is 5; in 3a 02 10 07, field 7 holds a network whose kind
  // is 7. The error must surface from the nested message with its number intact.
  const pkg::WriteCase writes[] = {
      {NetworkInfo::descriptor(), "10 06", "!Invalid variant 6"},
      {HardwareInfo::descriptor(), "12 02 20 05", "!Invalid variant 5"},
      {SystemInfo::descriptor(), "3a 02 10 07", "!Invalid variant 7"},
  };
  pkg::expect_write(writes);
}

TEST(PkgSystem, StateAndRequests) {
  // State names are matched with their case, so "Idle" fails while "IDLE" and 5 agree. In the
  // temperature list each element is converted by itself, which lets 30 and "31.5" stand side by
  // side, but a null element fails the whole read. SetVirtualIpRequest gives its keys in reverse
  // to show that the output order is fixed.
  const pkg::JsonCase cases[] = {
      {GetRobotStateResponse::descriptor(), "{}", R"({"state":"DISCONNECTED"})"},
      {GetRobotStateResponse::descriptor(), R"({"state":5})", R"({"state":"IDLE"})"},
      {GetRobotStateResponse::descriptor(), R"({"state":"IDLE"})", R"({"state":"IDLE"})"},
      {GetRobotStateResponse::descriptor(), R"({"state":"Idle"})",
       err("unknown variant `Idle`, expected one of `DISCONNECTED`, `ESTOP`, `BOOTING`, `ROBOT_OFF`, `ROBOT_ON`, "
           "`IDLE`, `PAUSED`, `MOVING`, `UPDATING`, `STARTING`, `STOPPING`, `TEACHING`, `STOP`")},
      {GetEstopReasonResponse::descriptor(), R"({"reason":13})", R"({"reason":"JOINT_ERROR"})"},
      {GetEstopReasonResponse::descriptor(), R"({"reason":12})", R"({"reason":"CAN_ERROR"})"},
      {GetEstopReasonResponse::descriptor(), R"({"reason":10})", err("invalid value: integer `10`, expected ", kReasons)},
      {GetEstopReasonResponse::descriptor(), R"({"reason":1})", err("invalid value: integer `1`, expected ", kReasons)},
      {PhyData::descriptor(), "{}", R"({"joint_temp":[],"joint_voltage":[],"flange_voltage":0.0})"},
      {PhyData::descriptor(), R"({"joint_temp":[30,"31.5"],"flange_voltage":24})",
       R"({"joint_temp":[30.0,31.5],"joint_voltage":[],"flange_voltage":24.0})"},
      {PhyData::descriptor(), R"({"joint_temp":[null]})", err("data did not match any variant of untagged enum Content")},
      {HelloData::descriptor(), R"({"data":"abc"})", R"({"data":"abc"})"},
      {SetVirtualIpRequest::descriptor(), R"({"ip":"10.0.0.2","ifname":"eth0"})", R"({"ifname":"eth0","ip":"10.0.0.2"})"},
      {GetBoxDevicesRequest::descriptor(), "{}", R"({"prefix":""})"},
      {GetBoxDevicesResponse::descriptor(), R"({"devices":["S0","USB1"]})", R"({"devices":["S0","USB1"]})"},
  };
  pkg::expect_json(cases);
  // A write table can also expect success: 08 0b sets the reason to 11, which is COMM_ERROR. The
  // neighbours 9 for the reason and 13 for the robot state are undefined and must fail.
  const pkg::WriteCase writes[] = {
      {GetEstopReasonResponse::descriptor(), "08 0b", R"({"reason":"COMM_ERROR"})"},
      {GetEstopReasonResponse::descriptor(), "08 09", "!Invalid variant 9"},
      {GetRobotStateResponse::descriptor(), "08 0d", "!Invalid variant 13"},
  };
  pkg::expect_write(writes);
}

// Pins the exact layout of the indented style: two blanks per level, one blank after the colon and
// no newline at the end.
TEST(PkgSystem, StoredVirtualIpIsIndented) {
  SetVirtualIpRequest ip;
  ip.set_ifname("eth0");
  ip.set_ip("10.0.0.2");
  // Calls the writer directly, because pkg::write_json passes no style and gives the compact form.
  auto text = orvik_proto::json::to_json(ip, orvik_proto::json::Style::Indented);
  // Has to be an assertion: the next line dereferences the result, which is undefined when it
  // holds an error.
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"ifname\": \"eth0\",\n  \"ip\": \"10.0.0.2\"\n}");
}

TEST(PkgHardware, FirmwareUpdates) {
  const pkg::JsonCase cases[] = {
      {hw::StartOtaRequest::descriptor(), "{}", R"({"address":"EMPTY","partition":"A","file":""})"},
      {hw::StartOtaRequest::descriptor(), R"({"address":14,"partition":"B","file":"fw/a.bin"})",
       R"({"address":"COMM_BOARD","partition":"B","file":"fw/a.bin"})"},
      {hw::StartOtaRequest::descriptor(), R"({"address":"COMM_BOARD"})", R"({"address":"COMM_BOARD","partition":"A","file":""})"},
      {hw::StartOtaRequest::descriptor(), R"({"address":11})", err("invalid value: integer `11`, expected ", kBoards)},
      {hw::StartOtaRequest::descriptor(), R"({"address":16})", err("invalid value: integer `16`, expected ", kBoards)},
      {hw::StartOtaRequest::descriptor(), R"({"address":"Joint1"})",
       err("unknown variant `Joint1`, expected one of `EMPTY`, `JOINT1`, `JOINT2`, `JOINT3`, `JOINT4`, `JOINT5`, "
           "`JOINT6`, `JOINT7`, `FLANGE`, `CLAW`, `LED`, `DIAL`, `COMM_BOARD`, `TEST_BOARD`")},
      {hw::StartOtaRequest::descriptor(), R"({"address":null})", err("invalid type: null, expected ", kBoards)},
      {hw::SwitchPartitionRequest::descriptor(), R"({"partition":3})", R"({"address":"EMPTY","partition":"UNKNOWN"})"},
      {hw::SwitchPartitionRequest::descriptor(), R"({"partition":-1})",
       err(R"(invalid value: integer `-1`, expected expected one of: ["A", "B", "C", "UNKNOWN"])")},
      {hw::SwitchPartitionRequest::descriptor(), "[]", err("invalid type: sequence, expected struct orvik.hardware.SwitchPartitionRequest")},
      {hw::OtaState::descriptor(), "{}", R"({"step":"NONE","progress":0})"},
      {hw::OtaState::descriptor(), R"({"step":11,"progress":255})", R"({"step":"RESTART","progress":255})"},
  };
  pkg::expect_json(cases);
  // Step 6 is undefined although 11 is RESTART, so a range check would not be enough here. In the
  // last row 10 is the tag of field 2, the partition, set to 4, one past UNKNOWN.
  const pkg::WriteCase writes[] = {
      {hw::OtaState::descriptor(), "08 06", "!Invalid variant 6"},
      {hw::OtaState::descriptor(), "08 0b", R"({"step":"RESTART","progress":0})"},
      {hw::SwitchPartitionRequest::descriptor(), "10 04", "!Invalid variant 4"},
  };
  pkg::expect_write(writes);
}

TEST(PkgQuality, FactoryRequests) {
  // The auth part is an optional message: left out or null, it does not appear in the output,
  // while a string in its place is a type error. Inside info the usual rules for RobotInfo hold,
  // so a lone arm model brings out all the defaults and 3 is refused with the same variant list. A
  // status of -3 shows that the number is signed.
  const pkg::JsonCase cases[] = {
      {quality::EmptyRequest::descriptor(), "{}", "{}"},
      {quality::EmptyRequest::descriptor(), R"({"auth":{"time":"t","auth":"00ff"}})", R"({"auth":{"time":"t","auth":"00ff"}})"},
      {quality::EmptyRequest::descriptor(), R"({"auth":null})", "{}"},
      {quality::EmptyRequest::descriptor(), R"({"auth":"x"})", err(R"(invalid type: string "x", expected struct orvik.quality.Auth)")},
      {quality::InitRobotRequest::descriptor(), R"({"info":{"arm_model":"X5Q1"}})",
       R"({"info":{"name":"","mac":"","box_model":"QV7","box_sn":"","arm_model":"X5Q1","arm_sn":""}})"},
      {quality::InitRobotRequest::descriptor(), R"({"info":{"arm_model":3}})", err("invalid value: integer `3`, expected ", kArmModels)},
      {quality::InitRobotResponse::descriptor(), "{}", R"({"cup":""})"},
      {quality::BoxTestResponse::descriptor(), R"({"status":-3})", R"({"status":-3})"},
  };
  pkg::expect_json(cases);
}

TEST(PkgMultiDevices, DiscoveredControllers) {
  namespace md = orvik::multi_devices;
  // An empty list is written as [], not left out. A boolean must be a real one: the text "true" is
  // refused, unlike numeric fields, which accept text.
  const pkg::JsonCase cases[] = {
      {md::DiscoverRobotsResponse::descriptor(), "{}", R"({"devices":[]})"},
      {md::DiscoverRobotsResponse::descriptor(), R"({"devices":[{"name":"r1","ip":"10.0.0.5","online":true}]})",
       R"({"devices":[{"name":"r1","mac":"","ip":"10.0.0.5","online":true}]})"},
      {md::DeviceInfo::descriptor(), R"({"online":"true"})", err(R"(invalid type: string "true", expected a boolean)")},
  };
  pkg::expect_json(cases);
}

TEST(PkgUpgrade, CheckReply) {
  // These are raw strings, so \n is a backslash and an n, the JSON escape. The reader turns it
  // into a real line break and the writer must escape it again to match.
  const pkg::JsonCase cases[] = {
      {orvik::upgrade::CheckUpgradeResponse::descriptor(), "{}", R"({"need_upgrade":false,"introduction":""})"},
      {orvik::upgrade::CheckUpgradeResponse::descriptor(), R"({"need_upgrade":true,"introduction":"fixes\n"})",
       R"({"need_upgrade":true,"introduction":"fixes\n"})"},
  };
  pkg::expect_json(cases);
}

}  // namespace
}  // namespace file_pkg_system_test
