/*
 * Holds a copy of one KDL chain, reads it back as DH records and rewrites its last segment when
 * the tool changes. The constructor also derives the actuated joint names and one empty mesh name
 * per segment, so both lists fit the chain from the start. On an empty chain the TCP frame is the
 * identity and the tool setters do nothing.
 */
#include "model/robot_model_base.hpp"

#include <kdl/rigidbodyinertia.hpp>

#include <cmath>

namespace orvik {

RobotModelBase::RobotModelBase(const KDL::Chain& chain) : chain_(chain) {
  for (const auto& seg : chain_.segments) {
    // Fixed joints have no coordinate, so these names line up with joint indices, not segment
    // indices.
    if (seg.getJoint().getType() != KDL::Joint::Fixed) joints_name_.push_back(seg.getJoint().getName());
  }
  stl_files_.assign(chain_.getNrOfSegments(), std::string());
}

RobotModelBase::~RobotModelBase() = default;

std::vector<RobotModelBase::ModifiedDHParameters> RobotModelBase::getModifiedDHParameters() const {
  std::vector<ModifiedDHParameters> out;
  out.reserve(chain_.getNrOfSegments());
  for (const auto& seg : chain_.segments) {
    const KDL::Frame f = seg.getFrameToTip();
    const KDL::Rotation& r = f.M;
    const KDL::Vector& p = f.p;
    ModifiedDHParameters m;
    // The first row of a modified-DH rotation is (cos theta, -sin theta, 0), so alpha plays no
    // part here.
    m.theta = std::atan2(-r(0, 1), r(0, 0));
    m.d = std::sqrt(p.y() * p.y() + p.z() * p.z());
    m.a = p.x();
    m.alpha = std::fabs(m.d) < 1e-10 ? std::atan2(r(2, 1), r(1, 1)) : std::atan2(-p.y(), p.z());
    out.push_back(m);
  }
  return out;
}

KDL::Frame RobotModelBase::getTCPFrame() const {
  if (chain_.segments.empty()) return KDL::Frame::Identity();
  return chain_.segments.back().getFrameToTip();
}

void RobotModelBase::setTCPFrame(const KDL::Frame& new_frame) {
  if (chain_.segments.empty()) return;
  KDL::Segment& last = chain_.segments.back();
  const KDL::Frame old_frame = getTCPFrame();
  const KDL::RigidBodyInertia old_inertia = last.getInertia();
  // The inertia is stored relative to the tip and must follow it: new^-1 * old maps old tip
  // coordinates to new ones. The old frame therefore has to be read before setFrameToTip.
  last.setInertia((new_frame.Inverse() * old_frame) * old_inertia);
  last.setFrameToTip(new_frame);
}

void RobotModelBase::setToolPayload(double mass, const KDL::Vector& com) {
  if (chain_.segments.empty()) return;
  KDL::RigidBodyInertia inertia(mass, com, KDL::RotationalInertia::Zero());
  const KDL::Vector p = getTCPFrame().p;
  // With an unrotated TCP at z = 0.1, a `com` at z = 0.15 is stored as z = 0.05 from the tip.
  chain_.segments.back().setInertia(inertia.RefPoint(p));
}

bool RobotModelBase::setSTLFiles(const std::vector<std::string>& files) {
  if (files.size() != chain_.getNrOfSegments()) return false;
  stl_files_ = files;
  return true;
}

}  // namespace orvik
