// The JSON-RPC server on loopback with a cheap method ("ping", answering {}), over HTTP/1.1 keep-alive and over
// WebSocket, with 1 and 64 client connections each sending its next request when the previous reply has come.
// The reference is a bare Beast server on the same io_context: HTTP answering each POST with its body, and
// WebSocket echoing each message, driven by the same client in the same run. Goal: the JSON-RPC server's
// requests/s at least 80 % of the bare server's.
// Server: 2 threads; client: 2 threads of its own. Counters: items_per_second (requests/s), p50_us and p99_us
// (round-trip latency of one request).
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jsonrpc_server/server.hpp"
#include "test_support/net_client_async.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Operations finish with a tuple whose first element is the error code instead of throwing, so the
// loops below end with a plain test of ec.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The id can stay constant because a connection never has more than one request outstanding.
constexpr std::string_view kRequest = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})";
constexpr int kRequestsPerConnection = 200;

// ---- the bare reference server ----------------------------------------------------------------------------

asio::awaitable<void> bare_websocket(websocket::stream<beast::tcp_stream> ws) {
  beast::flat_buffer buf;
  for (;;) {
    // async_read appends to the buffer, so without this each echo would also carry the messages
    // before it.
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) co_return;
    ws.text(true);
    auto [wec, wn] = co_await ws.async_write(buf.data(), kTuple);
    if (wec) co_return;
  }
}

// Serves one connection until a read or write fails; a WebSocket upgrade hands the stream over to
// bare_websocket for good.
asio::awaitable<void> bare_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Outlives the single request because a read may take in bytes past its end, which the next read
  // needs.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buf, req, kTuple);
    if (ec) co_return;
    if (websocket::is_upgrade(req)) {
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      // The upgrade request has already been read from the socket, so the handshake is accepted
      // from req rather than read again.
      if (auto [aec] = co_await ws.async_accept(req, kTuple); aec) co_return;
      co_await bare_websocket(std::move(ws));
      co_return;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(req.body());
    // Comes after the body is set, since it derives Content-Length from it.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> bare_accept(tcp::acceptor& acceptor) {
  for (;;) {
    // Each socket gets its own strand because two threads run this io_context; a session's
    // handlers therefore never run at the same time.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (ec) co_return;
    // Without this, Nagle's algorithm could hold back small replies and distort the latencies.
    socket.set_option(tcp::no_delay(true));
    // Taken before the call below, where the order of evaluating get_executor() and the move would
    // be unspecified.
    const auto ex = socket.get_executor();
    asio::co_spawn(ex, bare_session(std::move(socket)), asio::detached);
  }
}

// ---- both servers, started once -----------------------------------------------------------------------------

struct Servers {
  // Port 0 lets the system choose a free port, read back below with local_endpoint().
  Servers() : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    jsonrpc_server::rpc::Methods m;
    m.register_method("ping", [](std::optional<std::string_view>) -> asio::awaitable<jsonrpc_server::rpc::MethodResult> {
      co_return std::string("{}");
    });
    auto h = jsonrpc_server::RobotRpcServer(std::move(m), false).serve(io, 0);
    if (!h) std::abort();
    rpc_port = h->port();
    handle.emplace(*h);
    bare_port = acceptor.local_endpoint().port();
    // Only queued here; accepting begins once the server threads run io.
    asio::co_spawn(io, bare_accept(acceptor), asio::detached);
    for (int i = 0; i < 2; ++i) server_threads.emplace_back([this] { io.run(); });
    for (int i = 0; i < 2; ++i) client_threads.emplace_back([this] { client_io.run(); });
  }
  // The work guards keep run() from returning by itself, so both contexts are stopped first; the
  // joins then finish before the members the threads use are destroyed.
  ~Servers() {
    io.stop();
    client_io.stop();
    for (auto& t : server_threads) t.join();
    for (auto& t : client_threads) t.join();
  }
  // Built on the first benchmark's call and shared by the later ones, so all of them measure the
  // same two servers.
  static Servers& get() {
    static Servers s;
    return s;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor;
  std::optional<jsonrpc_server::ServerHandle> handle;
  std::uint16_t rpc_port = 0;
  std::uint16_t bare_port = 0;
  // Separate from io, so client work never occupies a server thread.
  asio::io_context client_io;
  asio::executor_work_guard<asio::io_context::executor_type> client_work = asio::make_work_guard(client_io);
  std::vector<std::thread> server_threads;
  std::vector<std::thread> client_threads;
};

// ---- the client -------------------------------------------------------------------------------------------

// Each connection on a strand of the client's io_context; a request is sent when the previous reply has come.
struct HttpConn {
  HttpConn(asio::io_context& io, std::uint16_t port) : client(asio::make_strand(io), port) {}
  // Appends one latency per request to lat, which belongs to this connection alone and so needs no
  // lock.
  asio::awaitable<void> run(std::vector<double>& lat) {
    for (int i = 0; i < kRequestsPerConnection; ++i) {
      const auto t0 = Clock::now();
      (void)co_await client.post(kRequest);
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  auto executor() { return client.executor(); }
  test_support::AsyncHttpClient client;
};

// Offers the same constructor, run() and executor() as HttpConn, which is all that drive()
// requires of a connection type.
struct WsConn {
  WsConn(asio::io_context& io, std::uint16_t port) : client(asio::make_strand(io), port) {}
  asio::awaitable<void> run(std::vector<double>& lat) {
    for (int i = 0; i < kRequestsPerConnection; ++i) {
      const auto t0 = Clock::now();
      co_await client.write(kRequest);
      (void)co_await client.read();
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  auto executor() { return client.executor(); }
  test_support::AsyncWsClient client;
};

// Runs n connections at once, each iteration being one run() of every connection, and then
// computes the percentiles over all their samples. The connection objects are reused across
// iterations.
template <class Conn>
void drive(benchmark::State& state, bool rpc) {
  Servers& s = Servers::get();
  const int n = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < n; ++i) conns.push_back(std::make_unique<Conn>(s.client_io, rpc ? s.rpc_port : s.bare_port));
  std::vector<std::vector<double>> lat(n);
  // Room for 65536 samples, or 327 full iterations at 200 requests each, before a vector has to
  // grow during the measurement.
  for (auto& l : lat) l.reserve(1 << 16);
  for (auto _ : state) {
    // A latch cannot be reset, so each iteration makes its own.
    std::latch done(n);
    for (int i = 0; i < n; ++i) {
      Conn& c = *conns[i];
      // The completion handler also runs when run() ends by an exception, so a failed connection
      // does not leave the wait below hanging.
      asio::co_spawn(c.executor(), c.run(lat[i]), [&done](std::exception_ptr) { done.count_down(); });
    }
    done.wait();
  }
  std::vector<double> all;
  // No coroutine writes to lat any more, as the last wait returned only after every run() had
  // ended.
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // For example, 10 iterations with 64 connections count as 10 * 64 * 200 = 128000 requests.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n * kRequestsPerConnection);
  if (!all.empty()) {
    state.counters["p50_us"] = all[all.size() / 2];
    // Integer arithmetic keeps the index below the size: 200 samples give index 198, and a single
    // sample gives 0.
    state.counters["p99_us"] = all[all.size() * 99 / 100];
  }
}

void BM_HttpRpc(benchmark::State& state) { drive<HttpConn>(state, true); }
void BM_HttpBare(benchmark::State& state) { drive<HttpConn>(state, false); }
void BM_WsRpc(benchmark::State& state) { drive<WsConn>(state, true); }
void BM_WsBare(benchmark::State& state) { drive<WsConn>(state, false); }

// Each pair side by side, the reference first.
BENCHMARK(BM_HttpBare)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
// Real time is needed because the benchmark's own thread mostly sleeps on the latch, so its CPU
// time would say little about the request rate.
BENCHMARK(BM_HttpRpc)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsBare)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsRpc)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
