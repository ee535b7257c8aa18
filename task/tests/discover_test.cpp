// Peer discovery: the DNS codec (queries, responses with compressed names, malformed messages), the browser's
// resolutions, the peer table rules, the switched-off service and one browse over loopback UDP.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <optional>
#include <string>
#include <vector>

#include "rc/error.hpp"
#include "task/testing/services.hpp"
#include "task/discover.hpp"
#include "task/file.hpp"
#include "test_support/eventually.hpp"
#include "util/paths.hpp"

namespace file_discover_test {
namespace {

namespace dns = velmar::tool::mdns_sd::dns;
using velmar::tool::mdns_sd::apply_event;
using velmar::tool::mdns_sd::Browser;
using velmar::tool::mdns_sd::Device;
using velmar::tool::mdns_sd::Event;
using velmar::tool::mdns_sd::Table;
using Bytes = std::vector<std::uint8_t>;

/// A DNS response written by hand, so that names can point back into it.
class Msg {
 public:
  // The default flags 0x8400 set the response bit and the authoritative bit, so decode() reports
  // is_response(). The id and the question count stay zero.
  explicit Msg(std::uint16_t flags = 0x8400) {
    b_[2] = static_cast<std::uint8_t>(flags >> 8);
    b_[3] = static_cast<std::uint8_t>(flags & 0xFF);
  }
  // Counted from the start of the 12-byte header, as DNS compression pointers are, so a returned
  // offset can be passed to name() as `ptr` unchanged.
  std::size_t here() const { return b_.size(); }
  void u8(std::uint8_t v) { b_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v & 0xFF));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
  }
  /// The labels of `dotted` (no final dot), ended by a pointer to `ptr` or by the root label; its offset.
  std::size_t name(std::string_view dotted, std::optional<std::size_t> ptr = std::nullopt) {
    // "_orvik._tcp.local" written at 12 puts length bytes at 12, 19 and 24 and the root label at
    // 30. An empty `dotted` writes no labels, so name("", p) is a bare two-byte pointer.
    const std::size_t at = here();
    while (!dotted.empty()) {
      const auto dot = dotted.find('.');
      const auto label = dotted.substr(0, dot);
      // The length is written unchecked. A label must stay within 63 bytes, because the top two
      // bits of this byte tell a length from a pointer.
      u8(static_cast<std::uint8_t>(label.size()));
      b_.insert(b_.end(), label.begin(), label.end());
      // The last label has to leave the loop here: npos + 1 wraps to 0, so remove_prefix would
      // take nothing away and the loop would never end.
      if (dot == std::string_view::npos) break;
      dotted.remove_prefix(dot + 1);
    }
    if (ptr) {
      // Two set top bits mark a pointer and the other 14 hold the offset, so 12 becomes C0 0C. The
      // offset must be below 0x4000.
      u16(static_cast<std::uint16_t>(0xC000 | *ptr));
    } else {
      u8(0);
    }
    return at;
  }
  /// Type, class, TTL and a length to be filled by end().
  std::size_t begin(std::uint16_t type, std::uint32_t ttl, bool flush = false) {
    u16(type);
    // Class IN is 1. In mDNS the top bit of a record's class is the cache flush flag, not part of
    // the class.
    u16(flush ? 0x8001 : 0x0001);
    u32(ttl);
    // The position of the length field is the handle for end(). Until end() is called, the length
    // is zero and the record is not counted in the header.
    const std::size_t at = here();
    u16(0);
    return at;
  }
  void end(std::size_t at) {
    // The two length bytes themselves do not count: after a 4-byte address here() is at + 6, which
    // gives 4.
    const std::size_t len = here() - at - 2;
    b_[at] = static_cast<std::uint8_t>(len >> 8);
    b_[at + 1] = static_cast<std::uint8_t>(len & 0xFF);
    ++records_;
    // Bytes 6 and 7 of the header are the answer count. It is rewritten after each record, so
    // bytes() has a matching count whenever every begin() has had its end().
    b_[6] = static_cast<std::uint8_t>(records_ >> 8);
    b_[7] = static_cast<std::uint8_t>(records_ & 0xFF);
  }
  void txt(std::initializer_list<std::string_view> strings) {
    for (const auto s : strings) {
      // Each string has a single length byte, so it can hold at most 255 bytes.
      u8(static_cast<std::uint8_t>(s.size()));
      b_.insert(b_.end(), s.begin(), s.end());
    }
  }
  void raw(const Bytes& bytes) { b_.insert(b_.end(), bytes.begin(), bytes.end()); }
  const Bytes& bytes() const { return b_; }

 private:
  // Starts with the zeroed header, so the first name lands at offset 12.
  Bytes b_ = Bytes(12, 0);
  std::uint16_t records_ = 0;
};

/// A full announcement of `instance` on host `<instance>-host.local`: pointer, service, text and addresses,
/// every name after the first compressed.
Bytes announcement(std::string_view instance, std::vector<Bytes> addresses,
                   std::initializer_list<std::string_view> txt, std::uint32_t host_ttl = 120, bool flush = true) {
  Msg m;
  const std::size_t type = m.name("_orvik._tcp.local");
  // The labels "_orvik" and "_tcp" take 7 and 5 bytes with their length bytes, so "local" starts
  // 12 bytes into the name.
  const std::size_t local = type + 12;  // "local" inside the type name
  std::size_t r = m.begin(dns::kTypePtr, 4500);
  // The instance name is written as the pointer record's data: one label, then a pointer to the
  // type name. Its offset is reused as the owner name of the service and text records.
  const std::size_t inst = m.name(instance, type);
  m.end(r);
  // This pointer leads to a name that itself ends in a pointer, so the decoder has to follow two
  // jumps to read it.
  m.name("", inst);
  r = m.begin(dns::kTypeSrv, 120, true);
  // Service data has a fixed order: priority, weight, port, then the target host name.
  m.u16(0);
  m.u16(0);
  m.u16(4000);
  const std::size_t host = m.name(std::string(instance) + "-host", local);
  m.end(r);
  m.name("", inst);
  r = m.begin(dns::kTypeTxt, 4500, true);
  m.txt(txt);
  m.end(r);
  for (const auto& a : addresses) {
    m.name("", host);
    // Four bytes make an IPv4 record and any other size an IPv6 one. `host_ttl` and `flush` apply
    // to the address records alone; the other records have fixed values.
    r = m.begin(a.size() == 4 ? dns::kTypeA : dns::kTypeAaaa, host_ttl, flush);
    m.raw(a);
    m.end(r);
  }
  return m.bytes();
}

std::vector<Event> feed(Browser& browser, const Bytes& bytes) {
  const auto m = dns::decode(bytes);
  EXPECT_TRUE(m) << m.error();
  // A message that does not decode fails the test but does not stop it; the caller then sees no
  // events.
  return m ? browser.on_message(*m) : std::vector<Event>{};
}

// The link-local address fe80::1, 16 bytes long, so announcement() writes it as an IPv6 record.
const Bytes kV6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(DnsCodec, QueryForTheServiceType) {
  const auto q = dns::encode_query(velmar::tool::mdns_sd::kServiceType, dns::kTypePtr);
  ASSERT_TRUE(q);
  const Bytes expected = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,  // id, flags, one question
                          6, '_', 'o', 'r', 'v', 'i', 'k', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0,
                          0, 12, 0, 1};
  EXPECT_EQ(*q, expected);
  const auto m = dns::decode(*q);
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->is_response());
  ASSERT_EQ(m->questions.size(), 1u);
  // Decoded names end with a dot, so comparisons need it, although the names given to Msg are
  // written without one.
  EXPECT_EQ(m->questions[0].name, "_orvik._tcp.local.");
  EXPECT_EQ(m->questions[0].type, dns::kTypePtr);
  EXPECT_EQ(m->questions[0].klass, dns::kClassIn);
  EXPECT_TRUE(m->records.empty());
  // An empty label, a label one byte over the limit of 63, and a name that breaks both the label
  // limit and the total of 255.
  for (const std::string& bad : std::vector<std::string>{"a..b", std::string(64, 'x') + ".local", "x." + std::string(260, 'y')}) {
    EXPECT_FALSE(dns::encode_query(bad, dns::kTypePtr)) << bad;
  }
}

TEST(DnsCodec, ResponseWithCompressedNames) {
  const auto m = dns::decode(announcement("robot1", {{10, 1, 2, 3}, kV6}, {"mac=aa:bb", "path=/"}));
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->is_response());
  // One pointer, service and text record and two addresses, in the order announcement() writes
  // them; the indexes below rely on it.
  ASSERT_EQ(m->records.size(), 5u);
  const auto& ptr = m->records[0];
  EXPECT_EQ(ptr.name, "_orvik._tcp.local.");
  EXPECT_EQ(ptr.target, "robot1._orvik._tcp.local.");
  EXPECT_EQ(ptr.ttl, 4500u);
  EXPECT_FALSE(ptr.cache_flush);
  const auto& srv = m->records[1];
  EXPECT_EQ(srv.name, "robot1._orvik._tcp.local.");
  EXPECT_EQ(srv.type, dns::kTypeSrv);
  EXPECT_EQ(srv.port, 4000);
  EXPECT_EQ(srv.target, "robot1-host.local.");
  EXPECT_TRUE(srv.cache_flush);
  // The class on the wire is 0x8001. The decoder splits it into class 1 and the cache_flush flag.
  EXPECT_EQ(srv.klass, dns::kClassIn);
  EXPECT_EQ(m->records[2].txt, (std::vector<std::string>{"mac=aa:bb", "path=/"}));
  EXPECT_EQ(m->records[3].name, "robot1-host.local.");
  EXPECT_EQ(m->records[3].address, (Bytes{10, 1, 2, 3}));
  EXPECT_EQ(m->records[4].address, kV6);
}

TEST(DnsCodec, MalformedMessagesAreRefused) {
  const Bytes good = announcement("robot1", {{10, 1, 2, 3}}, {"mac=aa:bb"});
  ASSERT_TRUE(dns::decode(good));
  // The header promises four records, so every shorter prefix lacks at least the end of the last
  // one. The whole message was accepted just above, so the refusals come from the cut.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(dns::decode(std::span<const std::uint8_t>(good.data(), n))) << "cut at " << n;
  }
  // Any single damaged byte: an answer or a refusal, never a read outside the message.
  for (std::size_t i = 0; i < good.size(); ++i) {
    // As a label's first byte these are the root label, the longest length, the reserved bits, and
    // pointers with low and high offsets. They also overwrite counts, types and record lengths.
    for (const std::uint8_t v : {0x00, 0x3F, 0x40, 0xC0, 0xFF}) {
      Bytes bad = good;
      bad[i] = v;
      (void)dns::decode(bad);
    }
  }

  // Each body calls end() exactly once, so the header count is 1 and agrees with the message.
  const auto one_record = [](const std::function<void(Msg&)>& body) {
    Msg m;
    body(m);
    return m.bytes();
  };
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"pointer to itself", one_record([](Msg& m) {
         // The first name starts at offset 12, right after the header, so this pointer leads back
         // to itself.
         m.name("", 12);
         m.end(m.begin(dns::kTypeA, 1));
       })},
      {"pointer forward", one_record([](Msg& m) {
         // The name is at 12 and the whole message is 24 bytes, so offset 40 lies ahead of the
         // pointer. A compressed name may refer only to something earlier.
         m.name("", 40);
         m.end(m.begin(dns::kTypeA, 1));
       })},
      {"pointer into its own name", one_record([](Msg& m) {
         m.name("a", 14);  // 12: "a", then at 14 a pointer to 14
         m.end(m.begin(dns::kTypeA, 1));
       })},
      {"reserved label bits", one_record([](Msg& m) {
         // The top bits 01 mean neither a length (00) nor a pointer (11).
         m.u8(0x40);
         m.u8(0);
         m.end(m.begin(dns::kTypeA, 1));
       })},
      {"name longer than 255", one_record([](Msg& m) {
         std::string n;
         // Five labels of 60 bytes take 305 with their length bytes, plus the root label. Each
         // label is within 63, so only the total breaks a limit.
         for (int i = 0; i < 5; ++i) n += (i == 0 ? "" : ".") + std::string(60, 'x');
         m.name(n);
         m.end(m.begin(dns::kTypeA, 1));
       })},
      {"address of 5 bytes", one_record([](Msg& m) {
         m.name("h.local");
         const auto r = m.begin(dns::kTypeA, 1);
         // end() stores the true length 5, so the record is consistent in itself and only its size
         // is wrong for an IPv4 address.
         m.raw({10, 0, 0, 1, 9});
         m.end(r);
       })},
      {"text string past its record", one_record([](Msg& m) {
         m.name("h.local");
         const auto r = m.begin(dns::kTypeTxt, 1);
         // The string claims 9 bytes, but the record holds just 2 after this length byte.
         m.u8(9);
         m.raw({'a', 'b'});
         m.end(r);
       })},
      {"pointer record name past its record", one_record([](Msg& m) {
         m.name("h.local");
         const auto r = m.begin(dns::kTypePtr, 1);
         m.u8(3);
         m.raw({'a', 'b', 'c'});
         m.end(r);  // the name's final zero byte lies outside the record
         m.u8(0);
       })},
      {"service record too short", one_record([](Msg& m) {
         m.name("h.local");
         const auto r = m.begin(dns::kTypeSrv, 1);
         // Priority, weight and port alone need 6 bytes; the record has 2.
         m.u16(0);
         m.end(r);
       })},
  };
  for (const auto& c : cases) EXPECT_FALSE(dns::decode(c.bytes)) << c.what;
  // A record of another type is kept without data.
  const auto other = one_record([](Msg& m) {
    m.name("h.local");
    const auto r = m.begin(99, 1);
    m.raw({1, 2, 3});
    m.end(r);
  });
  const auto m = dns::decode(other);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->records.at(0).type, 99);
}

TEST(PeerTable, ResolutionsMakeAndRefreshEntries) {
  Browser browser;
  Table table;
  const auto events = feed(browser, announcement("robot1", {kV6, {8, 8, 8, 8}, {10, 1, 2, 3}}, {"mac=aa:bb"}));
  // The browser reports the instance once when its pointer appears and once when service, text and
  // address are all known.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Event::Kind::Found);
  ASSERT_EQ(events[1].kind, Event::Kind::Resolved);
  EXPECT_EQ(events[1].fullname, "robot1._orvik._tcp.local.");
  EXPECT_EQ(events[1].host_ttl, 120u);
  for (const auto& ev : events) apply_event(table, ev, 1000);
  // Of the three addresses the private IPv4 one is taken, though it comes last. valid_until is the
  // time plus the host TTL: 1000 + 120.
  EXPECT_EQ(table, (Table{{"robot1", Device{.ip = "10.1.2.3", .mac = "aa:bb", .valid_until = 1120}}}));

  // A newer resolution: new address and time, the first mac kept.
  for (const auto& ev : feed(browser, announcement("robot1", {{192, 168, 7, 9}}, {"mac=cc:dd"}, 60))) {
    apply_event(table, ev, 2000);
  }
  EXPECT_EQ(table.at("robot1"), (Device{.ip = "192.168.7.9", .mac = "aa:bb", .valid_until = 2060}));

  // Only public or IPv6 addresses: nothing.
  for (const auto& ev : feed(browser, announcement("robot2", {{8, 8, 8, 8}, kV6, {172, 32, 0, 1}}, {"mac=x"}))) {
    EXPECT_FALSE(apply_event(table, ev, 3000));
  }
  EXPECT_FALSE(table.contains("robot2"));

  // A withdrawn pointer is a removal, which drops the entry.
  Msg bye;
  const auto type = bye.name("_orvik._tcp.local");
  // In mDNS a TTL of 0 withdraws a record.
  const auto r = bye.begin(dns::kTypePtr, 0);
  bye.name("robot1", type);
  bye.end(r);
  const auto removed = feed(browser, bye.bytes());
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].kind, Event::Kind::Removed);
  EXPECT_TRUE(apply_event(table, removed[0], 4000));
  EXPECT_FALSE(table.contains("robot1"));
  // The entry is already gone, so the same removal changes nothing and answers false.
  EXPECT_FALSE(apply_event(table, removed[0], 4000));

  // A query brings nothing, even one that carries records.
  Browser quiet;
  Bytes query = announcement("robot3", {{10, 0, 0, 3}}, {"mac=q"});
  // Clears the response bit in the flags. The records stay in place and the message still decodes.
  query[2] = 0;
  EXPECT_TRUE(feed(quiet, query).empty());
}

TEST(PeerTable, ExpiredPeersGoAndTheTableIsCapped) {
  using velmar::tool::mdns_sd::kExpiredKeep;
  using velmar::tool::mdns_sd::kMaxPeers;
  Table table;
  const auto resolved = [](std::string name, std::uint32_t ttl) {
    // Built without the browser. The name has no dot, so the whole of it becomes the table key.
    return Event{.kind = Event::Kind::Resolved, .fullname = std::move(name), .addresses = {{10, 0, 0, 1}},
                 .host_ttl = ttl, .txt = {}};
  };
  // Fresh names announced and withdrawn again leave nothing behind.
  Browser browser;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "peer" + std::to_string(i);
    for (const auto& ev : feed(browser, announcement(name, {{10, 0, 0, 7}}, {"mac=m"}))) apply_event(table, ev, 10);
    Msg bye;
    const auto type = bye.name("_orvik._tcp.local");
    const auto r = bye.begin(dns::kTypePtr, 0);
    bye.name(name, type);
    bye.end(r);
    for (const auto& ev : feed(browser, bye.bytes())) apply_event(table, ev, 10);
  }
  EXPECT_TRUE(table.empty());
  // Never more than kMaxPeers entries; a known peer is still refreshed when the table is full.
  for (std::size_t i = 0; i < kMaxPeers + 50; ++i) apply_event(table, resolved("p" + std::to_string(i), 120), 1000);
  EXPECT_EQ(table.size(), kMaxPeers);
  EXPECT_FALSE(table.contains("p" + std::to_string(kMaxPeers)));
  // This makes p0 valid until 1000 + 7200 = 8200, so it outlives the others, which end at 1120.
  EXPECT_TRUE(apply_event(table, resolved("p0", 7200), 1000));
  EXPECT_EQ(table.at("p0").valid_until, 8200u);
  // Expired entries stay listed (offline) for kExpiredKeep seconds, then go at the next event.
  const Event found{.kind = Event::Kind::Found, .fullname = "x", .addresses = {}, .host_ttl = 0, .txt = {}};
  // A Found event adds no entry, so it shows the clean-up by itself. At exactly 1120 +
  // kExpiredKeep the entries are still kept.
  EXPECT_FALSE(apply_event(table, found, 1120 + kExpiredKeep));
  EXPECT_EQ(table.size(), kMaxPeers);
  EXPECT_TRUE(apply_event(table, found, 1121 + kExpiredKeep));
  // Only p0 is left, which frees room for the new peer below.
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(apply_event(table, resolved("late", 120), 1121 + kExpiredKeep));
  EXPECT_EQ(table.size(), 2u);
}

TEST(PeerTable, ResolvedOnlyWithServiceTextAndAddress) {
  Browser browser;
  // Pointer and service first, without text or address: found, not resolved.
  Msg m;
  const auto type = m.name("_orvik._tcp.local");
  auto r = m.begin(dns::kTypePtr, 4500);
  const auto inst = m.name("Robot4", type);
  m.end(r);
  m.name("", inst);
  r = m.begin(dns::kTypeSrv, 120);
  m.u16(0);
  m.u16(0);
  m.u16(1);
  // Offset type + 12 is "local", so the target is r4.local, the host whose address arrives in the
  // next message.
  m.name("r4", type + 12);
  m.end(r);
  auto events = feed(browser, m.bytes());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Kind::Found);
  // The rest comes later, names in other case; the address records of an unrelated host are ignored.
  Msg rest;
  rest.name("robot4._ORVIK._tcp.local");
  r = rest.begin(dns::kTypeTxt, 4500);
  // The key matches in either case and the first match wins, so the mac is 11:22.
  rest.txt({"MAC=11:22", "mac=ignored"});
  rest.end(r);
  rest.name("R4.local");
  r = rest.begin(dns::kTypeA, 30);
  rest.raw({172, 16, 0, 1});
  rest.end(r);
  rest.name("other.local");
  r = rest.begin(dns::kTypeA, 30);
  rest.raw({10, 9, 9, 9});
  rest.end(r);
  events = feed(browser, rest.bytes());
  // Found was already reported for the first message, so only the resolution comes now.
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].kind, Event::Kind::Resolved);
  // The name keeps the spelling of the first message, although the text record was addressed to
  // "robot4._ORVIK".
  EXPECT_EQ(events[0].fullname, "Robot4._orvik._tcp.local.");
  EXPECT_EQ(events[0].addresses, (std::vector<Bytes>{{172, 16, 0, 1}}));
  Table table;
  EXPECT_TRUE(apply_event(table, events[0], 10));
  EXPECT_EQ(table.at("Robot4").mac, "11:22");
}

TEST(PeerTable, Rules) {
  using velmar::tool::mdns_sd::instance_name;
  using velmar::tool::mdns_sd::is_private_ipv4;
  using velmar::tool::mdns_sd::txt_mac;
  for (const auto& [a, want] : std::vector<std::pair<std::array<std::uint8_t, 4>, bool>>{
           {{10, 0, 0, 1}, true},
           {{172, 15, 0, 1}, false},
           {{172, 16, 0, 1}, true},
           {{172, 31, 255, 254}, true},
           {{172, 32, 0, 1}, false},
           {{192, 168, 0, 1}, true},
           {{192, 169, 0, 1}, false},
           {{11, 0, 0, 1}, false},
       }) {
    // The casts make the bytes print as numbers; an 8-bit integer would be streamed as a
    // character.
    EXPECT_EQ(is_private_ipv4(a), want) << int(a[0]) << "." << int(a[1]);
  }
  // The name is cut at the first dot; without a dot it is taken whole.
  EXPECT_EQ(instance_name("robot1._orvik._tcp.local."), "robot1");
  EXPECT_EQ(instance_name("nodot"), "nodot");
  EXPECT_EQ(instance_name(""), "");
  // The key ignores case, the value starts after the first '=' and may contain more of them, and
  // the first mac entry counts. A missing value or one that is not UTF-8 gives an empty string.
  for (const auto& [txt, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, ""},
           {{"path=/"}, ""},
           {{"mac"}, ""},
           {{"mac="}, ""},
           {{"Mac=aa:bb"}, "aa:bb"},
           {{"mac=\xff\xfe"}, ""},
           {{"mac=\xc3\xa9t\xc3\xa9"}, "\xc3\xa9t\xc3\xa9"},
           {{"mac=\xed\xa0\x80"}, ""},  // an encoded surrogate is not UTF-8
           {{"mac=a=b", "mac=c"}, "a=b"},
       }) {
    EXPECT_EQ(txt_mac(txt), want);
  }
  // valid_until is added in 32 bits; online while it is not passed.
  Table table;
  Event ev{.kind = Event::Kind::Resolved, .fullname = "w.x", .addresses = {{10, 0, 0, 1}}, .host_ttl = 0x20, .txt = {}};
  ASSERT_TRUE(apply_event(table, ev, 0xFFFFFFF0U));
  // 0xFFFFFFF0 + 0x20 wraps to 0x10, so this peer counts as long expired at time 105.
  EXPECT_EQ(table.at("w").valid_until, 0x10u);
  ev.fullname = "v";
  ev.host_ttl = 5;
  ASSERT_TRUE(apply_event(table, ev, 100));
  const auto list = velmar::tool::mdns_sd::device_list(table, 105);
  ASSERT_EQ(list.size(), 2u);
  // The list is ordered by name, not by arrival: "w" was added first. "v" is valid until 105, so
  // it is online at 105 and offline at 106.
  EXPECT_EQ(list[0].name(), "v");
  EXPECT_TRUE(list[0].online());
  EXPECT_EQ(list[1].name(), "w");
  EXPECT_FALSE(list[1].online());
  EXPECT_FALSE(velmar::tool::mdns_sd::device_list(table, 106)[0].online());
}

TEST(Discover, TheServicesHaveItSwitchedOff) {
  auto& tool = task_test::services();
  ASSERT_TRUE(tool.discover);
  EXPECT_TRUE(tool.discover->table()->empty());
  EXPECT_TRUE(task_test::run(tool.discover->get_devices()).empty());
  ASSERT_TRUE(tool.file);
  EXPECT_EQ(tool.file->root(), util::paths::sys("/data/user/file").string());
}

TEST(Discover, BrowsesOverUdp) {
  namespace asio = boost::asio;
  using asio::ip::udp;
  // Declared before `d`, so the io_context that Discover works on is destroyed after it.
  task_test::Runtime rt;
  asio::io_context peer_io;
  // Port 0 lets the system pick a free port, which the options below read back. `peer_io` is never
  // run, because the peer makes only blocking calls.
  udp::socket peer(peer_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const timeval limit{.tv_sec = 10, .tv_usec = 0};  // a missing question fails the test instead of hanging it
  ASSERT_EQ(::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  velmar::tool::mdns_sd::BrowseOptions options;
  options.listen_address = "127.0.0.1";
  options.listen_port = 0;
  // Questions go to the test's own socket instead of the multicast group, so no real network is
  // involved.
  options.query_address = "127.0.0.1";
  options.query_port = peer.local_endpoint().port();
  const auto d = velmar::tool::mdns_sd::Discover::create(false, rt.io, options);
  ASSERT_TRUE(d);

  // The first question arrives at once.
  Bytes buf(1500);
  udp::endpoint from;
  const std::size_t n = peer.receive_from(asio::buffer(buf), from);
  // Only the n received bytes are decoded; the rest of the buffer is zeros and not part of the
  // message.
  const auto q = dns::decode(std::span<const std::uint8_t>(buf.data(), n));
  ASSERT_TRUE(q) << q.error();
  ASSERT_EQ(q->questions.size(), 1u);
  EXPECT_EQ(q->questions[0].name, "_orvik._tcp.local.");

  // Garbage first, then an answer.
  peer.send_to(asio::buffer(Bytes{1, 2, 3}), from);
  peer.send_to(asio::buffer(announcement("robot9", {{10, 200, 0, 9}}, {"mac=9"})), from);
  // The answer is handled on the runtime's side, not in this call, so the table is polled until
  // the peer shows up.
  ASSERT_TRUE(test_support::eventually([&] { return d->table()->contains("robot9"); }));
  EXPECT_EQ(d->table()->at("robot9").ip, "10.200.0.9");
  const auto list = task_test::run(d->get_devices());  // the ping of a listed peer ends within its time
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name(), "robot9");
  EXPECT_EQ(list[0].mac(), "9");
  EXPECT_EQ(list[0].ip(), "10.200.0.9");
}

}  // namespace
}  // namespace file_discover_test
