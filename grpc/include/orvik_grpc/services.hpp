#pragma once
// The four gRPC services of a robot side, each served on a listener of its own. Names no message type.
#include <cstdint>
#include <memory>

#include "orvik_grpc/server.hpp"

namespace orvik_grpc {

/// Routing tables of the four services (one dispatch source each). A method whose operation is not built
/// yet reads and decodes its request, then answers status 12 naming the method.
std::shared_ptr<Service> robot_controller_service(bool simu);
std::shared_ptr<Service> robot_private_controller_service(bool simu);
std::shared_ptr<Service> robot_test_service(bool simu);
std::shared_ptr<Service> os_server_service(bool simu);

/// The ports of a side's four listeners.
struct Ports {
  std::uint16_t robot_controller;
  std::uint16_t robot_private_controller;
  std::uint16_t robot_test;
  std::uint16_t os_server;
};

/// Builds the four services of a side and serves each on its port (0.0.0.0). Logs "<word> listening on
/// 0.0.0.0:<port>" (Info, "grpc") for rcs, tss, dds and pcs in this order, then binds. A port that cannot be
/// bound is logged (Error, "grpc") with the service's word and the port; the other listeners serve on. When
/// every listener has stopped (or none could bind), "gRPC stopped" (Warn, "tavrin::runtime::grpc").
/// `threads`: where the connections are served (Limits::threads); null: on strands of `io`.
void start_grpc(boost::asio::io_context& io, bool simu, Ports ports, util::Reactors* threads = nullptr);

}  // namespace orvik_grpc
