// Peer discovery on the network: the mDNS socket with its asking and receiving coroutines, and the pings of
// get_devices. The codec, the browser and the table rules are in dns_sd.cpp.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "task/discover.hpp"
#include "util/log.hpp"
#include "util/accept.hpp"

namespace velmar::tool::mdns_sd {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLogTarget = "velmar::tool::mdns_sd";
/// Largest message read (mDNS allows up to 9000 bytes).
constexpr std::size_t kMaxMessage = 9000;
/// The asking interval starts at one second and doubles up to one hour, as for continuous mDNS queries.
constexpr std::chrono::seconds kFirstAsk{1};
constexpr std::chrono::seconds kLastAsk{3600};
constexpr int kMulticastHops = 255;
constexpr int kPings = 3;
constexpr std::chrono::milliseconds kPingWait{200};
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;

using Socket = std::shared_ptr<udp::socket>;

asio::awaitable<void> ask(Socket sock, udp::endpoint to, std::vector<std::uint8_t> query) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto wait = kFirstAsk;
  while (sock->is_open()) {
    // A failed send (no route yet) is tried again at the next turn.
    co_await sock->async_send_to(asio::buffer(query), to, asio::as_tuple(asio::use_awaitable));
    timer.expires_after(wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    wait = std::min(wait * 2, kLastAsk);
  }
}

/// The browse stream and the table task in one: each received message goes through the browser, each event
/// into the table, each changed table out whole. Ends when the socket fails.
asio::awaitable<void> browse(Socket sock, Browser browser, util::watch::Watch<Table> cell) {
  Table table;
  std::vector<std::uint8_t> buf(kMaxMessage);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::connection_refused) continue;  // a port-unreachable answer to one of our queries
    if (ec) break;
    const auto m = dns::decode(std::span<const std::uint8_t>(buf.data(), n));
    if (!m) continue;  // not a message we can read: ignored
    for (const auto& ev : browser.on_message(*m)) {
      if (apply_event(table, ev, now_seconds())) cell.send(table);
    }
  }
  util::log::error(kLogTarget, "mDNS Discover exit");
  boost::system::error_code ignored;
  sock->close(ignored);
}

using IcmpProtocol = asio::generic::datagram_protocol;

IcmpProtocol icmp_v4() { return IcmpProtocol(AF_INET, IPPROTO_ICMP); }

std::uint16_t checksum(std::span<const std::uint8_t> b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    sum += static_cast<std::uint32_t>(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0U);
  }
  while ((sum >> 16) != 0) sum = (sum & 0xFFFFU) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

/// Up to three echo requests to `a`, each waiting kPingWait for its reply: true at the first reply, false when
/// none comes; nothing when no ping socket can be opened. The kernel's ping socket sets the identifier (its
/// local port) and delivers only the replies to this socket.
asio::awaitable<std::optional<bool>> ping(std::array<std::uint8_t, 4> a) {
  auto ex = co_await asio::this_coro::executor;
  IcmpProtocol::socket s(ex);
  boost::system::error_code ec;
  ec = util::accept::open(s, icmp_v4());  // close-on-exec: no child keeps it
  if (ec) co_return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, a.data(), a.size());
  const IcmpProtocol::endpoint to(&sa, sizeof sa, IPPROTO_ICMP);
  std::array<std::uint8_t, 64> reply{};
  for (int seq = 0; seq < kPings; ++seq) {
    std::array<std::uint8_t, 10> req{kEchoRequest, 0, 0, 0, a[2], a[3], 0, static_cast<std::uint8_t>(seq), a[2], a[3]};
    const std::uint16_t sum = checksum(req);
    req[2] = static_cast<std::uint8_t>(sum >> 8);
    req[3] = static_cast<std::uint8_t>(sum & 0xFFU);
    asio::steady_timer deadline(ex, kPingWait);
    auto [send_ec, sent] = co_await s.async_send_to(asio::buffer(req), to, asio::as_tuple(asio::use_awaitable));
    if (send_ec) {
      co_await deadline.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    for (;;) {
      auto got = co_await (s.async_receive(asio::buffer(reply), asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 1) break;  // this request's time is up
      const auto [recv_ec, n] = std::get<0>(got);
      if (recv_ec) {
        co_await deadline.async_wait(asio::as_tuple(asio::use_awaitable));
        break;
      }
      if (n >= 8 && reply[0] == kEchoReply && reply[6] == 0 && reply[7] == seq) co_return true;
    }
  }
  co_return false;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return addr.to_bytes();
}

}  // namespace

Discover Discover::disabled() {
  util::watch::Watch<Table> cell(Table{});
  return Discover(cell.subscribe());  // the writing side goes at once: the table stays empty
}

std::optional<Discover> Discover::create(bool disable, asio::io_context& io, const BrowseOptions& options) {
  if (disable) return disabled();
  util::watch::Watch<Table> cell(Table{});
  auto rx = cell.subscribe();

  boost::system::error_code ec;
  const auto listen = asio::ip::make_address(options.listen_address, ec);
  if (ec) return std::nullopt;
  const auto group = asio::ip::make_address(options.query_address, ec);
  if (ec) return std::nullopt;
  const auto query = dns::encode_query(options.service_type, dns::kTypePtr);
  if (!query) return std::nullopt;
  // One strand for the socket's two coroutines: the asking one and the receiving one.
  const auto strand = asio::make_strand(io);
  auto sock = std::make_shared<udp::socket>(strand);
  const udp::endpoint local(listen, options.listen_port);
  ec = util::accept::open(*sock, local.protocol());  // close-on-exec: no child keeps it
  if (!ec) sock->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) sock->bind(local, ec);
  if (!ec && group.is_multicast()) {
    sock->set_option(asio::ip::multicast::join_group(group), ec);
    if (!ec) sock->set_option(asio::ip::multicast::hops(kMulticastHops), ec);
  }
  if (ec) {
    util::log::warn(kLogTarget, "mDNS socket: {}", ec.message());
    return std::nullopt;
  }
  asio::co_spawn(strand, ask(sock, udp::endpoint(group, options.query_port), *query), asio::detached);
  asio::co_spawn(strand, browse(sock, Browser(options.service_type), std::move(cell)), asio::detached);
  return Discover(std::move(rx));
}

asio::awaitable<std::vector<orvik::multi_devices::DeviceInfo>> Discover::get_devices() const {
  const auto snapshot = table_.borrow();
  auto list = device_list(*snapshot, now_seconds());
  if (list.empty()) co_return list;
  auto ex = co_await asio::this_coro::executor;
  {
    IcmpProtocol::socket probe(ex);
    boost::system::error_code ec;
    ec = util::accept::open(probe, icmp_v4());
    if (ec) co_return list;  // no ping sockets here: online as the table says
  }
  using Op = decltype(asio::co_spawn(ex, ping({}), asio::deferred));
  std::vector<Op> ops;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto a = parse_ipv4(list[i].ip());
    if (!a) continue;  // not an address: online unchanged
    ops.push_back(asio::co_spawn(ex, ping(*a), asio::deferred));
    which.push_back(i);
  }
  if (ops.empty()) co_return list;
  auto [order, failures, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t k = 0; k < which.size(); ++k) {
    if (!failures[k] && results[k]) list[which[k]].set_online(*results[k]);
  }
  co_return list;
}

}  // namespace velmar::tool::mdns_sd
