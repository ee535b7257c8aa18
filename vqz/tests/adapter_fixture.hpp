/*
 * Builds a ready adapter for tests: the converted link table goes to init_kdl first, then the
 * generator and its limits are set, and the adapter is handed to the caller.
 */
#pragma once
// An adapter bound to the six-axis arm: model, generator (capacity 32, 10 ms) and controllers.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "kin_fixture.hpp"
#include "tg_fixture.hpp"
#include "vqz/adapter.hpp"

namespace vqz_test {

inline std::vector<vqz_link_config> six_links() {
  auto cfg = six_axis_config();
  return {cfg->links, cfg->links + 6};
}

inline vqz::control::OrvikMotionControl bound_adapter() {
  auto mc = vqz::control::OrvikMotionControl::create();
  EXPECT_TRUE(mc.has_value());
  auto cfg = vqz::cast::to_model_config(six_links());
  EXPECT_TRUE(cfg.has_value());
  EXPECT_TRUE(mc->init_kdl(*cfg, 0).has_value());
  EXPECT_TRUE(mc->init_kdl_tg(0.01, 32).has_value());
  const vqz_tg_limit l = tg_test::default_limit(6);
  EXPECT_TRUE(mc->set_limit(l).has_value());
  // *mc is an lvalue, so without std::move the return would ask for a copy.
  return std::move(*mc);
}

}  // namespace vqz_test
