// A unary client's round trip (GetRobotMode, one call at a time) on a connection that shares its HTTP/2 thread
// with a connection flooding GetRobotIOData: 100 bidirectional streams, each keeping 32 requests in flight and
// sending the next as soon as a reply arrives, so the thread never runs out of work. flood:0 is the same client
// with the flooding connection closed, in the same run. The server is robotc.RobotController of the simulated
// robot side on one HTTP/2 thread (util::Reactors of one thread, as the daemon places connections), so both
// connections are served by it. Compare p50_us and p99_us of flood:1 with flood:0; flood_items_per_s is what the
// flooding connection got answered meanwhile. cpu_p50_us and cpu_p99_us are the CPU time the server's thread used
// during a call (its own work and whatever ran before it): what the call waited for, apart from the time the
// machine gave the thread to other processes, which on a loaded machine dominates p99_us.
//   grpc_turns_bench [--benchmark_repetitions=N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvik_grpc/services.hpp"
#include "util/reactors.hpp"
#include "sim_side.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFloodStreams = 100;
constexpr int kInFlight = 32;  // requests each flooding stream keeps unanswered

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

struct Server {
  std::uint16_t port;
  clockid_t thread_clock;  // the CPU clock of the HTTP/2 thread
};

/// The simulated robot side and robotc.RobotController on one HTTP/2 thread; everything lives until exit.
const Server& server() {
  static const Server server = [] {
    bench_support::start_simulated_side();
    auto* io = new asio::io_context(1);
    asio::ip::tcp::acceptor probe(*io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t p = probe.local_endpoint().port();
    probe.close();
    orvik_grpc::Limits limits;
    limits.threads = new util::Reactors("orvik-h2", 1, util::Reactors::Names::Numbered);
    clockid_t thread_clock{};
    {
      std::promise<clockid_t> got;
      const util::Reactors::Lease lease = limits.threads->take();  // given back before any connection
      asio::post(lease.io(), [&got] {
        clockid_t c{};
        if (pthread_getcpuclockid(pthread_self(), &c) != 0) die("pthread_getcpuclockid");
        got.set_value(c);
      });
      thread_clock = got.get_future().get();
    }
    if (!orvik_grpc::serve(*io, p, orvik_grpc::robot_controller_service(true), limits)) die("serve");
    std::thread([io] {
      auto guard = asio::make_work_guard(*io);
      io->run();
    }).detach();
    std::this_thread::sleep_for(500ms);  // the first status snapshots
    return Server{p, thread_clock};
  }();
  return server;
}

std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) die("clock_gettime");
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

/// An HTTP/2 client connection (nghttp2's client session) over a blocking loopback socket, driven by its caller.
class H2 {
 public:
  explicit H2(std::uint16_t port) {
    fd_ = bench_support::connect_loopback(port);
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2::on_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2::on_close);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    const nghttp2_settings_entry s[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 20}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, s, 1);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 28);
  }
  virtual ~H2() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }
  H2(const H2&) = delete;
  H2& operator=(const H2&) = delete;

  /// Opens a gRPC call to `path`; its request body comes from `read_body` (nghttp2's data provider).
  std::int32_t open(const char* path, nghttp2_data_source_read_callback read_body) {
    auto nv = [](const char* n, const char* v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v)), std::strlen(n), std::strlen(v),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv headers[] = {nv(":method", "POST"),          nv(":scheme", "http"),
                                  nv(":path", path),              nv(":authority", "localhost"),
                                  nv("content-type", "application/grpc"), nv("te", "trailers")};
    nghttp2_data_provider body{};
    body.read_callback = read_body;
    return nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, this);
  }

  /// Sends what the session has, then takes what arrives within `wait`. False once the connection failed.
  bool pump(std::chrono::milliseconds wait) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(fd_, data + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += w;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    std::uint8_t buf[65536];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (got <= 0) return got < 0 && errno == EAGAIN;
    return nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(got)) == got;
  }

 protected:
  /// A reply message of `stream` arrived whole.
  virtual void on_reply(std::int32_t) {}
  virtual void on_stream_closed(std::int32_t) {}
  nghttp2_session* session_ = nullptr;

 private:
  static int on_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                      void* user) {
    auto& self = *static_cast<H2*>(user);
    // Counts whole messages: a 5-byte prefix, then its length in bytes.
    auto& [prefix, left] = self.parse_[id];
    for (std::size_t i = 0; i < len;) {
      if (left > 0) {
        const std::size_t take = std::min<std::size_t>(left, len - i);
        left -= take;
        i += take;
        if (left == 0 && prefix.size() == 5) {
          prefix.clear();
          self.on_reply(id);
        }
        continue;
      }
      prefix.push_back(static_cast<char>(data[i++]));
      if (prefix.size() == 5) {
        left = (std::uint32_t{static_cast<std::uint8_t>(prefix[1])} << 24) |
               (std::uint32_t{static_cast<std::uint8_t>(prefix[2])} << 16) |
               (std::uint32_t{static_cast<std::uint8_t>(prefix[3])} << 8) | static_cast<std::uint8_t>(prefix[4]);
        if (left == 0) {
          prefix.clear();
          self.on_reply(id);
        }
      }
    }
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& self = *static_cast<H2*>(user);
    self.parse_.erase(id);
    self.on_stream_closed(id);
    return 0;
  }

  int fd_ = -1;
  std::map<std::int32_t, std::pair<std::string, std::size_t>> parse_;
};

/// One empty request message (RobotDataCmd and Empty have no fields).
constexpr std::uint8_t kEmptyMessage[5] = {0, 0, 0, 0, 0};

/// The flooding connection, on a thread of its own while it lives.
class Flood final : public H2 {
 public:
  explicit Flood(std::uint16_t port) : H2(port) {
    for (int i = 0; i < kFloodStreams; ++i) {
      const std::int32_t id = open("/robotc.RobotController/GetRobotIOData", &Flood::next_request);
      if (id < 0) die("flood stream");
      unanswered_[id] = 0;
    }
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!pump(1ms)) {
          failed_ = true;
          return;
        }
      }
    });
  }
  ~Flood() override { thread_ = {}; }

  std::uint64_t replies() const { return replies_.load(std::memory_order_relaxed); }
  bool failed() const { return failed_.load(); }
  int streams() const { return static_cast<int>(unanswered_.size()); }

 private:
  static ssize_t next_request(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                              std::uint32_t*, nghttp2_data_source*, void* user) {
    auto& self = *static_cast<Flood*>(user);
    int& unanswered = self.unanswered_[id];
    if (unanswered >= kInFlight || length < sizeof kEmptyMessage) return NGHTTP2_ERR_DEFERRED;
    ++unanswered;
    std::memcpy(buf, kEmptyMessage, sizeof kEmptyMessage);
    return sizeof kEmptyMessage;  // one message per DATA frame, as gRPC clients send them
  }
  void on_reply(std::int32_t id) override {
    replies_.fetch_add(1, std::memory_order_relaxed);
    if (--unanswered_[id] == kInFlight - 1) nghttp2_session_resume_data(session_, id);
  }
  void on_stream_closed(std::int32_t id) override { unanswered_.erase(id); }

  std::map<std::int32_t, int> unanswered_;
  std::atomic<std::uint64_t> replies_{0};
  std::atomic<bool> failed_{false};
  std::jthread thread_;
};

/// The unary client: one GetRobotMode call at a time.
class Unary final : public H2 {
 public:
  using H2::H2;
  /// One call, its reply and trailers; false when it failed.
  bool call() {
    sent_ = false;
    done_ = false;
    got_reply_ = false;
    if (open("/robotc.RobotController/GetRobotMode", &Unary::request) < 0) return false;
    while (!done_) {
      if (!pump(1000ms)) return false;
    }
    return got_reply_;
  }

 private:
  static ssize_t request(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t, std::uint32_t* flags,
                         nghttp2_data_source*, void* user) {
    auto& self = *static_cast<Unary*>(user);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (self.sent_) return 0;
    self.sent_ = true;
    std::memcpy(buf, kEmptyMessage, sizeof kEmptyMessage);
    return sizeof kEmptyMessage;
  }
  void on_reply(std::int32_t) override { got_reply_ = true; }
  void on_stream_closed(std::int32_t) override { done_ = true; }

  bool sent_ = false;
  bool done_ = false;
  bool got_reply_ = false;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void BM_UnaryBesideFlood(benchmark::State& state) {
  const std::uint16_t port = server().port;
  const clockid_t server_clock = server().thread_clock;
  std::unique_ptr<Flood> flood;
  if (state.range(0) != 0) {
    flood = std::make_unique<Flood>(port);
    // Busy: every stream has had replies for a while.
    const auto until = Clock::now() + 10s;
    while (flood->replies() < 20'000 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (flood->failed() || flood->replies() < 20'000) {
      state.SkipWithError("the flooding connection is not answered");
      return;
    }
  }
  Unary client(port);
  for (int i = 0; i < 50; ++i) {
    if (!client.call()) {
      state.SkipWithError("warm-up call failed");
      return;
    }
  }
  std::vector<double> us;
  std::vector<double> cpu_us;  // the server thread's CPU time during each call
  us.reserve(1 << 16);
  cpu_us.reserve(1 << 16);
  const std::uint64_t replies0 = flood ? flood->replies() : 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    const auto cpu0 = cpu_time(server_clock);
    const auto start = Clock::now();
    if (!client.call()) {
      state.SkipWithError("call failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    cpu_us.push_back(std::chrono::duration<double, std::micro>(cpu_time(server_clock) - cpu0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["max_us"] = us.empty() ? 0.0 : *std::max_element(us.begin(), us.end());
  state.counters["cpu_p50_us"] = percentile(cpu_us, 0.50);
  state.counters["cpu_p99_us"] = percentile(cpu_us, 0.99);
  if (flood) {
    state.counters["flood_items_per_s"] = static_cast<double>(flood->replies() - replies0) / seconds;
    if (flood->failed()) state.SkipWithError("the flooding connection failed");
  }
}

BENCHMARK(BM_UnaryBesideFlood)->ArgName("flood")->Arg(0)->Arg(1)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
