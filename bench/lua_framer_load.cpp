// Lua program-server clients that keep adding two bytes every 50 ms to a large unfinished program, and a
// JSON-RPC client meanwhile: the round trip of its calls (p50, p99, max) and the process's CPU, first with no
// such client (idle), then with them. One process: a JSON-RPC server ("ping") and a Lua program reader on one
// io_context of four workers (as the daemon shares its workers), the clients on plain threads.
//
// The reader is the program servers' loop: read, hand the bytes to the connection's framer, mark a cut when
// nothing more is at hand. --inline frames on the reading worker itself, once per burst (the framer asked in
// place, as the servers did before the framer got a thread of its own); the default hands the bytes to
// lua::parser::Feed.
//
// Not a Google Benchmark: one run, printed figures.
//   lua_framer_load_bench [--inline] [--clients N] [--mib M] [--seconds S]   (defaults 8, 6, 10)
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jsonrpc_server/server.hpp"
#include "lua_runtime/feed.hpp"
#include "lua_runtime/parser.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

std::atomic<long> g_programs{0};

asio::awaitable<void> reader(tcp::socket sock, bool in_place) {
  std::array<char, 4096> buf{};
  lua::parser::LuaPreParser framer;
  auto feed = lua::parser::Feed::create(sock.get_executor(), [](lua::task::LuaTask) { g_programs.fetch_add(1); });
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    boost::system::error_code aec;
    const bool more = sock.available(aec) > 0 && !aec;
    if (in_place) {
      framer.receive(std::string_view(buf.data(), n));
      if (!more && framer.parser()) g_programs.fetch_add(1);
    } else {
      feed->receive(std::string_view(buf.data(), n), !more);
    }
  }
  feed->close();
}

asio::awaitable<void> accept_loop(tcp::acceptor& a, bool in_place) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::make_strand(a.get_executor()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(s.get_executor(), reader(std::move(s), in_place), asio::detached);
  }
}

struct Rtt {
  std::vector<double> ms;
  double at(double q) const { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; }
};

// Calls "ping" over one HTTP keep-alive connection every 10 ms for `d`.
Rtt measure(std::uint16_t port, std::chrono::milliseconds d) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})";
  const std::string req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  Rtt r;
  const auto until = Clock::now() + d;
  char b[4096];
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    asio::write(s, asio::buffer(req));
    std::string got;
    while (got.find("\"result\"") == std::string::npos) {
      boost::system::error_code ec;
      const std::size_t n = s.read_some(asio::buffer(b), ec);
      if (ec) return r;
      got.append(b, n);
    }
    r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(10ms);
  }
  std::sort(r.ms.begin(), r.ms.end());
  return r;
}

void report(const char* what, const Rtt& r, double cpu, double secs) {
  std::printf("%-34s calls %4zu  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  CPU %.2f cores\n", what, r.ms.size(),
              r.at(0.5), r.at(0.99), r.ms.empty() ? 0 : r.ms.back(), cpu / secs);
}

}  // namespace

int main(int argc, char** argv) {
  bool in_place = false;
  int clients = 8;
  double mib = 6;
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--inline") in_place = true;
    else if (a == "--clients" && i + 1 < argc) clients = std::atoi(argv[++i]);
    else if (a == "--mib" && i + 1 < argc) mib = std::atof(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  jsonrpc_server::rpc::Methods methods;
  methods.register_method("ping", [](std::optional<std::string_view>) -> asio::awaitable<jsonrpc_server::rpc::MethodResult> {
    co_return std::string("{}");
  });
  auto handle = jsonrpc_server::RobotRpcServer(std::move(methods), false).serve(io, 0);
  if (!handle) return 1;
  tcp::acceptor lua(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t lua_port = lua.local_endpoint().port();
  asio::co_spawn(io, accept_loop(lua, in_place), asio::detached);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });

  const auto span = std::chrono::seconds(seconds);
  std::printf("framer %s; %d clients, %.1f MiB unfinished program each, 2 bytes every 50 ms\n",
              in_place ? "in place on the workers" : "on its own thread (Feed)", clients, mib);
  double c0 = cpu_s();
  const Rtt idle = measure(handle->port(), span);
  report("idle", idle, cpu_s() - c0, seconds);

  // An unfinished program: a block that is never closed.
  std::string program = "do\n";
  const auto size = static_cast<std::size_t>(mib * 1024 * 1024);
  while (program.size() < size) program += "x = x + 1\n";
  std::atomic<bool> go{true};
  std::vector<std::thread> senders;
  std::atomic<int> ready{0};
  for (int k = 0; k < clients; ++k) {
    senders.emplace_back([&] {
      asio::io_context cio;
      tcp::socket s(cio);
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), lua_port));
      asio::write(s, asio::buffer(program));
      ready.fetch_add(1);
      while (go.load()) {
        asio::write(s, asio::buffer(std::string_view(" \n")));
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  c0 = cpu_s();
  const Rtt loaded = measure(handle->port(), span);
  report("with the Lua clients", loaded, cpu_s() - c0, seconds);
  go.store(false);
  for (auto& t : senders) t.join();
  std::printf("programs found: %ld (none expected)\n", g_programs.load());

  handle->stop();
  lua.close();
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  std::fflush(stdout);
  std::_Exit(0);
}
