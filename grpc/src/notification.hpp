#pragma once
// The private service's notification stream: controller events reduced to robotc.Notification items.
#include <optional>

#include "controller/event/event.hpp"
#include "orvik_grpc/server.hpp"
#include "handler.hpp"

#include "rc/task/event.hpp"
#include "task/interaction.hpp"

namespace robotc {
class LuaEvent;
class NotificationItem;
}

namespace orvik_grpc::pcs {

/// The notification item of `e`; none for events clients are not told about (Empty, Stop, ErrOtaFailed,
/// buttons other than the shoulder's and the flange's two).
std::optional<robotc::NotificationItem> notification(const controller::event::Event& e);

/// RegisterNotification: one item per mapped event of the side's robot from the call on. The stream ends when
/// the robot's events end or as soon as the client goes (not at the next event).
Operation register_notification(GRpcServer srv);

/// The script event of a task event; none for events of tasks without an event id and for new tasks and output.
std::optional<robotc::LuaEvent> lua_event(const task::event::Event& e);
/// The script event of an operator prompt.
robotc::LuaEvent lua_event(const velmar::tool::interaction::Event& e);

/// RegisterLuaEvent: the task events of the process-wide task table and the prompts of the process-wide
/// interaction service (the same on both sides), as script events, from the call on. When both are ready the
/// task event goes first; the other stays for the next turn. The stream ends when either source closes or as
/// soon as the client goes.
Operation register_lua_event();

}  // namespace orvik_grpc::pcs
