#pragma once
// The kinematic data feed's steps (private to the kinematic area; its benchmark uses them too): the status
// fields a KinData is made of, their comparison and the message.
#include <optional>

#include "controller/status/status.hpp"
#include "orvik/kinematic.pb.h"
#include "rendered.hpp"
#include "util/watch.hpp"

namespace jsonrpc_server::kin_feed {

/// A published KinData with its JSON text, rendered once for all subscribers.
using Item = rendered::Rendered<orvik::kinematic::KinData>;

/// The status fields a KinData is made of, kept as the snapshot has them: the actual and target joint
/// positions, speeds, accelerations and torques; the actual and target TCP poses and the actual flange pose.
struct Raw {
  controller::status::JointList lists[8];
  controller::status::CartesianPose poses[3];
};

Raw raw_of(const controller::status::Status& s);
/// Equal lengths and every value equal as a number (NaN equals nothing, itself included); poses field by field.
bool same(const Raw& a, const Raw& b);
orvik::kinematic::KinData kin_data_of(const Raw& r);
/// One snapshot: publishes its KinData into `cell` unless it equals `last` (then updated).
void publish(const controller::status::Status& s, std::optional<Raw>& last,
             util::watch::Watch<Item>& cell);

}  // namespace jsonrpc_server::kin_feed
