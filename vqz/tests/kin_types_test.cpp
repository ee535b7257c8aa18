#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "vqz/types.h"
#include "vqz/vqz_version.h"

namespace {

// The records cross the interface field by field: plain layout, doubles in declaration order.
TEST(KinTypes, RecordsArePlainAndPacked) {
  static_assert(std::is_trivially_copyable_v<vqz_transform> && std::is_standard_layout_v<vqz_transform>);
  static_assert(sizeof(vqz_translation) == 3 * sizeof(double));
  static_assert(sizeof(vqz_transform) == 6 * sizeof(double));
  static_assert(offsetof(vqz_transform, rotation) == 0);
  static_assert(offsetof(vqz_transform, pose) == 3 * sizeof(double));
  static_assert(sizeof(vqz_twist) == 6 * sizeof(double) && sizeof(vqz_wrench) == 6 * sizeof(double));
  static_assert(sizeof(vqz_link_dh_config) == 4 * sizeof(double));
  static_assert(sizeof(vqz_link_dyn_config) == 10 * sizeof(double));
  static_assert(sizeof(vqz_joint_point) == 4 * sizeof(double));
  static_assert(offsetof(vqz_robot_model_config, link_count) == 30 * sizeof(vqz_link_config));
  SUCCEED();
}

TEST(KinTypes, VersionIsStable) {
  const char* a = vqz_version();
  EXPECT_EQ(a, vqz_version());
  EXPECT_STREQ(a, "3.1.6");
}

}  // namespace
