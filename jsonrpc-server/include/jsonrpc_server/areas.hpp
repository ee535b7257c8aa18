#pragma once
// The API areas of a robot side's table. Each area is one dispatch source that registers its methods (in its
// listed order, then its subscriptions) into a table; RobotRpcServer::create merges the areas in the order of
// area_list(): backup, db, file, message, posture, motor, claw, io, serial, modbus, led, safety, signal,
// shortcut, dynamic, kinematic, motion, multi_devices, system, auto, structure, storage, task, plugin, upgrade,
// trigger, hardware, quality (those that exist; an area joins by adding its line to src/areas.cpp).
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "jsonrpc_server/common.hpp"
#include "jsonrpc_server/rpc.hpp"

namespace jsonrpc_server {

/// Builds one area's table for a side.
using AreaFn = rpc::Methods (*)(common::Cfg cfg);
struct Area {
  std::string_view name;
  AreaFn build;
};

/// The areas of a robot side, in merge order.
std::span<const Area> area_list();

/// Builds every area of `areas` for `cfg` and merges them in order, then starts the side's status feed when an
/// area added a step to it (Cfg::on_status): one coroutine on cfg's runtime following cfg's robot. Error: the
/// clash text of the first merge that fails (nothing of that area is merged, no feed is started).
std::expected<rpc::Methods, std::string> build_table(std::span<const Area> areas, common::Cfg cfg);

rpc::Methods posture_methods(common::Cfg cfg);
rpc::Methods safety_methods(common::Cfg cfg);
rpc::Methods shortcut_methods(common::Cfg cfg);
rpc::Methods dynamic_methods(common::Cfg cfg);
/// Its kinematic data cell is filled by a step of the side's status feed.
rpc::Methods kinematic_methods(common::Cfg cfg);
rpc::Methods motion_methods(common::Cfg cfg);
/// Its robot-state and physical-data cells are filled by a step of the side's status feed.
rpc::Methods system_methods(common::Cfg cfg);
rpc::Methods auto_methods(common::Cfg cfg);
rpc::Methods structure_methods(common::Cfg cfg);
rpc::Methods trigger_methods(common::Cfg cfg);
rpc::Methods message_methods(common::Cfg cfg);
rpc::Methods storage_methods(common::Cfg cfg);
/// The user directories; the side plays no part.
rpc::Methods db_methods(common::Cfg cfg);
/// The user file area; the side plays no part.
rpc::Methods file_methods(common::Cfg cfg);
/// The plugins; the side plays no part.
rpc::Methods plugin_methods(common::Cfg cfg);
/// The software upgrade; the side plays no part.
rpc::Methods upgrade_methods(common::Cfg cfg);
rpc::Methods hardware_methods(common::Cfg cfg);
/// Peer discovery; the side plays no part.
rpc::Methods multi_devices_methods(common::Cfg cfg);
rpc::Methods quality_methods(common::Cfg cfg);
/// Backups, restore and wipe; the side plays no part.
rpc::Methods backup_methods(common::Cfg cfg);
rpc::Methods io_methods(common::Cfg cfg);
rpc::Methods led_methods(common::Cfg cfg);
rpc::Methods claw_methods(common::Cfg cfg);
rpc::Methods motor_methods(common::Cfg cfg);
rpc::Methods signal_methods(common::Cfg cfg);
rpc::Methods task_methods(common::Cfg cfg);
rpc::Methods modbus_methods(common::Cfg cfg);
rpc::Methods serial_methods(common::Cfg cfg);

}  // namespace jsonrpc_server
