#include <net/if.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/robots.hpp"
#include "kvdb/db.hpp"
#include "kvdb/json.hpp"
#include "orvik/kinematic.pb.h"
#include "orvik/posture.pb.h"
#include "orvik/system.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/tool.hpp"

namespace velmar {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kVirtualIpPrefix = "system/virtual_ip_";

/// The machine's network interfaces, by index (an address label such as "eth0:virtual" is no interface).
std::vector<std::string> interface_names() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (const struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  return names;
}

/// The stored virtual addresses by interface name: the rest of each key after the prefix.
std::map<std::string, orvik::system::SetVirtualIpRequest, std::less<>> stored_ips(const orvik_kvdb::db::Db& db) {
  std::map<std::string, orvik::system::SetVirtualIpRequest, std::less<>> out;
  const auto keys = db.scan_keys([](std::string_view key) { return key.starts_with(kVirtualIpPrefix); });
  for (const std::string& key : keys) {
    if (auto req = orvik_kvdb::get_json<orvik::system::SetVirtualIpRequest>(db, key)) {
      out.emplace(key.substr(kVirtualIpPrefix.size()), std::move(*req));
    }
  }
  return out;
}

}  // namespace

asio::awaitable<void> init_rc(const Velmar& rc) {
  const cmd::Robot robot{rc, 0};

  if (tool::Tool* tool = get_tool()) tool->task.clear_all_tasks();

  if (auto arm = rc.arm_cfg()) {
    if (auto dh = (*arm)->get_dh()) (void)co_await robot.set_dh(std::move(*dh));
  }

  auto user = rc.user_cfg();
  if (!user) co_return;
  const orvik_kvdb::db::Db& db = **user;

  if (const auto ips = stored_ips(db); !ips.empty()) {
    for (const std::string& ifname : interface_names()) {
      if (auto it = ips.find(ifname); it != ips.end()) (void)co_await robot.set_virtual_ip(ifname, it->second.ip());
    }
  }
  if (auto factor = db.get_velocity_factor()) (void)co_await robot.set_velocity_factor(*factor);
  if (auto tcp = db.get_tcp()) (void)co_await robot.set_tcp(std::move(*tcp));
}

}  // namespace velmar
