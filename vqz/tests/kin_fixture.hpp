#pragma once
// Arm descriptions of the three model families whose link frames fit their closed-form solvers, and a
// small owner of a robot-model handle.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>

#include "vqz/types.h"
#include "vqz/vqz_robot_model.h"

namespace vqz_test {

constexpr double kHalfPi = std::numbers::pi / 2;

inline vqz_link_config link(double a, double alpha, double d, double theta, double mass = 0.0,
                            vqz_translation com = {0, 0, 0}) {
  vqz_link_config l{};
  l.dh = {a, alpha, d, theta};
  l.dyn.mass = mass;
  l.dyn.com = com;
  // A solid-ish body: a small diagonal tensor about the centre of mass, one product term.
  l.dyn.ixx = 0.01 * mass;
  l.dyn.iyy = 0.012 * mass;
  l.dyn.izz = 0.008 * mass;
  l.dyn.ixy = 0.0005 * mass;
  return l;
}

// Model type 0: six revolute joints, 2-3-4 parallel, offset wrist.
inline std::unique_ptr<vqz_robot_model_config> six_axis_config() {
  auto c = std::make_unique<vqz_robot_model_config>();
  std::memset(c.get(), 0, sizeof(*c));
  c->link_count = 6;
  c->links[0] = link(0, 0, 0.15, 0, 4.0, {0, 0, -0.03});
  c->links[1] = link(0, kHalfPi, 0.12, 0, 3.5, {0.02, 0.01, 0.05});
  c->links[2] = link(0.4, 0, -0.1, 0, 6.0, {0.2, 0, 0.02});
  c->links[3] = link(0.35, 0, 0.09, 0, 3.0, {0.17, 0.01, 0.01});
  c->links[4] = link(0, kHalfPi, 0.1, 0, 1.5, {0, 0.01, 0.02});
  c->links[5] = link(0, -kHalfPi, 0.08, 0, 0.6, {0, 0, -0.01});
  return c;
}

// Model type 1: base joint, three parallel pitch joints, tool roll.
inline std::unique_ptr<vqz_robot_model_config> five_axis_config() {
  auto c = std::make_unique<vqz_robot_model_config>();
  std::memset(c.get(), 0, sizeof(*c));
  c->link_count = 5;
  c->links[0] = link(0, 0, 0.15, 0, 3.0, {0, 0, -0.03});
  c->links[1] = link(0, kHalfPi, 0, 0, 3.0, {0.03, 0, 0.02});
  c->links[2] = link(0.4, 0, 0, 0, 5.0, {0.2, 0, 0.03});
  c->links[3] = link(0.35, 0, 0.09, 0, 2.5, {0.15, 0, 0.02});
  c->links[4] = link(0, kHalfPi, 0.1, 0, 0.8, {0, 0.01, 0.01});
  return c;
}

// Model type 2: prismatic rail along x, a fixed link, three parallel pitch joints and a tool roll.
inline std::unique_ptr<vqz_robot_model_config> rail_config() {
  auto c = std::make_unique<vqz_robot_model_config>();
  std::memset(c.get(), 0, sizeof(*c));
  c->link_count = 6;
  c->links[0] = link(0, 0, 0.2, 0, 8.0, {0, 0, -0.05});
  c->links[1] = link(0, 0, 0, -kHalfPi, 0.0);
  c->links[2] = link(0, kHalfPi, 0, 0, 3.0, {0.02, 0, 0.02});
  c->links[3] = link(0.4, 0, 0, 0, 5.0, {0.2, 0, 0.02});
  c->links[4] = link(0.35, 0, 0.1, 0, 2.5, {0.15, 0, 0.02});
  c->links[5] = link(0, kHalfPi, 0.1, 0, 0.8, {0, 0, 0.01});
  return c;
}

// Joint-angle offsets (theta) on every revolute link of a model type's description: the joint values
// then differ from the geometric angles by those offsets.
inline void add_theta_offsets(vqz_robot_model_config& c, int type) {
  constexpr double kOffsets[] = {0.3, kHalfPi, -1.2, -kHalfPi, 2.5, -0.7};
  for (std::uint64_t i = 0; i < c.link_count; ++i) {
    if (type == 2 && i < 2) continue;  // the rail and the fixed link
    c.links[i].dh.theta = kOffsets[i];
  }
}

struct Model {
  explicit Model(int type, bool theta_offsets = false) : h(vqz_rm_new()) {
    auto cfg = type == 0 ? six_axis_config() : type == 1 ? five_axis_config() : rail_config();
    if (theta_offsets) add_theta_offsets(*cfg, type);
    ok = vqz_rm_init(h, cfg.get(), type) == 0;
  }
  /// A model of the description `cfg` of model type `type`.
  Model(const vqz_robot_model_config& cfg, int type) : h(vqz_rm_new()) { ok = vqz_rm_init(h, &cfg, type) == 0; }
  ~Model() { vqz_rm_delete(&h); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  int n() const { return static_cast<int>(vqz_rm_joint_dof(h)); }
  vqz_robot_model* h;
  bool ok = false;
};

}  // namespace vqz_test
