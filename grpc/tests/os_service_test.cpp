// The ring-data record built from a status snapshot.
#include <gtest/gtest.h>

#include "controller/status/status.hpp"
#include "os_service.hpp"
#include "osserver/ring.pb.h"

namespace file_os_service_test {
namespace {

// Each joint list gets its own offset, 1 to 9, on top of ten times the joint number, so an
// expected value names its source: 25 is joint 2 with offset 5, the actual position. Two swapped
// fields cannot pass.
TEST(RingData, RecordFromSnapshot) {
  controller::status::Status s;
  for (int j = 0; j < 6; ++j) {
    const double b = j * 10;
    s.joint_cmd_pos.push_back(b + 1);
    s.joint_cmd_vel.push_back(b + 2);
    s.joint_cmd_acc.push_back(b + 3);
    s.joint_cmd_torque.push_back(b + 4);
    s.joint_actual_pos.push_back(b + 5);
    s.joint_actual_vel.push_back(b + 6);
    s.joint_actual_acc.push_back(b + 7);
    s.joint_actual_torque.push_back(b + 8);
    s.joint_temp.push_back(b + 9);
    // The voltages do not go into the joint entries; they come out as one list in the aux message.
    s.joint_voltage.push_back(48 + j);
  }
  s.cmd_tcp_pose = {true, {0.1, 0.2, 0.3}, true, {0.4, 0.5, 0.6}};  // alpha (z), beta (y), gamma (x)
  // The first flag is false, so the position 9, 9, 9 must be ignored and read as 0, while the
  // rotation, flagged true, is still used.
  s.tcp_pose = {false, {9, 9, 9}, true, {1.0, 2.0, 3.0}};
  s.box_value_1 = 24.5;
  s.box_value_2 = 23.5;
  s.flange_voltage = 12.25;

  osserver::RingData r;
  orvik_grpc::os_service::ring_data(s, r);
  ASSERT_EQ(r.joints_size(), 6);
  EXPECT_EQ(r.joint_count(), 6);
  const auto& j2 = r.joints(2);
  EXPECT_EQ(j2.target_pose(), 21);
  EXPECT_EQ(j2.target_speed(), 22);
  EXPECT_EQ(j2.target_acc(), 23);
  EXPECT_EQ(j2.target_torque(), 24);
  EXPECT_EQ(j2.actual_pose(), 25);
  EXPECT_EQ(j2.actual_speed(), 26);
  EXPECT_EQ(j2.actual_acc(), 27);
  EXPECT_EQ(j2.actual_torque(), 28);
  EXPECT_EQ(j2.temperature(), 29);
  // Target pose in tag 3, actual in tag 4; angles about x, y, z; no position reads as 0.
  const auto& t = r.target_tcp_pose();
  // The snapshot keeps the angles in the order z, y, x and the record wants x, y, z: 0.4, 0.5, 0.6
  // comes out as 0.6, 0.5, 0.4.
  EXPECT_EQ(std::vector<double>({t.x(), t.y(), t.z(), t.euler_1(), t.euler_2(), t.euler_3()}),
            std::vector<double>({0.1, 0.2, 0.3, 0.6, 0.5, 0.4}));
  const auto& a = r.actual_tcp_pose();
  EXPECT_EQ(std::vector<double>({a.x(), a.y(), a.z(), a.euler_1(), a.euler_2(), a.euler_3()}),
            std::vector<double>({0, 0, 0, 3.0, 2.0, 1.0}));
  EXPECT_EQ(r.aux().supply_1(), 24.5);
  EXPECT_EQ(r.aux().supply_2(), 23.5);
  EXPECT_EQ(r.aux().flange_voltage(), 12.25);
  EXPECT_EQ(std::vector<double>(r.aux().joint_voltage().begin(), r.aux().joint_voltage().end()),
            std::vector<double>({48, 49, 50, 51, 52, 53}));
  // The message fields are present even when empty.
  controller::status::Status empty;
  // `r` is reused with its six joints still in it, so this also checks that filling a record drops
  // what it held before.
  orvik_grpc::os_service::ring_data(empty, r);
  EXPECT_EQ(r.joints_size(), 0);
  EXPECT_TRUE(r.has_target_tcp_pose() && r.has_actual_tcp_pose() && r.has_aux());
}

// Two positions and one temperature give two joints: the missing temperature of joint 1 reads as
// 0, and joint 0 keeps its 30.
TEST(RingData, ShortListsReadZero) {
  controller::status::Status s;
  s.joint_actual_pos.push_back(1.5);
  s.joint_actual_pos.push_back(2.5);
  s.joint_temp.push_back(30);
  osserver::RingData r;
  orvik_grpc::os_service::ring_data(s, r);
  ASSERT_EQ(r.joints_size(), 2);
  EXPECT_EQ(r.joints(1).actual_pose(), 2.5);
  EXPECT_EQ(r.joints(1).temperature(), 0);
  EXPECT_EQ(r.joints(0).temperature(), 30);
}

}  // namespace
}  // namespace file_os_service_test
