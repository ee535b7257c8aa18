// The side's table: every area in merge order.
#include "jsonrpc_server/areas.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <exception>

#include "controller/status/watcher_async.hpp"
#include "jsonrpc_server/server.hpp"
#include "rc/instance.hpp"
#include "util/panic.hpp"

namespace jsonrpc_server {

namespace {
// Merge order: backup, db, file, message, posture, motor, claw, io, serial, modbus, led, safety, signal,
// shortcut, dynamic, kinematic, motion, multi_devices, system, auto, structure, storage, task, plugin, upgrade,
// trigger, hardware, quality.
constexpr std::array kAreas{
    Area{"backup", &backup_methods},
    Area{"db", &db_methods},
    Area{"file", &file_methods},
    Area{"message", &message_methods},
    Area{"posture", &posture_methods},
    Area{"motor", &motor_methods},
    Area{"claw", &claw_methods},
    Area{"io", &io_methods},
    Area{"serial", &serial_methods},
    Area{"modbus", &modbus_methods},
    Area{"led", &led_methods},
    Area{"safety", &safety_methods},
    Area{"signal", &signal_methods},
    Area{"shortcut", &shortcut_methods},
    Area{"dynamic", &dynamic_methods},
    Area{"kinematic", &kinematic_methods},
    Area{"motion", &motion_methods},
    Area{"multi_devices", &multi_devices_methods},
    Area{"system", &system_methods},
    Area{"auto", &auto_methods},
    Area{"structure", &structure_methods},
    Area{"storage", &storage_methods},
    Area{"task", &task_methods},
    Area{"plugin", &plugin_methods},
    Area{"upgrade", &upgrade_methods},
    Area{"trigger", &trigger_methods},
    Area{"hardware", &hardware_methods},
    Area{"quality", &quality_methods},
};

/// Follows the robot's status on the runtime, one coroutine for every step of the side's feed (one wake of a
/// worker per snapshot, however many areas feed). An exception of a step leaves the runtime's run, which takes
/// the panic path in the daemon's workers.
void start_feed(const common::Cfg& cfg) {
  if (cfg.feed->steps.empty()) return;
  auto steps = std::move(cfg.feed->steps);
  boost::asio::co_spawn(cfg.runtime(),
                        controller::status::follow(cfg.rc().get_status_watcher(),
                                                   [steps = std::move(steps)](const controller::status::Status& s) {
                                                     for (const auto& step : steps) step(s);
                                                   }),
                        [](std::exception_ptr e) {
                          if (e) std::rethrow_exception(e);
                        });
}

}  // namespace

std::span<const Area> area_list() { return kAreas; }

std::expected<rpc::Methods, std::string> build_table(std::span<const Area> areas, common::Cfg cfg) {
  cfg.feed = std::make_shared<common::StatusFeed>();
  rpc::Methods table;
  for (const Area& area : areas)
    if (auto r = table.merge(area.build(cfg)); !r) return std::unexpected(std::move(r.error()));
  start_feed(cfg);
  return table;
}

RobotRpcServer RobotRpcServer::create(boost::asio::io_context& io, bool simu) {
  auto table = build_table(area_list(), common::Cfg{simu, &io});
  if (!table) util::panic("failed to init jsonrpc: " + table.error());
  return RobotRpcServer(std::move(*table), simu);
}

}  // namespace jsonrpc_server
