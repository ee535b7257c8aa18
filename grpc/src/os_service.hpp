#pragma once
// The OS service's ring-data stream: one osserver.RingData per status publication of the side's robot.
#include "orvik_grpc/server.hpp"

namespace controller::status {
struct Status;
}
namespace osserver {
class RingData;
}

namespace orvik_grpc::os_service {

/// The ring-data record of one snapshot: one joint record per actual joint position (a value a shorter list
/// lacks reads 0), the target and actual TCP poses (angles about x, y, z), the supply, flange and joint
/// voltages. Pure.
void ring_data(const controller::status::Status& s, osserver::RingData& out);

/// getRingData: streams until the client goes or the robot's status cell closes; never an error status.
Operation get_ring_data(bool simu);

}  // namespace orvik_grpc::os_service
