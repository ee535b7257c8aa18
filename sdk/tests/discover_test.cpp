// Discovery's bookkeeping fed with DNS-SD answers built here: which address a controller is listed with as its
// host announces, moves and withdraws addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discover.hpp"

namespace file_discover_test {
namespace {

using namespace std::chrono_literals;
using orvik_sdk::detail::mdns::Browse;

// Checks how Browse picks one address per controller from multicast DNS answers. Small builders
// put together raw response packets in memory, record by record, and the tests pass them to
// on_packet with chosen times, then compare what devices() lists. Time is an argument, so expiry
// and cache flushes are tested without sleeping. The first test runs a table of packet sequences,
// each on a fresh Browse; the second feeds packets that must leave no trace.
constexpr std::uint16_t kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33;

// Writes a name in DNS wire form, each label after its length byte and a zero at the end:
// "r1.local" becomes 2 r1 5 local 0. Names are written out in full, without compression pointers.
void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
}

// Big-endian, as DNS requires. The parameter is 32 bits wide so that lengths and halves of a TTL
// can be passed without a cast; higher bits are cut off.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

/// A response of answer records.
struct Msg {
  // The 12-byte DNS header. 0x84 in byte 2 marks an authoritative response, and byte 7 is the low
  // byte of the answer count, which rr() raises for each record.
  std::vector<std::uint8_t> bytes = {0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0};

  Msg& rr(std::string_view owner, std::uint16_t type, std::vector<std::uint8_t> data, bool flush = false,
          std::uint32_t ttl = 120) {
    put_name(bytes, owner);
    put16(bytes, type);
    // Class IN, with the top bit set for the mDNS cache flush, which says that this record
    // replaces older ones of its name and type.
    put16(bytes, flush ? 0x8001 : 0x0001);
    // The 32-bit TTL goes out as two halves: 120 gives 0 and 120.
    put16(bytes, ttl >> 16);
    put16(bytes, ttl & 0xffff);
    put16(bytes, static_cast<std::uint32_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    ++bytes[7];
    return *this;
  }
  /// PTR, SRV and TXT of an instance on `host`; `mac` empty: no TXT.
  Msg& service(std::string_view instance, std::string_view host, std::string_view mac) {
    const std::string full = std::string(instance) + "._orvik._tcp.local";
    std::vector<std::uint8_t> ptr;
    put_name(ptr, full);
    rr("_orvik._tcp.local", kPtr, ptr);
    // Priority 0, weight 0 and port 0x0bd6, which is 3030; the host name follows.
    std::vector<std::uint8_t> srv = {0, 0, 0, 0, 0x0b, 0xd6};
    put_name(srv, host);
    rr(full, kSrv, srv, true);
    if (!mac.empty()) {
      const std::string entry = "mac=" + std::string(mac);
      // A TXT string starts with its length in one byte: "mac=aa" gives 6.
      std::vector<std::uint8_t> txt = {static_cast<std::uint8_t>(entry.size())};
      txt.insert(txt.end(), entry.begin(), entry.end());
      rr(full, kTxt, txt, true);
    }
    return *this;
  }
  Msg& a(std::string_view host, std::vector<std::uint8_t> addr, bool flush, std::uint32_t ttl = 120) {
    // The size decides the record type: 4 bytes make an A record, anything else AAAA. It is read
    // before `addr` is moved from.
    const std::uint16_t type = addr.size() == 4 ? kA : kAaaa;
    return rr(host, type, std::move(addr), flush, ttl);
  }
};

std::vector<std::uint8_t> v6(std::uint8_t last) {
  std::vector<std::uint8_t> a = {0x20, 0x01, 0x0d, 0xb8};
  // Zeros up to 15 bytes and then the last one make 16, so v6(1) is 2001:db8::1.
  a.resize(15, 0);
  a.push_back(last);
  return a;
}

struct Step {
  // Offset from the start of the case, not from the step before.
  Browse::Clock::duration at;
  Msg msg;
};

struct Case {
  std::string what;
  std::vector<Step> steps;
  std::vector<std::string> want;  // "name mac ip" in the order first resolved
};

TEST(SdkDiscovery, ControllersAreListedAtTheAddressTheyAnnouncedLast) {
  const std::string host = "r1.local";
  const Case cases[] = {
      {"the private IPv4 address among others; a host with none is not listed",
       {{0s, Msg().service("r1", host, "aa").a(host, {169, 254, 1, 2}, true).a(host, v6(1), true)
                 .a(host, {192, 168, 1, 20}, true)},
        {0s, Msg().service("r2", "r2.local", "bb").a("r2.local", {8, 8, 8, 8}, true).a("r2.local", {169, 254, 9, 9}, true)}},
       {"r1 aa 192.168.1.20"}},
      {"a unique address replaced by a later announcement (cache flush); the mac stays the first",
       {{0s, Msg().service("r1", host, "aa").a(host, {192, 168, 1, 20}, true)},
        {2s, Msg().service("r1", host, "cc").a(host, {192, 168, 1, 30}, true)}},
       {"r1 aa 192.168.1.30"}},
      {"the new address alone, after the old one's announcement was flushed",
       {{0s, Msg().service("r1", host, "aa").a(host, {10, 1, 1, 1}, true)},
        {3s, Msg().a(host, {172, 16, 0, 7}, true)}},
       {"r1 aa 172.16.0.7"}},
      {"a shared address announced later is preferred; the earlier stays valid",
       {{0s, Msg().service("r1", host, "aa").a(host, {192, 168, 1, 20}, false)},
        {1s, Msg().a(host, {10, 0, 0, 9}, false)}},
       {"r1 aa 10.0.0.9"}},
      {"records of one set sent within a second stay together; a withdrawn address gives way to the other",
       {{0s, Msg().service("r1", host, "aa").a(host, {10, 0, 0, 5}, true)},
        {500ms, Msg().a(host, {192, 168, 1, 9}, true)},
        {800ms, Msg().a(host, {192, 168, 1, 9}, true, 0)}},
       {"r1 aa 10.0.0.5"}},
      {"an address whose time to live has passed is not used",
       {{0s, Msg().service("r1", host, "aa").a(host, {10, 0, 0, 5}, false)},
        {1s, Msg().a(host, {10, 0, 0, 6}, false, 1)},
        {3s, Msg().service("r1", host, "aa")}},
       {"r1 aa 10.0.0.5"}},
  };
  for (const auto& c : cases) {
    Browse b;
    const auto t0 = Browse::Clock::now();
    for (const auto& s : c.steps) b.on_packet(s.msg.bytes, t0 + s.at);
    std::vector<std::string> got;
    for (const auto& d : b.devices()) got.push_back(d.name() + " " + d.mac() + " " + d.ip());
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(SdkDiscovery, MessagesThatAreNoAnswersOrDoNotDecodeAreIgnored) {
  Browse b;
  const auto now = Browse::Clock::now();
  Msg query = Msg().service("r1", "r1.local", "aa").a("r1.local", {10, 0, 0, 1}, true);
  query.bytes[2] = 0;  // a query, not a response
  b.on_packet(query.bytes, now);
  Msg cut = Msg().service("r1", "r1.local", "aa").a("r1.local", {10, 0, 0, 1}, true);
  // The last record now announces four address bytes but has three. The records before it are
  // intact, yet the whole packet must be ignored.
  cut.bytes.pop_back();
  b.on_packet(cut.bytes, now);
  EXPECT_TRUE(b.devices().empty());
  // The same Browse still accepts a good packet after the two ignored ones. Without a TXT record
  // the controller is listed with an empty mac.
  b.on_packet(Msg().service("r1", "r1.local", "").a("r1.local", {10, 0, 0, 1}, true).bytes, now);
  // An assertion that stops the test, because the lines below index the first device.
  ASSERT_EQ(b.devices().size(), 1u);
  EXPECT_EQ(b.devices()[0].mac(), "");
  EXPECT_EQ(b.devices()[0].ip(), "10.0.0.1");
}

}  // namespace
}  // namespace file_discover_test
