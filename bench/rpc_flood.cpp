// The JSON-RPC server under a WebSocket client that sends many calls and reads none of the replies: the
// process's resident memory before, at the end of the flood, and after the client has gone, and the round trip
// of another client's call meanwhile. One process: the server on loopback (its io on two worker threads) and
// the two clients on plain threads.
//
// Not a Google Benchmark: one run, printed figures.
//   rpc_flood_bench [--calls N]        (default 300000)
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jsonrpc_server/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Client {
  explicit Client(std::uint16_t port) : ws(io) {
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws.handshake("localhost", "/");
  }
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws;
};

}  // namespace

int main(int argc, char** argv) {
  long calls = 300000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--calls") calls = std::atol(argv[++i]);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  jsonrpc_server::rpc::Methods methods;
  methods.register_method("get", [](std::optional<std::string_view>) -> asio::awaitable<jsonrpc_server::rpc::MethodResult> {
    co_return std::string(R"({"interval_min":"10","interval_max":"1000"})");
  });
  auto handle = jsonrpc_server::RobotRpcServer(std::move(methods), false).serve(io, 0);
  if (!handle) return 1;
  const std::uint16_t port = handle->port();
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });

  const double before = rss_mib();
  std::printf("calls sent without reading: %ld\n", calls);
  std::printf("RSS before:             %8.1f MiB\n", before);

  // The flooding client writes until done or until the server no longer reads it.
  auto flood = std::make_unique<Client>(port);
  std::atomic<long> sent{0};
  std::thread writer([&] {
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"get"})";
    beast::error_code ec;
    for (long i = 0; i < calls && !ec; ++i) {
      flood->ws.write(asio::buffer(call), ec);
      if (!ec) sent.fetch_add(1);
    }
  });

  // Another client's calls meanwhile.
  std::atomic<bool> flooding{true};
  std::vector<double> rtt_ms;
  std::thread other([&] {
    Client c(port);
    const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"get"})";
    while (flooding.load()) {
      const auto t0 = Clock::now();
      c.ws.write(asio::buffer(call));
      beast::flat_buffer b;
      c.ws.read(b);
      rtt_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(10ms);
    }
  });

  // Until every call is written, or none more for two seconds (the server stopped reading).
  double peak = before;
  long last = -1;
  auto still = Clock::now();
  while (sent.load() < calls) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rss_mib());
    if (sent.load() != last) {
      last = sent.load();
      still = Clock::now();
    } else if (Clock::now() - still > 2s) {
      break;
    }
  }
  std::this_thread::sleep_for(1s);
  peak = std::max(peak, rss_mib());
  std::printf("calls written:          %ld%s\n", sent.load(), sent.load() < calls ? " (the server stopped reading)" : "");
  std::printf("RSS during the flood:   %8.1f MiB (peak)\n", peak);

  // The flooding client goes away.
  ::shutdown(beast::get_lowest_layer(flood->ws).socket().native_handle(), SHUT_RDWR);
  writer.join();
  flood.reset();
  flooding.store(false);
  other.join();
  std::this_thread::sleep_for(2s);
  std::printf("RSS after it closed:    %8.1f MiB\n", rss_mib());
  std::sort(rtt_ms.begin(), rtt_ms.end());
  if (!rtt_ms.empty())
    std::printf("other client's calls:   %zu, round trip p50 %.2f ms, max %.2f ms\n", rtt_ms.size(),
                rtt_ms[rtt_ms.size() / 2], rtt_ms.back());

  handle->stop();
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  return 0;
}
