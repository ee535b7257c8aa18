// Read-holding-register requests per second over loopback TCP, one blocking client connection per benchmark
// thread (1 and 16 connections): against our Modbus TCP server (the simulated robot side, its io_context run by
// one thread) and against a libmodbus TCP server answering the same registers (libmodbus's own request
// handling, all connections served by one thread through select(), as its servers of many connections are
// written). The client is the same plain socket code for both. Compare the items_per_second of the two.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "orvik_modbus_server/server.hpp"
#include "sim_side.hpp"

// Last: libmodbus defines macros (ON, OFF) that the message headers use as names.
#include <modbus.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint16_t kCount = 10;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

/// The simulated robot side and our server on an io_context run by one thread; everything lives until exit.
std::uint16_t our_server() {
  static const std::uint16_t port = [] {
    bench_support::start_simulated_side();
    auto* io = new asio::io_context(1);
    auto* homes = new util::Reactors(orvik_modbus_server::make_homes());
    auto bound = orvik_modbus_server::start_modbus(*io, *homes, true, 0);
    if (!bound) die("start_modbus");
    std::thread([io] {
      auto guard = asio::make_work_guard(*io);
      io->run();
    }).detach();
    std::this_thread::sleep_for(500ms);  // the first status snapshots
    return *bound;
  }();
  return port;
}

/// libmodbus's TCP server with the same registers, serving every connection from one thread.
std::uint16_t libmodbus_server() {
  static const std::uint16_t port = [] {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 2000, 0);
    if (ctx == nullptr || map == nullptr) die("modbus_new_tcp");
    const int listener = modbus_tcp_listen(ctx, 32);
    if (listener < 0) die("modbus_tcp_listen");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread([ctx, map, listener] {
      fd_set all;
      FD_ZERO(&all);
      FD_SET(listener, &all);
      int top = listener;
      std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> query{};
      for (;;) {
        fd_set ready = all;
        if (::select(top + 1, &ready, nullptr, nullptr, nullptr) < 0) die("select");
        for (int fd = 0; fd <= top; ++fd) {
          if (!FD_ISSET(fd, &ready)) continue;
          if (fd == listener) {
            const int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) continue;
            FD_SET(c, &all);
            top = std::max(top, c);
            continue;
          }
          modbus_set_socket(ctx, fd);
          const int n = modbus_receive(ctx, query.data());
          if (n > 0) {
            modbus_reply(ctx, query.data(), n, map);
          } else if (n < 0) {
            ::close(fd);
            FD_CLR(fd, &all);
          }
        }
      }
    }).detach();
    return ntohs(a.sin_port);
  }();
  return port;
}

/// A blocking client connection that sends one read of kCount holding registers from `first` and reads the reply.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = bench_support::connect_loopback(port);
  }
  ~Client() { ::close(fd_); }

  /// One request and its whole reply; false when the server closed or answered something else.
  bool read_holding(std::uint16_t first) {
    ++transaction_;
    const std::array<std::uint8_t, 12> req{static_cast<std::uint8_t>(transaction_ >> 8),
                                           static_cast<std::uint8_t>(transaction_), 0, 0, 0, 6, 1, 0x03,
                                           static_cast<std::uint8_t>(first >> 8),
                                           static_cast<std::uint8_t>(first & 0xFF), 0, kCount};
    if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return false;
    constexpr std::size_t kReply = 9 + 2 * kCount;
    std::array<std::uint8_t, kReply> reply{};
    std::size_t got = 0;
    while (got < kReply) {
      const ssize_t n = ::recv(fd_, reply.data() + got, kReply - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return reply[7] == 0x03 && reply[8] == 2 * kCount;
  }

 private:
  int fd_ = -1;
  std::uint16_t transaction_ = 0;
};

void run(benchmark::State& state, std::uint16_t port) {
  Client c(port);
  const auto first = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) {
    if (!c.read_holding(first)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OurServer(benchmark::State& state) { run(state, our_server()); }
void BM_Libmodbus(benchmark::State& state) { run(state, libmodbus_server()); }

// The first register read: 0 (a window with no robot entries in it) and 200 (the arm settings and the TCP pose).
BENCHMARK(BM_OurServer)->Arg(0)->Arg(200)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Libmodbus)->Arg(0)->Arg(200)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
