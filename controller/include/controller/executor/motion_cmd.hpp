#pragma once
// The motion commands under the executor's names (they are defined in controller/cmd/motion.hpp).
#include "controller/cmd/motion.hpp"

namespace controller::executor::motion {
namespace mc = ::controller::cmd::motion::mc;
namespace move_kind = ::controller::cmd::motion::move_kind;
using ::controller::cmd::motion::CartesianPose;
using ::controller::cmd::motion::IdChannel;
using ::controller::cmd::motion::JointPose;
using ::controller::cmd::motion::MotionCmd;
using ::controller::cmd::motion::MoveKind;
using ::controller::cmd::motion::Pose;
}  // namespace controller::executor::motion
