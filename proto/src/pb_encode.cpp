// Encoder of stored records: a size pass that records every length in pre-order, then one write
// into a buffer of exactly that size.
#include <cstring>

#include <fmt/format.h>

#include "proto/pb.hpp"
#include "reflect.hpp"
#include "schema.hpp"

namespace orvik_proto::pb {

namespace gpb = google::protobuf;
using schema::FieldInfo;
using schema::Kind;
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

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

std::size_t tag_size(int number) noexcept { return varint_size(static_cast<std::uint64_t>(number) << 3); }

bool packable(Kind k) noexcept {
  return k == Kind::Double || k == Kind::Float || k == Kind::Int32 || k == Kind::Int64 || k == Kind::Uint32 ||
         k == Kind::Uint64 || k == Kind::Bool || k == Kind::Enum;
}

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

std::uint32_t wire_of(Kind k) {
  switch (k) {
    case Kind::Double: return kFixed64;
    case Kind::Float: return kFixed32;
    case Kind::String:
    case Kind::Bytes:
    case Kind::Message:
    case Kind::Timestamp:
    case Kind::Map: return kLen;
    default: return kVarint;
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

}  // namespace

std::size_t encoded_size(const gpb::Message& m) {
  std::vector<std::size_t> lengths;
  return message_size(m, schema::message_info(m.GetDescriptor()), lengths);
}

void encode_to(const gpb::Message& m, std::string& out) {
  const MessageInfo& mi = schema::message_info(m.GetDescriptor());
  std::vector<std::size_t> lengths;
  const std::size_t n = message_size(m, mi, lengths);
  const std::size_t start = out.size();
  out.resize(start + n);
  Out o(out.data() + start);
  std::size_t next = 0;
  write_message(o, m, mi, lengths, next);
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
