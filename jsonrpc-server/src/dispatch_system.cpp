// The system area: the robot-state and physical-data cells with their feed and subscriptions, the e-stop
// reason, and the power, stop, emergency-stop and reboot commands; the greeting, the host, robot, board and
// software information, the control box's device files and the interfaces' virtual addresses.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "controller/status/status.hpp"
#include "jsonrpc_server/areas.hpp"
#include "paced.hpp"
#include "reply.hpp"
#include "orvik/root.pb.h"
#include "orvik/system.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"
#include "util/watch.hpp"

namespace jsonrpc_server {

namespace {

namespace asio = boost::asio;
using google::protobuf::Empty;
using orvik::SubscribeRequest;
using orvik::system::GetEstopReasonResponse;
using orvik::system::GetRobotStateResponse;
using orvik::system::PhyData;
using orvik::system::RobotState;

using area::empty_reply;
using area::Reply;

/// The side's latest robot state and physical data, kept by the feed; shared by the methods and the pumps.
/// Each pump holds a copy, so the cells stay open (their last values served on interval_max) after the feed
/// has ended.
struct Cells {
  util::watch::Watch<RobotState> state{orvik::system::DISCONNECTED};
  util::watch::Watch<PhyData> phy{PhyData{}};
};

PhyData phy_data_of(const controller::status::Status& s) {
  PhyData p;
  p.mutable_joint_temp()->Add(s.joint_temp.begin(), s.joint_temp.end());
  p.mutable_joint_voltage()->Add(s.joint_voltage.begin(), s.joint_voltage.end());
  p.set_flange_voltage(s.flange_voltage);
  return p;
}

/// Equal lengths and every value equal as a number (NaN equals nothing).
bool same_phy_data(const PhyData& a, const PhyData& b) {
  const auto same_list = [](const auto& x, const auto& y) {
    if (x.size() != y.size()) return false;
    for (int i = 0; i < x.size(); ++i)
      if (!(x.Get(i) == y.Get(i))) return false;
    return true;
  };
  return same_list(a.joint_temp(), b.joint_temp()) && same_list(a.joint_voltage(), b.joint_voltage()) &&
         a.flange_voltage() == b.flange_voltage();
}

/// Publishes what changed in a status snapshot.
void publish(const controller::status::Status& s, Cells& cells) {
  const auto state = static_cast<RobotState>(s.robot_state);
  if (*cells.state.borrow() != state) cells.state.send(state);
  PhyData phy = phy_data_of(s);
  if (!same_phy_data(*cells.phy.borrow(), phy)) cells.phy.send(std::move(phy));
}

GetRobotStateResponse state_reply(RobotState s) {
  GetRobotStateResponse r;
  r.set_state(s);
  return r;
}

/// Registers a command without request: F runs the robot operations on the side's handle.
template <class F>
void add_command(rpc::Methods& m, common::Cfg cfg, std::string name, F op) {
  common::add_method<Empty, Empty>(m, std::move(name), [cfg, op](std::optional<Empty>) -> Reply<Empty> {
    const velmar::cmd::Robot robot = cfg.rc_cmd();
    co_return co_await empty_reply(op(robot));
  });
}

/// Power-down always answers {}: the arm may already be off, and the box goes down anyway.
velmar::cmd::Async<void> powerdown(const velmar::cmd::Robot& robot) {
  (void)co_await robot.powerdown();
  co_return velmar::Result<void>{};
}

velmar::cmd::Async<void> stop(const velmar::cmd::Robot& robot) {
  (void)co_await robot.cancel_task(std::nullopt);  // never fails the call
  co_return co_await robot.stop_move();
}

/// The greeting, the information read-outs, the device files and the virtual addresses.
void add_info_methods(rpc::Methods& m, common::Cfg cfg) {
  using orvik::system::GetBoxDevicesRequest;
  using orvik::system::GetBoxDevicesResponse;
  using orvik::system::HardwareInfo;
  using orvik::system::HelloData;
  using orvik::system::RobotInfo;
  using orvik::system::SetVirtualIpRequest;
  using orvik::system::SoftwareInfo;
  using orvik::system::SystemInfo;

  common::add_method<HelloData, HelloData>(m, "hello", [](std::optional<HelloData> req) -> Reply<HelloData> {
    HelloData out;
    out.set_data("hello, " + (req ? req->data() : std::string()));
    co_return out;
  });
  common::add_method<Empty, SystemInfo>(m, "get_system_info", [cfg](std::optional<Empty>) -> Reply<SystemInfo> {
    co_return cfg.rc_cmd().get_system_info();
  });
  common::add_method<Empty, RobotInfo>(m, "get_robot_info", [cfg](std::optional<Empty>) -> Reply<RobotInfo> {
    co_return cfg.rc_cmd().get_robot_info();
  });
  common::add_method<Empty, HardwareInfo>(m, "get_hardware_info", [cfg](std::optional<Empty>) -> Reply<HardwareInfo> {
    co_return cfg.rc_cmd().get_hardware_info();
  });
  common::add_method<Empty, SoftwareInfo>(m, "get_software_info", [cfg](std::optional<Empty>) -> Reply<SoftwareInfo> {
    const velmar::cmd::Robot robot = cfg.rc_cmd();
    auto info = co_await robot.get_software_info();
    if (!info) co_return std::unexpected(common::map_err(std::move(info.error())));
    co_return std::move(*info);
  });
  common::add_method<GetBoxDevicesRequest, GetBoxDevicesResponse>(
      m, "get_box_devices", [cfg](std::optional<GetBoxDevicesRequest> req) -> Reply<GetBoxDevicesResponse> {
        const velmar::cmd::Robot robot = cfg.rc_cmd();
        std::string prefix = req ? req->prefix() : std::string();
        auto names = co_await robot.get_box_devices(std::move(prefix));
        if (!names) co_return std::unexpected(common::map_err(std::move(names.error())));
        GetBoxDevicesResponse out;
        for (auto& n : *names) out.add_devices(std::move(n));
        co_return out;
      });
  common::add_method<SetVirtualIpRequest, Empty>(
      m, "set_virtual_ip", [cfg](std::optional<SetVirtualIpRequest> r) -> Reply<Empty> {
        SetVirtualIpRequest req = r ? std::move(*r) : SetVirtualIpRequest{};
        const velmar::cmd::Robot robot = cfg.rc_cmd();
        std::string ifname = req.ifname();
        std::string ip = req.ip();
        co_return co_await empty_reply(robot.set_virtual_ip(std::move(ifname), std::move(ip)));
      });
}

}  // namespace

rpc::Methods system_methods(common::Cfg cfg) {
  Cells cells;
  cfg.on_status([cells](const controller::status::Status& s) mutable { publish(s, cells); });

  rpc::Methods m;
  using velmar::cmd::Robot;

  common::add_method<Empty, GetRobotStateResponse>(
      m, "get_robot_state",
      [cells](std::optional<Empty>) -> Reply<GetRobotStateResponse> { co_return state_reply(*cells.state.borrow()); });
  common::add_method<Empty, PhyData>(
      m, "get_phy_data", [cells](std::optional<Empty>) -> Reply<PhyData> { co_return *cells.phy.borrow(); });

  add_command(m, cfg, "powerdown", [](const Robot& r) { return powerdown(r); });
  add_command(m, cfg, "reboot", [](const Robot& r) { return r.reboot(); });
  add_command(m, cfg, "start_sys", [](const Robot& r) { return r.start_sys(); });
  add_command(m, cfg, "stop_sys", [](const Robot& r) { return r.stop_joint(); });
  add_command(m, cfg, "stop", [](const Robot& r) { return stop(r); });
  add_command(m, cfg, "estop", [](const Robot& r) { return r.off(); });

  common::add_method<Empty, GetEstopReasonResponse>(
      m, "get_estop_reason", [cfg](std::optional<Empty>) -> Reply<GetEstopReasonResponse> {
        GetEstopReasonResponse r;
        r.set_reason(static_cast<orvik::system::EstopReason>(cfg.rc_cmd().get_status()->estop_reason));
        co_return r;
      });

  add_info_methods(m, cfg);

  common::add_subscription<SubscribeRequest>(
      m, "sub_robot_state", [cells](rpc::PendingSubscription pending, std::optional<SubscribeRequest> req) {
        return paced::subscribe(std::move(pending), std::move(req), cells.state, &state_reply);
      });
  common::add_subscription<SubscribeRequest>(
      m, "sub_phy_data", [cells](rpc::PendingSubscription pending, std::optional<SubscribeRequest> req) {
        return paced::subscribe(std::move(pending), std::move(req), cells.phy,
                         [](const PhyData& p) -> const PhyData& { return p; });
      });
  return m;
}

}  // namespace jsonrpc_server
