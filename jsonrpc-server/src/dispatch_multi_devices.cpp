// The multi_devices area: the peer controllers that announce themselves by multicast DNS, with a ping of each,
// from the discovery service of the global services (task/discover.hpp). The side plays no part; never fails.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "jsonrpc_server/areas.hpp"
#include "orvik/multi_devices.pb.h"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "reply.hpp"
#include "task/discover.hpp"

namespace jsonrpc_server {

rpc::Methods multi_devices_methods(common::Cfg) {
  using orvik::multi_devices::DiscoverRobotsResponse;
  rpc::Methods m;
  common::add_method<google::protobuf::Empty, DiscoverRobotsResponse>(
      m, "discover_robots", [](std::optional<google::protobuf::Empty>) -> area::Reply<DiscoverRobotsResponse> {
        DiscoverRobotsResponse out;
        velmar::tool::Tool* tool = velmar::get_tool();
        if (tool == nullptr || !tool->discover) co_return out;
        // The service outlives the call (the record lives until the process ends).
        std::shared_ptr<const velmar::tool::mdns_sd::Discover> discover = tool->discover;
        auto devices = co_await discover->get_devices();
        for (auto& d : devices) *out.add_devices() = std::move(d);
        co_return out;
      });
  return m;
}

}  // namespace jsonrpc_server
