#pragma once
// Robot handle operations of the factory and commissioning tools, shared by the JSON-RPC quality area and the
// gRPC factory test service:
//   velmar::cmd::Robot robot{**velmar::get(simu), 0};
//   auto cup = co_await velmar::cmd::init_robot(robot, info);   // the record's hash code
#include <string>

#include "orvik/system.pb.h"
#include "rc/cmd/robot.hpp"

namespace velmar::cmd {

/// Runs the control box's self test (logs "test_box(())", target "velmar::cmd::test"); the answer is in the
/// newest snapshot afterwards (Status::test_value). Errors: Cmd.
Async<void> test_box(const Robot& robot);

/// Gives the robot its identity (logs "init_robot(<record>)", target "velmar::cmd::system"): refuses the box
/// model QZ7 (Custom "invalid box model"), computes the hash code (Custom "generate_cup failed"), saves the
/// record pair beside the old one and renames it over (Io), hands the record to the controller (Cmd), and when
/// the arm model changes (models outside 0, 1, 11, 51 count as 0) removes the stored DH parameters (set_dh with
/// an empty list; its outcome is not looked at). Gives the hash code.
Async<std::string> init_robot(const Robot& robot, orvik::system::RobotInfo info);

}  // namespace velmar::cmd
