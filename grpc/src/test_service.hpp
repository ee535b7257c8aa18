#pragma once
// Operations of robotc.RobotTest, the factory test service: the run-in and motion-detection tests with their
// data files, the box test, the dial readout, the robot's identity, and the retired methods.
#include "orvik_grpc/server.hpp"
#include "handler.hpp"
#include "robotc/test.pb.h"

namespace orvik_grpc::tss {

/// The run-in test. The collision reaction is switched off (action NONE) while the points run and put back on
/// every way out: the normal end, a failed point or data file, and a call that is cancelled or dropped.
AsyncReply<robotc::RunInResult> run_in_test(GRpcServer srv, robotc::RunInRequest req);
AsyncReply<robotc::MoveDetectResult> move_detect_test(GRpcServer srv, robotc::MoveDetectRequest req);

/// Fills the test service's method table for `side`.
void bind_test(Service& service, const GRpcServer& srv);

}  // namespace orvik_grpc::tss
