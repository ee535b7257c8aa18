// The motor area against the simulated arm (whose drives take a parameter change at once): the servo list is
// stored and in force, lists longer than any arm are refused before anything is stored or sent.
#include <gtest/gtest.h>

#include <string>

#include "area_helpers.hpp"
#include "controller/status/status.hpp"
#include "kvdb/db.hpp"
#include "orvik/motor.pb.h"

namespace file_motor_methods_test {
namespace {

using namespace areas_test;

std::string servo(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) list += std::string(i ? "," : "") + R"({"position_kp":)" + std::to_string(i + 1) + "}";
  return args(R"({"params":[)" + list + "]}");
}

TEST(MotorArea, ServoParametersAreStoredAndTakenByTheDrives) {
  ready_arm();
  (void)ok("set_servo_params", servo(2));
  const auto stored = arm_cfg()->get_servo();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].position_kp(), 2.0);

  // The read-out is the controller's list, not the stored one.
  const auto params = parse<orvik::motor::ServoParams>(ok("get_servo_params"));
  EXPECT_EQ(static_cast<std::size_t>(params.params_size()), robot().get_status()->servo_params.actual.size());
}

TEST(MotorArea, ListsLongerThanAnyArmAreRefusedBeforeAnythingIsStored) {
  ready_arm();
  struct Case {
    const char* method;
    std::string params;
  };
  const std::string nine_bools = "[true,true,true,true,true,true,true,true,true]";
  for (const Case& c : {Case{"set_servo_params", servo(9)},
                        Case{"set_zero", args(R"({"pose":[0,0,0,0,0,0,0,0,0]})")},
                        Case{"set_zero", args(R"({"valids":)" + nine_bools + "}")},
                        Case{"set_extra_servo_params", args(R"({"valids":)" + nine_bools + "}")},
                        Case{"reset_extra_servo_params", args(R"({"valids":)" + nine_bools + "}")}}) {
    const auto e = error_of(c.method, c.params);
    EXPECT_EQ(e.code, -32001) << c.method;
    EXPECT_NE(e.message.find("9 joint entries, at most 8"), std::string::npos) << e.message;
  }
  EXPECT_FALSE(arm_cfg()->get_servo().has_value());
  EXPECT_EQ(error_of("set_zero", args(R"({"pose":["x"]})")).code, -32602);
  EXPECT_EQ(error_of("set_servo_params", args(R"({"params":[{"speed_kp":true}]})")).code, -32602);
}

TEST(MotorArea, AnAbsentRequestStoresAnEmptyList) {
  ready_arm();
  (void)call("set_servo_params");
  const auto stored = arm_cfg()->get_servo();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->empty());
}

}  // namespace
}  // namespace file_motor_methods_test
