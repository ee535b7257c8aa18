// The multi_devices area over the discovery service browsing on loopback: announced peers are listed in name
// order with their address and MAC; without a browser the list is empty.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvik/multi_devices.pb.h"
#include "rc/error.hpp"
#include "services_rig.hpp"
#include "task/discover.hpp"

namespace file_multi_devices_methods_test {
namespace {

using namespace areas_test;
namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
namespace dns = velmar::tool::mdns_sd::dns;

// Network byte order, high byte first: 0x1234 is written as 0x12, 0x34.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
// Writes each label behind its length and ends with a zero byte: "ab.local" becomes 2, ab, 5,
// local, 0. A label must stay within the 63 bytes DNS allows.
void put_name(Bytes& b, std::string_view dotted) {
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    const auto label = dotted.substr(0, dot);
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  b.push_back(0);
}
void put_record(Bytes& b, std::string_view name, std::uint16_t type, const Bytes& data) {
  put_name(b, name);
  put16(b, type);
  put16(b, 1);
  // The TTL is a 32-bit field written as two halves; this is the upper one.
  put16(b, 0);
  put16(b, 120);  // TTL
  // The length comes just before the data and must match it, or the reader would lose the start of
  // the next record.
  put16(b, static_cast<std::uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}

/// A response announcing `instance` (pointer, service, text "mac=...", IPv4 address), names uncompressed.
Bytes announcement(const std::string& instance, Bytes address, const std::string& mac) {
  // The header announces four answers, which has to match the four records put below.
  Bytes b = {0, 0, 0x84, 0, 0, 0, 0, 4, 0, 0, 0, 0};
  const std::string full = instance + "._orvik._tcp.local";
  const std::string host = instance + "-host.local";
  // The records form a chain: the pointer leads to the full instance name, the service record
  // under that name leads to the host, and the address is filed under the host.
  Bytes ptr;
  put_name(ptr, full);
  put_record(b, "_orvik._tcp.local", dns::kTypePtr, ptr);
  Bytes srv = {0, 0, 0, 0, 0x0F, 0xA0};
  put_name(srv, host);
  put_record(b, full, dns::kTypeSrv, srv);
  // The text entry starts with its own length: 4 for "mac=" plus the MAC, so 9 for "aa:bb".
  Bytes txt = {static_cast<std::uint8_t>(4 + mac.size()), 'm', 'a', 'c', '='};
  txt.insert(txt.end(), mac.begin(), mac.end());
  put_record(b, full, dns::kTypeTxt, txt);
  put_record(b, host, dns::kTypeA, address);
  return b;
}

TEST(MultiDevicesArea, ListsTheAnnouncedPeersInNameOrder) {
  services();
  // Has to come before the browser is replaced below, as the service object is shared.
  EXPECT_EQ(ok("discover_robots"), R"({"devices":[]})");  // the services' browser is switched off

  // Never freed: the Discover built on it is handed to the shared services and outlives this test.
  auto* io = new asio::io_context();
  std::thread([io] {
    auto guard = asio::make_work_guard(*io);
    io->run();
  }).detach();
  asio::io_context peer_io;
  // Port 0 lets the system choose a free port, which is then given to the browser as the place to
  // send its question.
  udp::socket peer(peer_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  ASSERT_EQ(::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  velmar::tool::mdns_sd::BrowseOptions options;
  options.listen_address = "127.0.0.1";
  options.listen_port = 0;
  options.query_address = "127.0.0.1";
  options.query_port = peer.local_endpoint().port();
  auto d = velmar::tool::mdns_sd::Discover::create(false, *io, options);
  ASSERT_TRUE(d);
  services().discover = std::make_shared<velmar::tool::mdns_sd::Discover>(std::move(*d));

  Bytes buf(1500);
  udp::endpoint from;
  ASSERT_GT(peer.receive_from(asio::buffer(buf), from), 0u);  // the browser's question tells where it listens
  // Sent in reverse name order, so a list in order of arrival would fail the checks below.
  peer.send_to(asio::buffer(announcement("zeta", {192, 168, 77, 1}, "aa:bb")), from);
  peer.send_to(asio::buffer(announcement("alpha", {10, 200, 0, 9}, "cc:dd")), from);
  // The datagrams are handled on the other thread, so both peers must be in the table before the
  // list is asked for.
  ASSERT_TRUE(eventually([] { return services().discover->table()->size() == 2u; }));

  const auto list = parse<orvik::multi_devices::DiscoverRobotsResponse>(ok("discover_robots"));
  ASSERT_EQ(list.devices_size(), 2);
  EXPECT_EQ(list.devices(0).name(), "alpha");
  EXPECT_EQ(list.devices(0).ip(), "10.200.0.9");
  EXPECT_EQ(list.devices(0).mac(), "cc:dd");
  EXPECT_EQ(list.devices(1).name(), "zeta");
  EXPECT_EQ(list.devices(1).ip(), "192.168.77.1");
  EXPECT_EQ(list.devices(1).mac(), "aa:bb");
}

}  // namespace
}  // namespace file_multi_devices_methods_test
