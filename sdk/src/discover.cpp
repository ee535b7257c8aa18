// discover_devices: controllers that announce "_orvik._tcp.local." by multicast DNS, browsed for a given time on
// the library's runtime.
#include <lua.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "discover.hpp"
#include "internal.hpp"
#include "lua/convert.hpp"
#include "util/utf8.hpp"
#include "util/accept.hpp"

namespace orvik_sdk::detail {

namespace mdns {

namespace {

// ---- the DNS messages browsing needs ----------------------------------------------------------------------

struct Rec {
  std::string name;
  std::uint16_t type = 0;
  bool cache_flush = false;  // the top bit of the class: the record replaces those of its name and type
  std::uint32_t ttl = 0;
  std::string target;  // PTR, SRV
  std::vector<std::string> txt;
  std::vector<std::uint8_t> addr;  // A, AAAA
};

// Reads a name at `pos` as labels that each end in a dot, following compression pointers, and
// moves `pos` past the name as stored at its original place. A pointer C0 0C, for example,
// continues at offset 12 while `pos` advances by just 2. The root name gives ".". On false, `pos`
// and `out` are not to be used.
bool read_name(std::span<const std::uint8_t> m, std::size_t& pos, std::string& out) {
  std::size_t p = pos;
  bool jumped = false;
  int hops = 0;
  out.clear();
  for (;;) {
    if (p >= m.size()) return false;
    const std::uint8_t len = m[p];
    if ((len & 0xC0) == 0xC0) {
      // The hop limit is needed besides the backwards rule: a label at 12 followed by a pointer at
      // 14 back to 12 goes backwards each time and would still loop for ever.
      if (p + 1 >= m.size() || ++hops > 32) return false;
      const std::size_t to = ((len & 0x3Fu) << 8) | m[p + 1];
      if (to >= p) return false;  // pointers go backwards only
      if (!jumped) pos = p + 2;
      jumped = true;
      p = to;
      continue;
    }
    if (len > 63) return false;
    if (len == 0) {
      if (!jumped) pos = p + 1;
      if (out.empty()) out = ".";
      return out.size() <= 255;
    }
    if (p + 1 + len > m.size()) return false;
    out.append(reinterpret_cast<const char*>(&m[p + 1]), len);
    out += '.';
    p += 1 + len;
  }
}

// Big-endian read without a bounds check: the caller must have made sure that both bytes are
// there.
std::uint16_t u16(std::span<const std::uint8_t> m, std::size_t p) {
  return static_cast<std::uint16_t>((m[p] << 8) | m[p + 1]);
}

std::uint32_t u32(std::span<const std::uint8_t> m, std::size_t p) {
  return (std::uint32_t{u16(m, p)} << 16) | u16(m, p + 2);
}

// Decodes a whole response or nothing: one malformed record discards the message, so on_packet
// never applies half of it. Records of other types are kept with just their common fields.
std::optional<std::vector<Rec>> decode(std::span<const std::uint8_t> m) {
  if (m.size() < 12 || (m[2] & 0x80) == 0) return std::nullopt;  // responses only
  const std::size_t qd = u16(m, 4);
  // The answer, authority and additional records are read alike. Summed as size_t, since three
  // 16-bit counts can exceed 16 bits.
  const std::size_t rr = std::size_t{u16(m, 6)} + u16(m, 8) + u16(m, 10);
  std::size_t p = 12;
  std::string name;
  for (std::size_t k = 0; k < qd; ++k) {
    if (!read_name(m, p, name) || p + 4 > m.size()) return std::nullopt;
    p += 4;
  }
  std::vector<Rec> out;
  for (std::size_t k = 0; k < rr; ++k) {
    Rec r;
    if (!read_name(m, p, r.name) || p + 10 > m.size()) return std::nullopt;
    r.type = u16(m, p);
    r.cache_flush = (u16(m, p + 2) & 0x8000) != 0;
    r.ttl = u32(m, p + 4);
    const std::size_t len = u16(m, p + 8);
    p += 10;
    if (p + len > m.size()) return std::nullopt;
    const std::size_t end = p + len;
    std::size_t q = p;
    switch (r.type) {
      case 12:
        // Read from the whole message and not from the record's slice, because a compressed name
        // may point to any earlier offset.
        if (!read_name(m, q, r.target)) return std::nullopt;
        break;
      case 33:
        if (len < 7) return std::nullopt;
        // Skips the priority, weight and port; the length check above leaves at least one byte for
        // the name.
        q += 6;
        if (!read_name(m, q, r.target)) return std::nullopt;
        break;
      case 16:
        while (q < end) {
          const std::size_t l = m[q];
          if (q + 1 + l > end) return std::nullopt;
          r.txt.emplace_back(reinterpret_cast<const char*>(&m[q + 1]), l);
          q += 1 + l;
        }
        break;
      case 1:
      case 28:
        if (len != (r.type == 1 ? 4u : 16u)) return std::nullopt;
        r.addr.assign(m.begin() + static_cast<std::ptrdiff_t>(p), m.begin() + static_cast<std::ptrdiff_t>(end));
        break;
      default: break;
    }
    // Continues at the length the record declares, whatever the switch consumed, so unknown types
    // are stepped over.
    p = end;
    out.push_back(std::move(r));
  }
  return out;
}

// The size test also rejects IPv6 addresses, so what passes has the four bytes that resolved()
// indexes.
bool private_v4(const std::vector<std::uint8_t>& a) {
  return a.size() == 4 && (a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168));
}

}  // namespace

// Builds the question packet: a 12-byte header with a question count of 1, then each label behind
// its length, such as 6 and "_orvik", then a zero byte, type and class. The service type's final
// dot leaves no text, which ends the loop.
std::vector<std::uint8_t> query() {
  std::vector<std::uint8_t> q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string_view n = kServiceType;
  while (!n.empty()) {
    const auto dot = n.find('.');
    const std::string_view label = n.substr(0, dot);
    if (!label.empty()) {
      q.push_back(static_cast<std::uint8_t>(label.size()));
      q.insert(q.end(), label.begin(), label.end());
    }
    if (dot == std::string_view::npos) break;
    n.remove_prefix(dot + 1);
  }
  q.push_back(0);
  q.insert(q.end(), {0, 12, 0, 1});  // PTR, IN
  return q;
}

// Works in two passes: the records first update instances and hosts, then every touched instance
// is resolved. The order of the records within a message therefore doesn't matter, and an instance
// may be completed over several messages.
void Browse::on_packet(std::span<const std::uint8_t> m, Clock::time_point now) {
  auto recs = decode(m);
  if (!recs) return;
  const std::uint64_t message = ++messages_;
  std::vector<std::string> touched;
  for (const auto& r : *recs) {
    if (r.type == 12 && r.name == kServiceType) {
      instances_.try_emplace(r.target);
      touched.push_back(r.target);
    } else if (r.type == 33 && r.name.ends_with(kServiceType)) {
      instances_[r.name].host = r.target;
      touched.push_back(r.name);
    } else if (r.type == 16 && r.name.ends_with(kServiceType)) {
      auto& in = instances_[r.name];
      for (const auto& t : r.txt) {
        if (t.starts_with("mac=")) {
          const std::string v = t.substr(4);
          // A value that is not valid UTF-8 is replaced by an empty text.
          in.mac = util::utf8::valid(v) ? v : std::string();
        }
      }
      touched.push_back(r.name);
    } else if (r.type == 1 || r.type == 28) {
      auto& list = hosts_[r.name];
      // A unique record set: what was announced of it more than a second ago is gone (records of one set sent
      // in a burst of messages stay together).
      if (r.cache_flush) {
        std::erase_if(list, [&](const Address& a) {
          return a.bytes.size() == r.addr.size() && a.received < now - std::chrono::seconds(1);
        });
      }
      auto it = std::find_if(list.begin(), list.end(), [&](const Address& a) { return a.bytes == r.addr; });
      if (r.ttl == 0) {
        if (it != list.end()) list.erase(it);
      } else {
        if (it == list.end()) it = list.insert(list.end(), Address{r.addr, now, now, 0});
        it->received = now;
        it->expires = now + std::chrono::seconds(r.ttl);
        it->message = message;
      }
      // An address may arrive after the SRV record that names its host, so the instances on this
      // host are resolved again.
      for (auto& [name, in] : instances_) {
        if (in.host == r.name) touched.push_back(name);
      }
    }
  }
  for (const auto& name : touched) {
    const auto it = instances_.find(name);
    if (it == instances_.end() || it->second.host.empty()) continue;
    const auto h = hosts_.find(it->second.host);
    if (h == hosts_.end()) continue;
    const Address* best = nullptr;
    for (const auto& a : h->second) {
      if (a.expires <= now || !private_v4(a.bytes)) continue;
      if (best == nullptr || a.message > best->message) best = &a;
    }
    if (best == nullptr) continue;
    resolved(name, it->second.mac, best->bytes);
  }
}

// Devices are keyed by the instance's first label, "arm" for "arm._orvik._tcp.local.", so a
// repeated announcement updates the address instead of adding a second entry.
void Browse::resolved(const std::string& full, const std::string& mac, const std::vector<std::uint8_t>& a) {
  const std::string name = full.substr(0, full.find('.'));
  const std::string ip = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                         std::to_string(a[3]);
  for (auto& d : devices_) {
    if (d.name() == name) {
      d.set_ip(ip);
      return;
    }
  }
  Device d;
  d.set_name(name);
  d.set_mac(mac);
  d.set_ip(ip);
  d.set_online(true);
  devices_.push_back(std::move(d));
}

}  // namespace mdns

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using FoundDevice = mdns::Browse::Device;

class DiscoverOp final : public Op {
 public:
  DiscoverOp(asio::io_context& io, std::uint64_t ms)
      : ms_(ms), strand_(asio::make_strand(io)), sock_(strand_), deadline_(strand_) {}

  void start(std::function<void()> done) override {
    // The browse runs on the library's runtime, on a strand of its own, for the listening time; `done` is
    // called once, after the last of its handlers (the caller keeps the operation until then).
    done_ = std::move(done);
    asio::post(strand_, [this] { begin(); });
  }

  std::expected<int, std::string> finish(lua_State* L) override {
    if (error_) return std::unexpected(*error_);
    auto& devices = browse_.devices();
    std::stable_sort(devices.begin(), devices.end(),
                     [](const FoundDevice& a, const FoundDevice& b) { return a.name() < b.name(); });
    if (auto r = lua::conv::push_messages(L, devices); !r) return std::unexpected(std::move(r.error().text));
    return 1;
  }

 private:
  // On the strand, like every handler after it.
  void begin() {
    boost::system::error_code ec;
    ec = util::accept::open(sock_, udp::v4());  // close-on-exec: no child keeps it
    if (!ec) sock_.set_option(udp::socket::reuse_address(true), ec);
    // Port 5353 may already be held by another multicast DNS program on the host, which is why
    // address reuse is set before the bind.
    if (!ec) sock_.bind(udp::endpoint(asio::ip::address_v4::any(), 5353), ec);
    const auto group = asio::ip::make_address_v4("224.0.0.251");
    if (!ec) sock_.set_option(asio::ip::multicast::join_group(group), ec);
    if (ec) {
      error_ = ec == boost::system::errc::resource_unavailable_try_again ? std::string("try again") : ec.message();
      // Ends at once, without the listening time, as neither the timer nor a receive has been
      // started.
      return end();
    }
    const auto q = mdns::query();
    sock_.send_to(asio::buffer(q), udp::endpoint(group, 5353), 0, ec);
    buf_.resize(9000);
    const auto now = asio::steady_timer::clock_type::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(asio::steady_timer::time_point::max() - now);
    // Compared before adding, since a huge count would overflow the clock's range; it waits until
    // the latest time point instead.
    if (ms_ >= static_cast<std::uint64_t>(room.count())) deadline_.expires_at(asio::steady_timer::time_point::max());
    else deadline_.expires_at(now + std::chrono::milliseconds(ms_));
    receiving_ = true;
    deadline_.async_wait([this](boost::system::error_code) {
      boost::system::error_code ignored;
      // Closing makes the pending receive complete with an error; its handler clears `receiving_`
      // and makes the second call that really ends the operation.
      sock_.close(ignored);
      expired_ = true;
      finish_if_ended();
    });
    receive();
  }

  void receive() {
    sock_.async_receive(asio::buffer(buf_), [this](boost::system::error_code e, std::size_t n) {
      if (e) {
        // Closed by the deadline, or failed: the answers end (the listening time still runs out first).
        receiving_ = false;
        return finish_if_ended();
      }
      // Must be done with the packet before receive() is called again, which reuses `buf_`.
      browse_.on_packet(std::span<const std::uint8_t>(buf_.data(), n), mdns::Browse::Clock::now());
      receive();
    });
  }

  // On the strand: the result is complete once the listening time is over and no receive is under way.
  void finish_if_ended() {
    if (expired_ && !receiving_) end();
  }

  // The last use of the operation: `done` may hold the operation itself, and the caller may drop it at once.
  void end() {
    auto done = std::move(done_);
    done_ = nullptr;
    done();
  }

  std::uint64_t ms_;
  // Declared ahead of the socket and the timer, which are constructed from it.
  asio::strand<asio::io_context::executor_type> strand_;
  udp::socket sock_;
  asio::steady_timer deadline_;
  std::vector<std::uint8_t> buf_;
  bool receiving_ = false;
  bool expired_ = false;
  std::function<void()> done_;
  std::optional<std::string> error_;
  mdns::Browse browse_;
};

}  // namespace

R discover_start(lua_State* L, int) {
  // Seconds as Lua converts them to a number; the product truncated, negative or not a number giving 0.
  double seconds = 0;
  if (lua_type(L, 1) == LUA_TNUMBER || lua_type(L, 1) == LUA_TSTRING) {
    int ok = 0;
    seconds = lua_tonumberx(L, 1, &ok);
    if (ok == 0) seconds = 0;
  }
  const double ms = std::trunc(seconds * 1000.0);
  std::uint64_t listen = 0;
  // A double of 2^64 or more can't be cast to 64 bits, so it is capped first. 1.5 seconds gives
  // 1500; a NaN fails both comparisons and leaves 0.
  if (ms >= 18446744073709551615.0) listen = std::numeric_limits<std::uint64_t>::max();
  else if (ms > 0) listen = static_cast<std::uint64_t>(ms);
  auto* io = runtime();
  if (io == nullptr) return std::unexpected(std::string(kNoRuntime));
  return std::make_shared<DiscoverOp>(*io, listen);
}

}  // namespace orvik_sdk::detail
