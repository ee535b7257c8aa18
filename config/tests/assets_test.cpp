// The shipped model files merge in the start-up order into a complete record.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "test_support/source_dir.hpp"

namespace orvik_rc_config {
namespace file_assets_test {
namespace {

const std::filesystem::path kAssets = test_support::source_assets();

// What one arm code must yield. joints and links can differ: arm 51 states 5 joints but lists 6
// entries, and its first joint is linear.
struct Model {
  std::int32_t arm;
  std::uint64_t joints;
  std::size_t links;
  bool rail;
};

TEST(Assets, EveryArmAndBoxMerges) {
  for (const Model m : {Model{1, 6, 6, false}, Model{11, 5, 5, false}, Model{51, 5, 6, true}, Model{0, 6, 6, false}}) {
    for (const std::int32_t box : {10, 0}) {
      SCOPED_TRACE(testing::Message() << "arm " << m.arm << " box " << box);
      ASSERT_TRUE(std::filesystem::exists(arm_config_file(kAssets, m.arm)));
      ASSERT_TRUE(std::filesystem::exists(box_config_file(kAssets, box)));
      // A fresh record for each pair, so nothing from an earlier arm or box can fill a gap.
      Config c;
      ASSERT_TRUE(c.merge(arm_config_file(kAssets, m.arm), MERGE_ALL));
      ASSERT_TRUE(c.merge(box_config_file(kAssets, box), MERGE_ALL));
      const Cfg& g = c.cfg;
      EXPECT_EQ(g.joint_num, m.joints);
      // jnt_line is resized to the joint count while the other tables keep one element per listed
      // entry, which is why arm 51 gives 5 here and 6 below.
      EXPECT_EQ(g.jnt_line.size(), m.joints);
      EXPECT_EQ(g.jnt_line[0], m.rail);
      for (std::size_t n : {g.jnt_id.size(), g.jnt_limit.size(), g.jnt_torque_diff.size(), g.jnt_dh.size(),
                            g.jnt_dyn.size(), g.jnt_servo.size()}) {
        EXPECT_EQ(n, m.links);
      }
      for (const auto& d : g.jnt_dyn) EXPECT_GT(d.mass, 0.0);
      for (const auto& l : g.jnt_limit) EXPECT_LT(l.min_position, l.max_position);
      EXPECT_EQ(g.gravity.z, -9.81);
      EXPECT_GT(g.vqz_cycle_time, 0.0);
      EXPECT_GT(g.vqz_limit.max_v, 0.0);
      EXPECT_GT(g.robot_di_num, 0u);
      EXPECT_GT(g.robot_do_num, 0u);
      // Holds both ways: box 10 must bring extra digital inputs and box 0 must bring none.
      EXPECT_EQ(g.robot_extra_di_num > 0, box == 10);
      EXPECT_GT(g.flange_di_num, 0u);
      // Neither file may leave the robot disabled or simulated.
      EXPECT_FALSE(g.disable || g.simu);
    }
  }
}

}  // namespace
}  // namespace file_assets_test
}  // namespace orvik_rc_config
