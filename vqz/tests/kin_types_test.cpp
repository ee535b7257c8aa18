/*
 * Pins what callers of the interface depend on: the memory layout of its records, the version
 * string and the debug text. The layout checks run at compile time, so a changed record stops the
 * build before any test runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "vqz/types.h"
#include "vqz/vqz_version.h"

namespace file_kin_types_test {
namespace {

// The records cross the interface field by field: plain layout, doubles in declaration order.
TEST(KinTypes, RecordsArePlainAndPacked) {
  static_assert(std::is_trivially_copyable_v<vqz_transform> && std::is_standard_layout_v<vqz_transform>);
  // A size equal to the field count times a double's size rules out padding.
  static_assert(sizeof(vqz_translation) == 3 * sizeof(double));
  static_assert(sizeof(vqz_transform) == 6 * sizeof(double));
  static_assert(offsetof(vqz_transform, rotation) == 0);
  static_assert(offsetof(vqz_transform, pose) == 3 * sizeof(double));
  static_assert(sizeof(vqz_twist) == 6 * sizeof(double) && sizeof(vqz_wrench) == 6 * sizeof(double));
  static_assert(sizeof(vqz_link_dh_config) == 4 * sizeof(double));
  static_assert(sizeof(vqz_link_dyn_config) == 10 * sizeof(double));
  static_assert(sizeof(vqz_joint_point) == 4 * sizeof(double));
  // The link array has a fixed capacity of 30, and the count follows it directly.
  static_assert(offsetof(vqz_robot_model_config, link_count) == 30 * sizeof(vqz_link_config));
  SUCCEED();
}

TEST(KinTypes, VersionIsStable) {
  const char* a = vqz_version();
  // Repeated calls return the same pointer, not merely equal text.
  EXPECT_EQ(a, vqz_version());
  EXPECT_STREQ(a, "3.1.6");
}

}  // namespace
}  // namespace file_kin_types_test

#include "vqz/vqz_debug.hpp"

namespace file_kin_types_test {
namespace {

TEST(KinTypes, DebugText) {
  // Whole numbers keep a decimal, so -2 prints as -2.0, while very small values use exponent form.
  EXPECT_EQ(vqz::debug_string(vqz_translation{0.1, 0.0, -2}), "vqz_translation { x: 0.1, y: 0.0, z: -2.0 }");
  EXPECT_EQ(vqz::debug_string(vqz_transform{{0.3, 1e-20, 0}, {1, 2, 3}}),
            "vqz_transform { rotation: vqz_euler_zyx { alpha: 0.3, beta: 1e-20, gamma: 0.0 }, "
            "pose: vqz_translation { x: 1.0, y: 2.0, z: 3.0 } }");
  EXPECT_EQ(vqz::debug_string(vqz_joint_point{1.5, 0, 0, -0.25}),
            "vqz_joint_point { pos: 1.5, vel: 0.0, acc: 0.0, effort: -0.25 }");
}

}  // namespace
}  // namespace file_kin_types_test
