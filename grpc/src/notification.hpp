#pragma once
// The private service's notification stream: controller events reduced to robotc.Notification items.
#include <optional>

#include "controller/event/event.hpp"
#include "orvik_grpc/server.hpp"
#include "private_port.hpp"

namespace robotc {
class NotificationItem;
}

namespace orvik_grpc::pcs {

/// The notification item of `e`; none for events clients are not told about (Empty, Stop, ErrOtaFailed,
/// buttons other than the shoulder's and the flange's two).
std::optional<robotc::NotificationItem> notification(const controller::event::Event& e);

/// RegisterNotification: one item per mapped event of the side's robot from the call on. The stream ends when
/// the robot's events end or as soon as the client goes (not at the next event).
Operation register_notification(PrivateSide side);

}  // namespace orvik_grpc::pcs
