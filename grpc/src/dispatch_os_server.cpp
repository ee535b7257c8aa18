// Method table of osserver.OsServer (the status stream to the operating-system side): 1 method in declaration order.
#include "orvik_grpc/services.hpp"

#include "os_service.hpp"
#include "osserver/ring.pb.h"

namespace orvik_grpc {

std::shared_ptr<Service> os_server_service(bool simu) {
  std::vector<MethodRecord> m{
      {"getRingData", Kind::ServerStreaming, prototype<osserver::Req>(), prototype<osserver::RingData>(), "get_ring_data", os_service::get_ring_data(simu)},
  };
  return std::make_shared<Service>("osserver.OsServer", std::move(m));
}

}  // namespace orvik_grpc
