// Encoder of stored records. Where the generated encoder's bytes are the record's (checked in one
// pass over them), it writes them; otherwise a walk by reflection does: a size pass that records
// every length in pre-order, then one write into a buffer of exactly that size.
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "pb_internal.hpp"
#include "proto/pb.hpp"
#include "reflect.hpp"
#include "schema.hpp"
#include "wire_bytes.hpp"

namespace orvik_proto::pb {

namespace gpb = google::protobuf;
using schema::FieldInfo;
using schema::Kind;
using schema::packable;
using schema::wire_of;
using schema::MessageInfo;

namespace {

constexpr std::size_t varint_size(std::uint64_t v) noexcept {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

constexpr std::uint64_t sign_extend(std::int32_t v) noexcept { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

using namespace wire_bytes;

std::size_t tag_size(int number) noexcept { return varint_size(static_cast<std::uint64_t>(number) << 3); }

bool is_message(Kind k) noexcept { return k == Kind::Message || k == Kind::Timestamp || k == Kind::Map; }

// Size of one scalar value (without key); `index` < 0 for a singular field.
std::size_t scalar_size(const gpb::Message& m, const FieldInfo& f, int index) {
  const gpb::Reflection* r = schema::reflection(m, f);
  const bool rep = index >= 0;
  switch (f.kind) {
    case Kind::Double: return 8;
    case Kind::Float: return 4;
    case Kind::Int32: return varint_size(sign_extend(rep ? r->GetRepeatedInt32(m, f.fd, index) : r->GetInt32(m, f.fd)));
    case Kind::Enum: return varint_size(sign_extend(rep ? r->GetRepeatedEnumValue(m, f.fd, index) : r->GetEnumValue(m, f.fd)));
    case Kind::Int64:
      return varint_size(static_cast<std::uint64_t>(rep ? r->GetRepeatedInt64(m, f.fd, index) : r->GetInt64(m, f.fd)));
    case Kind::Uint32: return varint_size(rep ? r->GetRepeatedUInt32(m, f.fd, index) : r->GetUInt32(m, f.fd));
    case Kind::Uint64: return varint_size(rep ? r->GetRepeatedUInt64(m, f.fd, index) : r->GetUInt64(m, f.fd));
    case Kind::Bool: return 1;
    default: return 0;
  }
}

// True when a singular plain field differs from its default.
bool differs(const gpb::Message& m, const FieldInfo& f) {
  const gpb::Reflection* r = schema::reflection(m, f);
  switch (f.kind) {
    case Kind::Double: return r->GetDouble(m, f.fd) != 0.0;  // -0.0 is a default, NaN is not
    case Kind::Float: return r->GetFloat(m, f.fd) != 0.0f;
    case Kind::Int32: return r->GetInt32(m, f.fd) != 0;
    case Kind::Enum: return r->GetEnumValue(m, f.fd) != 0;
    case Kind::Int64: return r->GetInt64(m, f.fd) != 0;
    case Kind::Uint32: return r->GetUInt32(m, f.fd) != 0;
    case Kind::Uint64: return r->GetUInt64(m, f.fd) != 0;
    case Kind::Bool: return r->GetBool(m, f.fd);
    case Kind::String:
    case Kind::Bytes: {
      std::string scratch;
      return !r->GetStringReference(m, f.fd, &scratch).empty();
    }
    default: return false;
  }
}

std::size_t message_size(const gpb::Message& m, const MessageInfo& mi, std::vector<std::size_t>& lengths);

std::size_t sub_size(const gpb::Message& sub, const MessageInfo& mi, std::vector<std::size_t>& lengths) {
  const std::size_t slot = lengths.size();
  lengths.push_back(0);
  const std::size_t n = message_size(sub, mi, lengths);
  lengths[slot] = n;
  return varint_size(n) + n;
}

std::size_t message_size(const gpb::Message& m, const MessageInfo& mi, std::vector<std::size_t>& lengths) {
  const gpb::Reflection* r = schema::reflection(m, mi);
  std::size_t total = 0;
  for (const int idx : mi.by_number_order) {
    const FieldInfo& f = mi.fields[static_cast<std::size_t>(idx)];
    const std::size_t key = tag_size(f.number);
    if (f.repeated || f.kind == Kind::Map) {
      const int n = r->FieldSize(m, f.fd);
      if (n == 0) continue;
      if (packable(f.kind)) {
        std::size_t payload = 0;
        if (f.kind == Kind::Double)
          payload = 8 * static_cast<std::size_t>(n);
        else if (f.kind == Kind::Float)
          payload = 4 * static_cast<std::size_t>(n);
        else if (f.kind == Kind::Bool)
          payload = static_cast<std::size_t>(n);
        else
          for (int i = 0; i < n; ++i) payload += scalar_size(m, f, i);
        lengths.push_back(payload);
        total += key + varint_size(payload) + payload;
      } else if (f.kind == Kind::Map) {
        for (const int i : schema::map_order(m, f)) total += key + sub_size(r->GetRepeatedMessage(m, f.fd, i), *f.message, lengths);
      } else if (is_message(f.kind)) {
        for (int i = 0; i < n; ++i) total += key + sub_size(r->GetRepeatedMessage(m, f.fd, i), *f.message, lengths);
      } else {
        std::string scratch;
        for (int i = 0; i < n; ++i) {
          const std::size_t len = r->GetRepeatedStringReference(m, f.fd, i, &scratch).size();
          total += key + varint_size(len) + len;
        }
      }
      continue;
    }
    if (is_message(f.kind)) {
      // A map entry always carries its value, even an empty one: maps read back with the value present.
      if (mi.is_map_entry || r->HasField(m, f.fd)) total += key + sub_size(r->GetMessage(m, f.fd), *f.message, lengths);
      continue;
    }
    const bool write = mi.is_map_entry || (f.optional_scalar ? r->HasField(m, f.fd) : differs(m, f));
    if (!write) continue;
    if (f.kind == Kind::String || f.kind == Kind::Bytes) {
      std::string scratch;
      const std::size_t len = r->GetStringReference(m, f.fd, &scratch).size();
      total += key + varint_size(len) + len;
    } else {
      total += key + scalar_size(m, f, -1);
    }
  }
  return total;
}

class Out {
 public:
  explicit Out(char* p) : p_(p) {}
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<char>(v);
  }
  void key(int number, std::uint32_t wire) { varint((static_cast<std::uint64_t>(number) << 3) | wire); }
  void fixed64(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    for (int i = 0; i < 8; ++i) *p_++ = static_cast<char>(bits >> (8 * i));
  }
  void fixed32(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) *p_++ = static_cast<char>(bits >> (8 * i));
  }
  void bytes(const std::string& s) {
    varint(s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void raw(const std::uint8_t* p, std::size_t n) {
    std::memcpy(p_, p, n);
    p_ += n;
  }

 private:
  char* p_;
};

void write_scalar(Out& o, const gpb::Message& m, const FieldInfo& f, int index) {
  const gpb::Reflection* r = schema::reflection(m, f);
  const bool rep = index >= 0;
  switch (f.kind) {
    case Kind::Double: o.fixed64(rep ? r->GetRepeatedDouble(m, f.fd, index) : r->GetDouble(m, f.fd)); break;
    case Kind::Float: o.fixed32(rep ? r->GetRepeatedFloat(m, f.fd, index) : r->GetFloat(m, f.fd)); break;
    case Kind::Int32: o.varint(sign_extend(rep ? r->GetRepeatedInt32(m, f.fd, index) : r->GetInt32(m, f.fd))); break;
    case Kind::Enum: o.varint(sign_extend(rep ? r->GetRepeatedEnumValue(m, f.fd, index) : r->GetEnumValue(m, f.fd))); break;
    case Kind::Int64:
      o.varint(static_cast<std::uint64_t>(rep ? r->GetRepeatedInt64(m, f.fd, index) : r->GetInt64(m, f.fd)));
      break;
    case Kind::Uint32: o.varint(rep ? r->GetRepeatedUInt32(m, f.fd, index) : r->GetUInt32(m, f.fd)); break;
    case Kind::Uint64: o.varint(rep ? r->GetRepeatedUInt64(m, f.fd, index) : r->GetUInt64(m, f.fd)); break;
    case Kind::Bool: o.varint((rep ? r->GetRepeatedBool(m, f.fd, index) : r->GetBool(m, f.fd)) ? 1 : 0); break;
    default: break;
  }
}

void write_message(Out& o, const gpb::Message& m, const MessageInfo& mi, const std::vector<std::size_t>& lengths,
                   std::size_t& next);

void write_sub(Out& o, const gpb::Message& sub, const MessageInfo& mi, const std::vector<std::size_t>& lengths,
               std::size_t& next) {
  o.varint(lengths[next++]);
  write_message(o, sub, mi, lengths, next);
}

void write_message(Out& o, const gpb::Message& m, const MessageInfo& mi, const std::vector<std::size_t>& lengths,
                   std::size_t& next) {
  const gpb::Reflection* r = schema::reflection(m, mi);
  for (const int idx : mi.by_number_order) {
    const FieldInfo& f = mi.fields[static_cast<std::size_t>(idx)];
    if (f.repeated || f.kind == Kind::Map) {
      const int n = r->FieldSize(m, f.fd);
      if (n == 0) continue;
      if (packable(f.kind)) {
        o.key(f.number, kLen);
        o.varint(lengths[next++]);
        if (f.kind == Kind::Double) {
          for (const double d : reflect::repeated<double>(m, f.fd)) o.fixed64(d);
        } else {
          for (int i = 0; i < n; ++i) write_scalar(o, m, f, i);
        }
      } else if (f.kind == Kind::Map) {
        for (const int i : schema::map_order(m, f)) {
          o.key(f.number, kLen);
          write_sub(o, r->GetRepeatedMessage(m, f.fd, i), *f.message, lengths, next);
        }
      } else if (is_message(f.kind)) {
        for (int i = 0; i < n; ++i) {
          o.key(f.number, kLen);
          write_sub(o, r->GetRepeatedMessage(m, f.fd, i), *f.message, lengths, next);
        }
      } else {
        std::string scratch;
        for (int i = 0; i < n; ++i) {
          o.key(f.number, kLen);
          o.bytes(r->GetRepeatedStringReference(m, f.fd, i, &scratch));
        }
      }
      continue;
    }
    if (is_message(f.kind)) {
      if (mi.is_map_entry || r->HasField(m, f.fd)) {
        o.key(f.number, kLen);
        write_sub(o, r->GetMessage(m, f.fd), *f.message, lengths, next);
      }
      continue;
    }
    const bool write = mi.is_map_entry || (f.optional_scalar ? r->HasField(m, f.fd) : differs(m, f));
    if (!write) continue;
    o.key(f.number, wire_of(f.kind));
    if (f.kind == Kind::String || f.kind == Kind::Bytes) {
      std::string scratch;
      o.bytes(r->GetStringReference(m, f.fd, &scratch));
    } else {
      write_scalar(o, m, f, -1);
    }
  }
}

// ---- the generated encoder, where it writes our bytes ----


// Types whose records the generated encoder writes exactly as the rules above do, unless a value
// says otherwise (see canonical): proto3 throughout, no maps (their entries come in hash order,
// and an entry may lack its value).
bool plain_type(const MessageInfo& mi) {
  if (mi.is_map_entry || mi.desc->file()->syntax() != gpb::FileDescriptor::SYNTAX_PROTO3) return false;
  for (const FieldInfo& f : mi.fields)
    if (f.kind == Kind::Map || f.fd->is_extension()) return false;
  return true;
}

bool decide_plain(const MessageInfo& root) {
  std::vector<const MessageInfo*> todo{&root};
  std::vector<const MessageInfo*> seen{&root};
  while (!todo.empty()) {
    const MessageInfo* mi = todo.back();
    todo.pop_back();
    if (!plain_type(*mi)) return false;
    for (const FieldInfo& f : mi->fields)
      if (f.message && std::find(seen.begin(), seen.end(), f.message) == seen.end()) {
        seen.push_back(f.message);
        todo.push_back(f.message);
      }
  }
  return true;
}

bool plain_record(const MessageInfo& mi) {
  std::int8_t v = mi.wire_record.load(std::memory_order_relaxed);
  if (v < 0) {
    v = decide_plain(mi) ? 1 : 0;
    mi.wire_record.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

// True when the generated encoding in [p, end) is the record's own encoding: every field declared
// and in its expected form (repeated scalars packed), and no plain double or float holding -0.0,
// which the generated encoder writes and the record leaves out.
bool canonical(const std::uint8_t* p, const std::uint8_t* end, const MessageInfo& mi) {
  while (p != end) {
    std::uint64_t key;
    if (!read_varint(p, end, key)) return false;
    const std::uint64_t number = key >> 3;
    const int idx = number < mi.by_small_number.size() ? mi.by_small_number[number]
                    : number <= 0xffffffffu                ? mi.find_number(static_cast<std::uint32_t>(number))
                                                           : -1;
    if (idx < 0) return false;
    const FieldInfo& f = mi.fields[static_cast<std::size_t>(idx)];
    const auto wt = static_cast<std::uint32_t>(key & 7);
    const std::uint32_t want = f.repeated && packable(f.kind) ? kLen : wire_of(f.kind);
    if (wt != want) return false;
    std::uint64_t v;
    switch (wt) {
      case kVarint:
        if (!read_varint(p, end, v)) return false;
        break;
      case kFixed64:
        if (end - p < 8) return false;
        if (!f.repeated && !f.optional_scalar) {
          std::memcpy(&v, p, 8);
          if (v == 0x8000000000000000ull) return false;
        }
        p += 8;
        break;
      case kFixed32: {
        if (end - p < 4) return false;
        std::uint32_t bits;
        std::memcpy(&bits, p, 4);
        if (!f.repeated && !f.optional_scalar && bits == 0x80000000u) return false;
        p += 4;
        break;
      }
      case kLen:
        if (!read_varint(p, end, v) || v > static_cast<std::uint64_t>(end - p)) return false;
        if (is_message(f.kind) && !canonical(p, p + v, *f.message)) return false;
        p += v;
        break;
      default: return false;
    }
  }
  return true;
}

// ---- the generated encoding made the record's ----
// What canonical refuses for a value (a plain -0.0, an undeclared field that a parser kept) is
// left out, and the lengths of the enclosing sub-messages are written anew: a size pass records
// them in pre-order, as the reflection encoder does, then a write pass copies what stays.


// One entry of a generated encoding, as the record takes it.
struct Entry {
  enum Action : std::uint8_t { Keep, Drop, Sub } action = Keep;
  const std::uint8_t* at = nullptr;         // its key
  const std::uint8_t* value = nullptr;      // after the key (after the length for Sub)
  const std::uint8_t* next = nullptr;       // after the entry
  const MessageInfo* message = nullptr;     // Sub
};

// Reads the entry at `p`; false when the encoding has a shape the record cannot be made from
// (a declared field in another wire type than the record's).
bool read_entry(const std::uint8_t* p, const std::uint8_t* end, const MessageInfo& mi, Entry& e) {
  e.at = p;
  std::uint64_t key;
  if (!read_varint(p, end, key)) return false;
  const std::uint64_t number = key >> 3;
  const auto wt = static_cast<std::uint32_t>(key & 7);
  const int idx = number < mi.by_small_number.size() ? mi.by_small_number[number]
                  : number <= 0xffffffffu                ? mi.find_number(static_cast<std::uint32_t>(number))
                                                         : -1;
  e.value = p;
  if (idx < 0) {
    e.action = Entry::Drop;
    if (!skip_value(p, end, wt, number)) return false;
    e.next = p;
    return true;
  }
  const FieldInfo& f = mi.fields[static_cast<std::size_t>(idx)];
  if (wt != (f.repeated && packable(f.kind) ? kLen : wire_of(f.kind))) return false;
  const bool plain = !f.repeated && !f.optional_scalar;
  e.action = Entry::Keep;
  std::uint64_t v;
  switch (wt) {
    case kVarint:
      if (!read_varint(p, end, v)) return false;
      break;
    case kFixed64:
      if (end - p < 8) return false;
      std::memcpy(&v, p, 8);
      if (plain && v == 0x8000000000000000ull) e.action = Entry::Drop;
      p += 8;
      break;
    case kFixed32: {
      if (end - p < 4) return false;
      std::uint32_t bits;
      std::memcpy(&bits, p, 4);
      if (plain && bits == 0x80000000u) e.action = Entry::Drop;
      p += 4;
      break;
    }
    default:  // kLen
      if (!read_varint(p, end, v) || v > static_cast<std::uint64_t>(end - p)) return false;
      if (is_message(f.kind)) {
        e.action = Entry::Sub;
        e.message = f.message;
        e.value = p;
      }
      p += v;
      break;
  }
  e.next = p;
  return true;
}

// Rewrites the entries in [p, end) at `w` (w <= p) and returns the end of what it wrote, or
// nullptr when the encoding has another shape. Nothing the record keeps is longer than what it
// came from (a length never grows, so neither does its varint), so the writing never overtakes
// the reading; a sub-message's length is written once its entries are, its entries moved down
// when the shorter length takes fewer bytes.
std::uint8_t* rewrite(std::uint8_t* w, const std::uint8_t* p, const std::uint8_t* end, const MessageInfo& mi) {
  Entry e;
  for (; p != end; p = e.next) {
    if (!read_entry(p, end, mi, e)) return nullptr;
    if (e.action == Entry::Keep) {
      const auto n = static_cast<std::size_t>(e.next - e.at);
      std::memmove(w, e.at, n);
      w += n;
    } else if (e.action == Entry::Sub) {
      std::uint64_t key;
      const std::uint8_t* k = e.at;
      read_varint(k, end, key);
      const auto key_len = static_cast<std::size_t>(k - e.at);
      std::memmove(w, e.at, key_len);
      w += key_len;
      const std::size_t room = varint_size(static_cast<std::uint64_t>(e.next - e.value));
      std::uint8_t* body = w + room;
      std::uint8_t* body_end = rewrite(body, e.value, e.next, *e.message);
      if (!body_end) return nullptr;
      const auto len = static_cast<std::size_t>(body_end - body);
      const std::size_t len_size = varint_size(len);
      if (len_size < room) std::memmove(w + len_size, body, len);
      Out o(reinterpret_cast<char*>(w));
      o.varint(len);
      w += len_size + len;
    }
  }
  return w;
}

// Encodes through the generated code where its bytes can be the record's; false (and `out` as it
// was) otherwise.
bool encode_generated(const gpb::Message& m, const MessageInfo& mi, std::string& out) {
  if (!plain_record(mi)) return false;
  const std::size_t n = m.ByteSizeLong();
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  const std::size_t start = out.size();
  bool whole = false;
  out.resize_and_overwrite(start + n, [&](char* data, std::size_t) {
    auto* p = reinterpret_cast<std::uint8_t*>(data + start);
    whole = static_cast<std::size_t>(m.SerializeWithCachedSizesToArray(p) - p) == n;
    return whole ? start + n : start;
  });
  if (!whole) return false;
  auto* p = reinterpret_cast<std::uint8_t*>(out.data() + start);
  if (canonical(p, p + n, mi)) return true;
  // Not the record's bytes as they stand: make them so in place, or leave the record to reflection.
  const std::uint8_t* e = rewrite(p, p, p + n, mi);
  out.resize(e ? start + static_cast<std::size_t>(e - p) : start);
  return e != nullptr;
}

void encode_with_reflection_to(const gpb::Message& m, const MessageInfo& mi, std::string& out) {
  std::vector<std::size_t> lengths;
  const std::size_t n = message_size(m, mi, lengths);
  const std::size_t start = out.size();
  out.resize(start + n);
  Out o(out.data() + start);
  std::size_t next = 0;
  write_message(o, m, mi, lengths, next);
}

}  // namespace

std::size_t encoded_size(const gpb::Message& m) {
  std::vector<std::size_t> lengths;
  return message_size(m, schema::message_info(m.GetDescriptor()), lengths);
}

void encode_to(const gpb::Message& m, std::string& out) {
  const MessageInfo& mi = schema::message_info(m.GetDescriptor());
  if (!encode_generated(m, mi, out)) encode_with_reflection_to(m, mi, out);
}

std::string internal::encode_with_reflection(const gpb::Message& m) {
  std::string out;
  encode_with_reflection_to(m, schema::message_info(m.GetDescriptor()), out);
  return out;
}

std::string encode(const gpb::Message& m) {
  std::string out;
  encode_to(m, out);
  return out;
}

std::string DecodeError::display() const {
  std::string s = "failed to decode Protobuf message: ";
  for (const Step& step : path) fmt::format_to(std::back_inserter(s), "{}.{}: ", step.message, step.field);
  s += description;
  return s;
}

}  // namespace orvik_proto::pb
