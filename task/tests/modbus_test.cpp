// The Modbus pool against a real Modbus TCP server on loopback: shared connections, the request discipline
// (time limits, retries, spacing, failure counting) and reconnection.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <future>

#include "task/testing/modbus_server.hpp"
#include "rc/serial.hpp"
#include "task/testing/services.hpp"
#include "task/modbus.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_modbus_test {
namespace {

namespace mb = velmar::tool::modbus;
using controller::cmd::state::IoKind;
using Server = task_test::ModbusServer;
using task_test::run;

std::shared_ptr<velmar::tool::serial::SerialPool> serial_pool() {
  return {std::shared_ptr<void>{}, &velmar::tool::serial::pool()};
}

IoKind io_kind(const velmar::Error& e) {
  const auto* io = e.io_error();
  return io == nullptr ? IoKind::Other : io->kind;
}

mb::Context get(mb::ModbusPool& pool, const mb::Address& a) {
  auto ctx = run(pool.get(a));
  EXPECT_TRUE(ctx) << ctx.error().display();
  return *ctx;
}

TEST(ModbusPool, OneConnectionPerAddressWithItsOwnUnitIdPerCopy) {
  Server server;
  server.set_register(3, 42);
  mb::ModbusPool pool(serial_pool());
  const auto file = test_support::temp_path("task_modbus_open.log");
  test_support::LogCapture log(file);
  auto a = get(pool, server.address());
  auto b = get(pool, server.address());
  EXPECT_TRUE(a.same_connection(b));
  EXPECT_EQ(a.timeout(), mb::kDefaultTimeout);
  EXPECT_EQ(a.retry(), 0u);
  a.set_slave(3);
  b.set_slave(9);
  EXPECT_EQ(run(a.read_holding_registers(3, 1)).value(), std::vector<std::uint16_t>{42});
  EXPECT_EQ(run(b.read_holding_registers(3, 2)).value(), (std::vector<std::uint16_t>{42, 0}));
  EXPECT_EQ(server.units(), (std::vector<std::uint8_t>{3, 9}));
  EXPECT_EQ(server.connections(), 1);
  // Settings are the connection's: a change through one copy shows in every copy.
  run(b.set_retry(2));
  run(b.set_timeout(250));
  EXPECT_EQ(a.retry(), 2u);
  EXPECT_EQ(a.timeout(), 250u);
  // Writes, and a fresh copy from the pool keeps unit id 0.
  ASSERT_TRUE(run(a.write_multiple_registers(10, {1, 2, 3})));
  ASSERT_TRUE(run(a.write_single_register(20, 7)));
  EXPECT_EQ(server.holding(11), 2);
  EXPECT_EQ(server.holding(20), 7);
  ASSERT_TRUE(run(a.write_single_coil(5, true)));
  ASSERT_TRUE(run(a.write_multiple_coils(6, {true, false, true})));
  EXPECT_EQ(run(a.read_coils(5, 4)).value(), (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(get(pool, server.address()).slave(), 0);
  EXPECT_TRUE(log.wait_for("INFO velmar::tool::modbus - open modbus Tcp(127.0.0.1:" +
                           std::to_string(server.address().port) + ")"))
      << log.text();
}

TEST(ModbusPool, AddressDebugForms) {
  const struct {
    mb::Address a;
    std::string text;
  } cases[] = {
      {mb::Rtu{"/dev/ttyUSB0"}, "Rtu(\"/dev/ttyUSB0\")"},
      {mb::Tcp{boost::asio::ip::make_address("192.168.1.20"), 502}, "Tcp(192.168.1.20:502)"},
      {mb::Tcp{boost::asio::ip::make_address("::1"), 502}, "Tcp([::1]:502)"},
      {mb::Flange{true}, "Flange { simu: true }"},
      {mb::RobotIo{false}, "RobotIo { simu: false }"},
      {mb::FlangeIo{true}, "FlangeIo { simu: true }"},
      {mb::ExtraIo{false}, "ExtraIo { simu: false }"},
  };
  for (const auto& c : cases) EXPECT_EQ(mb::debug(c.a), c.text);
}

TEST(ModbusPool, ExceptionRepliesAndRefusals) {
  Server server;
  mb::ModbusPool pool(serial_pool());
  auto ctx = get(pool, server.address());
  server.set_mode(Server::Mode::Exception);
  auto r = run(ctx.read_input_registers(0, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), velmar::Error::Kind::Io);
  EXPECT_EQ(ctx.failures(), 0u);  // an exception reply is an answer

  // Nothing listens: the error, and nothing is stored.
  const mb::Tcp closed{boost::asio::ip::make_address("127.0.0.1"), 1};
  auto refused = run(pool.get(closed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(io_kind(refused.error()), IoKind::ConnectionRefused);
}

TEST(ModbusPool, TimeOutsAndRetriesThenReconnection) {
  Server server;
  mb::ModbusPool pool(serial_pool());
  auto ctx = get(pool, server.address());
  run(ctx.set_timeout(20));
  server.set_mode(Server::Mode::Silent);

  // retry 2: three attempts, then "timed out"; the count is of requests, not attempts.
  run(ctx.set_retry(2));
  auto r = run(ctx.read_holding_registers(0, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(io_kind(r.error()), IoKind::TimedOut);
  // The silent server counts a request when its thread reads it, which a loaded machine may do after the
  // client's 20 ms have passed.
  task_test::eventually([&] { return server.requests() >= 3; });
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(ctx.failures(), 1u);

  run(ctx.set_retry(0));
  for (int i = 1; i < 10; ++i) ASSERT_FALSE(run(ctx.read_holding_registers(0, 1)));
  task_test::eventually([&] { return server.requests() >= 12; });
  EXPECT_EQ(server.requests(), 12);  // retry 0: exactly one attempt each
  EXPECT_EQ(ctx.failures(), 10u);
  EXPECT_FALSE(ctx.is_connected());

  // The next get opens a new connection, with fresh settings.
  server.set_mode(Server::Mode::Reply);
  auto fresh = get(pool, server.address());
  EXPECT_FALSE(fresh.same_connection(ctx));
  // Connected before the server's thread has counted the accept, on a loaded machine.
  task_test::eventually([&] { return server.connections() >= 2; });
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(fresh.timeout(), mb::kDefaultTimeout);
  EXPECT_TRUE(run(fresh.read_holding_registers(0, 1)));

  // A dead connection that cannot be replaced: the stale one comes back, without an error.
  run(fresh.set_timeout(20));
  server.set_mode(Server::Mode::Silent);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(run(fresh.read_holding_registers(0, 1)));
  EXPECT_FALSE(fresh.is_connected());
  server.stop_listening();
  auto stale = get(pool, server.address());
  EXPECT_TRUE(stale.same_connection(fresh));
  EXPECT_EQ(server.connections(), 2);
}

TEST(ModbusPool, ClosedOrResetConnectionIsOpenedAgainByTheNextRequest) {
  Server server;
  mb::ModbusPool pool(serial_pool());
  auto ctx = get(pool, server.address());
  // Every failure this case looks for is a closed connection, never a time-out: a loaded machine may take
  // longer than the default 600 ms to answer.
  run(ctx.set_timeout(60000));
  ASSERT_TRUE(run(ctx.read_holding_registers(0, 1)));

  // The peer closed the idle connection: the next request connects again and is answered.
  server.drop_clients();
  task_test::eventually([&] { return server.connections() == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto r = run(ctx.read_holding_registers(0, 1));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(server.connections(), 2);

  // The peer closes the connection on a request: that request fails (not counted as an answer), the next
  // one connects again.
  server.set_mode(Server::Mode::Drop);
  auto failed = run(ctx.read_holding_registers(0, 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), velmar::Error::Kind::Io);
  EXPECT_EQ(ctx.failures(), 1u);
  server.set_mode(Server::Mode::Reply);
  auto again = run(ctx.read_holding_registers(0, 1));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(ctx.failures(), 0u);
  EXPECT_EQ(server.connections(), 3);
  EXPECT_TRUE(ctx.same_connection(get(pool, server.address())));
}

TEST(ModbusPool, RequestsOnOneConnectionAreSpaced) {
  Server server;
  mb::ModbusPool pool(serial_pool());
  auto ctx = get(pool, server.address());
  boost::asio::io_context io;
  std::vector<std::chrono::steady_clock::time_point> done;
  auto one = [&](mb::Context c) -> boost::asio::awaitable<void> {
    auto r = co_await c.read_holding_registers(0, 1);
    EXPECT_TRUE(r);
    done.push_back(std::chrono::steady_clock::now());
  };
  boost::asio::co_spawn(io, one(ctx), boost::asio::detached);
  boost::asio::co_spawn(io, one(ctx), boost::asio::detached);
  io.run();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_GE(done[1] - done[0], mb::kSpacing);
  EXPECT_EQ(server.requests(), 2);
}

TEST(ModbusPool, TimeoutZeroWaitsForTheAnswer) {
  Server server;
  mb::ModbusPool pool(serial_pool());
  auto ctx = get(pool, server.address());
  run(ctx.set_timeout(0));
  server.set_register(0, 5);
  auto r = run(ctx.read_holding_registers(0, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front(), 5);
}


namespace rtu {

/// Pooled serial ports keep the executor that opened them: the RTU cases run on this one.
boost::asio::io_context& serial_io() {
  static auto* runtime = new task_test::Runtime();  // outlives the pooled ports
  return runtime->io;
}

template <class T>
std::future<T> start(boost::asio::awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  auto hold = [](boost::asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> keep) -> boost::asio::awaitable<void> {
    keep->set_value(co_await std::move(inner));
  };
  boost::asio::co_spawn(serial_io(), hold(std::move(a), p), boost::asio::detached);
  return f;
}

std::uint16_t crc16(const std::vector<std::uint8_t>& b) {
  std::uint16_t crc = 0xFFFF;
  for (const auto byte : b) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

std::vector<std::uint8_t> framed(std::vector<std::uint8_t> b) {
  const auto crc = crc16(b);
  b.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  b.push_back(static_cast<std::uint8_t>(crc >> 8));
  return b;
}

/// What arrives on `fd` within `ms`, up to `n` bytes.
std::vector<std::uint8_t> receive(int fd, std::size_t n, int ms = 2000) {
  std::vector<std::uint8_t> out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    std::uint8_t buf[64];
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

TEST(ModbusRtu, RequestsOverAPooledSerialPort) {
  test_support::TempRootWithDev dev;  // the pseudo-terminal lives under the real /dev
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string name = ::ptsname(master);
  const auto file = test_support::temp_path("task_modbus_rtu.log");
  test_support::LogCapture log(file);

  mb::ModbusPool pool(serial_pool());
  auto ctx = start(pool.get(mb::Rtu{name})).get();
  ASSERT_TRUE(ctx) << ctx.error().display();
  EXPECT_EQ(ctx->slave(), 0);
  ctx->set_slave(5);
  auto reply = start(ctx->read_holding_registers(1, 2));
  EXPECT_EQ(receive(master, 8), framed({5, 3, 0, 1, 0, 2}));
  const auto answer = framed({5, 3, 4, 0, 42, 0, 7});
  ASSERT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  auto regs = reply.get();
  ASSERT_TRUE(regs) << regs.error().display();
  EXPECT_EQ(*regs, (std::vector<std::uint16_t>{42, 7}));

  // A quiet line: the request runs out of time.
  auto quiet = start([](mb::Context c) -> boost::asio::awaitable<velmar::Result<std::vector<bool>>> {
    co_await c.set_timeout(30);
    co_return co_await c.read_coils(0, 1);
  }(*ctx));
  auto timed_out = quiet.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(io_kind(timed_out.error()), IoKind::TimedOut);
  (void)receive(master, 8, 50);

  // Direct serial use of the same port shares the open port: it is opened once.
  auto port = start(velmar::tool::serial::pool().get(name)).get();
  ASSERT_TRUE(port);
  ASSERT_TRUE(start(port->write({'h', 'i'})).get());
  EXPECT_EQ(receive(master, 2), (std::vector<std::uint8_t>{'h', 'i'}));
  const std::string needle = "open serial \"" + name + "\"";
  ASSERT_TRUE(log.wait_for(needle));
  const std::string text = log.text();
  EXPECT_EQ(text.find(needle), text.rfind(needle)) << text;
  ::close(master);
}

}  // namespace rtu

}  // namespace
}  // namespace file_modbus_test
