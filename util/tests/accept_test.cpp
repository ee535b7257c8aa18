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
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child.hpp"
#include "log_core.hpp"
#include "util/accept.hpp"
#include "util/atomic_log.hpp"
#include "util/will_exit.hpp"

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
  EXPECT_FALSE(util::accept::is_transient(boost::system::error_code(EINVAL, boost::system::system_category())));
  // A pending connection's network error comes from accept on Linux; the listener is still good.
  for (const int e : {ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EPERM}) {
    const boost::system::error_code ec(e, boost::system::system_category());
    EXPECT_TRUE(util::accept::is_transient(ec)) << ec.message();
    EXPECT_FALSE(util::accept::is_shortage(ec)) << ec.message();
  }
}

TEST(Accept, BackoffWithEqualBoundsAlwaysPausesTheSame) {
  util::accept::Backoff fixed(100ms, 100ms);
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await fixed.after(asio::error::no_descriptors));
  }, asio::detached);
  io.run();
  EXPECT_EQ(fixed.next_pause(), 100ms);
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

// With a share, one address holds at most its share of the slots while another still gets in; a mapped IPv4
// address counts as the address itself, and a slot given back returns to its address's share.
TEST(Accept, SlotsKeepEachPeerAddressToItsShare) {
  util::accept::Slots slots(4, util::accept::Slots::half(4));
  const auto one = asio::ip::make_address("127.0.0.1");
  const auto mapped = asio::ip::make_address("::ffff:127.0.0.1");
  const auto other = asio::ip::make_address("127.0.0.2");
  auto a = slots.take(one);
  auto b = slots.take(mapped);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(slots.take(one));
  EXPECT_EQ(slots.held_by(one), 2u);
  auto c = slots.take(other);
  auto d = slots.take(other);
  EXPECT_TRUE(c);
  EXPECT_TRUE(d);
  EXPECT_FALSE(slots.take(asio::ip::make_address("127.0.0.3")));  // the cap, whatever the address
  EXPECT_EQ(slots.in_use(), 4u);
  a = {};
  EXPECT_EQ(slots.held_by(one), 1u);
  auto e = slots.take(one);
  EXPECT_TRUE(e);
  b = {};
  e = {};
  EXPECT_EQ(slots.held_by(one), 0u);
  EXPECT_EQ(slots.in_use(), 2u);
  EXPECT_EQ(util::accept::Slots::half(1), 1u);
  // A place handed over from one address to another is never free in between and moves between the shares;
  // an address at its share takes none (the place is given back).
  auto g = slots.hand_over(std::move(c), one);
  EXPECT_TRUE(g);
  EXPECT_EQ(slots.held_by(other), 1u);
  EXPECT_EQ(slots.held_by(one), 1u);
  EXPECT_EQ(slots.in_use(), 2u);
  auto h = slots.take(one);
  ASSERT_TRUE(h);
  EXPECT_FALSE(slots.hand_over(std::move(d), one));
  EXPECT_EQ(slots.in_use(), 2u);
  EXPECT_EQ(slots.held_by(other), 0u);
  util::accept::Slots no_share(2);
  EXPECT_TRUE(no_share.take(one));
}

// The accept loop: connections up to the cap are handed on with their slot (close-on-exec, TCP_NODELAY), one
// beyond goes to `refuse`, a slot given back serves the next; closing the listener ends the loop with its error.
TEST(Accept, ServeHandsOnConnectionsUpToTheCapAndRefusesTheRest) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  ASSERT_FALSE(util::accept::listen(acceptor, {asio::ip::address_v4::loopback(), 0}));
  const auto at = acceptor.local_endpoint();
  auto slots = std::make_shared<util::accept::Slots>(2);
  std::vector<std::pair<asio::ip::tcp::socket, util::accept::Slots::Slot>> served;
  int refused = 0;
  bool cloexec = true, nodelay = true;
  std::optional<boost::system::error_code> ended;
  util::accept::ServeOptions options;
  options.refuse = [&](asio::ip::tcp::socket s) {
    ++refused;
    s.close();
  };
  util::accept::OnConnection on_connection = [&](asio::ip::tcp::socket s, util::accept::Slots::Slot slot) {
    EXPECT_TRUE(slot);
    cloexec = cloexec && close_on_exec(s.native_handle());
    asio::ip::tcp::no_delay nd;
    s.get_option(nd);
    nodelay = nodelay && nd.value();
    served.emplace_back(std::move(s), std::move(slot));
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    ended = co_await util::accept::serve(acceptor, slots, on_connection, options);
  }, asio::detached);

  std::vector<asio::ip::tcp::socket> clients;
  auto connect = [&] {
    clients.emplace_back(io).connect(at);
    io.run_for(100ms);
  };
  connect();
  connect();
  connect();
  EXPECT_EQ(served.size(), 2u);
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(cloexec);
  EXPECT_TRUE(nodelay);
  char byte;
  boost::system::error_code rec;
  clients[2].read_some(asio::buffer(&byte, 1), rec);
  EXPECT_EQ(rec, asio::error::eof);  // the refused client sees its connection end

  served.erase(served.begin());  // a slot given back
  connect();
  EXPECT_EQ(served.size(), 2u);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(slots->in_use(), 2u);

  EXPECT_FALSE(ended);
  acceptor.close();
  io.run_for(100ms);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
}

// The exit closes a running loop's listener (at the end of its grace period, before its final steps): a
// connection is refused from then on, one accepted before is still served, and the loop gives no failure for its
// caller to report (the process ends within the exit's final steps). In a child: the exit's flag is the process's.
TEST(Accept, AListenerClosedByTheExitRefusesNewConnectionsAndItsLoopReportsNothing) {
  const auto r = util_test::run_child([] {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    if (util::accept::listen(acceptor, {asio::ip::address_v4::loopback(), 0})) ::_exit(100);
    const auto at = acceptor.local_endpoint();
    std::vector<asio::ip::tcp::socket> served;
    bool ended = false;
    util::accept::OnConnection on_connection = [&](asio::ip::tcp::socket s, util::accept::Slots::Slot) {
      served.push_back(std::move(s));
    };
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      (void)co_await util::accept::serve(acceptor, std::make_shared<util::accept::Slots>(8), on_connection);
      ended = true;
    }, asio::detached);
    asio::ip::tcp::socket before(io);
    before.connect(at);
    io.run_for(100ms);
    const std::size_t closed = will_exit::detail::close_listeners();
    asio::ip::tcp::socket after(io);
    boost::system::error_code ec;
    after.connect(at, ec);
    io.run_for(100ms);
    char byte = 0;
    boost::system::error_code wec, rec;
    asio::write(before, asio::buffer("x", 1), wec);
    if (!served.empty()) asio::read(served.front(), asio::buffer(&byte, 1), rec);
    std::printf("closed %zu, served %zu, after: %s, the loop %s, before: %s\n", closed, served.size(),
                ec == asio::error::connection_refused ? "refused" : ec ? ec.message().c_str() : "accepted",
                ended ? "ended" : "waits", !wec && !rec && byte == 'x' ? "served" : "gone");
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "closed 1, served 1, after: refused, the loop waits, before: served\n");
}

// Refusals are logged at most once per address per second: an address's first at once, the rest of its second
// folded into one line at the second's end (the newest's text and their count); an IPv4 address mapped into
// IPv6 is the same address, an unknown one an address of its own; an address forgotten after a quiet second is
// logged at once again.
TEST(Accept, RefusalsAreLoggedOncePerAddressPerSecondWithTheCountFoldedIn) {
  const auto r = util_test::run_child([] {
    atomic_log::init(3);
    asio::io_context io;
    const util::accept::RefusalLog refusals(io.get_executor(), "t");
    const auto a = asio::ip::make_address("127.0.0.2");
    const auto mapped = asio::ip::make_address("::ffff:127.0.0.2");
    for (int i = 0; i < 100; ++i) refusals.note(i % 2 == 0 ? a : mapped, "a " + std::to_string(i));
    refusals.note(asio::ip::make_address("127.0.0.3"), "b 0");
    refusals.note(std::nullopt, "unknown 0");
    refusals.note(std::nullopt, "unknown 1");
    io.run();  // ends once every address is forgotten
    refusals.note(a, "a again");
    for (int i = 0; i < 100 && !util::log::detail::queue().empty(); ++i) ::usleep(50'000);
    ::usleep(300'000);
  });
  ASSERT_EQ(r.exit_code, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "WARN t - a 0");
  EXPECT_EQ(lines[1], "WARN t - b 0");
  EXPECT_EQ(lines[2], "WARN t - unknown 0");
  std::sort(lines.begin() + 3, lines.begin() + 5);
  EXPECT_TRUE(lines[3].starts_with("WARN t - a 99 (99 refusals of this address in the last ") &&
              lines[3].ends_with(" s)"))
      << lines[3];
  EXPECT_TRUE(lines[4].starts_with("WARN t - unknown 1 (1 refusal of this address in the last ") &&
              lines[4].ends_with(" s)"))
      << lines[4];
  EXPECT_EQ(lines[5], "WARN t - a again");
}

// Why a connection was refused: its address's share, or the cap.
TEST(Accept, RefusalReasonNamesTheShareOrTheCap) {
  util::accept::Slots slots(4, 2);
  const auto a = asio::ip::make_address("127.0.0.2");
  auto x = slots.take(a);
  auto y = slots.take(a);
  EXPECT_EQ(util::accept::refusal_reason(slots, a), "its address holds 2 of the 4 connections");
  EXPECT_EQ(util::accept::refusal_reason(slots, asio::ip::make_address("127.0.0.3")), "4 connections open");
  EXPECT_EQ(util::accept::refusal_reason(slots, std::nullopt), "4 connections open");
}

// Which place a newcomer takes once every place is held, or its address holds its share: rows of takes, one letter
// an address ("a" is A mapped into IPv6), with the takes whose holder only finishes, and the takes whose places
// are taken back, in order.
TEST(Accept, EvictingTakesBackFromTheAddressThatHoldsTheMost) {
  const auto address = [](char c) {
    if (c == 'a') return asio::ip::make_address("::ffff:127.0.0.1");
    return asio::ip::make_address(fmt::format("127.0.0.{}", c - 'A' + 1));
  };
  const struct {
    const char* what;
    std::size_t cap;
    std::size_t share;
    std::string takes;
    std::vector<std::size_t> finishing;
    std::vector<std::size_t> taken_back;
  } cases[] = {
      {"below the cap", 3, 0, "ABA", {}, {}},
      {"an address alone: its own oldest", 2, 0, "AAAA", {}, {0, 1}},
      {"a newcomer of another address: the oldest of the one that holds the most", 4, 0, "AAABB", {}, {0}},
      {"a tie with the newcomer's own address: its own", 4, 0, "AABBBA", {}, {2, 0}},
      {"a new address among single places: the oldest of them", 3, 0, "ABCD", {}, {0}},
      {"a flood of one address never takes another's", 4, 0, "BAAAAAAA", {}, {1, 2, 3, 4}},
      {"an answered place goes first", 3, 0, "AAAAA", {1}, {1, 0}},
      {"an answered place of another address does not", 4, 0, "BAAAB", {0}, {1}},
      {"a mapped address is the address", 3, 0, "BaAC", {}, {1}},
      {"at its share, an address takes its own though places are free", 4, 2, "AAAABB", {}, {0, 1}},
      {"shares held, a new address: the oldest of the holders", 4, 2, "AAAABBC", {}, {0, 1, 2}},
      {"a share of one", 3, 1, "AAB", {}, {0}},
  };
  for (const auto& c : cases) {
    util::accept::Evicting places(c.cap, c.share);
    std::vector<std::size_t> taken_back;
    std::vector<util::accept::Evicting::Place> held;
    for (std::size_t i = 0; i < c.takes.size(); ++i) {
      held.push_back(places.take(address(c.takes[i]), [&taken_back, i] { taken_back.push_back(i); }));
      EXPECT_TRUE(held.back()) << c.what;
      if (std::ranges::find(c.finishing, i) != c.finishing.end()) held.back().finishing();
    }
    EXPECT_EQ(taken_back, c.taken_back) << c.what;
    EXPECT_EQ(places.in_use(), c.takes.size() - c.taken_back.size()) << c.what;
  }
}

// A place given back makes room without taking another back; one taken back counts no more, also when its holder
// lets go of it later; the holders are told outside the lock, and all of them when every place is taken back.
TEST(Accept, EvictingCountsEachPlaceOnce) {
  util::accept::Evicting places(2);
  const auto a = asio::ip::make_address("127.0.0.2");
  const auto b = asio::ip::make_address("127.0.0.3");
  int told = 0;
  const auto tell = [&] {
    ++told;
    EXPECT_LE(places.in_use(), 2u);  // would deadlock under the lock
  };
  auto x = places.take(a, tell);
  auto y = places.take(a, tell);
  x = {};
  EXPECT_EQ(places.in_use(), 1u);
  auto z = places.take(b, tell);
  EXPECT_EQ(told, 0);
  auto w = places.take(b, tell);  // B would hold 2, A holds 1: B's own
  EXPECT_EQ(told, 1);
  EXPECT_EQ(places.held_by(a), 1u);
  EXPECT_EQ(places.held_by(b), 1u);
  z = {};  // taken back already
  EXPECT_EQ(places.in_use(), 2u);
  places.take_back_all();
  EXPECT_EQ(told, 3);
  EXPECT_EQ(places.in_use(), 0u);
  y = {};
  w = {};
  EXPECT_EQ(places.in_use(), 0u);
  EXPECT_FALSE(util::accept::Evicting(0).take(a, tell));
}

}  // namespace
}  // namespace file_accept_test
