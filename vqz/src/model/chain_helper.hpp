#pragma once
// Builds the arm's KDL chain from modified-DH link descriptions and per-link inertias.
#include <kdl/chain.hpp>

#include <memory>
#include <string>
#include <vector>

namespace orvik {

class ChainHelper {
 public:
  enum JointType : int { kRevolute = 0, kPrismatic = 1, kFixed = 2 };

  // Same fields and units as vqz_link_dh_config.
  struct JointKinematicsParam {
    double a = 0, alpha = 0, d = 0, theta = 0;
  };
  // Same fields and units as vqz_link_dyn_config (tensor about the centre of mass, link-frame axes).
  struct LinkDynamicsParam {
    double ixx = 0, iyy = 0, izz = 0, ixy = 0, ixz = 0, iyz = 0, mass = 0, x = 0, y = 0, z = 0;
  };
  struct SegmentParam {
    std::string name;
    JointType type = kFixed;
    JointKinematicsParam kinematics;
    LinkDynamicsParam dynamics;
  };

  // One segment per entry, named "link_<index>"; a revolute joint turns about the tip frame's z axis,
  // a prismatic one slides along its x axis.
  static KDL::Chain create(const std::vector<SegmentParam>& params);
  static std::shared_ptr<KDL::Chain> createPtr(const std::vector<SegmentParam>& params);
  // Frame::DH_Craig1989(a, alpha, d, theta) = RotX(alpha) TransX(a) RotZ(theta) TransZ(d).
  static KDL::Frame computeTranformFrame(const JointKinematicsParam& p);
  static KDL::RigidBodyInertia createRigiBodyInertia(const LinkDynamicsParam& p);
  // A type other than revolute or prismatic gives a fixed joint without a name.
  static KDL::Joint createJoint(const std::string& name, JointType type, const KDL::Frame& frame);
};

}  // namespace orvik
