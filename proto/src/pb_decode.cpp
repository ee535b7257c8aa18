// Decoder of stored records. A lean pass (Scan) accepts well-formed input; anything else goes to
// Decoder, whose bounds are checked against the whole input as the rules have it: a sub-message or
// a packed run carries its own limit, and a value that crosses it is "delimited length exceeded".
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "pb_internal.hpp"
#include "proto/pb.hpp"
#include "reflect.hpp"
#include "schema.hpp"

namespace orvik_proto::pb {

namespace gpb = google::protobuf;
using schema::FieldInfo;
using schema::Kind;
using schema::packable;
using schema::wire_of;
using schema::MessageInfo;

namespace {

// Indexed by wire type number, so the order matters. key() refuses wire types above 5, which keeps
// the lookups in field() in range.
constexpr const char* kWireNames[] = {"Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};

// A recursive walk over one cursor: message() reads a key, field() or skip() consumes the value,
// and field() goes back into message() for nested ones. The first false ends the whole walk, so an
// instance is good for one input.
class Decoder {
 public:
  Decoder(const unsigned char* begin, const unsigned char* end) : p_(begin), end_(end) {}

  // With `m` null the input is only checked (same checks, texts and paths), nothing is built.
  bool message(gpb::Message* m, const MessageInfo& mi, const unsigned char* limit, int budget);
  // Meaningful only after message() returned false. The path is filled while the recursion
  // unwinds, so its innermost step comes first.
  DecodeError error;
  // Set at whatever depth an undeclared field occurs, because nested messages are read by the same
  // object. decode() uses it to tell whether unknown fields must be discarded.
  bool saw_undeclared = false;

 private:
  // Returns false so that a check can record its text and leave in one statement. Callers pass the
  // false up without calling fail() again, which keeps the first text.
  bool fail(std::string description) {
    error.description = std::move(description);
    return false;
  }
  bool varint(std::uint64_t& v);
  bool key(std::uint32_t& number, std::uint32_t& wire);
  bool skip(std::uint32_t wire, std::uint32_t number, int budget);
  bool field(gpb::Message* m, const FieldInfo& f, std::uint32_t wire, int budget);
  bool length(std::uint64_t& len);
  bool fixed64(double& d);
  bool fixed32(float& f);
  bool scalar(gpb::Message* m, const FieldInfo& f, bool add);

  // Shared by all the readers, and only moves forward.
  const unsigned char* p_;
  // End of the whole input, not of the current message. Message and run limits travel as arguments
  // and are compared after the values are read.
  const unsigned char* end_;
};

// Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. Padded forms such as
// 80 00 for zero are accepted.
bool Decoder::varint(std::uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) return fail("invalid varint");
    const unsigned char b = *p_++;
    // Nine bytes fill 63 bits, so the tenth has room for bit 63 alone; anything above 1 would
    // overflow or continue the value.
    if (i == 9 && b > 1) return fail("invalid varint");
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return true;
  }
  return fail("invalid varint");
}

// Splits a key into field number and wire type: 0x0A is field 1, wire type 2. The order of the
// checks decides which text a key with several faults gets.
bool Decoder::key(std::uint32_t& number, std::uint32_t& wire) {
  std::uint64_t k;
  if (!varint(k)) return false;
  if (k > 0xFFFFFFFFull) return fail(fmt::format("invalid key value: {}", k));
  wire = static_cast<std::uint32_t>(k & 7);
  if (wire > 5) return fail(fmt::format("invalid wire type value: {}", wire));
  number = static_cast<std::uint32_t>(k >> 3);
  if (number == 0) return fail("invalid tag value: 0");
  return true;
}

bool Decoder::length(std::uint64_t& len) {
  if (!varint(len)) return false;
  // Compares with the bytes left instead of forming p_ + len, which could overflow for a huge
  // length. Callers may then add len to p_ freely.
  if (len > static_cast<std::uint64_t>(end_ - p_)) return fail("buffer underflow");
  return true;
}

bool Decoder::fixed64(double& d) {
  if (end_ - p_ < 8) return fail("buffer underflow");
  std::uint64_t bits = 0;
  // Assembled by shifts, so the little-endian wire order is read correctly on a host of either
  // byte order.
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
  std::memcpy(&d, &bits, 8);
  p_ += 8;
  return true;
}

bool Decoder::fixed32(float& f) {
  if (end_ - p_ < 4) return fail("buffer underflow");
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
  std::memcpy(&f, &bits, 4);
  p_ += 4;
  return true;
}

// Steps over an undeclared field's value. The fixed and length-delimited cases only set len and
// share the bounds check at the end; a varint or a group has moved the cursor itself and leaves
// len at 0.
bool Decoder::skip(std::uint32_t wire, std::uint32_t number, int budget) {
  // Applies to plain values too: at budget 0 an undeclared varint fails, although a declared one
  // would still be read. Scan repeats this rule in its Skip cases.
  if (budget == 0) return fail("recursion limit reached");
  std::uint64_t len = 0;
  switch (wire) {
    case 0: {
      std::uint64_t v;
      if (!varint(v)) return false;
      break;
    }
    case 1: len = 8; break;
    case 5: len = 4; break;
    case 2:
      if (!varint(len)) return false;
      break;
    case 3:
      while (true) {
        std::uint32_t inner_number, inner_wire;
        if (!key(inner_number, inner_wire)) return false;
        // A group has no length, so it ends only at an end-group key with its own field number.
        // Inner groups consume their own end keys in the recursive call.
        if (inner_wire == 4) {
          if (inner_number != number) return fail("unexpected end group tag");
          break;
        }
        if (!skip(inner_wire, inner_number, budget - 1)) return false;
      }
      break;
    // Reached by wire type 4, an end-group key with no open group at this level.
    default: return fail("unexpected end group tag");
  }
  if (len > static_cast<std::uint64_t>(end_ - p_)) return fail("buffer underflow");
  p_ += len;
  return true;
}

// Strict UTF-8: rejects overlong forms, surrogates and code points above U+10FFFF. An empty string
// is valid.
bool is_utf8(const unsigned char* p, std::size_t n) {
  const unsigned char* end = p + n;
  while (p != end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    // Bounds for the second byte, narrowed below for four lead bytes. ED A0 80, which would be the
    // surrogate U+D800, fails because ED allows at most 9F there.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length test must come first, since it is what makes reading p[1] and the later bytes
    // legal.
    if (static_cast<std::size_t>(end - p) < len || p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    p += len;
  }
  return true;
}

// One scalar value of a numeric, boolean or enumeration field in its element wire type.
bool Decoder::scalar(gpb::Message* mp, const FieldInfo& f, bool add) {
  // Doubles and floats have fixed widths and return early; the remaining kinds share the varint
  // path below.
  if (f.kind == Kind::Double) {
    double d;
    if (!fixed64(d)) return false;
    if (mp) {
      const gpb::Reflection* r = schema::reflection(*mp, f);
      add ? r->AddDouble(mp, f.fd, d) : r->SetDouble(mp, f.fd, d);
    }
    return true;
  }
  if (f.kind == Kind::Float) {
    float v;
    if (!fixed32(v)) return false;
    if (mp) {
      const gpb::Reflection* r = schema::reflection(*mp, f);
      add ? r->AddFloat(mp, f.fd, v) : r->SetFloat(mp, f.fd, v);
    }
    return true;
  }
  std::uint64_t v;
  if (!varint(v)) return false;
  // The value is consumed before this test, so a check without a message moves the cursor and
  // fails exactly as a build does.
  if (!mp) return true;
  gpb::Message& m = *mp;
  const gpb::Reflection* r = schema::reflection(m, f);
  // Keeps the low 32 bits. A negative int32 arrives sign-extended to ten bytes, so -1 is 64 one
  // bits and comes out as -1 again.
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  switch (f.kind) {
    case Kind::Int32: add ? r->AddInt32(&m, f.fd, low) : r->SetInt32(&m, f.fd, low); break;
    case Kind::Enum: add ? r->AddEnumValue(&m, f.fd, low) : r->SetEnumValue(&m, f.fd, low); break;
    case Kind::Int64:
      add ? r->AddInt64(&m, f.fd, static_cast<std::int64_t>(v)) : r->SetInt64(&m, f.fd, static_cast<std::int64_t>(v));
      break;
    case Kind::Uint32:
      add ? r->AddUInt32(&m, f.fd, static_cast<std::uint32_t>(v)) : r->SetUInt32(&m, f.fd, static_cast<std::uint32_t>(v));
      break;
    case Kind::Uint64: add ? r->AddUInt64(&m, f.fd, v) : r->SetUInt64(&m, f.fd, v); break;
    // Tests all 64 bits, so a varint of 2^32 is true although its low half is zero.
    case Kind::Bool: add ? r->AddBool(&m, f.fd, v != 0) : r->SetBool(&m, f.fd, v != 0); break;
    default: break;
  }
  return true;
}

bool Decoder::field(gpb::Message* m, const FieldInfo& f, std::uint32_t wire, int budget) {
  const std::uint32_t expected = wire_of(f.kind);
  // A repeated packable field is accepted in both forms: a length-delimited run here, or single
  // values that reach scalar() at the end and are added one by one.
  if (f.repeated && packable(f.kind) && wire == 2) {
    std::uint64_t len;
    if (!length(len)) return false;
    const unsigned char* limit = p_ + len;
    // Only a shortcut for building: one reservation, then direct appends instead of a reflection
    // call per value. A check takes the other branch, which reads the same bytes.
    if (f.kind == Kind::Double && m) {
      auto* values = reflect::mutable_repeated<double>(*m, f.fd);
      values->Reserve(values->size() + static_cast<int>(len / 8));
      while (p_ < limit) {
        double d;
        if (!fixed64(d)) return false;
        values->Add(d);
      }
    } else {
      while (p_ < limit)
        if (!scalar(m, f, true)) return false;
    }
    // Values are read against the end of the input, so the last may cross the limit. A run of 12
    // bytes holding doubles reads 16 if the input has them, and ends up here.
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }
  if (wire != expected) return fail(fmt::format("invalid wire type: {} (expected {})", kWireNames[wire], kWireNames[expected]));
  switch (f.kind) {
    case Kind::String:
    case Kind::Bytes: {
      std::uint64_t len;
      if (!length(len)) return false;
      // Done before anything is stored, and in a check as well. Bytes fields skip it.
      if (f.kind == Kind::String && !is_utf8(p_, len)) return fail("invalid string value: data is not UTF-8 encoded");
      if (m) {
        const gpb::Reflection* r = schema::reflection(*m, f);
        std::string value(reinterpret_cast<const char*>(p_), len);
        f.repeated ? r->AddString(m, f.fd, std::move(value)) : r->SetString(m, f.fd, std::move(value));
      }
      p_ += len;
      return true;
    }
    case Kind::Message:
    case Kind::Timestamp:
    case Kind::Map: {
      // Tested before the length is read, so at budget 0 a bad length is reported as the recursion
      // limit.
      if (budget == 0) return fail("recursion limit reached");
      std::uint64_t len;
      if (!length(len)) return false;
      gpb::Message* sub = nullptr;
      if (m) {
        const gpb::Reflection* r = schema::reflection(*m, f);
        // MutableMessage returns the existing sub-message when there is one, so a singular message
        // field that occurs twice is merged, not replaced.
        sub = (f.repeated || f.kind == Kind::Map) ? r->AddMessage(m, f.fd) : r->MutableMessage(m, f.fd);
      }
      // Success means the cursor stands exactly at the limit given, so nothing is left to advance
      // here.
      return message(sub, *f.message, p_ + len, budget - 1);
    }
    default: return scalar(m, f, f.repeated);
  }
}

// Reads fields until the cursor reaches `limit`; an empty message succeeds at once. Fields may
// come in any order and number.
bool Decoder::message(gpb::Message* m, const MessageInfo& mi, const unsigned char* limit, int budget) {
  while (p_ < limit) {
    std::uint32_t number, wire;
    if (!key(number, wire)) return false;
    const int idx = mi.find_number(number);
    if (idx < 0) {
      saw_undeclared = true;
      if (!skip(wire, number, budget)) return false;
      continue;
    }
    const FieldInfo& f = mi.fields[static_cast<std::size_t>(idx)];
    if (!field(m, f, wire, budget)) {
      // Each enclosing field adds its step on the way out. A bad key or a failed skip adds none at
      // its own level, as no declared field is involved.
      error.path.push_back({mi.name, f.name});
      return false;
    }
  }
  // The loop also ends when a value ran past the limit, and this separates that case from a clean
  // finish.
  if (p_ != limit) return fail("delimited length exceeded");
  return true;
}

// The common case, well-formed input, checked in one lean pass: a table lookup per key, fixed-width
// values and packed runs of them checked by their lengths alone, nothing built or formatted. It
// accepts only input that Decoder accepts, with every value inside the limit of its own message;
// on anything else it gives up, and Decoder goes over the input again to find the first error with
// its text and path.
class Scan {
 public:
  /// Where the message's fields end (at `limit`), or null when the input needs the full rules.
  const unsigned char* message(const MessageInfo& mi, const unsigned char* p, const unsigned char* limit, int budget);
  // Counts only when message() returned non-null; after a null, decode() takes the flag from
  // Decoder.
  bool saw_undeclared = false;
};

using Pos = const unsigned char*;

// Skips a varint with the decoder's rules: at most 10 bytes, the 10th 0 or 1.
inline bool skip_varint(Pos& p, Pos limit) {
  // Shortcut for one-byte values; the loop below would give the same answer.
  if (p < limit && *p < 0x80) {
    ++p;
    return true;
  }
  for (int i = 0; i < 10; ++i) {
    if (p == limit) return false;
    const unsigned char b = *p++;
    if (b < 0x80) return i < 9 || b <= 1;
  }
  return false;
}

// A length that fits before `limit`.
inline bool scan_length(Pos& p, Pos limit, std::size_t& len) {
  if (p < limit && *p < 0x80) {
    len = *p++;
    return len <= static_cast<std::size_t>(limit - p);
  }
  std::uint64_t v = 0;
  for (int i = 0;; ++i) {
    if (i == 10 || p == limit) return false;
    const unsigned char b = *p++;
    if (i == 9 && b > 1) return false;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) break;
  }
  // Compared at 64 bits before narrowing, and before a caller moves the cursor by it.
  if (v > static_cast<std::uint64_t>(limit - p)) return false;
  len = static_cast<std::size_t>(v);
  return true;
}

inline bool scan_utf8(Pos p, std::size_t len) {
  std::size_t i = 0;
  // Tests eight bytes at once: the mask picks the high bit of each, which is clear in ASCII.
  for (; i + 8 <= len; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  for (; i < len && p[i] < 0x80; ++i) {
  }
  // Everything before i is ASCII, so the full check starts on a character boundary and need not go
  // back.
  return i == len || is_utf8(p + i, len - i);
}

// Each step is checked against `limit` before the cursor moves past it, so the loop can only end
// exactly there. That is why the nested call's result serves as the position after the
// sub-message.
const unsigned char* Scan::message(const MessageInfo& mi, Pos p, Pos limit, int budget) {
  const schema::KeyEntry* table = mi.by_small_key.data();
  const std::size_t table_size = mi.by_small_key.size();
  while (p < limit) {
    std::uint32_t key;
    if (*p < 0x80) {
      key = *p++;
    } else if (limit - p >= 2 && p[1] < 0x80) {
      // Two-byte key: 81 01 gives 1 | (1 << 7) = 129, which is field 16 with wire type 1.
      key = (p[0] & 0x7Fu) | static_cast<std::uint32_t>(p[1]) << 7;
      p += 2;
    } else {
      std::uint64_t k = 0;
      for (int i = 0;; ++i) {
        // A key padded beyond five bytes also stops here, though Decoder may accept it; giving up
        // costs only the second pass.
        if (i == 5 || p == limit) return nullptr;  // five bytes hold every 32-bit key
        const unsigned char b = *p++;
        k |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) break;
      }
      if (k > 0xFFFFFFFFull) return nullptr;
      key = static_cast<std::uint32_t>(k);
    }
    schema::KeyEntry e;
    // The table is indexed by the whole key, wire type included, so one lookup settles both the
    // field and how to step over its value. Larger keys work out the same entry by search.
    if (key < table_size) {
      e = table[key];
    } else {
      e.field = static_cast<std::int16_t>(mi.find_number(key >> 3));
      e.op = schema::wire_op(e.field < 0 ? nullptr : &mi.fields[static_cast<std::size_t>(e.field)], key & 7);
    }
    if (e.op == schema::WireOp::Fixed64) {  // most values of a stored record are doubles
      if (limit - p < 8) return nullptr;
      p += 8;
      continue;
    }
    std::size_t len;
    switch (e.op) {
      case schema::WireOp::Fixed64: break;
      case schema::WireOp::Varint:
        if (!skip_varint(p, limit)) return nullptr;
        break;
      case schema::WireOp::Fixed32:
        if (limit - p < 4) return nullptr;
        p += 4;
        break;
      case schema::WireOp::Utf8:
        if (!scan_length(p, limit, len) || !scan_utf8(p, len)) return nullptr;
        p += len;
        break;
      case schema::WireOp::Bytes:
        if (!scan_length(p, limit, len)) return nullptr;
        p += len;
        break;
      case schema::WireOp::Message:
        // The same budget rule as in Decoder::field, with the length held to this message's limit
        // and not to the whole input.
        if (budget == 0 || !scan_length(p, limit, len)) return nullptr;
        p = message(*mi.fields[static_cast<std::size_t>(e.field)].message, p, p + len, budget - 1);
        if (p == nullptr) return nullptr;
        break;
      case schema::WireOp::PackedFixed64:
        // Any eight bytes are a double, so the length alone decides: 24 is three values, 20 is
        // refused.
        if (!scan_length(p, limit, len) || len % 8 != 0) return nullptr;
        p += len;
        break;
      case schema::WireOp::PackedFixed32:
        if (!scan_length(p, limit, len) || len % 4 != 0) return nullptr;
        p += len;
        break;
      case schema::WireOp::PackedVarint: {
        if (!scan_length(p, limit, len)) return nullptr;
        const Pos run_end = p + len;
        // Bounded by the run and not the message, so a varint that crosses the end of the run
        // gives up here.
        while (p < run_end)
          if (!skip_varint(p, run_end)) return nullptr;
        break;
      }
      // The Skip cases refuse budget 0 because Decoder::skip does; without that, Scan would accept
      // input that Decoder rejects.
      case schema::WireOp::SkipVarint:
        if (budget == 0 || !skip_varint(p, limit)) return nullptr;
        saw_undeclared = true;
        break;
      case schema::WireOp::SkipFixed64:
        if (budget == 0 || limit - p < 8) return nullptr;
        p += 8;
        saw_undeclared = true;
        break;
      case schema::WireOp::SkipFixed32:
        if (budget == 0 || limit - p < 4) return nullptr;
        p += 4;
        saw_undeclared = true;
        break;
      case schema::WireOp::SkipLength:
        if (budget == 0 || !scan_length(p, limit, len)) return nullptr;
        p += len;
        saw_undeclared = true;
        break;
      // Not necessarily an error: Decoder decides whether the input is valid.
      case schema::WireOp::Other: return nullptr;
    }
  }
  return p;
}

}  // namespace

// Validates first, then lets libprotobuf parse, and falls back to reflection if it refuses. On an
// error `out` is left empty.
std::expected<void, DecodeError> decode(std::string_view bytes, gpb::Message& out) {
  out.Clear();
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  const MessageInfo& mi = schema::message_info(out.GetDescriptor());
  // Check first, with the system's rules and texts; on valid input libprotobuf's generated parser
  // builds the same record, much faster than reflection.
  Scan scan;
  bool saw_undeclared = false;
  if (scan.message(mi, begin, end, kNestingLimit) != nullptr) {
    saw_undeclared = scan.saw_undeclared;
  } else {
    Decoder check(begin, end);
    // The null message makes this a check only, so a failure leaves `out` as cleared above.
    if (!check.message(nullptr, mi, end, kNestingLimit)) return std::unexpected(std::move(check.error));
    saw_undeclared = check.saw_undeclared;
  }
  // The size test guards the cast, since the parser takes an int. The partial variant does not
  // fail over missing required fields.
  if (bytes.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
      out.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // Walks the whole record, so it is done only when an undeclared field was seen.
    if (saw_undeclared) out.DiscardUnknownFields();  // undeclared fields are not kept
    return {};
  }
  // Valid by our rules but refused by libprotobuf's own limits: build through reflection.
  return internal::decode_with_reflection(bytes, out);
}

std::expected<void, DecodeError> internal::decode_with_reflection(std::string_view bytes, gpb::Message& out) {
  // Needed on the fallback from decode(), where the refused parse may have left part of the record
  // behind.
  out.Clear();
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  Decoder build(begin, end);
  if (!build.message(&out, schema::message_info(out.GetDescriptor()), end, kNestingLimit)) {
    // The fields before the error are already built; clearing them keeps a partial record from
    // reaching the caller.
    out.Clear();
    return std::unexpected(std::move(build.error));
  }
  return {};
}

}  // namespace orvik_proto::pb
