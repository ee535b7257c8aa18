/*
 * Runs the box test and gives the robot its identity. For the identity, a cup is generated from
 * the given info and the hardware info, both are saved on disk, and only then is the controller
 * told; a failure at any of these steps ends the call before the next. The stored DH parameters
 * are dropped last, and only when the arm model really changes.
 */
#include "rc/cmd/factory.hpp"

#include <cstdint>
#include <expected>
#include <system_error>
#include <vector>

#include "blocking.hpp"
#include "to_controller.hpp"
#include "controller/cmd/cmd.hpp"
#include "controller/status/status.hpp"
#include "orvik/kinematic.pb.h"
#include "proto/debug.hpp"
#include "proto/identity.hpp"
#include "util/log.hpp"

namespace velmar::cmd {

namespace {
/// 0, 1, 11 and 51 name arm models; any other number counts as 0.
std::int32_t normal_arm_model(std::int32_t m) { return m == 0 || m == 1 || m == 11 || m == 51 ? m : 0; }
}  // namespace

Async<void> test_box(const Robot& robot) {
  util::log::info("velmar::cmd::test", "test_box(())");
  controller::cmd::cmd::Cmd c = controller::cmd::TestCmd{controller::cmd::test::Box{}};
  co_return co_await robot.exec_finished(std::move(c));
}

Async<std::string> init_robot(const Robot& robot, orvik::system::RobotInfo info) {
  std::string record;
  orvik_proto::debug::append(record, info);
  util::log::info("velmar::cmd::system", "init_robot({})", record);
  if (info.box_model() == orvik::system::QZ7) co_return std::unexpected(Error::custom("invalid box model"));
  // Read before the command goes out, because later snapshots may already show the new model. Both
  // sides are normalised: going from model 0 to an unlisted 3 compares 0 with 0 and counts as no
  // change.
  const std::int32_t current = normal_arm_model(robot.get_status()->robot_info.arm_model);
  const std::int32_t wanted = normal_arm_model(info.arm_model());
  const std::string cup = proto::identity::generate_cup(info, robot.get_hardware_info());
  // Checked before saving, so an empty cup never replaces the stored pair.
  if (cup.empty()) co_return std::unexpected(Error::custom("generate_cup failed"));
  // The pair is written beside the old one and renamed over it, so a stop at any moment leaves one whole pair.
  auto save = [info, cup]() -> Result<void> {
    if (auto saved = proto::identity::save(info, cup); !saved) return std::unexpected(Error::io(saved.error()));
    return {};
  };
  if (auto saved = co_await detail::run_blocking(std::move(save)); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  controller::cmd::cmd::Cmd c = controller::cmd::SystemCmd{controller::cmd::system::InitRobot{detail::to_controller(info)}};
  if (auto r = co_await robot.exec_finished(std::move(c)); !r) co_return std::unexpected(std::move(r.error()));
  if (current != wanted) {
    std::vector<orvik::kinematic::DhParam> none;  // removes the stored DH parameters
    (void)co_await robot.set_dh(std::move(none));
  }
  co_return cup;
}

}  // namespace velmar::cmd
