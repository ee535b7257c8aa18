// The Modbus TCP server of the simulated side under connection churn, in one process: the simulated arm (controller
// cycle on a tick thread of its own, moving back and forth all the time), the Modbus TCP server (its io on N worker
// threads, as the daemon runs it, with the daemon's logger on), a well-behaved master that polls every 5 ms on
// one connection for the whole run, and K churn threads that open and close M connections (10,000 by default) as
// fast as they go, cycling through six kinds:
// - a read of holding register 200, answered, then closed;
// - a truncated frame (9 of 12 bytes), then the write side shut: the server must close;
// - nothing: connected and closed at once;
// - a frame with protocol id 1: the server must close without answering;
// - an MBAP length past the longest frame: the same;
// - a read of holding register 200, then reset (SO_LINGER 0) without reading the answer.
//
// The master first writes its register block (holding 300-311, 320-325, 330-335, 351-355), then alternates a read
// of holding 200 (the velocity factor: the same value throughout) and a read of holding 300-355 (its own block,
// zeros between the blocks): an answer that differs, a missing answer or a closed connection is counted.
//
// Phases: without churn for S seconds, then with the churn for as long as it takes. Per phase: tick and cycle
// lateness (as the other cycle-lateness programs: p50 / p99 / max in microseconds), the master's round trips and
// their times; with the churn, the outcome of every kind, the connections per second and the CPU by thread. Open
// descriptors (/proc/self/fd, clients included) and resident memory are counted before the churn, at their peak
// during it and after it once the server has closed its side: a count above the one before is a leak. Last, the
// lines the logger wrote (it drops lines while its queue is full).
//
// Not a Google Benchmark: one run. Exits 1 when the master was not served throughout, a connection of the churn
// did not end as its kind must, or a descriptor leaked.
//   modbus_churn_bench [--connections M] [--clients K] [--seconds S] [--period-ms P] [--workers W] [--rt]
// --rt runs the tick and controller threads at the realtime priorities of the daemon (89 and 86; needs root).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jsonrpc_server/server.hpp"
#include "orvik_modbus_server/server.hpp"
#include "rc/velmar.hpp"
#include "util/atomic_log.hpp"

#include "cycle_rig.hpp"
#include "rc/error.hpp"

namespace {

using namespace cycle_rig;

using Bytes = std::vector<std::uint8_t>;

constexpr auto kPoll = 5ms;
constexpr int kReceiveTimeoutS = 5;

/// A blocking loopback client connection; closed by the destructor.
class Socket {
 public:
  explicit Socket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval tv{kReceiveTimeoutS, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  bool send(const Bytes& b) {
    std::size_t sent = 0;
    while (sent < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  /// Exactly `n` bytes; nothing when the server closed first or the time-out passed.
  std::optional<Bytes> recv(std::size_t n) {
    Bytes b(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return b;
  }
  /// True when the server closes its side (end of stream or reset) before sending anything and within the time-out.
  bool closed_by_server() {
    std::uint8_t c = 0;
    const ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  /// Closes with a reset instead of the orderly end.
  void reset() {
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

/// A request frame of unit 1: MBAP header and `pdu`.
Bytes frame(std::uint16_t transaction, const Bytes& pdu, std::uint16_t protocol = 0) {
  Bytes b;
  put16(b, transaction);
  put16(b, protocol);
  put16(b, static_cast<std::uint16_t>(pdu.size() + 1));
  b.push_back(1);
  b.insert(b.end(), pdu.begin(), pdu.end());
  return b;
}
Bytes read_holding(std::uint16_t address, std::uint16_t count) {
  Bytes p{0x03};
  put16(p, address);
  put16(p, count);
  return p;
}
Bytes write_registers(std::uint16_t address, const std::vector<std::uint16_t>& values) {
  Bytes p{0x10};
  put16(p, address);
  put16(p, static_cast<std::uint16_t>(values.size()));
  p.push_back(static_cast<std::uint8_t>(2 * values.size()));
  for (auto v : values) put16(p, v);
  return p;
}

/// The reply's PDU when the reply frame to `transaction` is whole and well formed.
std::optional<Bytes> exchange(Socket& s, std::uint16_t transaction, const Bytes& pdu, std::size_t reply_pdu_bytes) {
  if (!s.send(frame(transaction, pdu))) return std::nullopt;
  auto r = s.recv(7 + reply_pdu_bytes);
  if (!r || get16(*r, 0) != transaction || get16(*r, 2) != 0 || get16(*r, 4) != reply_pdu_bytes + 1 || (*r)[6] != 1)
    return std::nullopt;
  return Bytes(r->begin() + 7, r->end());
}

/// Registers of holding 300-355 after the master's writes.
struct Block {
  std::vector<std::uint16_t> joint, cart, via, param;  // 300-311, 320-325, 330-335, 351-355
  Block() {
    for (std::uint16_t i = 0; i < 12; ++i) joint.push_back(static_cast<std::uint16_t>(0x3000 + i));
    for (std::uint16_t i = 0; i < 6; ++i) cart.push_back(static_cast<std::uint16_t>(0x3200 + i));
    for (std::uint16_t i = 0; i < 6; ++i) via.push_back(static_cast<std::uint16_t>(0x3300 + i));
    for (std::uint16_t i = 0; i < 5; ++i) param.push_back(static_cast<std::uint16_t>(0x3500 + i));
  }
  /// The read of holding 300 count 56.
  Bytes image() const {
    std::vector<std::uint16_t> v(56, 0);
    std::copy(joint.begin(), joint.end(), v.begin());
    std::copy(cart.begin(), cart.end(), v.begin() + 20);
    std::copy(via.begin(), via.end(), v.begin() + 30);
    std::copy(param.begin(), param.end(), v.begin() + 51);
    Bytes b{0x03, 112};
    for (auto r : v) put16(b, r);
    return b;
  }
};

constexpr int kPhases = 2;  // without churn, with churn

/// The well-behaved master: one connection, its block written once, then two reads every kPoll.
struct Master {
  explicit Master(std::uint16_t port) : port(port) {
    for (auto& v : rtt_us) v.reserve(100000);
  }

  void start() {
    thread = std::thread([this] {
      name_thread("master");
      run();
    });
  }
  void stop() {
    stopping.store(true);
    thread.join();
  }

  /// Opens the connection and writes the block; false on any failure.
  bool open(std::unique_ptr<Socket>& s) {
    s = std::make_unique<Socket>(port);
    if (!s->connected()) return false;
    const Block block;
    const std::pair<std::uint16_t, const std::vector<std::uint16_t>*> writes[] = {
        {300, &block.joint}, {320, &block.cart}, {330, &block.via}, {351, &block.param}};
    for (const auto& [address, values] : writes) {
      auto r = exchange(*s, ++transaction, write_registers(address, *values), 5);
      Bytes echo{0x10};
      put16(echo, address);
      put16(echo, static_cast<std::uint16_t>(values->size()));
      if (!r || *r != echo) return false;
    }
    return true;
  }

  void run() {
    const Bytes image = Block().image();
    std::unique_ptr<Socket> s;
    bool up = open(s);
    if (!up) failed[0].fetch_add(1);
    auto next = Clock::now();
    while (!stopping.load()) {
      next += kPoll;
      std::this_thread::sleep_until(next);
      if (Clock::now() > next + kPoll) next = Clock::now();
      const int p = phase.load();
      if (!up) {
        up = open(s);
        if (!up) {
          failed[p].fetch_add(1);
          continue;
        }
      }
      const auto t0 = Clock::now();
      auto factor = exchange(*s, ++transaction, read_holding(200, 1), 4);
      auto block = factor ? exchange(*s, ++transaction, read_holding(300, 56), 2 + 112) : std::nullopt;
      const auto t1 = Clock::now();
      if (!block) {
        failed[p].fetch_add(1);
        reconnects.fetch_add(1);
        up = false;
        continue;
      }
      if (!velocity) velocity = *factor;
      if (*factor != *velocity || *block != image) {
        wrong[p].fetch_add(1);
      } else {
        ok[p].fetch_add(1);
      }
      rtt_us[p].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }

  std::uint16_t port;
  std::uint16_t transaction = 0;
  std::optional<Bytes> velocity;  // the first answer of holding 200
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<int> phase{0};
  std::array<std::atomic<std::uint64_t>, kPhases> ok{}, wrong{}, failed{};
  std::atomic<std::uint64_t> reconnects{0};
  std::array<std::vector<double>, kPhases> rtt_us;  // written by the master thread, read after stop()
};

enum Kind { Request, Truncated, Nothing, WrongProtocol, PastFrame, RequestReset, kKinds };
constexpr const char* kKindNames[kKinds] = {"request + answer", "truncated frame", "nothing",
                                            "wrong protocol id", "length past frame", "request + reset"};

/// M connections of the six kinds on K threads; each records whether its connection ended as its kind must.
struct Churn {
  Churn(std::uint16_t port, int connections, int clients, Bytes factor)
      : port(port), connections(connections), clients(clients), factor(std::move(factor)) {}

  void run() {
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) threads.emplace_back([this] {
      name_thread("churn");
      for (int i = next.fetch_add(1); i < connections; i = next.fetch_add(1)) one(i);
      cpu_s.fetch_add(static_cast<std::uint64_t>(cpu_seconds(CLOCK_THREAD_CPUTIME_ID) * 1e6));
    });
    for (auto& t : threads) t.join();
  }

  void one(int i) {
    const auto kind = static_cast<Kind>(i % kKinds);
    Socket s(port);
    if (!s.connected()) {
      refused.fetch_add(1);
      return;
    }
    const auto t = static_cast<std::uint16_t>(i);
    bool good = false;
    switch (kind) {
      case Request: {
        auto r = exchange(s, t, read_holding(200, 1), 4);
        good = r && *r == factor;
        break;
      }
      case Truncated: {
        Bytes b = frame(t, read_holding(200, 1));
        b.resize(9);
        good = s.send(b);
        s.shut_write();
        good = good && s.closed_by_server();
        break;
      }
      case Nothing:
        good = true;
        break;
      case WrongProtocol:
        good = s.send(frame(t, read_holding(200, 1), /*protocol=*/1)) && s.closed_by_server();
        break;
      case PastFrame: {
        Bytes b = frame(t, read_holding(200, 1));
        b[4] = 0x01;  // 300 bytes of unit id and data: past the longest frame
        b[5] = 0x2C;
        good = s.send(b) && s.closed_by_server();
        break;
      }
      case RequestReset:
        good = s.send(frame(t, read_holding(200, 1)));
        s.reset();
        break;
      case kKinds:
        break;
    }
    (good ? ended_well : ended_badly)[kind].fetch_add(1);
  }

  std::uint16_t port;
  int connections, clients;
  Bytes factor;  // the answer to a read of holding 200
  std::atomic<int> next{0};
  std::array<std::atomic<std::uint64_t>, kKinds> ended_well{}, ended_badly{};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> cpu_s{0};  // microseconds of the churn threads' CPU
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n - 1;  // the directory's own
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void print_round_trips(FILE* out, const char* what, const Master& m, int p) {
  std::vector<double> v = m.rtt_us[p];
  std::fprintf(out, "  %-16s ok=%llu wrong=%llu failed=%llu  round trip p50=%8.1f us  p99=%8.1f us  max=%8.1f us\n",
               what, static_cast<unsigned long long>(m.ok[p].load()),
               static_cast<unsigned long long>(m.wrong[p].load()),
               static_cast<unsigned long long>(m.failed[p].load()), at(v, 0.5), at(v, 0.99),
               v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

void print_lateness_to(FILE* out, const char* what, std::vector<double> v) {
  std::fprintf(out, "  %-16s n=%-6zu p50=%8.1f us  p99=%8.1f us  max=%8.1f us\n", what, v.size(), at(v, 0.5),
               at(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
  // This program's own options; the rest are the shared ones.
  int connections = 10000, clients = 4;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if ((a == "--connections" || a == "--clients") && i + 1 < argc) {
      (a == "--connections" ? connections : clients) = std::atoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (connections < 0 || clients < 1) {
    std::fprintf(stderr, "--connections needs a count, --clients at least 1\n");
    return 2;
  }
  const Options o = parse(static_cast<int>(rest.size()), rest.data(), 0);

  auto side = SimSide::open(o, "/tmp/modbus_churn_XXXXXX");
  if (!side) return 1;
  asio::io_context& io = side->io;
  Arm& arm = *side->arm;

  // The daemon's logger on, as the daemon runs it; its lines (standard output) go to a file of the data root and
  // the figures to the standard output this program was given.
  FILE* out = fdopen(::dup(STDOUT_FILENO), "w");
  const std::string log_path = side->root + "/log";
  if (out == nullptr || std::freopen(log_path.c_str(), "w", stdout) == nullptr) {
    std::fprintf(stderr, "cannot redirect the log\n");
    return 1;
  }
  atomic_log::init(static_cast<std::uint8_t>(util::log::Level::Info));

  const auto rpc = jsonrpc_server::RobotRpcServer::create(io, true);
  // Kept to the end: the process exits with its threads running.
  auto* homes = new util::Reactors(orvik_modbus_server::make_homes());
  const auto bound = orvik_modbus_server::start_modbus(io, *homes, true, 0);
  if (!bound) {
    std::fprintf(stderr, "start_modbus: %s\n", bound.error().message().c_str());
    return 1;
  }

  // The arm moves back and forth for the whole run, so every cycle has a motion to compute.
  Mover mover(io, rpc);

  Master master(*bound);
  master.start();
  std::this_thread::sleep_for(1s);

  // Phase 1: the master alone.
  arm.phase = &side->idle;
  double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  arm.recording.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  arm.recording.store(false);
  const double idle_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;

  // Phase 2: the churn, measured from its first connection to its last. Its reads must answer what a read of
  // holding 200 answers now.
  Bytes factor;
  {
    Socket s(*bound);
    auto r = exchange(s, 1, read_holding(200, 1), 4);
    if (!r) {
      std::fprintf(stderr, "the server did not answer a read of holding 200\n");
      return 1;
    }
    factor = *r;
  }
  std::this_thread::sleep_for(50ms);
  const std::size_t fds_before = open_descriptors();
  const long rss_before = resident_kib();
  arm.phase = &side->busy;
  master.phase.store(1);
  Churn churn(*bound, connections, clients, factor);
  std::atomic<bool> churning{true};
  std::size_t fds_peak = fds_before;
  std::thread sampler([&] {
    while (churning.load()) {
      fds_peak = std::max(fds_peak, open_descriptors());
      std::this_thread::sleep_for(10ms);
    }
  });
  cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto threads0 = thread_ticks();
  const auto t0 = Clock::now();
  arm.recording.store(true);
  churn.run();
  arm.recording.store(false);
  const double churn_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double churn_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  const auto threads1 = thread_ticks();
  churning.store(false);
  sampler.join();

  // The server closes its side of the last connections a little after the clients: wait for the count to settle.
  const auto settle0 = Clock::now();
  std::size_t fds_after = open_descriptors();
  while (fds_after > fds_before && Clock::now() - settle0 < 10s) {
    std::this_thread::sleep_for(10ms);
    fds_after = open_descriptors();
  }
  const double settle_ms = std::chrono::duration<double, std::milli>(Clock::now() - settle0).count();
  const long rss_after = resident_kib();
  std::this_thread::sleep_for(200ms);  // the master's polls after the churn count with it
  master.stop();
  mover.stop();

  std::uint64_t badly = 0;
  for (int k = 0; k < kKinds; ++k) badly += churn.ended_badly[k].load();
  const bool leak = fds_after > fds_before;
  const bool served = master.wrong[0] + master.wrong[1] + master.failed[0] + master.failed[1] == 0;

  std::fprintf(out, "modbus_churn: period %d ms, %d connections on %d client threads, %d server workers, %s, %.0f s "
                    "without churn\n",
               o.period_ms, connections, clients, o.workers, o.rt ? "realtime priorities" : "normal priorities",
               o.seconds);
  std::fprintf(out, "without churn (process CPU %.1f %%)\n", 100 * idle_cpu / o.seconds);
  print_lateness_to(out, "tick lateness", side->idle.tick_us);
  print_lateness_to(out, "cycle lateness", side->idle.cycle_us);
  print_round_trips(out, "master", master, 0);
  std::fprintf(out, "with churn: %.2f s, %.0f connections/s (process CPU %.1f %%, churn threads %.1f %%)\n", churn_s,
               churn_s > 0 ? connections / churn_s : 0.0, 100 * churn_cpu / churn_s,
               100 * static_cast<double>(churn.cpu_s.load()) / 1e6 / churn_s);
  print_lateness_to(out, "tick lateness", side->busy.tick_us);
  print_lateness_to(out, "cycle lateness", side->busy.cycle_us);
  print_round_trips(out, "master", master, 1);
  std::fprintf(out, "  master reconnects: %llu\n", static_cast<unsigned long long>(master.reconnects.load()));
  std::fprintf(out, "connections by kind (ended as they must / otherwise):");
  for (int k = 0; k < kKinds; ++k)
    std::fprintf(out, " %s %llu/%llu;", kKindNames[k], static_cast<unsigned long long>(churn.ended_well[k].load()),
                 static_cast<unsigned long long>(churn.ended_badly[k].load()));
  std::fprintf(out, " refused %llu\n", static_cast<unsigned long long>(churn.refused.load()));
  std::fprintf(out, "open descriptors: %zu before, %zu at the peak, %zu after (settled in %.0f ms)%s\n", fds_before,
               fds_peak, fds_after, settle_ms, leak ? "  LEAK" : "");
  std::fprintf(out, "resident memory: %ld KiB before, %ld KiB after\n", rss_before, rss_after);
  std::fprintf(out, "CPU by thread with churn (%% of one core):");
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& [name, ticks] : threads1) {
    const auto before = threads0.find(name);
    const double used = static_cast<double>(ticks - (before == threads0.end() ? 0 : before->second)) / hz / churn_s;
    if (used >= 0.005) std::fprintf(out, " %s %.0f", name.c_str(), 100 * used);
  }
  std::fprintf(out, "\n");

  // The log's own count: the logger drops lines while its queue is full, so this is a lower bound.
  std::this_thread::sleep_for(300ms);
  std::size_t log_lines = 0, log_ends = 0;
  {
    std::ifstream log(log_path);
    for (std::string line; std::getline(log, line); ++log_lines) {
      if (line.find("modbus server error") != std::string::npos) ++log_ends;
    }
  }
  std::fprintf(out, "log: %zu lines written, %zu of them \"modbus server error: ...\"\n", log_lines, log_ends);
  std::fflush(out);

  side->close();
  // The server's connections and the stores' threads run until the process ends.
  std::_Exit(leak || !served || badly > 0 || churn.refused.load() > 0 ? 1 : 0);
}
