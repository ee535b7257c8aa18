#include "orvik_grpc/services.hpp"

#include <google/protobuf/message.h>

#include "util/log.hpp"

namespace orvik_grpc {

void start_grpc(boost::asio::io_context& io, bool simu, Ports ports) {
  const std::pair<std::shared_ptr<Service>, std::uint16_t> listeners[] = {
      {robot_controller_service(simu), ports.robot_controller},
      {robot_private_controller_service(simu), ports.robot_private_controller},
      {robot_test_service(simu), ports.robot_test},
      {os_server_service(simu), ports.os_server}};
  for (const auto& [service, port] : listeners) {
    if (auto r = serve(io, port, service); !r) {
      util::log::error("grpc", "failed to serve {} on 0.0.0.0:{}: {}", service->full_name(), port,
                       r.error().message());
    } else {
      util::log::info("grpc", "gRPC {} on 0.0.0.0:{}", service->full_name(), port);
    }
  }
}

}  // namespace orvik_grpc
