#pragma once
// Payload identification: the mass and centre of mass carried at the tool, from joint states recorded
// while one joint at a time moves and the joint torques measured in them. Each sample gives one linear
// equation in x = (m, m*cx, m*cy, m*cz); all samples are solved by least squares. Not for the realtime
// cycle (allocates).
#include <kdl/chain.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>
#include <kdl/jntarrayacc.hpp>
#include <kdl/rotationalinertia.hpp>

#include <Eigen/Core>

#include <vector>

namespace orvik {

class InverseDynamic;

class ToolDynamicCalibration {
 public:
  struct SampleData {
    KDL::JntArrayAcc state;  // positions, velocities, accelerations
    KDL::JntArray torque;    // the torque the payload alone causes, per joint
    int index = -1;          // the one joint that moves (chain order); -1 when none moves
  };
  struct Result {
    double mass = 0;                    // kg
    KDL::Vector com;                    // in the TCP frame (tip of the last segment), m
    KDL::RotationalInertia inertia;     // not identified: all zero
  };

  explicit ToolDynamicCalibration(const KDL::Chain& chain) : chain_(chain) {}

  // 0 identified; -4 four samples or fewer; -2 inverse dynamics failed on a sample; -3 a sample's index
  // is not a joint (including -1); -5 the regression is rank-deficient (the result is written all the
  // same). -4, -2 and -3 leave the result untouched.
  int compute(const KDL::Vector& gravity, const std::vector<SampleData>& samples, Result& result) const;
  // Variant for a force-torque sensor at the tool: checks and prepares its data but computes no
  // estimate. -6 when the counts differ, -2 when the inverse dynamics fails, else 0; the result is never
  // written.
  int computeWithForceTorqueSensor(const KDL::Vector& gravity, const std::vector<KDL::JntArrayAcc>& states,
                                   const std::vector<KDL::Wrench>& wrenches, const KDL::Frame& sensor_frame,
                                   const KDL::Wrench& offset, Result& result) const;

  // Regressor of the payload's wrench at the tip of segment j (6x4).
  static Eigen::Matrix<double, 6, 4> createAMatrix(const InverseDynamic& id, unsigned j);
  // Carries a wrench from segment j's tip frame to segment i's (6x6).
  static Eigen::Matrix<double, 6, 6> createXMatrix(const InverseDynamic& id, unsigned i, unsigned j);
  // Torque of the payload on the joint of segment i, as a row times x.
  static Eigen::Matrix<double, 1, 4> createOneRowKMatrix(const InverseDynamic& id, unsigned i, unsigned j);
  static Eigen::Matrix3d createSkewMatrix(const KDL::Vector& w);
  static Eigen::Matrix3d createSkewMatrix(const Eigen::Vector3d& w);

 private:
  const KDL::Chain& chain_;
};

}  // namespace orvik
