// The edges of the single-VM program server: the connection cap, the idle timeout, a client that only ends its
// sending side (and gives its place to a new client when the port is full), and close-on-exec descriptors; no
// program is sent there, so no task store is needed. And programs on both servers of the simulated side, run
// by real Lua states: they run and print while the writing of their files is held or when their files cannot be
// written, and beyond the bound of the texts waiting for their files, or of the programs waiting for their turn
// on a busy machine, a program is refused on its connection; their files stay once they have ended, within a
// count and a size, so that a task can start one by its name.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/sim_arm/arm.hpp"
#include "daemon/lua_exec.hpp"
#include "daemon/lua_server.hpp"
#include "lua_runtime/runtime.hpp"
#include "lua_runtime/stored.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/task/exec.hpp"
#include "rc/testing/simulated.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "task/commands.hpp"
#include "task/services.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_root.hpp"
#include "util/broadcast.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"

namespace file_lua_server_test {
namespace {

using namespace std::chrono_literals;
namespace rt = tavrin::runtime;

/// The single-VM server on a free port, its output fed by `out`, on an io_context run by `threads` threads (two as
/// in the daemon; one where a case needs the server to handle what it has read in the order it read it).
class Served {
 public:
  explicit Served(rt::Limits limits, int threads = 2) : guard_(io_.get_executor()) {
    auto [tx, rx] = util::broadcast::channel<std::string>(16);
    out_ = std::move(tx);
    port_ = rt::lua_single::start_single_lua(io_, true, 0, std::move(rx), limits);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Served() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  void print(std::string text) { (void)out_->send(std::move(text)); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::optional<util::broadcast::Sender<std::string>> out_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

using test_support::closed_within;
using test_support::connect_to;

/// True when the server has closed `fd` within `limit` (end of stream or reset); what arrives before is read and
/// dropped (closed_within looks only at what comes first).
bool ends_within(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[256];
  for (;;) {
    const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
}

/// True once the server has read the end of stream of the client connection `fd` (a client that called
/// shutdown(SHUT_WR)): the server's socket of that connection, found in /proc/net/tcp by the two ports, is in
/// CLOSE_WAIT with nothing left to read. The kernel counts a received end of stream as one byte to read until the
/// server's read has taken it.
bool end_read(std::uint16_t server_port, int fd) {
  sockaddr_in me{};
  socklen_t size = sizeof me;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &size) != 0) return false;
  const unsigned long client_port = ntohs(me.sin_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    const auto port_of = [](const std::string& address) {
      return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (port_of(local) != server_port || port_of(remote) != client_port) continue;
    return state == "08" && std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
  }
  return false;
}

/// The line `kept` prints to tell a connection that the server keeps.
constexpr char kProbe[] = "probe\n";

/// What arrives on `fd` until `want` is in it, the connection ends or a minute has passed, without the probe
/// lines of `kept`.
std::string read_until(int fd, const std::string& want) {
  std::string got;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + 1min;
  const auto without_probes = [&] {
    std::string out;
    for (std::size_t at = 0; at < got.size();) {
      const std::size_t eol = got.find('\n', at);
      const std::size_t next = eol == std::string::npos ? got.size() : eol + 1;
      if (got.compare(at, next - at, kProbe) != 0) out.append(got, at, next - at);
      at = next;
    }
    return out;
  };
  while (without_probes().find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return without_probes();
}

/// A connection from `connect()` that the server keeps, told by the output reaching it: a probe line printed to
/// every connection until it arrives (the probe lines are left for read_until, which skips them). A connection
/// the server refuses, closed at once, is made again. -1 when none was kept within a minute.
template <class Connect>
int kept(Served& s, Connect connect) {
  const auto end = std::chrono::steady_clock::now() + 1min;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = connect();
    if (fd < 0) return -1;
    for (;;) {
      s.print(kProbe);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        char c;
        if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return fd;
        break;  // refused
      }
      if (std::chrono::steady_clock::now() >= end) break;
    }
    ::close(fd);
  }
  return -1;
}
int kept(Served& s) {
  return kept(s, [&] { return connect_to(s.port()); });
}

TEST(LuaSingleServer, ConnectionsBeyondTheCapAreClosedAtOnceAndAFreedSlotServesTheNext) {
  Served s(rt::Limits{3, 10min, 300ms, 3});
  ASSERT_NE(s.port(), 0);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(kept(s));
  for (const int fd : held) ASSERT_GE(fd, 0);
  const int over = connect_to(s.port());
  ASSERT_GE(over, 0);
  EXPECT_TRUE(ends_within(over, 1min));
  ::close(over);
  for (const int fd : held) EXPECT_FALSE(ends_within(fd, 0ms));
  // A client that closes cannot be told from one that half-closes until output fails to reach it: its slot
  // is freed once it has been idle for the shorter time, or given to a new client at once once the server has
  // read its end of stream (a client that comes before that is refused, and tries again).
  ::close(held.back());
  held.pop_back();
  const int next = kept(s);
  ASSERT_GE(next, 0);
  s.print("to all\n");
  EXPECT_EQ(read_until(next, "to all\n"), "to all\n");
  for (const int fd : held) EXPECT_EQ(read_until(fd, "to all\n"), "to all\n");
  ::close(next);
  for (const int fd : held) ::close(fd);
}

TEST(LuaSingleServer, IdleConnectionsAreClosedAndOutputKeepsOneOpen) {
  // An idle time of 2 s that output every 100 ms keeps from passing: this thread may stop for most of it.
  Served s(rt::Limits{8, 2s});
  const int fd = kept(s);
  ASSERT_GE(fd, 0);
  // Output keeps the connection open past its idle time; once the output stops it is closed.
  const auto began = std::chrono::steady_clock::now();
  auto last = began;  // before the last output was handed over
  int ticks = 0;
  while (last - began < 3s) {
    std::this_thread::sleep_for(100ms);
    last = std::chrono::steady_clock::now();
    s.print("tick\n");
    ++ticks;
  }
  EXPECT_FALSE(closed_within(fd, 0ms));
  std::string all_ticks;
  for (int i = 0; i < ticks; ++i) all_ticks += "tick\n";
  EXPECT_EQ(read_until(fd, all_ticks), all_ticks);
  EXPECT_TRUE(ends_within(fd, 1min));
  // Idle from the last output on.
  EXPECT_GE(std::chrono::steady_clock::now() - last, 2s);
  ::close(fd);
}

TEST(LuaSingleServer, AClientThatEndsItsSendingSideStillReceivesOutput) {
  // The shorter idle time (5 s) is what this thread may take between the end of its stream and the output.
  Served s(rt::Limits{8, 10min, 5s});
  const int fd = kept(s);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  ASSERT_TRUE(test_support::eventually([&] { return end_read(s.port(), fd); }));
  EXPECT_FALSE(ends_within(fd, 0ms));
  s.print("after half-close\n");
  EXPECT_EQ(read_until(fd, "after half-close\n"), "after half-close\n");
  // Without output it is closed after the shorter idle time, long before the other.
  EXPECT_TRUE(ends_within(fd, 1min));
  ::close(fd);
}

// When the port is full, a new client takes the place of the oldest connection whose peer has ended its
// sending side (a client that closed looks the same), long before the shorter idle time; a connection still
// sending keeps its place.
TEST(LuaSingleServer, AFullPortGivesTheOldestHalfClosedPlaceToANewClient) {
  // Idle times far beyond the test's waits: only a new client frees a place. One thread: what the server has read
  // it handles in that order, so the server has taken each end of stream once the kernel shows it read, before
  // the next connection.
  Served s(rt::Limits{3, 10min, 10min, 3}, 1);
  const int open = kept(s);
  const int older = kept(s);
  ASSERT_GE(older, 0);
  ASSERT_EQ(::shutdown(older, SHUT_WR), 0);
  ASSERT_TRUE(test_support::eventually([&] { return end_read(s.port(), older); }));
  const int newer = kept(s);
  ASSERT_GE(newer, 0);
  ASSERT_EQ(::shutdown(newer, SHUT_WR), 0);
  // Both may give their places: the order in which their peers ended their sending sides is what chooses.
  ASSERT_TRUE(test_support::eventually([&] { return end_read(s.port(), newer); }));
  const int next = kept(s);
  ASSERT_GE(next, 0);
  EXPECT_TRUE(ends_within(older, 1min));
  EXPECT_FALSE(ends_within(newer, 200ms));
  s.print("one\n");
  for (const int fd : {open, newer, next}) EXPECT_EQ(read_until(fd, "one\n"), "one\n") << fd;
  // The other half-closed connection gives its place to the next client (output reaching it does not keep
  // it); with only connections that still send, the client after that is refused.
  const int after = kept(s);
  EXPECT_TRUE(ends_within(newer, 1min));
  const int over = connect_to(s.port());
  EXPECT_TRUE(ends_within(over, 1min));
  s.print("two\n");
  for (const int fd : {open, next, after}) EXPECT_EQ(read_until(fd, "two\n"), "two\n") << fd;
  for (const int fd : {open, older, newer, next, after, over}) ::close(fd);
}

// Clients that connect and close at once, many more than the cap, leave the port serving the next at once.
TEST(LuaSingleServer, QuickConnectCloseCyclesDoNotLockThePort) {
  // Idle times far beyond the wait for the next client: a place held until then would fail it.
  Served s(rt::Limits{4, 10min, 10min, 4});
  for (int i = 0; i < 32; ++i) {
    const int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(5ms);
    ::close(fd);
  }
  // Refused while the server has not yet read the closed ones' ends of stream; then kept.
  const int next = kept(s);
  ASSERT_GE(next, 0);
  s.print("served\n");
  EXPECT_EQ(read_until(next, "served\n"), "served\n");
  ::close(next);
}

/// A connected socket to 127.0.0.1:`port` from the loopback address `from`, or -1.
int connect_from(std::uint16_t port, const char* from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One peer address holds at most half the places. A client whose address holds its share takes the place of
// one of its own address's half-closed connections, never another address's (that would not let it in).
TEST(LuaSingleServer, OneAddressHoldsAtMostHalfThePlaces) {
  Served s(rt::Limits{4, 10min, 10min}, 1);  // one thread: an end of stream read is taken before the next client
  const auto from = [&](const char* address) { return kept(s, [&] { return connect_from(s.port(), address); }); };
  const int a1 = from("127.0.0.2");
  const int a2 = from("127.0.0.2");
  const int b1 = from("127.0.0.3");
  ASSERT_GE(b1, 0);
  ASSERT_EQ(::shutdown(b1, SHUT_WR), 0);  // half-closed, of the other address
  ASSERT_TRUE(test_support::eventually([&] { return end_read(s.port(), b1); }));
  const int a3 = connect_from(s.port(), "127.0.0.2");
  EXPECT_TRUE(ends_within(a3, 1min));
  EXPECT_FALSE(ends_within(b1, 300ms));
  const int b2 = from("127.0.0.3");  // the fourth place
  s.print("in\n");
  for (const int fd : {a1, a2, b1, b2}) EXPECT_EQ(read_until(fd, "in\n"), "in\n") << fd;
  // Now 127.0.0.2 half-closes one of its own: its next client takes that place.
  ASSERT_EQ(::shutdown(a1, SHUT_WR), 0);
  // Refused until the server has read that end of stream.
  const int a4 = from("127.0.0.2");
  EXPECT_TRUE(ends_within(a1, 1min));
  EXPECT_FALSE(ends_within(b1, 300ms));
  s.print("again\n");
  for (const int fd : {a2, a4, b2}) EXPECT_EQ(read_until(fd, "again\n"), "again\n") << fd;
  for (const int fd : {a1, a2, a3, a4, b1, b2}) ::close(fd);
}


/// The process's services, the simulated robot in its slot, a runtime thread, and the simulated side's two
/// program servers on free ports (the single-VM one fed by the side's script execution daemon), made once per
/// process and never torn down: the slots are set once.
struct Programs {
  Programs() {
    if (velmar::get_tool() == nullptr) {
      root = new test_support::TempRoot();
      auto tool = velmar::tool::Tool::open(io);
      velmar::tool::add_services(*tool);
      velmar::TOOL.set(std::move(tool));
    }
    std::thread([this] {
      auto guard = boost::asio::make_work_guard(io);
      io.run();
    }).detach();
    if (velmar::RC_SIMU.get() == nullptr) {
      auto sim = rc_test::start_simulated(rc_test::asset_config(), &exiting);
      threads = new controller::SimuThreads(std::move(sim.threads));
      velmar::RC_SIMU.set(std::move(sim.rc));
    }
    auto exec = tavrin::exec::lua::LuaExec::create(true);
    auto code = exec.take_code_ch();
    boost::asio::co_spawn(io, tavrin::exec::lua::LuaExec::deamon(std::move(exec)), boost::asio::detached);
    single = rt::lua_single::start_single_lua(io, true, 0, std::move(*code));
    mul = rt::lua_mul::start_mul_lua(io, true, 0);
  }
  boost::asio::io_context io;
  test_support::TempRoot* root = nullptr;
  std::atomic<bool> exiting{false};
  controller::SimuThreads* threads = nullptr;
  std::uint16_t single = 0;
  std::uint16_t mul = 0;
};
Programs& programs() {
  static auto* p = new Programs();  // outlives the detached threads
  return *p;
}

/// The two servers a program may be sent to, by name and port.
struct Server {
  const char* name;
  std::uint16_t port;
};
std::array<Server, 2> both_servers(const Programs& p) { return {{{"single-VM", p.single}, {"multi-VM", p.mul}}}; }

/// Returns once the received programs' files queued so far are written (or have failed to be), so that none of
/// their texts waits in memory any more.
void files_done() {
  std::promise<void> done;
  lua::task::detail::on_program_files([&] { done.set_value(); });
  done.get_future().wait();
}

/// Holds the writing of the received programs' files (the thread that writes them waits) until released; at its
/// end the files held are written, so that the texts waiting for them leave before the next test.
class FilesHeld {
 public:
  FilesHeld() {
    lua::task::detail::on_program_files([held = released_.get_future().share()] { held.wait(); });
  }
  ~FilesHeld() {
    release();
    files_done();
  }
  void release() {
    if (std::exchange(held_, false)) released_.set_value();
  }

 private:
  std::promise<void> released_;
  bool held_ = true;
};

/// The file a received program is kept in, under the data root.
std::filesystem::path program_file(const std::string& code) {
  return util::paths::sys("/data/user/file/.dir_/.lua") / (".raw." + lua::task::md5_hex(code) + ".lua");
}

// A program sent to either server runs from the text received and prints while its file waits to be written:
// the file is written behind it once the disk takes it, and a second program of the same text is not held
// behind the first one's file either.
TEST(LuaPrograms, RunAndPrintWhileTheirFilesWait) {
  Programs& p = programs();
  const auto servers = both_servers(p);
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    const std::string mark = std::string("T0 ") + server.name;
    const std::string code = "print('" + mark + "') print('DONE')\n";
    FilesHeld held;
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, code.data(), code.size(), MSG_NOSIGNAL), static_cast<ssize_t>(code.size()));
    EXPECT_EQ(read_until(fd, mark + "\t\nDONE\t\n"), mark + "\t\nDONE\t\n");
    EXPECT_FALSE(std::filesystem::exists(program_file(code))) << "written while held";
    // The same text again: its file is still waiting, and the program runs all the same.
    ASSERT_EQ(::send(fd, code.data(), code.size(), MSG_NOSIGNAL), static_cast<ssize_t>(code.size()));
    EXPECT_EQ(read_until(fd, mark + "\t\nDONE\t\n"), mark + "\t\nDONE\t\n");
    held.release();
    files_done();
    EXPECT_EQ(util::fs::read_file(program_file(code)).value_or("<none>"), code) << "not written behind them";
    ::close(fd);
  }
}

/// The unfinished tasks of the simulated side that run the received program `code`, by id.
std::vector<std::uint32_t> tasks_running(const std::string& code) {
  std::vector<std::uint32_t> ids;
  for (const auto& t : velmar::get_tool()->task.load_running_tasks(true)) {
    if (t.name() == ".raw." + lua::task::md5_hex(code)) ids.push_back(t.id());
  }
  return ids;
}

/// A program text of `size` bytes: `mark`, then spaces.
std::string text_of(std::size_t size, std::string_view mark) {
  std::string t(size, ' ');
  t.replace(0, mark.size(), mark);
  return t;
}

/// The task `id` once it has ended (none when it has not within a minute).
std::optional<orvik::task::Task> ended_task(std::uint32_t id) {
  std::optional<orvik::task::Task> t;
  (void)test_support::eventually([&] {
    t = velmar::get_tool()->task.load_task(id);
    return t && ::task::exec::is_final(t->state());
  });
  if (t && !::task::exec::is_final(t->state())) t.reset();
  return t;
}

/// Starts the received program `code` of the simulated side by its name, as a start_task does: a waiting task of
/// the empty directory, announced to the script daemon, which reads the program by its name.
std::uint32_t start_by_name(const std::string& code) {
  orvik::task::Task r;
  r.set_name(".raw." + lua::task::md5_hex(code));
  r.set_state(orvik::task::WAIT);
  r.set_kind(orvik::task::LUA);
  r.set_loop_to(1);
  r.set_is_simu(true);
  return velmar::get_tool()->task.new_task(std::move(r), true);
}

// A received program's file stays once the program has ended, on both servers, so that a task started later by
// its name runs it (the file used to go with the program's end, and the start failed on the scene's path).
TEST(LuaPrograms, AnEndedProgramStartsByItsName) {
  Programs& p = programs();
  const auto servers = both_servers(p);
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    const std::string mark = fmt::format("T3 {} ran", server.name);
    const std::string code = "print('" + mark + "')\n";
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, code.data(), code.size(), MSG_NOSIGNAL), static_cast<ssize_t>(code.size()));
    EXPECT_EQ(read_until(fd, mark + "\t\n"), mark + "\t\n");
    ::close(fd);
    ASSERT_TRUE(test_support::eventually([&] { return tasks_running(code).empty(); }));
    files_done();
    EXPECT_EQ(util::fs::read_file(program_file(code)).value_or("<none>"), code);
    const auto again = ended_task(start_by_name(code));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state(), orvik::task::SUCCESS) << again->stdout();
    EXPECT_NE(again->stdout().find(mark), std::string::npos) << again->stdout();
  }
}

/// Removes every received program's file and the list of those removed, so that a case counts its own.
void no_program_files() {
  files_done();
  const auto dir = util::paths::sys("/data/user/file/.dir_/.lua");
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(".raw.")) std::filesystem::remove(it->path());
  }
}

/// The received programs' files on disk.
std::size_t program_files() {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(util::paths::sys("/data/user/file/.dir_/.lua"), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    n += f.starts_with(".raw.") && f.ends_with(".lua");
  }
  return n;
}

/// What a start by the name of the removed program `code` reads.
std::string removed_text(const std::string& code) {
  return fmt::format("cannot read program {}: it was removed, as only the newest {} received programs within {} "
                     "MiB are kept",
                     program_file(code).string(), lua::task::kKeptPrograms, lua::task::kKeptProgramBytes >> 20);
}

// The received programs' files are kept within a count: beyond it the oldest ended ones go first, never one a
// program still holds or a task that has not ended names, however old; a start by a removed one's name says it
// was removed and where, and one received again is back, as the newest.
TEST(LuaPrograms, FilesBeyondTheCountGoOldestEndedFirst) {
  (void)programs();
  no_program_files();
  auto& store = velmar::get_tool()->task;
  const auto take = [](const std::string& code) {
    auto got = lua::task::to_proto({0, 1, code, {}}, true, true, "10.0.0.7");
    EXPECT_TRUE(got);
    files_done();
    return got;
  };
  auto held = take("print('T5 held')\n");  // a program waiting or running
  auto named = take("print('T5 named')\n");
  const auto id = store.new_task(named->record, false);  // waits, never run here
  named.value() = {};
  std::vector<std::string> ended;
  for (std::size_t k = 0; k < lua::task::kKeptPrograms + 1; ++k) {
    ended.push_back(fmt::format("print('T5 {}')\n", k));
    (void)take(ended.back());  // ended at once: its hold goes
  }
  files_done();
  EXPECT_EQ(program_files(), lua::task::kKeptPrograms);
  EXPECT_TRUE(std::filesystem::exists(program_file("print('T5 held')\n")));
  EXPECT_TRUE(std::filesystem::exists(program_file("print('T5 named')\n")));
  for (std::size_t k = 0; k < ended.size(); ++k) {
    EXPECT_EQ(std::filesystem::exists(program_file(ended[k])), k >= 3) << k;
  }
  const auto removed = lua::task::read_program("", ".raw." + lua::task::md5_hex(ended[0]));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), removed_text(ended[0]));
  // Received again: back, and the newest, so the oldest ended one goes in its place.
  (void)take(ended[0]);
  files_done();
  EXPECT_EQ(lua::task::read_program("", ".raw." + lua::task::md5_hex(ended[0])).value_or(""), ended[0]);
  EXPECT_FALSE(std::filesystem::exists(program_file(ended[3])));
  // Once the held and named ones are let go, they are the oldest ended ones.
  held.value() = {};
  EXPECT_TRUE(store.set_task_state(id, orvik::task::INTERRUPTING, ""));
  (void)take("print('T5 last 1')\n");
  (void)take("print('T5 last 2')\n");
  EXPECT_FALSE(std::filesystem::exists(program_file("print('T5 held')\n")));
  EXPECT_FALSE(std::filesystem::exists(program_file("print('T5 named')\n")));
  EXPECT_TRUE(std::filesystem::exists(program_file(ended[4])));
  // A missing program that was never removed names the programs' directory too, not the scene's.
  const auto never = lua::task::read_program("", ".raw." + lua::task::md5_hex("never sent"));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), fmt::format("cannot read program {}: No such file or directory",
                                       program_file("never sent").string()));
  no_program_files();
}

// The files are kept within a size as well, the oldest ended going first; and those an earlier process left are
// brought within the bound at the start, by their times on disk, older than the ones this process wrote.
TEST(LuaPrograms, FilesBeyondTheSizeGoAndAStartBoundsThoseLeft) {
  (void)programs();
  no_program_files();
  constexpr std::size_t kBig = 24u << 20;  // three pass the bound's 64 MiB
  std::vector<std::string> big;
  for (int k = 0; k < 3; ++k) {
    big.push_back(text_of(kBig, fmt::format("-- T6 {}", k)));
    ASSERT_TRUE(lua::task::to_proto({0, 1, big.back(), {}}, true, true, fmt::format("10.0.1.{}", k)));
    files_done();
  }
  EXPECT_FALSE(std::filesystem::exists(program_file(big[0])));
  EXPECT_TRUE(std::filesystem::exists(program_file(big[1])));
  EXPECT_TRUE(std::filesystem::exists(program_file(big[2])));
  no_program_files();

  // Left by an earlier process, a second apart on disk; one of this process's beside them.
  const std::string mine = "print('T6 mine')\n";
  ASSERT_TRUE(lua::task::to_proto({0, 1, mine, {}}, true, true, "10.0.1.9"));
  files_done();
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<std::string> left;
  for (std::size_t k = 0; k < lua::task::kKeptPrograms + 1; ++k) {
    left.push_back(fmt::format("print('T6 left {}')\n", k));
    test_support::write_text(program_file(left.back()), left.back());
    // The first written is the newest on disk.
    std::filesystem::last_write_time(program_file(left.back()), old - std::chrono::seconds(k));
  }
  lua::task::bound_received_programs();
  files_done();
  EXPECT_TRUE(std::filesystem::exists(program_file(mine)));
  for (std::size_t k = 0; k < left.size(); ++k) {
    EXPECT_EQ(std::filesystem::exists(program_file(left[k])), k < left.size() - 2) << k;
  }
  no_program_files();
}

/// Files of received programs as an earlier process, an upload or a restore leaves them: `count` of them, the
/// first the oldest on disk, all older than `ago`, a second apart. The programs written.
std::vector<std::string> left_behind(std::string_view tag, std::size_t count,
                                     std::chrono::seconds ago = std::chrono::hours(1)) {
  const auto old = std::filesystem::file_time_type::clock::now() - ago;
  std::vector<std::string> left;
  for (std::size_t k = 0; k < count; ++k) {
    left.push_back(fmt::format("print('{} {}')\n", tag, k));
    test_support::write_text(program_file(left.back()), left.back());
    std::filesystem::last_write_time(program_file(left.back()),
                                     old - std::chrono::seconds(count) + std::chrono::seconds(k));
  }
  return left;
}

// What the bound knows of the files follows what others do in the directory (the user file area's operations, a
// restore) between two programs: the next program's pass counts the files and bytes really there, so that no
// file goes that the bound did not need to remove, and none stays beyond it.
TEST(LuaPrograms, TheBoundCountsWhatOthersChangeInTheDirectory) {
  (void)programs();
  const auto dir = util::paths::sys("/data/user/file/.dir_/.lua");
  const auto aside = util::paths::sys("/data/user/file/restored");
  struct Case {
    const char* what;
    // Changes the directory of the kept files `left` (the oldest first) behind the bound's back; what the next
    // program makes go and what stays.
    std::function<void(const std::vector<std::string>& left, std::vector<std::string>& gone,
                       std::vector<std::string>& kept)>
        change;
    std::size_t files;  // on disk after the next program
  };
  const Case cases[] = {
      {"ten removed", [](const auto& left, auto& gone, auto& kept) {
         for (std::size_t k = 100; k < 110; ++k) std::filesystem::remove(program_file(left[k]));
         gone.assign(left.begin() + 100, left.begin() + 110);
         kept = {left[0]};  // 247 with the new one: nothing more goes
       }, lua::task::kKeptPrograms - 9},
      {"five added, older than all", [](const auto& left, auto& gone, auto& kept) {
         gone = left_behind("T9 added", 5, std::chrono::hours(2));
         gone.push_back(left[0]);
         kept = {left[1]};
       }, lua::task::kKeptPrograms},
      {"one grown in place to the bound's bytes", [](const auto& left, auto& gone, auto& kept) {
         const auto time = std::filesystem::last_write_time(program_file(left[5]));
         test_support::write_text(program_file(left[5]), text_of(lua::task::kKeptProgramBytes, "-- T9 grown"));
         std::filesystem::last_write_time(program_file(left[5]), time);
         gone.assign(left.begin(), left.begin() + 6);  // the oldest, up to the grown one
         kept = {left[6]};
       }, lua::task::kKeptPrograms + 1 - 6},
      {"the directory replaced by a restored one", [&](const auto& left, auto& gone, auto& kept) {
         std::filesystem::rename(dir, aside);
         const auto restored = left_behind("T9 restored", lua::task::kKeptPrograms);
         gone = {restored[0]};
         kept = {restored[1]};
         (void)left;
       }, lua::task::kKeptPrograms},
      {"the directory above it replaced", [&](const auto& left, auto& gone, auto& kept) {
         std::filesystem::rename(dir.parent_path(), aside);
         const auto restored = left_behind("T9 above", lua::task::kKeptPrograms);
         gone = {restored[0]};
         kept = {restored[1]};
         (void)left;
       }, lua::task::kKeptPrograms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    no_program_files();
    const auto left = left_behind("T9", lua::task::kKeptPrograms);
    lua::task::bound_received_programs();
    files_done();
    ASSERT_EQ(program_files(), lua::task::kKeptPrograms);
    std::vector<std::string> gone, kept;
    c.change(left, gone, kept);
    const std::string next = fmt::format("print('T9 next {}')\n", c.what);
    ASSERT_TRUE(lua::task::to_proto({0, 1, next, {}}, true, true, "10.0.1.9"));
    files_done();
    EXPECT_EQ(program_files(), c.files);
    EXPECT_TRUE(std::filesystem::exists(program_file(next)));
    for (const auto& code : gone) EXPECT_FALSE(std::filesystem::exists(program_file(code))) << code;
    for (const auto& code : kept) EXPECT_TRUE(std::filesystem::exists(program_file(code))) << code;
    std::filesystem::remove_all(aside);
  }
  no_program_files();
}

/// A start of the received program `code` by its name, as JSON-RPC's start_task makes it on the simulated side.
velmar::Result<std::uint32_t> start_task_by_name(const std::string& code) {
  const velmar::cmd::Robot robot{*velmar::RC_SIMU.get(), 0};  // outlives the call, which keeps a reference
  auto started = boost::asio::co_spawn(
      programs().io,
      velmar::cmd::task::start_task(robot, ".raw." + lua::task::md5_hex(code), false, 1, "", orvik::task::LUA, {}),
      boost::asio::use_future);
  return started.get();
}

// A start by the name of a received program whose file was removed to keep within the bound is refused with the
// words a read of it gives, and creates no task; one whose file is there, or which is a scene too, is not.
TEST(LuaPrograms, AStartByARemovedOnesNameIsRefused) {
  (void)programs();
  no_program_files();
  const auto left = left_behind("T10", lua::task::kKeptPrograms + 1);
  lua::task::bound_received_programs();
  files_done();
  ASSERT_FALSE(std::filesystem::exists(program_file(left[0])));
  const std::string removed = ".raw." + lua::task::md5_hex(left[0]);
  EXPECT_EQ(lua::task::removed_at_start("", removed), removed_text(left[0]));
  const auto read = lua::task::read_program("", removed);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), removed_text(left[0]));
  EXPECT_EQ(lua::task::removed_at_start("", ".raw." + lua::task::md5_hex(left[1])), std::nullopt);  // there
  EXPECT_EQ(lua::task::removed_at_start("", ".raw." + lua::task::md5_hex("never sent")), std::nullopt);
  EXPECT_EQ(lua::task::removed_at_start("demo", removed), std::nullopt);  // another directory's

  auto& store = velmar::get_tool()->task;
  const auto before = store.load_task_list();
  const auto refused = start_task_by_name(left[0]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "error: " + removed_text(left[0]));
  EXPECT_EQ(store.load_task_list(), before);

  // A scene of that name is read instead: the start is not refused.
  const auto scene = util::paths::sys(lua::exec::kSceneDir) / (removed + ".lua");
  test_support::write_text(scene, "print('T10 scene')\n");
  EXPECT_EQ(lua::task::removed_at_start("", removed), std::nullopt);
  std::filesystem::remove(scene);

  // Received again, it starts by its name.
  ASSERT_TRUE(lua::task::to_proto({0, 1, left[0], {}}, true, true, "10.0.1.9"));
  files_done();
  const auto started = start_task_by_name(left[0]);
  ASSERT_TRUE(started);
  const auto ended = ended_task(*started);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state(), orvik::task::SUCCESS) << ended->stdout();
  no_program_files();
}

/// While it lives, the received programs' directory is a file, so that their files cannot be written (as on a
/// full disk, a write fails at once); the directory is put back at its end.
class FilesUnwritable {
 public:
  FilesUnwritable() {
    files_done();
    std::filesystem::create_directories(dir_);
    std::filesystem::rename(dir_, aside_);
    test_support::write_text(dir_, "not a directory");
  }
  ~FilesUnwritable() {
    files_done();
    std::filesystem::remove(dir_);
    std::filesystem::rename(aside_, dir_);
  }

 private:
  const std::filesystem::path dir_ = util::paths::sys("/data/user/file/.dir_/.lua");
  const std::filesystem::path aside_ = dir_.parent_path() / "aside";
};

// A program whose file cannot be written runs from the text received all the same on both servers, whenever the
// write fails: a single-VM program once failed to run when its write had failed before the script daemon took
// it, and the client was told nothing.
TEST(LuaPrograms, RunAndPrintWhenTheirFilesCannotBeWritten) {
  Programs& p = programs();
  FilesUnwritable unwritable;
  const auto servers = both_servers(p);
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    // Distinct programs, each on a new connection.
    for (int k = 0; k < 6; ++k) {
      const std::string mark = fmt::format("T1 {} {}", server.name, k);
      const std::string code = "print('" + mark + "')\n";
      const int fd = connect_to(server.port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, code.data(), code.size(), MSG_NOSIGNAL), static_cast<ssize_t>(code.size()));
      EXPECT_EQ(read_until(fd, mark + "\t\n"), mark + "\t\n");
      ::close(fd);
    }
  }
}

// The texts of received programs waiting for their files are bounded in bytes, per peer address and in total: a
// program beyond either bound is refused with the reason; a text that waits already is taken again at no cost,
// and once the files are written the address may send again.
TEST(LuaPrograms, TextsWaitingForTheirFilesAreBoundedPerAddressAndInTotal) {
  (void)programs();  // the data root
  constexpr std::size_t kPeer = lua::task::kUnwrittenPerPeer;
  constexpr std::size_t kTotal = lua::task::kUnwrittenTotal;
  static_assert(kTotal == 2 * kPeer, "the cases below fill the total with two addresses");
  const auto take = [](std::size_t size, std::string_view mark, std::string_view from) {
    return lua::task::to_proto({0, 1, text_of(size, mark), {}}, true, true, from);
  };
  FilesUnwritable unwritable;  // the files are of no interest here: nothing is written once they are let go
  std::optional<FilesHeld> held(std::in_place);
  ASSERT_TRUE(take(kPeer / 2, "a", "10.0.0.2"));
  ASSERT_TRUE(take(kPeer / 2 - 8, "b", "10.0.0.2"));
  const auto over = take(9, "c", "10.0.0.2");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), fmt::format("lua program of 9 bytes refused: the programs from 10.0.0.2 waiting for their "
                                      "files to be written hold {} bytes, and at most {} may wait; send it again "
                                      "once they are written", kPeer - 8, kPeer));
  EXPECT_TRUE(take(8, "d", "10.0.0.2"));            // up to the bound
  EXPECT_TRUE(take(kPeer / 2, "a", "10.0.0.2"));    // its file is queued already
  EXPECT_TRUE(take(kPeer / 2, "a", "10.0.0.3"));    // the same from another address: counted once
  ASSERT_TRUE(take(kPeer, "e", "10.0.0.3"));        // another address has its own share
  const auto full = take(1, "f", "10.0.0.4");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), fmt::format("lua program of 1 bytes refused: the programs waiting for their files to be "
                                      "written hold {} bytes, and at most {} may wait; send it again once they are "
                                      "written", kTotal, kTotal));
  held.reset();  // the files done with
  EXPECT_TRUE(take(9, "c", "10.0.0.2"));
  EXPECT_TRUE(take(kPeer, "f", "10.0.0.4"));
}

// Beyond the bound a program is refused on its own connection, with a line that says why, and does not run; the
// other address's programs run beside it.
TEST(LuaPrograms, AProgramBeyondTheBoundIsRefusedOnItsConnection) {
  Programs& p = programs();
  const auto servers = both_servers(p);
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    FilesUnwritable unwritable;
    FilesHeld held;
    // 127.0.0.2 holds all but 8 bytes of its share in texts waiting for their files.
    ASSERT_TRUE(lua::task::to_proto({0, 1, text_of(lua::task::kUnwrittenPerPeer - 8, server.name), {}}, true, true,
                                    "127.0.0.2"));
    const int full = connect_from(server.port, "127.0.0.2");
    const int other = connect_from(server.port, "127.0.0.3");
    ASSERT_GE(full, 0);
    ASSERT_GE(other, 0);
    const std::string refused = fmt::format("print('T2 {} refused')\n", server.name);
    ASSERT_EQ(::send(full, refused.data(), refused.size(), MSG_NOSIGNAL), static_cast<ssize_t>(refused.size()));
    const std::string line = fmt::format("lua program of {} bytes refused: the programs from 127.0.0.2 waiting for "
                                         "their files to be written hold {} bytes, and at most {} may wait; send it "
                                         "again once they are written\r\n",
                                         refused.size(), lua::task::kUnwrittenPerPeer - 8, lua::task::kUnwrittenPerPeer);
    EXPECT_EQ(read_until(full, line), line);
    const std::string ran = fmt::format("print('T2 {} ran')\n", server.name);
    const std::string mark = fmt::format("T2 {} ran\t\n", server.name);
    ASSERT_EQ(::send(other, ran.data(), ran.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ran.size()));
    // The refused program printed nothing, and its refusal went to its own connection only.
    EXPECT_EQ(read_until(other, mark), mark);
    ::close(full);
    ::close(other);
  }
}

// The received programs waiting for their turn on a virtual machine are bounded in bytes, per peer address and in
// total, by the bounds of the texts waiting for their files, counted apart: each program counts its own bytes
// (the same text twice is two programs to run) and at least kTurnLeast; a program beyond either bound is refused
// with the reason and takes nothing; a place given back (the program started) frees its bytes.
TEST(LuaPrograms, ProgramsWaitingForTheirTurnAreBoundedPerAddressAndInTotal) {
  (void)programs();  // the data root
  constexpr std::size_t kPeer = lua::task::kUnwrittenPerPeer;
  constexpr std::size_t kTotal = lua::task::kUnwrittenTotal;
  constexpr std::size_t kLeast = lua::task::kTurnLeast;
  static_assert(kTotal == 2 * kPeer, "the cases below fill the total with two addresses");
  FilesUnwritable unwritable;  // the files are of no interest here: their texts leave once the write has failed
  std::vector<std::shared_ptr<const void>> turns;  // the places held, as queued programs hold them
  const auto take = [&](std::size_t size, std::string_view mark, std::string_view from) -> std::optional<std::string> {
    auto got = lua::task::to_proto({0, 1, text_of(size, mark), {}}, true, false, from);
    files_done();  // no text waits for its file: only the turns count
    if (!got) return got.error();
    turns.push_back(std::move(got->turn));
    return std::nullopt;
  };
  const auto refusal = [](std::size_t size, std::string_view from, std::size_t held, std::size_t bound) {
    return from.empty()
               ? fmt::format("lua program of {} bytes refused: the programs waiting for their turn on the virtual "
                             "machine hold {} bytes, and at most {} may wait; send it again once they have started",
                             size, held, bound)
               : fmt::format("lua program of {} bytes refused: the programs from {} waiting for their turn on the "
                             "virtual machine hold {} bytes, and at most {} may wait; send it again once they have "
                             "started",
                             size, from, held, bound);
  };
  ASSERT_EQ(take(kPeer / 2, "a", "10.0.0.2"), std::nullopt);
  ASSERT_EQ(take(kPeer / 2 - 2 * kLeast, "b", "10.0.0.2"), std::nullopt);
  {
    FilesHeld held;  // a text taken now would wait in memory for its file
    const auto over = lua::task::to_proto({0, 1, text_of(2 * kLeast + 1, "c"), {}}, true, false, "10.0.0.2");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), refusal(2 * kLeast + 1, "10.0.0.2", kPeer - 2 * kLeast, kPeer));
    EXPECT_FALSE(lua::task::read_program("", ".raw." + lua::task::md5_hex(text_of(2 * kLeast + 1, "c"))))
        << "a refused program's text waits for its file";
  }
  // Small programs count kLeast each, up to the bound.
  EXPECT_EQ(take(10, "d", "10.0.0.2"), std::nullopt);
  EXPECT_EQ(take(10, "e", "10.0.0.2"), std::nullopt);
  EXPECT_EQ(take(10, "f", "10.0.0.2"), refusal(10, "10.0.0.2", kPeer, kPeer));
  // The same text as a waiting one is another program to run; another address has its own share.
  EXPECT_EQ(take(kPeer / 2, "a", "10.0.0.2"), refusal(kPeer / 2, "10.0.0.2", kPeer, kPeer));
  EXPECT_EQ(take(kPeer / 2, "a", "10.0.0.3"), std::nullopt);
  EXPECT_EQ(take(kPeer / 2, "g", "10.0.0.3"), std::nullopt);
  EXPECT_EQ(lua::task::turns_held("10.0.0.3").of_peer, kPeer);
  EXPECT_EQ(take(1, "h", "10.0.0.4"), refusal(1, "", kTotal, kTotal));
  EXPECT_EQ(lua::task::turns_held("10.0.0.4").total, kTotal) << "a refusal took a place";
  // Places given back free their bytes.
  turns.erase(turns.begin());  // "a" of 10.0.0.2 has started
  EXPECT_EQ(take(kPeer / 2, "h", "10.0.0.4"), std::nullopt);
  turns.clear();
  EXPECT_EQ(lua::task::turns_held("10.0.0.2").of_peer, 0u);
  EXPECT_EQ(lua::task::turns_held("10.0.0.2").total, 0u);
  EXPECT_EQ(take(kPeer, "i", "10.0.0.4"), std::nullopt);
}

// While a program keeps its virtual machine busy (the single-VM server's one machine; a multi-VM connection's
// own), the programs sent behind it wait for their turn within the bound: beyond it a program is refused on its
// own connection with the reason and never runs, while another address's program is taken. Once the machine is
// free, the waiting programs run, also those of a connection that has gone, and nothing of theirs stays counted.
// Before the bound, a busy single machine let 8 connections queue 830 MB of programs in a minute.
TEST(LuaPrograms, ProgramsWaitingForABusyMachineAreBoundedAndRefusedOnTheirConnection) {
  Programs& p = programs();
  constexpr std::size_t kPeer = lua::task::kUnwrittenPerPeer;
  constexpr std::size_t kLeast = lua::task::kTurnLeast;
  constexpr int kQueued = 3;
  const auto waiting = [](const char* from) { return lua::task::turns_held(from).of_peer; };
  const auto send = [](int fd, const std::string& code) {
    return ::send(fd, code.data(), code.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(code.size());
  };
  for (const auto& server : both_servers(p)) {
    SCOPED_TRACE(server.name);
    const bool single = server.port == p.single;
    const auto go = util::paths::data_root() / fmt::format("T3 go {}", server.name);
    // The multi-VM server's machine is the connection's own: the sender keeps it busy itself. The others connect
    // once the machine is busy, so that the single machine's first line reaches none of them.
    const int blocker = connect_from(server.port, single ? "127.0.0.4" : "127.0.0.2");
    ASSERT_GE(blocker, 0);
    const std::string busy = fmt::format("T3 {} busy", server.name);
    ASSERT_TRUE(send(blocker, fmt::format("print('{}') repeat sleep(10) until io.open('{}')\n", busy, go.string())));
    ASSERT_EQ(read_until(blocker, busy + "\t\n"), busy + "\t\n");
    const int sender = single ? connect_from(server.port, "127.0.0.2") : blocker;
    const int other = connect_from(server.port, "127.0.0.3");
    ASSERT_GE(sender, 0);
    ASSERT_GE(other, 0);

    std::string ran;  // what the programs queued behind it print once they run
    for (int k = 0; k < kQueued; ++k) {
      const std::string mark = fmt::format("T3 {} queued {}", server.name, k);
      ASSERT_TRUE(send(sender, "print('" + mark + "')\n"));
      ran += mark + "\t\n";
      ASSERT_TRUE(test_support::eventually([&] { return waiting("127.0.0.2") == (k + 1) * kLeast; }))
          << waiting("127.0.0.2") << " bytes counted for " << k + 1 << " programs waiting";
    }
    // The rest of the address's share but 8 bytes, held as a waiting program holds it.
    auto rest = lua::task::to_proto({0, 1, text_of(kPeer - kQueued * kLeast - 8, server.name), {}}, true, false,
                                    "127.0.0.2");
    ASSERT_TRUE(rest) << rest.error();
    files_done();
    const std::string refused = fmt::format("print('T3 {} refused')\n", server.name);
    ASSERT_TRUE(send(sender, refused));
    const std::string line = fmt::format("lua program of {} bytes refused: the programs from 127.0.0.2 waiting for "
                                         "their turn on the virtual machine hold {} bytes, and at most {} may wait; "
                                         "send it again once they have started\r\n",
                                         refused.size(), kPeer - 8, kPeer);
    EXPECT_EQ(read_until(sender, line), line);
    rest->turn.reset();
    const std::string from_other = fmt::format("T3 {} other", server.name);
    ASSERT_TRUE(send(other, "print('" + from_other + "')\n"));
    if (single) {
      ASSERT_TRUE(test_support::eventually([&] { return waiting("127.0.0.3") == kLeast; }))
          << "another address's program was not taken";
    } else {
      EXPECT_EQ(read_until(other, from_other + "\t\n"), from_other + "\t\n");  // on its own machine
    }

    // The sender goes, then the machine is freed: what waited runs, and nothing stays counted.
    ::close(sender);
    test_support::write_text(go, "");
    if (single) {
      const std::string all = ran + from_other + "\t\n";
      EXPECT_EQ(read_until(other, all), all);
    }
    EXPECT_TRUE(test_support::eventually([&] { return lua::task::turns_held("127.0.0.2").total == 0; }))
        << lua::task::turns_held("127.0.0.2").total << " bytes still counted as waiting";
    EXPECT_EQ(waiting("127.0.0.2"), 0u);
    if (blocker != sender) ::close(blocker);
    ::close(other);
    std::filesystem::remove(go);
  }
}

}  // namespace
}  // namespace file_lua_server_test
