#pragma once
// The network part of the system information, from the interfaces as the system lists them.
#include <map>
#include <string>
#include <vector>

#include "orvik/system.pb.h"

namespace velmar::cmd::detail {

/// One interface name with what the system lists for it, in its order.
struct Interface {
  std::string name;
  std::string mac;               ///< "aa:bb:..", empty without a hardware address
  std::vector<std::string> ips;  ///< IPv4, dotted
  int prefix = -1;               ///< of the first address; -1 unknown
};

/// Appends one entry per interface in order, except those named "<base>:virtual", whose addresses become the
/// `virtual_ips` of the entry named <base> (dropped when there is none). `gateways`: default gateway by name.
void add_networks(orvik::system::SystemInfo& info, const std::vector<Interface>& interfaces,
                  const std::map<std::string, std::string>& gateways);

}  // namespace velmar::cmd::detail
