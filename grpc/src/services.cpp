#include "orvik_grpc/services.hpp"

#include <google/protobuf/message.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <string_view>

#include "handler.hpp"
#include "util/log.hpp"

namespace orvik_grpc {

void start_grpc(boost::asio::io_context& io, bool simu, Ports ports, util::Reactors* threads) {
  struct Listener {
    std::string_view word;
    std::shared_ptr<Service> service;
    std::uint16_t port;
  };
  // Long computations of the calls (large batches) run on the process's workers, half of them at most at once
  // (both sides together), so that neither the connections' threads nor the other work of the workers waits
  // for them.
  static const auto compute_gate = [] {
    auto g = std::make_shared<velmar::Semaphore>();
    g->add_permits(std::max(1u, std::thread::hardware_concurrency() / 2));
    return g;
  }();
  const Listener listeners[] = {
      {"rcs", robot_controller_service(GRpcServer::of_side(simu, Compute{io.get_executor(), compute_gate})),
       ports.robot_controller},
                                {"tss", robot_test_service(simu), ports.robot_test},
                                {"dds", os_server_service(simu), ports.os_server},
                                {"pcs", robot_private_controller_service(simu), ports.robot_private_controller}};
  for (const auto& l : listeners) util::log::info("grpc", "{} listening on 0.0.0.0:{}", l.word, l.port);
  // The side has stopped serving once every listener has (a listener that could not bind never started).
  auto live = std::make_shared<std::atomic<int>>(static_cast<int>(std::size(listeners)));
  auto ended = [live] {
    if (live->fetch_sub(1) == 1) util::log::warn("tavrin::runtime::grpc", "gRPC stopped");
  };
  Limits limits;
  limits.threads = threads;
  for (const auto& l : listeners) {
    if (auto r = serve(io, l.port, l.service, limits, ended); !r) {
      util::log::error("grpc", "{} failed to bind 0.0.0.0:{}: {}", l.word, l.port, r.error().message());
      ended();
    }
  }
}

}  // namespace orvik_grpc
