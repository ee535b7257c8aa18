#pragma once
// Peer discovery: the table of peer controllers that announce the service "_orvik._tcp.local." by multicast DNS
// (DNS-SD), and the peer list with a ping of each. The services build it switched off: no socket, no task, an
// empty table, so get_devices answers an empty list.
//   auto list = co_await velmar::get_tool()->discover->get_devices();   // name, mac, ip, online
// Switched on, one coroutine on the given io_context asks the network for the service type now and then,
// decodes every answer (dns::decode), turns the records into resolutions (Browser) and those into table entries
// (apply_event), publishing each changed table whole through a latest-value cell. Readers take the current
// snapshot and never lock it.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/multi_devices.pb.h"
#include "util/watch.hpp"

namespace boost::asio {
class io_context;
}

namespace velmar::tool::mdns_sd {

/// The service type peers announce.
inline constexpr std::string_view kServiceType = "_orvik._tcp.local.";

/// The DNS message codec of the browser (the subset DNS-SD needs).
namespace dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kClassIn = 1;

struct Question {
  std::string name;  ///< dotted, with the final "."
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  ///< without the unicast-response bit
  bool unicast_response = false;
};

/// One resource record of any section. The data fields are filled for their type only.
struct Record {
  std::string name;  ///< dotted, with the final "."
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  ///< without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  std::string target;                 ///< PTR: the name pointed to; SRV: the host
  std::uint16_t port = 0;             ///< SRV
  std::vector<std::string> txt;       ///< TXT: the character strings, as they are
  std::vector<std::uint8_t> address;  ///< A: 4 bytes; AAAA: 16 bytes
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> records;  ///< answers, authority and additional records, in that order
  bool is_response() const noexcept { return (flags & 0x8000U) != 0; }
};

/// A standard query (id 0) for `name` (dotted, the final "." optional) of `type`, class IN. Nothing when a
/// label is empty or longer than 63 bytes, or the name longer than 255 bytes on the wire.
std::optional<std::vector<std::uint8_t>> encode_query(std::string_view name, std::uint16_t type);

/// Decodes a whole message. Names may use compression pointers, which must point backwards; labels are at most
/// 63 bytes and names 255. A message that ends early, overruns a record's data, or holds a bad name or an
/// A, AAAA, SRV or TXT record of the wrong size is refused with a short reason; records of other types are
/// kept without data.
std::expected<Message, std::string> decode(std::span<const std::uint8_t> bytes);

}  // namespace dns

/// One event of the browser.
struct Event {
  enum class Kind : std::uint8_t { Found, Resolved, Removed };
  Kind kind = Kind::Resolved;
  std::string fullname;  ///< "<instance>.<service type>"
  /// Resolved: every address of the instance's host (4 bytes IPv4, 16 bytes IPv6), the TTL of the host's
  /// address records and the TXT character strings.
  std::vector<std::vector<std::uint8_t>> addresses{};
  std::uint32_t host_ttl = 0;
  std::vector<std::string> txt{};
};

/// Turns received DNS messages into browse events for one service type. An instance is resolved once its
/// service (SRV), its TXT record and at least one address of its host are known; every later message that
/// renews one of them resolves it again. A record with TTL 0 withdraws what it announced (a withdrawn pointer
/// is a Removed event). At most kMaxEntries instances and hosts are remembered; records beyond are ignored.
/// Thread: one at a time.
class Browser {
 public:
  static constexpr std::size_t kMaxEntries = 256;

  explicit Browser(std::string service_type = std::string(kServiceType));
  /// The events the message brings, in order. Queries bring none.
  std::vector<Event> on_message(const dns::Message& m);

 private:
  struct Instance {
    std::string fullname;
    std::optional<std::string> host{};  ///< lower case
    bool has_txt = false;
    std::vector<std::string> txt{};
  };
  struct Host {
    std::vector<std::vector<std::uint8_t>> addresses;
    std::uint32_t ttl = 0;
  };
  bool is_instance_name(std::string_view lower) const;

  std::string type_;  ///< lower case, with the final "."
  std::map<std::string, Instance> instances_;  ///< by lower-case full name
  std::map<std::string, Host> hosts_;          ///< by lower-case host name
};

/// One peer of the table.
struct Device {
  std::string ip;   ///< its first private IPv4 address, dotted decimal
  std::string mac;  ///< the TXT value of "mac"; empty when missing, without a value or not UTF-8
  std::uint32_t valid_until = 0;  ///< monotonic whole seconds of the last resolution plus its host TTL
  bool operator==(const Device&) const = default;
};

/// Peers by instance name, in the names' byte order.
using Table = std::map<std::string, Device>;

/// The instance name of a full name: the text before its first "." (all of it without one).
std::string_view instance_name(std::string_view fullname);
/// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_ipv4(std::span<const std::uint8_t, 4> a) noexcept;
/// The value of the first TXT string whose key is "mac" (keys compared without case), as described for Device.
std::string txt_mac(const std::vector<std::string>& txt);
/// Monotonic whole seconds (the process clock), as 32 bits.
std::uint32_t now_seconds() noexcept;

/// Peers the table holds at most; a new peer beyond them is ignored until an entry goes.
inline constexpr std::size_t kMaxPeers = 256;
/// Seconds an entry stays listed (offline) after its valid_until has passed; then it is dropped.
inline constexpr std::uint32_t kExpiredKeep = 3600;

/// Enters one browse event into the table: a resolution with a private IPv4 address sets the entry's ip and
/// valid_until (`now` plus the host TTL, in 32 bits), keeping the mac of an existing entry, or adds an entry
/// while the table holds fewer than kMaxPeers; a removal (the peer withdrew its announcement) drops the entry.
/// Every event first drops the entries whose valid_until passed more than kExpiredKeep seconds before `now`.
/// True when the table changed; found events and resolutions without a private IPv4 address change nothing else.
bool apply_event(Table& table, const Event& ev, std::uint32_t now);

/// The peer list without pings: online while valid_until (unsigned) is at least `now`.
std::vector<orvik::multi_devices::DeviceInfo> device_list(const Table& table, std::uint32_t now);

/// Where the switched-on browser listens and asks (tests use loopback addresses).
struct BrowseOptions {
  std::string service_type = std::string(kServiceType);
  std::string listen_address = "0.0.0.0";
  std::uint16_t listen_port = 5353;
  std::string query_address = "224.0.0.251";  ///< joined as a multicast group when it is one
  std::uint16_t query_port = 5353;
};

/// The discovery service. Copies share the table. Thread: any.
class Discover {
 public:
  /// With `disable` set: an empty table and nothing else. Otherwise opens the socket on `io`, joins the group
  /// and starts browsing; nothing when the socket cannot be opened, bound or joined.
  static std::optional<Discover> create(bool disable, boost::asio::io_context& io, const BrowseOptions& options = {});
  /// What create gives with `disable` set.
  static Discover disabled();

  /// The current table.
  std::shared_ptr<const Table> table() const { return table_.borrow(); }

  /// The peer list in the table's order, each peer pinged (ICMP echo, up to three requests of 200 ms, all peers
  /// at once): online when one is answered. Without an ICMP socket (the system does not permit unprivileged
  /// ping sockets) online stays as device_list gives it. Never fails; at most about 600 ms.
  boost::asio::awaitable<std::vector<orvik::multi_devices::DeviceInfo>> get_devices() const;

 private:
  explicit Discover(util::watch::Subscribe<Table> table) : table_(std::move(table)) {}
  util::watch::Subscribe<Table> table_;
};

}  // namespace velmar::tool::mdns_sd
