/*
 * Sets up the simulated robot behind a benchmark's server and opens client connections to that
 * server. The two functions hand nothing to each other: start_simulated_side leaves its results in
 * the global slots TOOL and RC_SIMU, while connect_loopback needs a server already listening on
 * its port.
 */
#include "sim_side.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "rc/instance.hpp"
#include "rc/testing/simulated.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "task/services.hpp"
#include "test_support/temp_root.hpp"

namespace bench_support {

namespace asio = boost::asio;

void start_simulated_side() {
  new test_support::TempRoot();
  auto* tool_io = new asio::io_context();
  auto tool = velmar::tool::Tool::open(*tool_io);
  velmar::tool::add_services(*tool);
  velmar::TOOL.set(std::move(tool));
  // The thread is detached and outlives this call, so it copies the pointer to the heap-allocated
  // context. The guard keeps run() from returning whenever the services have nothing to do.
  std::thread([tool_io] {
    auto guard = asio::make_work_guard(*tool_io);
    tool_io->run();
  }).detach();
  auto sim = rc_test::start_simulated(rc_test::asset_config(), new std::atomic<bool>(false));
  velmar::RC_SIMU.set(std::move(sim.rc));
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket() is also caught here; setsockopt has then merely returned an error.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::abort();
  }
  return fd;
}

}  // namespace bench_support
