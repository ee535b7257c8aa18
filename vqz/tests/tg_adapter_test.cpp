// The motion-library adapter: packing of the model configuration, pass-through of codes.
#include <gtest/gtest.h>

#include "adapter_fixture.hpp"

namespace file_tg_adapter_test {
namespace {

using vqz::control::OrvikMotionControl;

using vqz_test::six_links;

OrvikMotionControl bound() { return vqz_test::bound_adapter(); }

TEST(Cast, PacksLinksAndZeroesTheRest) {
  const auto links = six_links();
  auto cfg = vqz::cast::to_model_config(links);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->link_count, 6u);
  EXPECT_EQ(std::memcmp(&cfg->links[2], &links[2], sizeof(vqz_link_config)), 0);
  vqz_link_config zero{};
  for (int i = 6; i < VQZ_MAX_LINKS; ++i) EXPECT_EQ(std::memcmp(&cfg->links[i], &zero, sizeof zero), 0) << i;
  for (const auto& name : cfg->stl_files) EXPECT_EQ(name[0], 0);
  EXPECT_EQ(cfg->name[0], 0);
  EXPECT_FALSE(vqz::cast::to_model_config(std::vector<vqz_link_config>(31)).has_value());
}

TEST(Adapter, CodesPassThrough) {
  OrvikMotionControl mc = bound();
  EXPECT_EQ(mc.joint_dof(), 6u);
  EXPECT_FALSE(OrvikMotionControl::version().empty());
  // Idle update: false.
  auto u = mc.update();
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(*u);
  // A move to where the arm stands is ignored: error 2.
  const std::vector<double> q(6, 0.3);
  std::vector<vqz_joint_point> pts(6);
  for (int i = 0; i < 6; ++i) pts[static_cast<std::size_t>(i)].pos = 0.3;
  mc.set_joint_pos(pts);
  auto r = mc.buffer_move_joint(1, q, tg_test::move(0.5, 1.0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), BUFFER_RET_IGNORE);
  // Too short an array is refused instead of read past its end.
  EXPECT_EQ(mc.buffer_move_joint(1, std::vector<double>(3, 0.0), tg_test::move(0.5, 1.0)).error(), BUFFER_RET_IGNORE);
  EXPECT_FALSE(mc.fk_pose(std::vector<double>(2, 0.0)).has_value());
  // A refused group switch is -1.
  std::vector<double> t = q;
  t[0] += 0.2;
  ASSERT_TRUE(mc.buffer_move_joint(2, t, tg_test::move(0.5, 1.0)).has_value());
  EXPECT_EQ(mc.set_group(PIECEWISE).error(), -1);
  EXPECT_EQ(mc.get_buffer_size(), 1);
  EXPECT_FALSE(mc.get_buffer_empty());
  ASSERT_TRUE(mc.update_joint_state(pts).has_value());
  u = mc.update();
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(*u);
  auto d = mc.get_updated_data();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->joints.size(), 6u);
  EXPECT_EQ(d->data.id, 2);
  for (const auto& j : d->joints) EXPECT_EQ(j.effort, 0.0);
}

TEST(Adapter, KinematicsThroughTheModel) {
  OrvikMotionControl mc = bound();
  const std::vector<double> q = {0.1, 0.6, -1.2, 0.4, 0.7, 0.2};
  auto pose = mc.fk_pose(q);
  ASSERT_TRUE(pose.has_value());
  std::vector<double> seed = q;
  seed[0] += 0.05;
  const double* before = seed.data();
  auto sol = mc.ik_pose(*pose, std::move(seed));
  ASSERT_TRUE(sol.has_value());
  EXPECT_EQ(sol->data(), before);  // the same array, now holding the solution
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR((*sol)[i], q[i], 1e-8);
  // Index 4 asks the library for segment 6; the TCP is segment 8 (link count + 2).
  vqz_transform seg6{};
  ASSERT_EQ(vqz_kin_fk_pose_by_index(mc.rm(), q.data(), 6, &seg6), 0);
  auto by_index = mc.fk_pose_by_index(q, 4);
  ASSERT_TRUE(by_index.has_value());
  EXPECT_EQ(std::memcmp(&*by_index, &seg6, sizeof seg6), 0);
  auto mdh = mc.get_mdh();
  ASSERT_TRUE(mdh.has_value());
  EXPECT_EQ(mdh->size(), 8u);
  vqz_transform far = *pose;
  far.pose.x += 5.0;
  EXPECT_EQ(mc.ik_pose(far, q).error(), -1);
}

TEST(Adapter, ErrorStateCodeComesBackFromUpdate) {
  OrvikMotionControl mc = bound();
  EXPECT_EQ(mc.update().value(), false);
  // Unbound generator handles answer the internal error.
  auto raw = OrvikMotionControl::create();
  ASSERT_TRUE(raw.has_value());
  auto u = raw->update();
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error(), UPDATE_INTERNAL_ERROR);
}

}  // namespace
}  // namespace file_tg_adapter_test
