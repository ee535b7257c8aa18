#pragma once
// Building the process-wide services record (velmar::tool::Tool, rc/tool.hpp) at start-up, before any robot
// instance exists:
//   auto tool = co_await velmar::tool::create_tool(io);     // at least one second
//   velmar::TOOL.set(std::move(tool));                      // a second record would be dropped
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "rc/tool.hpp"

namespace velmar::tool {

/// Builds the services in their fixed order: peer discovery, switched off (its attempt follows a one-second
/// pause; up to 30 more attempts, each after a pause, then the panic path), the four stores at their system
/// paths under the data root, the task store loaded from the temporary store (stored states taken as they are),
/// the plugin table with the supervisors of the enabled plugins' daemons, the upgrade service, the user file
/// root, the numbered signals (all 0), operator interaction, the Modbus and serial pools and the device executor.
/// Never fails; an unusable store root ends the process through the panic path (orvik_kvdb::dbs::Dbs::open).
/// `io` runs the task store's block runner; the builder itself runs on the caller's executor.
/// Thread: start-up; blocking I/O while the stores open.
boost::asio::awaitable<std::unique_ptr<Tool>> create_tool(boost::asio::io_context& io);

/// The services of the task library added to a record built by Tool::open (what create_tool does after the
/// stores); a record without peer discovery gets it switched off. Thread: start-up.
void add_services(Tool& tool);

/// The services that start programs, added by create_tool before add_services: the plugin table (the supervisors
/// of the enabled plugins' daemons start on `io` and wait for the initialisation gate) and the upgrade service
/// (its server from the user configuration, kServerKey in task/upgrade.hpp). Thread: start-up; blocking I/O.
void add_program_services(Tool& tool, boost::asio::io_context& io);

}  // namespace velmar::tool
