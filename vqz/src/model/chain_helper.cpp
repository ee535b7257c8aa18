/*
 * Turns every link record into one KDL segment: the DH values give the tip frame, that frame gives
 * the joint's origin and axis, and the segment joins both with the link's inertia. Segments are
 * appended in input order, so the vector must run from base to tip. No state is kept between
 * calls.
 */
#include "model/chain_helper.hpp"

#include <kdl/rigidbodyinertia.hpp>
#include <kdl/rotationalinertia.hpp>

#include <string>

namespace orvik {

KDL::Frame ChainHelper::computeTranformFrame(const JointKinematicsParam& p) {
  return KDL::Frame::DH_Craig1989(p.a, p.alpha, p.d, p.theta);
}

KDL::RigidBodyInertia ChainHelper::createRigiBodyInertia(const LinkDynamicsParam& p) {
  // KDL takes the tensor about the centre of mass and shifts it to the link origin itself: 2 kg at
  // x = 0.1 adds 0.02 to iyy and izz.
  return KDL::RigidBodyInertia(p.mass, KDL::Vector(p.x, p.y, p.z),
                               KDL::RotationalInertia(p.ixx, p.iyy, p.izz, p.ixy, p.ixz, p.iyz));
}

KDL::Joint ChainHelper::createJoint(const std::string& name, JointType type, const KDL::Frame& frame) {
  switch (type) {
    case kRevolute:
      // KDL expects the axis in the parent frame, so the tip's z is turned by frame.M; with alpha
      // = pi/2 it becomes (0, -1, 0).
      return KDL::Joint(name, frame.p, frame.M * KDL::Vector(0, 0, 1), KDL::Joint::RotAxis);
    case kPrismatic:
      return KDL::Joint(name, frame.p, frame.M * KDL::Vector(1, 0, 0), KDL::Joint::TransAxis);
    case kFixed:
      return KDL::Joint(name, KDL::Joint::Fixed);
  }
  return KDL::Joint(KDL::Joint::Fixed);
}

KDL::Chain ChainHelper::create(const std::vector<SegmentParam>& params) {
  KDL::Chain chain;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    const KDL::RigidBodyInertia inertia = createRigiBodyInertia(p.dynamics);
    const KDL::Frame frame = computeTranformFrame(p.kinematics);
    const KDL::Joint joint = createJoint(p.name, p.type, frame);
    chain.addSegment(KDL::Segment("link_" + std::to_string(i), joint, frame, inertia));
  }
  return chain;
}

std::shared_ptr<KDL::Chain> ChainHelper::createPtr(const std::vector<SegmentParam>& params) {
  return std::make_shared<KDL::Chain>(create(params));
}

}  // namespace orvik
