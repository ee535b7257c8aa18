/*
 * Builds a complete robot model for each supported arm type from the flat configuration. The
 * public creators differ only in kinematic solver, link count, joint types and default name, and
 * pass these to one template. That template frames the configured links with a fixed base and a
 * fixed tool segment, has ChainHelper build the chain, and then fills in mesh names and the model
 * name.
 */
#include <cstring>
#include <string>
#include <vector>

#include "dyn/dynamic_solver.hpp"
#include "kin/kinematic_solver_orvik_5a.hpp"
#include "kin/kinematic_solver_orvik_robot.hpp"
#include "kin/kinematic_solver_qv7b.hpp"
#include "model/chain_helper.hpp"
#include "model/robot_model.hpp"

namespace orvik {

RobotModelInterface::~RobotModelInterface() = default;

namespace {

template <class S>
class RobotModel final : public RobotModelInterface {
 public:
  // The solvers must be given the member chain_, not the parameter, which is a temporary in
  // create. The base class is constructed before the members, so chain_ is ready by then.
  explicit RobotModel(const KDL::Chain& chain) : RobotModelInterface(chain), kin_(chain_), dyn_(chain_) {}
  KinematicSolver& kinematic_solver() override { return kin_; }
  DynamicSolver& dynamic_solver() override { return dyn_; }

 private:
  S kin_;
  DynamicSolver dyn_;
};

std::string bounded_text(const char* text) {
  // The field may lack its NUL; never read past it.
  return std::string(text, strnlen(text, VQZ_NAME_SIZE));
}

// `types` must hold at least `links` entries. Because the base takes index 0, link k of the
// configuration (stored at k - 1) becomes segment "link_k" with joint "joint_k".
template <class S>
std::shared_ptr<RobotModelInterface> create(const vqz_robot_model_config& config, std::uint64_t links,
                                            const ChainHelper::JointType* types, const char* default_name) {
  if (config.link_count != links) return nullptr;
  std::vector<ChainHelper::SegmentParam> params;
  params.reserve(links + 2);
  params.push_back({"joint_base", ChainHelper::kFixed, {}, {}});
  for (std::uint64_t k = 1; k <= links; ++k) {
    const vqz_link_config& l = config.links[k - 1];
    ChainHelper::SegmentParam p;
    p.name = "joint_" + std::to_string(k);
    p.type = types[k - 1];
    p.kinematics = {l.dh.a, l.dh.alpha, l.dh.d, l.dh.theta};
    p.dynamics = {l.dyn.ixx, l.dyn.iyy, l.dyn.izz, l.dyn.ixy,   l.dyn.ixz,
                  l.dyn.iyz, l.dyn.mass, l.dyn.com.x, l.dyn.com.y, l.dyn.com.z};
    params.push_back(std::move(p));
  }
  // All-zero DH values give an identity frame. This extra segment is the one setTCPFrame and
  // setToolPayload rewrite, so the last real link keeps its own frame and inertia.
  params.push_back({"joint_tool", ChainHelper::kFixed, {}, {}});
  auto model = std::make_shared<RobotModel<S>>(ChainHelper::create(params));

  std::vector<std::string> files;
  // Mesh names go by segment: entry 0 is the base, entry links + 1 the tool. If VQZ_MAX_LINKS ends
  // the loop early, the counts differ, setSTLFiles refuses the list and the empty names from the
  // constructor remain.
  for (std::size_t i = 0; i < model->chain().getNrOfSegments() && i < VQZ_MAX_LINKS; ++i) {
    files.push_back(bounded_text(config.stl_files[i]));
  }
  (void)model->setSTLFiles(files);
  const std::string name = bounded_text(config.name);
  model->setName(name.empty() ? default_name : name);
  return model;
}

constexpr ChainHelper::JointType kSixRevolute[] = {ChainHelper::kRevolute, ChainHelper::kRevolute,
                                                  ChainHelper::kRevolute, ChainHelper::kRevolute,
                                                  ChainHelper::kRevolute, ChainHelper::kRevolute};
// The second link is fixed and has no coordinate, so the actuated joints are joint_1 and joint_3
// to joint_6.
constexpr ChainHelper::JointType kRail[] = {ChainHelper::kPrismatic, ChainHelper::kFixed,
                                           ChainHelper::kRevolute,  ChainHelper::kRevolute,
                                           ChainHelper::kRevolute,  ChainHelper::kRevolute};

}  // namespace

std::shared_ptr<RobotModelInterface> vqz_robot_model_create_61(const vqz_robot_model_config& config) {
  return create<KinematicSolverOrvikRobot>(config, 6, kSixRevolute, "qv7");
}

std::shared_ptr<RobotModelInterface> vqz_robot_model_create_51(const vqz_robot_model_config& config) {
  // With five links, only the first five entries of kSixRevolute are read.
  return create<KinematicSolverQV7B>(config, 5, kSixRevolute, "qv7");
}

std::shared_ptr<RobotModelInterface> vqz_robot_model_create_5a(const vqz_robot_model_config& config) {
  return create<KinematicSolverOrvik5A>(config, 6, kRail, "5a");
}

}  // namespace orvik
