// The accept loop's back-off under descriptor shortage.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <vector>

#include "util/accept.hpp"

namespace file_accept_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Accept, ErrorsSortedIntoShortagesPassingAndFatal) {
  EXPECT_TRUE(util::accept::is_shortage(asio::error::no_descriptors));
  EXPECT_TRUE(util::accept::is_shortage(boost::system::error_code(ENFILE, boost::system::system_category())));
  EXPECT_TRUE(util::accept::is_shortage(asio::error::no_buffer_space));
  EXPECT_FALSE(util::accept::is_shortage(asio::error::connection_aborted));
  EXPECT_TRUE(util::accept::is_transient(asio::error::connection_aborted));
  EXPECT_FALSE(util::accept::is_transient(asio::error::bad_descriptor));
  EXPECT_FALSE(util::accept::is_transient(asio::error::operation_aborted));
}

// With every descriptor taken, a loop of accepts on a listener with a waiting connection makes a handful of
// attempts per second, not one per turn of the event loop; it serves the connection once a descriptor is free.
TEST(Accept, ExhaustedDescriptorsPauseTheLoopInsteadOfSpinning) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  for (int fd; (fd = ::dup(0)) >= 0;) hogs.push_back(fd);

  int attempts = 0;
  bool accepted = false;
  util::accept::Backoff backoff;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          ++attempts;
          if (!ec) {
            accepted = true;
            co_return;
          }
          if (!co_await backoff.after(ec)) co_return;
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(1s);
  EXPECT_FALSE(accepted);
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 12);  // 10, 20, 40, ... ms: about seven in the first second
  EXPECT_EQ(backoff.next_pause(), util::accept::Backoff::kMost);

  for (const int fd : hogs) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  io.restart();
  io.run_for(3s);
  EXPECT_TRUE(accepted);
}

TEST(Accept, RaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(util::accept::raise_descriptor_limit(), old.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Listener, accepted socket and opened socket are close-on-exec from their creation; a closed listener ends
// the accept with an error.
TEST(Accept, ListenerAcceptedAndOpenedSocketsAreCloseOnExec) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  ASSERT_FALSE(util::accept::listen(acceptor, {asio::ip::address_v4::loopback(), 0}));
  EXPECT_TRUE(close_on_exec(acceptor.native_handle()));
  asio::ip::tcp::socket client(io);
  ASSERT_FALSE(util::accept::open(client, asio::ip::tcp::v4()));
  EXPECT_TRUE(close_on_exec(client.native_handle()));
  client.connect(acceptor.local_endpoint());

  std::vector<int> accepted;
  boost::system::error_code last;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await util::accept::accept(acceptor, io.get_executor());
          if (ec) {
            last = ec;
            co_return;
          }
          accepted.push_back(s.release());
          if (accepted.size() == 2) acceptor.close();
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(200ms);
  ASSERT_EQ(accepted.size(), 1u);  // the second accept waits
  asio::ip::tcp::socket second(io);
  second.connect(acceptor.local_endpoint());
  io.run_for(500ms);
  ASSERT_EQ(accepted.size(), 2u);
  for (const int fd : accepted) {
    EXPECT_TRUE(close_on_exec(fd));
    ::close(fd);
  }
  EXPECT_TRUE(last);
}

TEST(Accept, SlotsUpToTheCapAndGivenBackWhenReleased) {
  util::accept::Slots slots(2);
  auto a = slots.take();
  auto b = slots.take();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(slots.take());
  EXPECT_EQ(slots.in_use(), 2u);
  {
    auto moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(slots.in_use(), 2u);
  }
  EXPECT_EQ(slots.in_use(), 1u);
  auto c = slots.take();
  EXPECT_TRUE(c);
  b = {};
  c = {};
  EXPECT_EQ(slots.in_use(), 0u);
}

}  // namespace
}  // namespace file_accept_test
