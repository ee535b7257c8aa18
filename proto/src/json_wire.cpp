// JSON form of a message written from its binary encoding (see json_wire.hpp).
#include "json_wire.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "json_text.hpp"
#include "wire_bytes.hpp"

namespace orvik_proto::json::wire {

namespace pb = google::protobuf;
using schema::EnumInfo;
using schema::FieldInfo;
using schema::Kind;
using schema::packable;
using schema::MessageInfo;

namespace {

constexpr const char* kMalformed = "malformed message encoding";

using namespace wire_bytes;

// Whether a value of wire type `wt` is one of the field's own; a parser keeps others among the
// undeclared fields, which the generated encoder writes back after the declared ones.
bool fits(const FieldInfo& f, std::uint32_t wt) noexcept {
  // A repeated packable field may arrive as one length-delimited run, whatever the wire type of
  // its single elements.
  if (wt == kLen && f.repeated && packable(f.kind)) return true;
  switch (f.kind) {
    case Kind::Double: return wt == kFixed64;
    case Kind::Float: return wt == kFixed32;
    case Kind::String:
    case Kind::Bytes:
    case Kind::Message:
    case Kind::Timestamp:
    case Kind::Map: return wt == kLen;
    default: return wt == kVarint;
  }
}

// Copies the bytes because `p` may be unaligned; the caller checks that 8 bytes are there.
double load_double(const std::uint8_t* p) noexcept {
  double d;
  std::memcpy(&d, p, 8);  // little-endian, as this platform
  return d;
}

float load_float(const std::uint8_t* p) noexcept {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

// Writes one value for a Writer, laid out as the Writer would, straight into its output: a member's
// key waits for its value, so that separator, key and value take one capacity check.
class Emitter {
 public:
  // Calling begin_value() first readies the Writer for one value. While depth_ equals base_ that
  // value is the outermost one, and lead adds no separator.
  explicit Emitter(Writer& w)
      : out_(w.begin_value()), indented_(w.style() == Style::Indented), base_(w.depth()), depth_(w.depth()) {}

  // Keeps a view, not a copy, so the text must live until the next value is written. A second call
  // before that would replace the first key.
  void quoted_key(std::string_view quoted) { key_ = quoted; }
  void number(double v) {
    put(text::kNumberRoom, [v](char* p) { return text::write_double(p, v); });
  }
  // Floats need their own form: widened to double, 0.1f would print as 0.10000000149011612.
  void number_f32(float v) {
    put(text::kNumberRoom, [v](char* p) { return text::write_float(p, v); });
  }
  void number(std::int64_t v) {
    // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot fail here.
    put(24, [v](char* p) { return std::to_chars(p, p + 24, v).ptr; });
  }
  void number(std::uint64_t v) {
    put(24, [v](char* p) { return std::to_chars(p, p + 24, v).ptr; });
  }
  void boolean(bool b) {
    put(5, [b](char* p) {
      std::memcpy(p, b ? "true" : "false", b ? 4 : 5);
      return p + (b ? 4 : 5);
    });
  }
  void raw(std::string_view json) {
    put(json.size(), [json](char* p) {
      std::memcpy(p, json.data(), json.size());
      return p + json.size();
    });
  }
  void string(std::string_view s) {
    // Writes just the separator and key; append_string then adds the string, whose escaped length
    // is not known beforehand.
    put(0, [](char* p) { return p; });
    Writer::append_string(out_, s);
  }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  std::string& out() noexcept { return out_; }

 private:
  // A power of two, so that masking a depth keeps it within has_items_, which has one bit per
  // depth in 64-bit words.
  static constexpr int kMaxDepth = 256;  // as the Writer's

  template <class F>
  void put(std::size_t max, F&& f) {
    // Room for a comma and newline, the indentation, the key, and a colon and space. `f` may write
    // at most `max` bytes, as nothing checks it afterwards.
    const std::size_t room = max + 2 + 2 * static_cast<std::size_t>(depth_) + key_.size() + 2;
    const std::size_t size = out_.size();
    // Grows the string without zeroing the new bytes; the returned length becomes its size, so
    // unused room is cut off again.
    out_.resize_and_overwrite(size + room, [&](char* data, std::size_t) {
      return static_cast<std::size_t>(f(lead(data + size)) - data);
    });
  }
  // Separator (inside a container of ours), then the waiting key.
  char* lead(char* p) noexcept {
    if (depth_ > base_) {
      const int d = depth_ & (kMaxDepth - 1);
      const std::uint64_t bit = std::uint64_t{1} << (d & 63);
      if (has_items_[d >> 6] & bit) *p++ = ',';
      has_items_[d >> 6] |= bit;
      if (indented_) {
        *p++ = '\n';
        const auto n = static_cast<std::size_t>(depth_) * 2;
        std::memset(p, ' ', n);
        p += n;
      }
    }
    if (!key_.empty()) {
      std::memcpy(p, key_.data(), key_.size());
      p += key_.size();
      *p++ = ':';
      if (indented_) *p++ = ' ';
      // Cleared once written, so array elements and later values do not repeat the key.
      key_ = {};
    }
    return p;
  }
  void open(char c) {
    put(1, [c](char* p) {
      *p = c;
      return p + 1;
    });
    // Raised only after the bracket is written, because the bracket is itself an item of the
    // enclosing container.
    ++depth_;
    const int d = depth_ & (kMaxDepth - 1);
    // A sibling closed earlier at this depth may have left the bit set, which would put a comma
    // before the first item.
    has_items_[d >> 6] &= ~(std::uint64_t{1} << (d & 63));
  }
  void close(char c) {
    const int d = depth_ & (kMaxDepth - 1);
    // An empty container closes on the same line, as {} or [], even in indented style.
    const bool had_items = (has_items_[d >> 6] >> (d & 63)) & 1;
    --depth_;
    if (indented_ && had_items) {
      out_.push_back('\n');
      out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
    out_.push_back(c);
  }

  std::string& out_;
  bool indented_;
  int base_;
  int depth_;
  std::string_view key_;
  std::uint64_t has_items_[kMaxDepth / 64] = {};
};

template <class W>
bool put_enum(W& w, const EnumInfo& e, int v, std::string& err) {
  // A number the enum does not declare is an error, not written as a plain number.
  const int idx = e.find_number(v);
  if (idx < 0) {
    err = fmt::format("Invalid variant {}", v);
    return false;
  }
  w.raw(e.quoted_names[static_cast<std::size_t>(idx)]);
  return true;
}

template <class W>
void put_uint64_string(W& w, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  w.string(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

template <class W>
bool put_timestamp(W& w, std::int64_t seconds, std::int32_t nanos, std::string& err) {
  // Formatted into a separate string first, so a timestamp out of range writes nothing of its own.
  std::string text;
  if (const char* e = text::format_timestamp(seconds, nanos, text)) {
    err = e;
    return false;
  }
  w.string(text);
  return true;
}

bool write_enum(Emitter& w, const EnumInfo& e, int v, std::string& err) { return put_enum(w, e, v, err); }
void write_uint64_string(Emitter& w, std::uint64_t v) { put_uint64_string(w, v); }
bool write_timestamp(Emitter& w, std::int64_t seconds, std::int32_t nanos, std::string& err) {
  return put_timestamp(w, seconds, nanos, err);
}

bool write_message_at(Emitter& w, const std::uint8_t* p, const std::uint8_t* end, const MessageInfo& mi,
                      std::string& err);

// One scalar value of `f` at `p` (after its key), as encoded with wire type `wt`.
bool write_scalar_at(Emitter& w, const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t wt, const FieldInfo& f,
                     std::string& err) {
  // Each case returns true only once `p` is past the value; a break means a wrong wire type or
  // truncated data and ends in the malformed error.
  std::uint64_t v = 0;
  switch (f.kind) {
    case Kind::Double:
      if (wt != kFixed64 || end - p < 8) break;
      w.number(load_double(p));
      p += 8;
      return true;
    case Kind::Float:
      if (wt != kFixed32 || end - p < 4) break;
      w.number_f32(load_float(p));
      p += 4;
      return true;
    case Kind::Int32:
      if (wt != kVarint || !read_varint(p, end, v)) break;
      // A negative int32 is encoded sign-extended to 64 bits; keeping the low 32 bits restores it,
      // so 0xFFFFFFFFFFFFFFFF reads as -1.
      w.number(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
      return true;
    case Kind::Int64:
      if (wt != kVarint || !read_varint(p, end, v)) break;
      w.number(static_cast<std::int64_t>(v));
      return true;
    case Kind::Uint32:
      if (wt != kVarint || !read_varint(p, end, v)) break;
      w.number(static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)));
      return true;
    case Kind::Uint64:
      if (wt != kVarint || !read_varint(p, end, v)) break;
      write_uint64_string(w, v);
      return true;
    case Kind::Bool:
      if (wt != kVarint || !read_varint(p, end, v)) break;
      w.boolean(v != 0);
      return true;
    case Kind::Enum:
      if (wt != kVarint || !read_varint(p, end, v)) break;
      return write_enum(w, *f.enumeration, static_cast<std::int32_t>(v), err);
    case Kind::String:
    case Kind::Bytes:
      // The length is compared with the bytes left before p + v is formed, so a large length
      // cannot carry the pointer past the buffer.
      if (wt != kLen || !read_varint(p, end, v) || v > static_cast<std::uint64_t>(end - p)) break;
      w.string(std::string_view(reinterpret_cast<const char*>(p), v));
      p += v;
      return true;
    case Kind::Message:
    case Kind::Timestamp:
      if (wt != kLen || !read_varint(p, end, v) || v > static_cast<std::uint64_t>(end - p)) break;
      // Recurses with the nested message's own end, so its fields cannot read into what follows.
      // Timestamps go this way too and are told apart there.
      if (!write_message_at(w, p, p + v, *f.message, err)) return false;
      p += v;
      return true;
    // Not reached for eligible types, since plain refuses map fields.
    case Kind::Map: break;
  }
  err = kMalformed;
  return false;
}

// The value an absent field reads as.
void write_default(Emitter& w, const FieldInfo& f, std::string& err, bool& ok) {
  // `ok` is touched only by the enum case, so the caller must set it to true beforehand.
  switch (f.kind) {
    case Kind::Double: w.number(0.0); return;
    case Kind::Float: w.number_f32(0.0f); return;
    case Kind::Int32:
    case Kind::Int64: w.number(std::int64_t{0}); return;
    case Kind::Uint32: w.number(std::uint64_t{0}); return;
    case Kind::Uint64: write_uint64_string(w, 0); return;
    case Kind::Bool: w.boolean(false); return;
    case Kind::String:
    case Kind::Bytes: w.string({}); return;
    case Kind::Enum: ok = write_enum(w, *f.enumeration, 0, err); return;
    default: return;
  }
}

bool write_timestamp_at(Emitter& w, const std::uint8_t* p, const std::uint8_t* end, std::string& err) {
  // A part missing from the encoding stays zero, so an empty message is the epoch itself.
  std::uint64_t seconds = 0, nanos = 0;
  while (p != end) {
    std::uint64_t key;
    if (!read_varint(p, end, key)) break;
    const auto wt = static_cast<std::uint32_t>(key & 7);
    if (key >> 3 == 1 && wt == kVarint) {
      if (!read_varint(p, end, seconds)) break;
    } else if (key >> 3 == 2 && wt == kVarint) {
      if (!read_varint(p, end, nanos)) break;
    } else if (!skip_value(p, end, wt, key >> 3)) {
      break;
    }
  }
  if (p != end) {
    err = kMalformed;
    return false;
  }
  // Negative or too large nanoseconds are refused by format_timestamp, not here.
  return write_timestamp(w, static_cast<std::int64_t>(seconds), static_cast<std::int32_t>(nanos), err);
}

// Writes field `f`, whose first entry's key is at `q` (nullptr: absent), and moves `q` past its
// entries. The generated encoder writes the elements of a repeated field one after the other.
bool write_field_at(Emitter& w, const std::uint8_t*& q, const std::uint8_t* end, const FieldInfo& f, std::string& err) {
  // An absent repeated field shows as an empty array and a plain scalar as its zero value, while
  // messages, timestamps and optional scalars are left out, key included.
  if (!q) {
    if (f.repeated) {
      w.quoted_key(f.quoted_key);
      w.begin_array();
      w.end_array();
    } else if (!(f.kind == Kind::Message || f.kind == Kind::Timestamp || f.optional_scalar)) {
      w.quoted_key(f.quoted_key);
      bool ok = true;
      write_default(w, f, err, ok);
      return ok;
    }
    return true;
  }
  w.quoted_key(f.quoted_key);
  std::uint64_t key;
  if (!f.repeated) {
    // write_message_at has decoded this key already; reading it again steps over it and recovers
    // the wire type.
    read_varint(q, end, key);  // checked by the caller
    return write_scalar_at(w, q, end, static_cast<std::uint32_t>(key & 7), f, err);
  }
  w.begin_array();
  bool first_element = true;
  while (q != end) {
    const std::uint8_t* next = q;
    // The first entry of another field ends the list with `q` still at its key, where the caller
    // goes on.
    if (!read_varint(next, end, key) || key >> 3 != static_cast<std::uint64_t>(f.number)) break;
    const auto wt = static_cast<std::uint32_t>(key & 7);
    if (!fits(f, wt)) break;
    q = next;
    // Decided for each entry, so packed runs and single elements of one field may be mixed and
    // land in the same array.
    if (wt == kLen && packable(f.kind)) {
      std::uint64_t len;
      if (!read_varint(q, end, len) || len > static_cast<std::uint64_t>(end - q)) {
        err = kMalformed;
        return false;
      }
      const std::uint8_t* run_end = q + len;
      const std::uint32_t element_wt = f.kind == Kind::Double ? kFixed64 : f.kind == Kind::Float ? kFixed32 : kVarint;
      if (f.kind == Kind::Double) {
        // The loop below stops only when q equals run_end; with a length not divisible by 8 it
        // would step over it.
        if (len % 8) {
          err = kMalformed;
          return false;
        }
        for (; q != run_end; q += 8) w.number(load_double(q));
      } else {
        // run_end is the limit here, so an element cut short is an error instead of borrowing
        // bytes from the next field. A run of length zero adds nothing.
        while (q != run_end)
          if (!write_scalar_at(w, q, run_end, element_wt, f, err)) return false;
      }
    } else {
      const std::uint8_t* element = q;
      const std::size_t before = w.out().size();
      if (!write_scalar_at(w, q, end, wt, f, err)) return false;
      // A long list of messages grows the output once, by what its first element took per byte.
      if (first_element && f.kind == Kind::Message && end - q > 4096) {
        std::string& out = w.out();
        // If the first element took 100 encoded bytes and 300 of JSON, and 10000 bytes remain,
        // this reserves 3 * 10000 * 1.125 = 33750. It is an estimate only: the string still grows
        // when it falls short.
        const auto json_per_wire = static_cast<double>(out.size() - before) / static_cast<double>(q - element);
        const auto rest = static_cast<std::size_t>(json_per_wire * static_cast<double>(end - q) * 1.125);
        if (out.capacity() - out.size() < rest) out.reserve(out.size() + rest);
      }
    }
    first_element = false;
  }
  w.end_array();
  return true;
}

bool declared_in_number_order(const MessageInfo& mi) noexcept {
  for (std::size_t i = 1; i < mi.fields.size(); ++i)
    if (mi.fields[i].number < mi.fields[i - 1].number) return false;
  return true;
}

// Expects exactly one message in p..end. `q` only moves forward, and entries after the last
// declared field are left unread.
bool write_message_at(Emitter& w, const std::uint8_t* p, const std::uint8_t* end, const MessageInfo& mi,
                      std::string& err) {
  if (mi.is_timestamp) return write_timestamp_at(w, p, end, err);
  // One pass: eligible types declare their fields in number order (see plain) and the generated
  // encoder writes them in that order, so each field is found ahead of the previous one; entries
  // that no declared field takes are passed over.
  w.begin_object();
  const std::uint8_t* q = p;
  for (const FieldInfo& f : mi.fields) {
    const std::uint8_t* at = nullptr;
    while (q != end) {
      const std::uint8_t* next = q;
      std::uint64_t key;
      if (!read_varint(next, end, key)) {
        err = kMalformed;
        return false;
      }
      const auto wt = static_cast<std::uint32_t>(key & 7);
      // The field is absent. `q` stays on this entry for a later field: with fields 1 and 3 and
      // only 3 encoded, field 1 gets its default and field 3 then finds its entry.
      if (key >> 3 > static_cast<std::uint64_t>(f.number)) break;
      if (key >> 3 == static_cast<std::uint64_t>(f.number) && fits(f, wt)) {
        at = q;
        break;
      }
      if (!skip_value(next, end, wt, key >> 3)) {
        err = kMalformed;
        return false;
      }
      q = next;
    }
    if (!write_field_at(w, at, end, f, err)) return false;
    // write_field_at has moved `at` past the field's entries; for an absent field `q` must stay
    // where it is.
    if (at) q = at;
  }
  w.end_object();
  return true;
}

// Whether this type maps plainly, ignoring the types it refers to.
bool plain(const MessageInfo& mi) {
  // A codec on the type or on one of its fields rules this path out, as nothing here consults it.
  if (!mi.codec.empty()) return false;
  // write_default writes zero values, whereas proto2 lets a field declare another default.
  if (mi.desc->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3) return false;
  for (const FieldInfo& f : mi.fields)
    if (!f.codec.empty() || f.kind == Kind::Map || f.fd->is_extension()) return false;
  // The walk takes fields in one pass, as the generated encoder writes them: by number.
  return declared_in_number_order(mi);
}

// Walks every message type reachable from the root; one that is not plain disqualifies the root.
// The seen set makes the walk end for types that contain themselves.
bool decide(const MessageInfo& root) {
  std::vector<const MessageInfo*> todo{&root};
  std::unordered_set<const MessageInfo*> seen{&root};
  while (!todo.empty()) {
    const MessageInfo* mi = todo.back();
    todo.pop_back();
    if (!plain(*mi)) return false;
    for (const FieldInfo& f : mi->fields)
      if (f.message && seen.insert(f.message).second) todo.push_back(f.message);
  }
  return true;
}

// Set per thread, so turning this path off in one thread leaves the others alone.
thread_local bool t_reflection_only = false;

}  // namespace

// Saves the earlier setting before changing it, so nested objects work, provided they end in
// reverse order on the thread that made them.
ReflectionOnly::ReflectionOnly() : previous_(t_reflection_only) { t_reflection_only = true; }
ReflectionOnly::~ReflectionOnly() { t_reflection_only = previous_; }

bool eligible(const MessageInfo& mi) {
  // Tested before the cache, so a temporary switch-off is never stored as the type's answer.
  if (t_reflection_only) return false;
  // A negative value means undecided. Relaxed order is enough: threads that race here compute the
  // same answer, and no other data is published through it.
  std::int8_t v = mi.wire_json.load(std::memory_order_relaxed);
  if (v < 0) {
    v = decide(mi) ? 1 : 0;
    mi.wire_json.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

// nullopt leaves the Writer untouched, so the caller can still write the message another way.
// After false the output may hold part of a value, since nothing here takes text back.
std::optional<bool> write(Writer& w, const pb::Message& m, const MessageInfo& mi, std::string& err) {
  // Must come before SerializeWithCachedSizesToArray, which relies on the sizes this call caches;
  // the message must not change in between.
  const std::size_t n = m.ByteSizeLong();
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;  // beyond its encoder
  constexpr std::size_t kStack = 512;
  std::uint8_t stack_buf[kStack];
  std::unique_ptr<std::uint8_t[]> heap_buf;
  std::uint8_t* buf = stack_buf;
  if (n > kStack) {
    // Plain new leaves the bytes uninitialised; the encoder overwrites them. Messages of up to 512
    // bytes need no allocation.
    heap_buf.reset(new std::uint8_t[n]);
    buf = heap_buf.get();
  }
  const std::uint8_t* end = m.SerializeWithCachedSizesToArray(buf);
  if (static_cast<std::size_t>(end - buf) != n) {
    err = kMalformed;
    return false;
  }
  // Created only after the early returns, because its constructor already begins a value in the
  // Writer.
  Emitter e(w);
  return write_message_at(e, buf, end, mi, err);
}

// The Writer overloads run the same templates as the Emitter ones, so both ways of writing give
// the same text and errors.
bool write_enum(Writer& w, const EnumInfo& e, int v, std::string& err) { return put_enum(w, e, v, err); }

void write_uint64_string(Writer& w, std::uint64_t v) { put_uint64_string(w, v); }

bool write_timestamp(Writer& w, std::int64_t seconds, std::int32_t nanos, std::string& err) {
  return put_timestamp(w, seconds, nanos, err);
}

}  // namespace orvik_proto::json::wire
