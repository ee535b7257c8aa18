// The JSON-RPC server's CPU time for one HTTP POST whose body comes in many one-byte chunks (chunked transfer
// coding): the server's io runs on one worker thread, whose CPU time is read before the request is sent and
// after its answer has arrived. One process: the server on loopback and the client on a plain thread; the
// client writes the whole request at once, so the figure is the server's parsing and reading, not the wait.
//
// Not a Google Benchmark: one run, printed figures.
//   rpc_chunked_bench [--chunks N] [--runs R]     (defaults 1000000 and 3)
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "jsonrpc_server/server.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

double thread_cpu_s(std::thread& t) {
  clockid_t id{};
  if (::pthread_getcpuclockid(t.native_handle(), &id) != 0) return -1;
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A POST whose body is a "ping" call padded with blanks to `chunks` bytes, one byte per chunk.
std::string chunked_request(long chunks) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})";
  if (static_cast<long>(body.size()) < chunks) body.append(static_cast<std::size_t>(chunks) - body.size(), ' ');
  std::string req = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n";
  req.reserve(req.size() + body.size() * 6 + 8);
  for (char c : body) {
    req += "1\r\n";
    req += c;
    req += "\r\n";
  }
  req += "0\r\n\r\n";
  return req;
}

}  // namespace

int main(int argc, char** argv) {
  long chunks = 1000000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--chunks") chunks = std::atol(argv[++i]);
    if (std::string_view(argv[i]) == "--runs") runs = std::atoi(argv[++i]);
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  jsonrpc_server::rpc::Methods methods;
  methods.register_method("ping", [](std::optional<std::string_view>) -> asio::awaitable<jsonrpc_server::rpc::MethodResult> {
    co_return std::string("{}");
  });
  auto handle = jsonrpc_server::RobotRpcServer(std::move(methods), false).serve(io, 0);
  if (!handle) return 1;
  const std::uint16_t port = handle->port();
  std::thread worker([&] { io.run(); });

  const std::string req = chunked_request(chunks);
  std::printf("one POST of %ld one-byte chunks (%zu bytes on the wire)\n", chunks, req.size());
  for (int r = 0; r < runs; ++r) {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const double cpu0 = thread_cpu_s(worker);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread client([&] { asio::write(s, asio::buffer(req)); });
    std::string answer;
    boost::system::error_code ec;
    char b[4096];
    while (answer.find("{}") == std::string::npos && answer.find("\"result\"") == std::string::npos) {
      const std::size_t n = s.read_some(asio::buffer(b), ec);
      if (ec) break;
      answer.append(b, n);
    }
    client.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = thread_cpu_s(worker) - cpu0;
    const bool ok = answer.starts_with("HTTP/1.1 200") && answer.find("\"result\"") != std::string::npos;
    std::printf("run %d: server CPU %.3f s, wall %.3f s%s\n", r + 1, cpu, wall, ok ? "" : " (no 200 answer)");
  }

  handle->stop();
  work.reset();
  io.stop();
  worker.join();
  return 0;
}
