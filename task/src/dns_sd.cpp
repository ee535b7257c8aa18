// The DNS codec of peer discovery, the browser that turns decoded messages into browse events, and the peer
// table rules. No networking here (discover.cpp).
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "task/discover.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace velmar::tool::mdns_sd {

namespace dns {

namespace {

constexpr std::size_t kHeader = 12;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;  // on the wire, the final zero byte included
// mDNS borrows the top bit of the class field: in a question it asks for a unicast reply, in a
// record it marks a cache flush. It must be masked off before the class is compared with kClassIn.
constexpr std::uint16_t kTopBit = 0x8000;

// Cursor over a whole message rather than a slice of it, because compression pointers count from
// the first byte of the message. pos must never pass the end: the length checks subtract it from
// an unsigned size.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t pos = 0;

  // Reads big-endian, so the bytes 0x01 0x02 give 258. On a short read neither v nor pos changes.
  bool u16(std::uint16_t& v) {
    if (b_.size() - pos < 2) return false;
    v = static_cast<std::uint16_t>((b_[pos] << 8) | b_[pos + 1]);
    pos += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0;
    std::uint16_t lo = 0;
    // Both halves are checked together, so a short read consumes nothing and the two u16 results
    // need no check.
    if (b_.size() - pos < 4) return false;
    u16(hi);
    u16(lo);
    v = (static_cast<std::uint32_t>(hi) << 16) | lo;
    return true;
  }

  /// A name at pos; pos moves past its bytes here (a pointer counts two).
  std::expected<std::string, std::string> name() {
    std::string out;
    std::size_t p = pos;
    std::size_t segment = p;  // where the labels being read began: a pointer must point before it
    // Starts at one for the final zero byte, so the sum compares directly with kMaxName.
    std::size_t wire = 1;
    bool jumped = false;
    for (;;) {
      if (p >= b_.size()) return std::unexpected("truncated name");
      const std::uint8_t len = b_[p];
      // Two set top bits mark a pointer whose other 14 bits are an offset: 0xC0 0x0C points to
      // byte 12.
      if ((len & 0xC0U) == 0xC0U) {
        if (p + 1 >= b_.size()) return std::unexpected("truncated name");
        const std::size_t to = (static_cast<std::size_t>(len & 0x3FU) << 8) | b_[p + 1];
        // Each jump must land before the start of the labels being read, so the targets strictly
        // decrease and a message whose pointers form a loop cannot hang the reader.
        if (to >= segment) return std::unexpected("bad compression pointer");
        // Only the first jump fixes pos, just after its two bytes; what is read after a jump lies
        // elsewhere in the message.
        if (!jumped) pos = p + 2;
        jumped = true;
        p = segment = to;
        continue;
      }
      if ((len & 0xC0U) != 0) return std::unexpected("bad label");
      if (len == 0) {
        if (!jumped) pos = p + 1;
        break;
      }
      if (len > kMaxLabel) return std::unexpected("bad label");
      if (b_.size() - p - 1 < len) return std::unexpected("truncated name");
      wire += 1U + len;
      if (wire > kMaxName) return std::unexpected("name too long");
      out.append(reinterpret_cast<const char*>(b_.data() + p + 1), len);
      out += '.';
      p += 1U + len;
    }
    // The root name has no labels and becomes a single dot, so every returned name ends with one.
    if (out.empty()) out = ".";
    return out;
  }

 private:
  std::span<const std::uint8_t> b_;
};

// Parses the data between start and end, which the caller has checked to lie inside b. Names are
// read from the message cut at end: they may point back to earlier bytes but cannot run into the
// next record. Types without a case are accepted with no data kept.
std::expected<void, std::string> record_data(std::span<const std::uint8_t> b, Record& r, std::size_t start,
                                             std::size_t end) {
  const auto within = [&](Reader& rd) { return rd.pos <= end; };
  switch (r.type) {
    case kTypeA:
    case kTypeAaaa: {
      const std::size_t want = r.type == kTypeA ? 4 : 16;
      if (end - start != want) return std::unexpected("bad address record");
      r.address.assign(b.begin() + static_cast<std::ptrdiff_t>(start), b.begin() + static_cast<std::ptrdiff_t>(end));
      return {};
    }
    case kTypePtr: {
      Reader rd(b.first(end));
      rd.pos = start;
      auto n = rd.name();
      if (!n || !within(rd)) return std::unexpected("bad pointer record");
      r.target = std::move(*n);
      return {};
    }
    case kTypeSrv: {
      Reader rd(b.first(end));
      rd.pos = start;
      std::uint16_t priority = 0;
      std::uint16_t weight = 0;
      // Priority and weight are read only to step over them to the port.
      if (!rd.u16(priority) || !rd.u16(weight) || !rd.u16(r.port)) return std::unexpected("bad service record");
      auto n = rd.name();
      if (!n || !within(rd)) return std::unexpected("bad service record");
      r.target = std::move(*n);
      return {};
    }
    case kTypeTxt: {
      std::size_t p = start;
      while (p < end) {
        const std::size_t len = b[p];
        // Each string is a length byte and that many bytes, and must end inside this record. A
        // zero length gives an empty string.
        if (end - p - 1 < len) return std::unexpected("bad text record");
        r.txt.emplace_back(reinterpret_cast<const char*>(b.data() + p + 1), len);
        p += 1 + len;
      }
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

// Builds a one-question query, or nothing when a label is empty or a length limit is exceeded. For
// "_http._tcp.local" the name takes 6 + 5 + 6 + 1 = 18 bytes, and the message 12 + 18 + 4 = 34.
// One trailing dot is optional.
std::optional<std::vector<std::uint8_t>> encode_query(std::string_view name, std::uint16_t type) {
  if (name.ends_with('.')) name.remove_suffix(1);
  // The header is zero except for the question count, whose low byte is the sixth.
  std::vector<std::uint8_t> out{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t wire = 1;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
    wire += 1 + label.size();
    if (wire > kMaxName) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    if (name.empty()) return std::nullopt;  // ".." inside the name
  }
  out.push_back(0);
  for (const std::uint16_t v : {type, kClassIn}) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFFU));
  }
  return out;
}

// All or nothing: one malformed question or record rejects the whole message, so the browser never
// acts on half of one.
std::expected<Message, std::string> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeader) return std::unexpected("truncated header");
  Reader rd(bytes);
  Message m;
  // Questions, answers, authority and additional records, in wire order. The header size check
  // above covers these reads.
  std::uint16_t counts[4] = {};
  rd.u16(m.id);
  rd.u16(m.flags);
  for (auto& c : counts) rd.u16(c);
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto n = rd.name();
    if (!n) return std::unexpected(n.error());
    q.name = std::move(*n);
    std::uint16_t klass = 0;
    if (!rd.u16(q.type) || !rd.u16(klass)) return std::unexpected("truncated question");
    // A class field of 0x8001 splits into a set flag and class 1.
    q.unicast_response = (klass & kTopBit) != 0;
    q.klass = klass & static_cast<std::uint16_t>(~kTopBit);
    m.questions.push_back(std::move(q));
  }
  // The three record sections share one format and are read as one list, so the browser does not
  // see which section a record came from.
  const std::size_t records = std::size_t{counts[1]} + counts[2] + counts[3];
  for (std::size_t i = 0; i < records; ++i) {
    Record r;
    auto n = rd.name();
    if (!n) return std::unexpected(n.error());
    r.name = std::move(*n);
    std::uint16_t klass = 0;
    std::uint16_t len = 0;
    if (!rd.u16(r.type) || !rd.u16(klass) || !rd.u32(r.ttl) || !rd.u16(len)) {
      return std::unexpected("truncated record");
    }
    r.cache_flush = (klass & kTopBit) != 0;
    r.klass = klass & static_cast<std::uint16_t>(~kTopBit);
    if (bytes.size() - rd.pos < len) return std::unexpected("truncated record");
    const std::size_t start = rd.pos;
    // Moves past the data by its declared length before parsing it, so the next record is found
    // whatever the type.
    rd.pos += len;
    if (auto ok = record_data(bytes, r, start, rd.pos); !ok) return std::unexpected(ok.error());
    m.records.push_back(std::move(r));
  }
  return m;
}

}  // namespace dns

namespace {

// Folds ASCII letters only, independent of the locale, as DNS names compare; other bytes stay as
// they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Keeps the type in lower case with a final dot, the form that decoded names have once passed
// through lower.
Browser::Browser(std::string service_type) : type_(lower(service_type)) {
  if (!type_.ends_with('.')) type_ += '.';
}

// Needs at least one character and a dot before the type. With type "_x._tcp.local.",
// "box._x._tcp.local." passes, while the bare type and "box_x._tcp.local." do not.
bool Browser::is_instance_name(std::string_view lower_name) const {
  return lower_name.size() > type_.size() + 1 && lower_name.ends_with(type_) &&
         lower_name[lower_name.size() - type_.size() - 1] == '.';
}

// Updates the instances and hosts kept from earlier messages, then reports what can be resolved.
// The order matters: pointers, then service and text records, then addresses, since an address
// counts only for a host that some instance names.
std::vector<Event> Browser::on_message(const dns::Message& m) {
  std::vector<Event> events;
  if (!m.is_response()) return events;
  std::set<std::string> touched;
  // Finds or creates the instance and marks it as touched by this message. Gives null for a name
  // of another type, or for a new one once kMaxEntries are held, which bounds what network traffic
  // can make the browser store.
  const auto instance = [&](const std::string& fullname) -> Instance* {
    const std::string key = lower(fullname);
    if (!is_instance_name(key)) return nullptr;
    auto it = instances_.find(key);
    if (it == instances_.end()) {
      if (instances_.size() >= kMaxEntries) return nullptr;
      it = instances_.emplace(key, Instance{.fullname = fullname}).first;
      events.push_back(Event{.kind = Event::Kind::Found, .fullname = fullname});
    }
    touched.insert(key);
    return &it->second;
  };

  // The pointers first: the records of an instance may come before its pointer in a message.
  for (const auto& r : m.records) {
    if (r.type != dns::kTypePtr || r.klass != dns::kClassIn || lower(r.name) != type_) continue;
    // A TTL of zero is a goodbye. Removed is sent only for an instance that was known.
    if (r.ttl == 0) {
      if (instances_.erase(lower(r.target)) > 0) {
        touched.erase(lower(r.target));
        events.push_back(Event{.kind = Event::Kind::Removed, .fullname = r.target});
      }
      continue;
    }
    instance(r.target);
  }
  for (const auto& r : m.records) {
    if ((r.type != dns::kTypeSrv && r.type != dns::kTypeTxt) || r.klass != dns::kClassIn) continue;
    Instance* in = instance(r.name);
    if (in == nullptr) continue;
    if (r.type == dns::kTypeSrv) {
      in->host = r.ttl == 0 ? std::nullopt : std::optional<std::string>(lower(r.target));
    } else {
      // Kept apart from txt, because an empty text record still counts as received.
      in->has_txt = r.ttl != 0;
      in->txt = r.ttl == 0 ? std::vector<std::string>{} : r.txt;
    }
  }
  // Addresses of the hosts the instances name. A cache-flush record replaces the host's earlier addresses.
  std::set<std::string> wanted;
  // Includes instances from earlier messages, so a message carrying only addresses can still
  // complete or renew them.
  for (const auto& [key, in] : instances_) {
    if (in.host) wanted.insert(*in.host);
  }
  std::set<std::string> flushed;
  std::set<std::string> renewed;
  for (const auto& r : m.records) {
    if ((r.type != dns::kTypeA && r.type != dns::kTypeAaaa) || r.klass != dns::kClassIn) continue;
    const std::string key = lower(r.name);
    if (!wanted.contains(key)) continue;
    auto it = hosts_.find(key);
    if (it == hosts_.end()) {
      if (hosts_.size() >= kMaxEntries) continue;
      it = hosts_.emplace(key, Host{}).first;
    }
    auto& addrs = it->second.addresses;
    // Clears once per host and message: of two flush records for one host, the first drops the old
    // addresses and the second adds to the first.
    if (r.cache_flush && r.ttl != 0 && flushed.insert(key).second) addrs.clear();
    const auto at = std::find(addrs.begin(), addrs.end(), r.address);
    if (r.ttl == 0) {
      if (at != addrs.end()) addrs.erase(at);
      continue;
    }
    if (at == addrs.end()) addrs.push_back(r.address);
    it->second.ttl = r.ttl;
    renewed.insert(key);
  }
  // Hosts no instance names any more are forgotten.
  std::erase_if(hosts_, [&](const auto& h) { return !wanted.contains(h.first); });

  // Resolved needs a host, a text record and an address, and is sent again whenever this message
  // touched the instance or renewed its host. These repeats are what extend valid_until in
  // apply_event.
  for (const auto& [key, in] : instances_) {
    if (!in.host || !in.has_txt) continue;
    if (!touched.contains(key) && !renewed.contains(*in.host)) continue;
    const auto h = hosts_.find(*in.host);
    if (h == hosts_.end() || h->second.addresses.empty()) continue;
    events.push_back(Event{.kind = Event::Kind::Resolved,
                           .fullname = in.fullname,
                           .addresses = h->second.addresses,
                           .host_ttl = h->second.ttl,
                           .txt = in.txt});
  }
  return events;
}

std::string_view instance_name(std::string_view fullname) { return fullname.substr(0, fullname.find('.')); }

bool is_private_ipv4(std::span<const std::uint8_t, 4> a) noexcept {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// The first entry whose key is "mac", in any letter case, decides: "MAC=aa:bb" gives "aa:bb".
// Without "=" or with invalid UTF-8 the result is empty, and later entries are not tried.
std::string txt_mac(const std::vector<std::string>& txt) {
  for (const auto& s : txt) {
    const auto eq = s.find('=');
    if (lower(std::string_view(s).substr(0, eq)) != "mac") continue;
    if (eq == std::string::npos) return {};
    const std::string_view value = std::string_view(s).substr(eq + 1);
    return util::utf8::valid(value) ? std::string(value) : std::string();
  }
  return {};
}

std::uint32_t now_seconds() noexcept { return static_cast<std::uint32_t>(time_clock::clock() / 1'000'000'000U); }

// Returns true when the table changed, which is when browse publishes it. That includes a change
// made only by the cleanup, whatever the event then does.
bool apply_event(Table& table, const Event& ev, std::uint32_t now) {
  // Entries long expired go first, so that they leave room for new peers. The difference is taken in 32 bits,
  // as valid_until wraps with the clock.
  const std::size_t before = table.size();
  // With valid_until 0xFFFFFFF0 and now 0x10 the difference is 32 seconds despite the wrap. For an
  // entry still valid it is negative, so the entry stays.
  std::erase_if(table, [now](const auto& e) {
    return static_cast<std::int32_t>(now - e.second.valid_until) > static_cast<std::int32_t>(kExpiredKeep);
  });
  bool changed = table.size() != before;
  const std::string name(instance_name(ev.fullname));
  if (ev.kind == Event::Kind::Removed) return table.erase(name) > 0 || changed;
  if (ev.kind != Event::Kind::Resolved) return changed;
  // Takes the first private IPv4 address. The size test skips 16-byte IPv6 addresses and must
  // precede building the four-byte span.
  const auto addr = std::find_if(ev.addresses.begin(), ev.addresses.end(), [](const auto& a) {
    return a.size() == 4 && is_private_ipv4(std::span<const std::uint8_t, 4>(a.data(), 4));
  });
  if (addr == ev.addresses.end()) return changed;
  const auto& a = *addr;
  std::string ip = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  const std::uint32_t valid_until = now + ev.host_ttl;  // 32-bit wrap-around
  // A known peer is renewed even when the table is full; its mac stays as first stored.
  if (auto it = table.find(name); it != table.end()) {
    it->second.ip = std::move(ip);
    it->second.valid_until = valid_until;
  } else if (table.size() < kMaxPeers) {
    table.emplace(name, Device{.ip = std::move(ip), .mac = txt_mac(ev.txt), .valid_until = valid_until});
  } else {
    return changed;  // full: the peers already known are kept
  }
  return true;
}

// Expired peers are still listed, as offline, until apply_event drops them.
std::vector<orvik::multi_devices::DeviceInfo> device_list(const Table& table, std::uint32_t now) {
  std::vector<orvik::multi_devices::DeviceInfo> out;
  out.reserve(table.size());
  for (const auto& [name, d] : table) {
    auto& info = out.emplace_back();
    info.set_name(name);
    info.set_mac(d.mac);
    info.set_ip(d.ip);
    info.set_online(d.valid_until >= now);
  }
  return out;
}

}  // namespace velmar::tool::mdns_sd
