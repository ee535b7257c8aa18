// One JSON mapping for every message type, driven by descriptors (see json_mapping.hpp).
#include "proto/json_mapping.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <typeinfo>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "json_text.hpp"
#include "json_wire.hpp"
#include "proto/json_registry.hpp"
#include "reflect.hpp"
#include "schema.hpp"

namespace orvik_proto::json {

namespace pb = google::protobuf;
using schema::EnumInfo;
using schema::FieldInfo;
using schema::Kind;
using schema::MessageInfo;

namespace {

// Shared by both refusals in read_number: a JSON number that does not fit the field's kind, and a
// value that is neither a number nor a string.
constexpr const char* kContent = "data did not match any variant of untagged enum Content";

// Field codecs and message codecs live in separate maps, so one name may be used in both. The
// mutex guards both maps.
struct Codecs {
  std::mutex mutex;
  std::unordered_map<std::string, FieldCodec> fields;
  std::unordered_map<std::string, MessageCodec> messages;
};

// The table is built on first use, so codecs can be registered from static initialisers in any
// order, and it is never deleted, so lookups still work while the process exits.
Codecs& codecs() {
  static Codecs* c = new Codecs();
  return *c;
}

// The returned pointer outlives the lock. That holds because an unordered_map keeps its elements
// in place when it grows, and nothing here erases an entry. Null means no codec has that name.
const FieldCodec* find_field_codec(const std::string& name) {
  Codecs& c = codecs();
  std::lock_guard lock(c.mutex);
  const auto it = c.fields.find(name);
  return it == c.fields.end() ? nullptr : &it->second;
}

const MessageCodec* find_message_codec(const std::string& name) {
  Codecs& c = codecs();
  std::lock_guard lock(c.mutex);
  const auto it = c.messages.find(name);
  return it == c.messages.end() ? nullptr : &it->second;
}

std::string missing_codec(const std::string& name) { return fmt::format("no JSON codec registered under `{}`", name); }

// Holds one number without a tag. The field's Kind is the tag: read_number writes the member for
// that kind, and store_number or read_number_list must read the same one.
union Scalar {
  double d;
  float f;
  std::int32_t i32;
  std::int64_t i64;
  std::uint32_t u32;
  std::uint64_t u64;
  bool b;
};

bool is_number_kind(Kind k) {
  return k == Kind::Double || k == Kind::Float || k == Kind::Int32 || k == Kind::Int64 || k == Kind::Uint32 ||
         k == Kind::Uint64;
}

// Casting a finite double outside float's range is undefined in C++, so such values become
// infinity explicitly: 1e39 gives +infinity and -1e39 gives -infinity. NaN and values that are
// already infinite go through the plain cast.
float to_float(double d) {
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// A number field's value: a JSON number that fits, or a string holding one.
bool read_number(Reader& r, Kind kind, Scalar& out) {
  Number n;
  bool found;
  // A false return means the reader has failed. A value that is simply not a number returns true
  // with `found` unset, and is handled further down.
  if (!r.try_number(n, found)) return false;
  if (found) {
    // Integer kinds have no branch for a number of the Float kind, so it leaves the switch and
    // fails. The Signed branches check at most the lower bound, which relies on the reader using
    // Signed for negative numbers alone.
    const bool u = n.kind == Number::Kind::Unsigned, s = n.kind == Number::Kind::Signed;
    switch (kind) {
      case Kind::Double: out.d = n.as_double(); return true;
      case Kind::Float: out.f = to_float(n.as_double()); return true;
      case Kind::Int32:
        if (u && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
          out.i32 = static_cast<std::int32_t>(n.u);
          return true;
        }
        if (s && n.i >= std::numeric_limits<std::int32_t>::min()) {
          out.i32 = static_cast<std::int32_t>(n.i);
          return true;
        }
        break;
      case Kind::Int64:
        if (u && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          out.i64 = static_cast<std::int64_t>(n.u);
          return true;
        }
        if (s) {
          out.i64 = n.i;
          return true;
        }
        break;
      case Kind::Uint32:
        // 4294967295 is the last value accepted; 4294967296 fails the test, and a Signed number
        // has no branch, so both end in the error after the switch.
        if (u && n.u <= std::numeric_limits<std::uint32_t>::max()) {
          out.u32 = static_cast<std::uint32_t>(n.u);
          return true;
        }
        break;
      case Kind::Uint64:
        if (u) {
          out.u64 = n.u;
          return true;
        }
        break;
      default: break;
    }
    return r.fail(kContent);
  }
  Type t;
  if (!r.peek(t)) return false;
  if (t == Type::String) {
    std::string_view s;
    if (!r.read_string(s)) return false;
    // The parsers return null on success and otherwise the error text, which is reported after the
    // switch. Callers may use `out` only when this function returns true.
    const char* e = nullptr;
    std::int64_t neg = 0;
    std::uint64_t pos = 0;
    bool negative = false;
    switch (kind) {
      case Kind::Double:
        e = text::parse_float(s, out.d);
        break;
      case Kind::Float: {
        double d;
        e = text::parse_float(s, d);
        out.f = to_float(d);
        break;
      }
      // parse_integer delivers its result in one of two variables and `negative` tells which: "-5"
      // is taken from `neg`, "7" from `pos`. The limits passed in keep the narrowing cast below
      // from losing digits.
      case Kind::Int32:
        e = text::parse_integer(s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                                neg, pos, negative);
        out.i32 = static_cast<std::int32_t>(negative ? neg : static_cast<std::int64_t>(pos));
        break;
      case Kind::Int64:
        e = text::parse_integer(s, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                neg, pos, negative);
        out.i64 = negative ? neg : static_cast<std::int64_t>(pos);
        break;
      // With a lower limit of 0 the result can only be in `pos`, so `negative` need not be looked
      // at.
      case Kind::Uint32:
        e = text::parse_integer(s, 0, std::numeric_limits<std::uint32_t>::max(), neg, pos, negative);
        out.u32 = static_cast<std::uint32_t>(pos);
        break;
      case Kind::Uint64:
        e = text::parse_integer(s, 0, std::numeric_limits<std::uint64_t>::max(), neg, pos, negative);
        out.u64 = pos;
        break;
      default: break;
    }
    if (e) return r.fail(e);
    return true;
  }
  // Anything else is well-formed JSON of the wrong kind.
  if (!r.skip_value()) return false;
  // Reached only once the whole value has been passed over, so broken JSON inside it reports its
  // own error instead of this one.
  return r.fail(kContent);
}

// Accepts a variant's name or its number. Unlike protobuf's open enums, a number the enum does not
// declare is an error, so `out` is set only to a declared value.
bool read_enum(Reader& r, const EnumInfo& e, std::int32_t& out) {
  Type t;
  if (!r.peek(t)) return false;
  if (t == Type::String) {
    std::string_view s;
    if (!r.read_string(s)) return false;
    // find_name gives a position in the enum's tables, not the enum number; `numbers` at that
    // position holds the number.
    const int idx = e.find_name(s);
    if (idx < 0) return r.fail(fmt::format("unknown variant `{}`, expected {}", s, e.variants));
    out = e.numbers[static_cast<std::size_t>(idx)];
    return true;
  }
  if (t == Type::Number) {
    Number n;
    if (!r.read_number(n)) return false;
    if (n.kind == Number::Kind::Float) {
      // The refused number is formatted by the writer's own routine, so the message shows it as
      // this mapping would write it.
      std::string d;
      Writer::append_double(d, n.f);
      return r.fail(fmt::format("invalid type: floating point `{}`, expected {}", d, e.expected));
    }
    // The range is checked before the cast to 32 bits. Without that, 4294967296 would be cut down
    // to 0 and pass as a declared zero value.
    const bool fits = n.kind == Number::Kind::Unsigned
                          ? n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                          : n.i >= std::numeric_limits<std::int32_t>::min();
    if (fits) {
      const auto v = static_cast<std::int32_t>(n.kind == Number::Kind::Unsigned ? static_cast<std::int64_t>(n.u) : n.i);
      if (e.find_number(v) >= 0) {
        out = v;
        return true;
      }
    }
    // The two messages differ only in which member of the number is valid: `u` for Unsigned, `i`
    // for Signed.
    if (n.kind == Number::Kind::Unsigned) return r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, e.expected));
    return r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, e.expected));
  }
  return r.fail_invalid_type(e.expected);
}

// Declared ahead because reading is recursive: a message reads its fields, and lists, maps and
// single fields read messages again.
bool read_message_value(Reader& r, pb::Message& m, const MessageInfo& mi);

// Stores one number of the field's kind (set, or add to the list when `add`).
void store_number(const pb::Reflection* refl, pb::Message& m, const FieldInfo& f, const Scalar& v, bool add) {
  const pb::FieldDescriptor* fd = f.fd;
  // The kind that chose the union member in read_number chooses it again here, so the member read
  // is the one that was written. Kinds that are not numbers store nothing.
  switch (f.kind) {
    case Kind::Double: add ? refl->AddDouble(&m, fd, v.d) : refl->SetDouble(&m, fd, v.d); break;
    case Kind::Float: add ? refl->AddFloat(&m, fd, v.f) : refl->SetFloat(&m, fd, v.f); break;
    case Kind::Int32: add ? refl->AddInt32(&m, fd, v.i32) : refl->SetInt32(&m, fd, v.i32); break;
    case Kind::Int64: add ? refl->AddInt64(&m, fd, v.i64) : refl->SetInt64(&m, fd, v.i64); break;
    case Kind::Uint32: add ? refl->AddUInt32(&m, fd, v.u32) : refl->SetUInt32(&m, fd, v.u32); break;
    case Kind::Uint64: add ? refl->AddUInt64(&m, fd, v.u64) : refl->SetUInt64(&m, fd, v.u64); break;
    default: break;
  }
}

// Reads one scalar (non-message) value of `f` and stores it (set, or add when `add`).
bool read_scalar_into(Reader& r, pb::Message& m, const pb::Reflection* refl, const FieldInfo& f, bool add) {
  const pb::FieldDescriptor* fd = f.fd;
  if (is_number_kind(f.kind)) {
    Scalar v;
    if (!read_number(r, f.kind, v)) return false;
    store_number(refl, m, f, v, add);
    return true;
  }
  switch (f.kind) {
    case Kind::Bool: {
      Type t;
      if (!r.peek(t)) return false;
      // The type is checked before reading so that a wrong value is reported by its type and by
      // what was expected.
      if (t != Type::Bool) return r.fail_invalid_type("a boolean");
      bool b;
      if (!r.read_bool(b)) return false;
      add ? refl->AddBool(&m, fd, b) : refl->SetBool(&m, fd, b);
      return true;
    }
    // Bytes take the characters of the JSON string as they are, with no base64 step, which differs
    // from protobuf's standard JSON mapping. write_scalar mirrors this.
    case Kind::String:
    case Kind::Bytes: {
      Type t;
      if (!r.peek(t)) return false;
      if (t != Type::String) return r.fail_invalid_type("a string");
      std::string_view s;
      if (!r.read_string(s)) return false;
      add ? refl->AddString(&m, fd, std::string(s)) : refl->SetString(&m, fd, std::string(s));
      return true;
    }
    case Kind::Enum: {
      std::int32_t v = 0;
      if (!read_enum(r, *f.enumeration, v)) return false;
      // Setting by raw number needs no further check, because read_enum lets only declared numbers
      // through.
      add ? refl->AddEnumValue(&m, fd, v) : refl->SetEnumValue(&m, fd, v);
      return true;
    }
    // Messages and timestamps are sent to read_message_value by the callers, and maps to read_map,
    // so those kinds are not handled here.
    default: return r.fail("unsupported field kind");
  }
}

// JSON keys are strings, so an integer key is parsed from its text within the range of the key's
// kind. Key kinds other than these integers and string, such as bool, are refused, and errors are
// reported at the key's position rather than at the value.
bool read_map_key(Reader& r, std::string_view key, pb::Message& entry, const FieldInfo& kf) {
  const pb::Reflection* refl = schema::reflection(entry, kf);
  std::int64_t neg = 0;
  std::uint64_t pos = 0;
  bool negative = false;
  const char* e = nullptr;
  switch (kf.kind) {
    case Kind::Int32:
      e = text::parse_integer(key, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), neg,
                              pos, negative);
      if (!e) refl->SetInt32(&entry, kf.fd, static_cast<std::int32_t>(negative ? neg : static_cast<std::int64_t>(pos)));
      break;
    case Kind::Int64:
      e = text::parse_integer(key, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), neg,
                              pos, negative);
      if (!e) refl->SetInt64(&entry, kf.fd, negative ? neg : static_cast<std::int64_t>(pos));
      break;
    case Kind::Uint32:
      e = text::parse_integer(key, 0, std::numeric_limits<std::uint32_t>::max(), neg, pos, negative);
      if (!e) refl->SetUInt32(&entry, kf.fd, static_cast<std::uint32_t>(pos));
      break;
    case Kind::Uint64:
      e = text::parse_integer(key, 0, std::numeric_limits<std::uint64_t>::max(), neg, pos, negative);
      if (!e) refl->SetUInt64(&entry, kf.fd, pos);
      break;
    case Kind::String: refl->SetString(&entry, kf.fd, std::string(key)); break;
    default: e = "unsupported map key kind";
  }
  if (e) return r.fail_at_key(e);
  return true;
}

// Compares the key fields of two map entries. The kinds that yield false are those read_map_key
// has already refused, so read_map never compares them.
bool same_key(const pb::Message& a, const pb::Message& b, const FieldInfo& kf) {
  const pb::Reflection* ra = schema::reflection(a, kf);
  const pb::Reflection* rb = schema::reflection(b, kf);
  switch (kf.kind) {
    case Kind::Int32: return ra->GetInt32(a, kf.fd) == rb->GetInt32(b, kf.fd);
    case Kind::Int64: return ra->GetInt64(a, kf.fd) == rb->GetInt64(b, kf.fd);
    case Kind::Uint32: return ra->GetUInt32(a, kf.fd) == rb->GetUInt32(b, kf.fd);
    case Kind::Uint64: return ra->GetUInt64(a, kf.fd) == rb->GetUInt64(b, kf.fd);
    case Kind::String: return ra->GetString(a, kf.fd) == rb->GetString(b, kf.fd);
    default: return false;
  }
}

// The map is filled through its underlying list of entry messages: each member appends an entry,
// sets its key, replaces an earlier entry with that key, then reads the value. Null is not caught
// here; it fails as a wrong type.
[[gnu::noinline]] ReadOutcome read_map(Reader& r, pb::Message& m, const pb::Reflection* refl, const FieldInfo& f) {
  Type t;
  if (!r.peek(t)) return ReadOutcome::Failed;
  if (t != Type::Object) {
    r.fail_invalid_type("a map");
    return ReadOutcome::Failed;
  }
  if (!r.begin_object()) return ReadOutcome::Failed;
  bool more;
  std::string_view key;
  // Like a field name, a key is judged before its colon.
  while (r.next_key(more, key) && more) {
    // The entry is added before its key is known to be valid. After a failure it stays in the
    // message, and read_message is what clears such partial results.
    pb::Message* entry = refl->AddMessage(&m, f.fd);
    if (!read_map_key(r, key, *entry, *f.map_key) || !r.colon()) return ReadOutcome::Failed;
    // A key given twice keeps the later value: drop the earlier entry.
    const int n = refl->FieldSize(m, f.fd);
    // The bound i + 1 < n stops before the new entry, which would otherwise match itself.
    for (int i = 0; i + 1 < n; ++i) {
      if (same_key(refl->GetRepeatedMessage(m, f.fd, i), *entry, *f.map_key)) {
        // With keys a, b and then a again, n is 3 and i is 0: the swap gives new a, b, old a, and
        // RemoveLast leaves new a, b. The key thus keeps its first position with the later value.
        refl->SwapElements(&m, f.fd, i, n - 1);
        refl->RemoveLast(&m, f.fd);
        entry = refl->MutableRepeatedMessage(&m, f.fd, i);
        // Reading a message value sets members without clearing the others first, so the value has
        // to start out empty.
        schema::reflection(*entry, *f.map_value)->ClearField(entry, f.map_value->fd);
        break;
      }
    }
    const FieldInfo& vf = *f.map_value;
    const pb::Reflection* entry_refl = schema::reflection(*entry, vf);
    // Message values go straight to read_message_value, without the null check that read_single
    // makes for ordinary fields.
    if (vf.kind == Kind::Message || vf.kind == Kind::Timestamp) {
      if (!read_message_value(r, *entry_refl->MutableMessage(entry, vf.fd), *vf.message)) return ReadOutcome::Failed;
    } else if (!read_scalar_into(r, *entry, entry_refl, vf, false)) {
      return ReadOutcome::Failed;
    }
  }
  // The loop stops both at the closing brace and on a reader error; ok() tells the two apart.
  return r.ok() ? ReadOutcome::Value : ReadOutcome::Failed;
}

constexpr std::array<bool, 256> number_list_bytes() {
  std::array<bool, 256> t{};
  // The cast to unsigned char matters where char is signed: a byte above 127 would otherwise be a
  // negative index.
  for (const char c : std::string_view("0123456789+-.eE \t\n\r")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kNumberListByte = number_list_bytes();

// Elements of a list of plain numbers whose text starts here (after the "["), or 0 when the list
// holds anything else: room to reserve, never more than the text can hold.
std::size_t numbers_ahead(std::string_view rest) noexcept {
  // "1, 2, 3]" has two commas and gives 3. A quote, bracket or letter gives 0, and so does text
  // that ends without "]". An empty list gives 1, which the caller ignores because it reserves
  // only for more than one.
  std::size_t commas = 0;
  for (const char c : rest) {
    if (c == ']') return commas + 1;
    if (c == ',')
      ++commas;
    else if (!kNumberListByte[static_cast<unsigned char>(c)])
      return 0;
  }
  return 0;
}

// A list of numbers straight into the field's storage (no reflection call per element).
template <class T>
bool read_number_list(Reader& r, google::protobuf::RepeatedField<T>* values, Kind kind) {
  // The count only sizes the reservation; each element is still read and checked below. A list
  // with quoted numbers counts as 0 and is read without reserving. The cap at half of int's
  // maximum keeps the cast to int in range.
  if (const std::size_t n = numbers_ahead(r.text().substr(r.offset())); n > 1)
    values->Reserve(values->size() + static_cast<int>(std::min<std::size_t>(n, std::numeric_limits<int>::max() / 2)));
  bool more;
  Scalar v;
  while (r.next_element(more) && more) {
    if (!read_number(r, kind, v)) return false;
    // T and `kind` must describe the same number type, since `kind` chose the union member that T
    // picks here. read_list pairs them.
    if constexpr (std::is_same_v<T, double>) values->Add(v.d);
    else if constexpr (std::is_same_v<T, float>) values->Add(v.f);
    else if constexpr (std::is_same_v<T, std::int32_t>) values->Add(v.i32);
    else if constexpr (std::is_same_v<T, std::int64_t>) values->Add(v.i64);
    else if constexpr (std::is_same_v<T, std::uint32_t>) values->Add(v.u32);
    else values->Add(v.u64);
  }
  return r.ok();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <class T>
google::protobuf::RepeatedField<T>* mutable_list(const pb::Reflection* refl, pb::Message& m, const FieldInfo& f) {
  return refl->MutableRepeatedField<T>(&m, f.fd);
}
// With T as pb::Message the list is handled through the base class, whatever the concrete element
// type is.
template <class T>
google::protobuf::RepeatedPtrField<T>* mutable_ptr_list(const pb::Reflection* refl, pb::Message& m, const FieldInfo& f) {
  return refl->MutableRepeatedPtrField<T>(&m, f.fd);
}
#pragma GCC diagnostic pop

// Elements are appended to what the list already holds; nothing is cleared here. Null is not taken
// as an empty list but fails as a wrong type.
[[gnu::noinline]] bool read_list(Reader& r, pb::Message& m, const pb::Reflection* refl, const FieldInfo& f) {
  Type t;
  if (!r.peek(t)) return false;
  if (t != Type::Array) return r.fail_invalid_type("a sequence");
  if (!r.begin_array()) return false;
  // Number kinds return from inside the switch. Messages, enums, booleans, strings and bytes carry
  // on below.
  switch (f.kind) {
    case Kind::Double: return read_number_list(r, mutable_list<double>(refl, m, f), f.kind);
    case Kind::Float: return read_number_list(r, mutable_list<float>(refl, m, f), f.kind);
    case Kind::Int32: return read_number_list(r, mutable_list<std::int32_t>(refl, m, f), f.kind);
    case Kind::Int64: return read_number_list(r, mutable_list<std::int64_t>(refl, m, f), f.kind);
    case Kind::Uint32: return read_number_list(r, mutable_list<std::uint32_t>(refl, m, f), f.kind);
    case Kind::Uint64: return read_number_list(r, mutable_list<std::uint64_t>(refl, m, f), f.kind);
    default: break;
  }
  bool more;
  if ((f.kind == Kind::Message || f.kind == Kind::Timestamp) && f.message->prototype && f.owner->type == &typeid(m)) {
    // A generated message: new elements from the element type's prototype, appended to the list
    // directly (a dynamic message makes its own elements below).
    auto* list = mutable_ptr_list<pb::Message>(refl, m, f);
    // Room for a typical short list (one joint per axis) at once: growing it by steps would
    // allocate and free along the way.
    if (list->empty()) list->Reserve(8);
    const pb::Message& prototype = *f.message->prototype;
    while (r.next_element(more) && more) {
      // The element is created on the list owner's arena (or on the heap when there is none), so
      // AddAllocated can take it over without copying. It is added before it is read, so the list
      // already owns it if reading fails.
      pb::Message* element = prototype.New(m.GetArena());
      list->AddAllocated(element);
      if (!read_message_value(r, *element, *f.message)) return false;
    }
    return r.ok();
  }
  // The general path goes through reflection for each element, and serves dynamic messages as well
  // as enums, booleans, strings and bytes.
  while (r.next_element(more) && more) {
    if (f.kind == Kind::Message || f.kind == Kind::Timestamp) {
      if (!read_message_value(r, *refl->AddMessage(&m, f.fd), *f.message)) return false;
    } else if (!read_scalar_into(r, m, refl, f, true)) {
      return false;
    }
  }
  return r.ok();
}

// Any singular field: null where the field accepts it, a message, or a scalar.
[[gnu::noinline]] ReadOutcome read_single(Reader& r, pb::Message& m, const pb::Reflection* refl, const FieldInfo& f) {
  const bool is_message = f.kind == Kind::Message || f.kind == Kind::Timestamp;
  // A plain scalar without presence skips the null check, so null reaches read_scalar_into and is
  // refused there. For the other fields null leaves the field untouched and is reported as its own
  // outcome.
  if (is_message || f.optional_scalar) {
    if (r.try_null()) return ReadOutcome::Null;
    // try_null returns false both for a different value and for a reader error, so the error has
    // to be ruled out before reading on.
    if (!r.ok()) return ReadOutcome::Failed;
  }
  // MutableMessage creates the submessage before anything is read, so even an empty object marks
  // the field as present.
  if (is_message)
    return read_message_value(r, *refl->MutableMessage(&m, f.fd), *f.message) ? ReadOutcome::Value : ReadOutcome::Failed;
  return read_scalar_into(r, m, refl, f, false) ? ReadOutcome::Value : ReadOutcome::Failed;
}

// Reads a field by its kind and ignores any codec named on it; read_field is the entry that
// honours codecs. This split lets a codec fall back on the default handling through
// read_field_generic without calling itself.
ReadOutcome read_field_info(Reader& r, pb::Message& m, const pb::Reflection* refl, const FieldInfo& f) {
  if (f.kind == Kind::Double && !f.repeated) {
    // The commonest value: a JSON number straight to the field; anything else takes the general path.
    Number n;
    bool found;
    if (!r.try_number(n, found)) return ReadOutcome::Failed;
    if (found) {
      refl->SetDouble(&m, f.fd, n.as_double());
      return ReadOutcome::Value;
    }
  }
  // The list test comes before the map test, so a map field gets to read_map only if its
  // `repeated` flag is unset, although protobuf itself stores maps as repeated entries.
  if (f.repeated) return read_list(r, m, refl, f) ? ReadOutcome::Value : ReadOutcome::Failed;
  if (f.kind == Kind::Map) return read_map(r, m, refl, f);
  return read_single(r, m, refl, f);
}

// A codec named in the schema but not registered is an error at the time the field is read. There
// is no silent fall back to the default mapping.
ReadOutcome read_field(Reader& r, pb::Message& m, const pb::Reflection* refl, const FieldInfo& f) {
  if (!f.codec.empty()) {
    const FieldCodec* c = find_field_codec(f.codec);
    if (!c) {
      r.fail(missing_codec(f.codec));
      return ReadOutcome::Failed;
    }
    return c->read(r, m, *f.fd);
  }
  return read_field_info(r, m, refl, f);
}

// Timestamps travel as strings. The fields are reached by position, seconds first and nanos
// second, and are set only after the whole text has parsed, so a bad date leaves the message as it
// was.
bool read_timestamp(Reader& r, pb::Message& m, const MessageInfo& mi) {
  Type t;
  if (!r.peek(t)) return false;
  if (t != Type::String) return r.fail_invalid_type("a date string");
  std::string_view s;
  if (!r.read_string(s)) return false;
  std::int64_t seconds;
  std::int32_t nanos;
  if (const char* e = text::parse_timestamp(s, seconds, nanos)) return r.fail(e);
  const pb::Reflection* refl = schema::reflection(m, mi);
  refl->SetInt64(&m, mi.fields[0].fd, seconds);
  refl->SetInt32(&m, mi.fields[1].fd, nanos);
  return true;
}

// memcpy with a fixed size reads from any alignment without breaking aliasing rules.
template <class T>
T load(const char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Equal bytes, for the short keys of members (no library call).
bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  // The last block is aligned to the end and may overlap the one before. For n = 12 the loop
  // compares bytes 0 to 7 and the final load bytes 4 to 11; for n = 8 the loop does not run and
  // the final load covers everything.
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load<std::uint64_t>(a + i) != load<std::uint64_t>(b + i)) return false;
    return load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
  }
  // The same overlap for 4 to 7 bytes: with n = 6 the two loads cover bytes 0 to 3 and 2 to 5. The
  // next line does it for 2 and 3 bytes.
  if (n >= 4) return load<std::uint32_t>(a) == load<std::uint32_t>(b) && load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
  if (n >= 2) return load<std::uint16_t>(a) == load<std::uint16_t>(b) && load<std::uint16_t>(a + n - 2) == load<std::uint16_t>(b + n - 2);
  // The test for zero comes first so that an empty key is never dereferenced.
  return n == 0 || *a == *b;
}

// Field index of a member key, or -1. Members usually come in declaration order, so the search
// starts at the key after the last one found (`next`) and wraps around.
int find_key(const MessageInfo& mi, std::string_view key, std::size_t& next) noexcept {
  const std::size_t n = mi.keys.size();
  std::size_t i = next;
  // `k` limits the search to one full round while `i` wraps: with three keys and `next` at 2, the
  // order is 2, 0, 1.
  for (std::size_t k = 0; k < n; ++k) {
    if (i >= n) i = 0;
    const auto& [name, idx] = mi.keys[i];
    ++i;
    if (name.size() == key.size() && same_bytes(name.data(), key.data(), key.size())) {
      // `i` has already moved past the match and may equal n here, which the wrap at the top of
      // the loop corrects on the next call. An unknown key leaves `next` unchanged, so it does not
      // disturb the order.
      next = i;
      return idx;
    }
  }
  return -1;
}

// A registered codec takes precedence, then the timestamp form, then a plain object. Members are
// set on top of what `m` already holds, so callers hand in a fresh or cleared message.
bool read_message_value(Reader& r, pb::Message& m, const MessageInfo& mi) {
  if (!mi.codec.empty()) {
    const MessageCodec* c = find_message_codec(mi.codec);
    if (!c) return r.fail(missing_codec(mi.codec));
    return c->read(r, m);
  }
  if (mi.is_timestamp) return read_timestamp(r, m, mi);
  Type t;
  if (!r.peek(t)) return false;
  if (t != Type::Object) return r.fail_invalid_type(mi.expected);
  if (!r.begin_object()) return false;
  const pb::Reflection* refl = schema::reflection(m, mi);
  const std::size_t nfields = mi.fields.size();
  // Tracks which fields have had a value: one bit per field in an integer for up to 64 fields,
  // which needs no allocation, and a vector beyond that. The test and the marking below must
  // switch on the same limit, or the shift could exceed 63.
  std::uint64_t seen_small = 0;
  std::vector<bool> seen_large;
  if (nfields > 64) seen_large.assign(nfields, false);
  std::size_t key_hint = 0;
  bool more;
  std::string_view key;
  // A key is judged as soon as it is read: what follows it (its colon, its value) does not
  // change an unknown-field or duplicate-field error.
  while (r.next_key(more, key) && more) {
    const int idx = find_key(mi, key, key_hint);
    if (idx < 0) {
      // A message type without fields refuses unknown members, while other types skip the member
      // together with its value.
      if (mi.is_empty) return r.fail_at_key(fmt::format("unknown field `{}`, there are no fields", key));
      if (!r.colon() || !r.ignore_value()) return false;
      continue;
    }
    const auto i = static_cast<std::size_t>(idx);
    const FieldInfo& f = mi.fields[i];
    // The check goes by field index, not by the key's text, so two keys that lead to the same
    // field count as a duplicate.
    const bool seen = nfields > 64 ? static_cast<bool>(seen_large[i]) : ((seen_small >> i) & 1) != 0;
    if (seen) return r.fail_at_key(fmt::format("duplicate field `{}`", f.name));
    if (!r.colon()) return false;
    ReadOutcome o;
    Number n;
    bool found = false;
    // The codec test is needed here because this shortcut bypasses read_field, where a codec would
    // be applied.
    if (f.kind == Kind::Double && !f.repeated && f.codec.empty()) {
      // The commonest member, a number for a double field, without a further call.
      if (!r.try_number(n, found)) return false;
      if (found) refl->SetDouble(&m, f.fd, n.as_double());
    }
    o = found ? ReadOutcome::Value : read_field(r, m, refl, f);
    if (o == ReadOutcome::Failed) return false;
    // Null does not mark the field as seen. For a field that accepts null, a null followed by a
    // number is fine, while a number followed by null is refused as a duplicate as soon as the
    // second key is read.
    if (o == ReadOutcome::Value) {
      if (nfields > 64)
        seen_large[i] = true;
      else
        seen_small |= std::uint64_t{1} << i;
    }
  }
  return r.ok();
}

// ---- writing ----

bool write_message_value(Writer& w, const pb::Message& m, const MessageInfo& mi, std::string& err);

using wire::write_enum;
using wire::write_uint64_string;

// An `index` of 0 or more selects an element of a repeated field; -1 means a singular field, which
// is also how map values are written.
bool write_scalar(Writer& w, const pb::Message& m, const FieldInfo& f, int index, std::string& err) {
  const pb::Reflection* refl = schema::reflection(m, f);
  const pb::FieldDescriptor* fd = f.fd;
  const bool rep = index >= 0;
  switch (f.kind) {
    case Kind::Double: w.number(rep ? refl->GetRepeatedDouble(m, fd, index) : refl->GetDouble(m, fd)); return true;
    case Kind::Float: w.number_f32(rep ? refl->GetRepeatedFloat(m, fd, index) : refl->GetFloat(m, fd)); return true;
    case Kind::Int32:
      w.number(static_cast<std::int64_t>(rep ? refl->GetRepeatedInt32(m, fd, index) : refl->GetInt32(m, fd)));
      return true;
    case Kind::Int64: w.number(rep ? refl->GetRepeatedInt64(m, fd, index) : refl->GetInt64(m, fd)); return true;
    case Kind::Uint32:
      w.number(static_cast<std::uint64_t>(rep ? refl->GetRepeatedUInt32(m, fd, index) : refl->GetUInt32(m, fd)));
      return true;
    // Uint64 has its own writer instead of w.number. read_number accepts both a JSON number and a
    // string holding one.
    case Kind::Uint64: write_uint64_string(w, rep ? refl->GetRepeatedUInt64(m, fd, index) : refl->GetUInt64(m, fd)); return true;
    case Kind::Bool: w.boolean(rep ? refl->GetRepeatedBool(m, fd, index) : refl->GetBool(m, fd)); return true;
    case Kind::String:
    case Kind::Bytes: {
      // Reflection may return a reference to the stored string or fill `scratch` and refer to
      // that, so `scratch` has to live until the string is written.
      std::string scratch;
      const std::string& s = rep ? refl->GetRepeatedStringReference(m, fd, index, &scratch)
                                 : refl->GetStringReference(m, fd, &scratch);
      w.string(s);
      return true;
    }
    case Kind::Enum:
      return write_enum(w, *f.enumeration, rep ? refl->GetRepeatedEnumValue(m, fd, index) : refl->GetEnumValue(m, fd), err);
    case Kind::Message:
    case Kind::Timestamp:
      return write_message_value(w, rep ? refl->GetRepeatedMessage(m, fd, index) : refl->GetMessage(m, fd), *f.message, err);
    // Maps are written by write_field_info; one that arrives here ends in the error below.
    case Kind::Map: break;
  }
  err = "unsupported field kind";
  return false;
}

void write_map_key(Writer& w, const pb::Message& entry, const FieldInfo& kf) {
  const pb::Reflection* refl = schema::reflection(entry, kf);
  // The longest integer texts, the minimum of int64 and the maximum of uint64, take 20 characters,
  // so to_chars cannot run out of room and its error code is not checked.
  char buf[24];
  std::to_chars_result r{buf, {}};
  switch (kf.kind) {
    case Kind::Int32: r = std::to_chars(buf, buf + sizeof buf, refl->GetInt32(entry, kf.fd)); break;
    case Kind::Int64: r = std::to_chars(buf, buf + sizeof buf, refl->GetInt64(entry, kf.fd)); break;
    case Kind::Uint32: r = std::to_chars(buf, buf + sizeof buf, refl->GetUInt32(entry, kf.fd)); break;
    case Kind::Uint64: r = std::to_chars(buf, buf + sizeof buf, refl->GetUInt64(entry, kf.fd)); break;
    case Kind::String: w.key(refl->GetString(entry, kf.fd)); return;
    default: break;
  }
  w.key(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// The counterpart of read_field_info: writes the key and value by kind, ignoring any codec on the
// field. Maps and lists are written even when empty, as {} and [].
bool write_field_info(Writer& w, const pb::Message& m, const FieldInfo& f, std::string& err) {
  const pb::Reflection* refl = schema::reflection(m, f);
  if (f.kind == Kind::Map) {
    w.quoted_key(f.quoted_key);
    w.begin_object();
    // map_order supplies the entry indices in the order to write them, which need not be the order
    // of storage.
    for (const int i : schema::map_order(m, f)) {
      const pb::Message& entry = refl->GetRepeatedMessage(m, f.fd, i);
      write_map_key(w, entry, *f.map_key);
      if (!write_scalar(w, entry, *f.map_value, -1, err)) return false;
    }
    w.end_object();
    return true;
  }
  if (f.repeated) {
    w.quoted_key(f.quoted_key);
    w.begin_array();
    if (f.kind == Kind::Double) {
      for (const double d : reflect::repeated<double>(refl, m, f.fd)) w.number(d);
    } else if (f.kind == Kind::Message || f.kind == Kind::Timestamp) {
      const auto& list = reflect::repeated_messages(refl, m, f.fd);
      std::string& out = w.out();
      const std::size_t start = out.size();
      for (int i = 0; i < list.size(); ++i) {
        if (!write_message_value(w, list.Get(i), *f.message, err)) return false;
        // A long list grows the output once, by what its first element took per element.
        if (i == 0 && list.size() > 2) {
          // If the first of 11 elements took 100 bytes, `rest` is 1000 and room is made for 1125
          // more, the extra eighth being slack for separators and larger elements. It is only an
          // estimate; the output can still grow later.
          const std::size_t each = out.size() - start;
          const std::size_t rest = each * static_cast<std::size_t>(list.size() - 1);
          if (out.capacity() - out.size() < rest) out.reserve(out.size() + rest + rest / 8);
        }
      }
    } else {
      const int n = refl->FieldSize(m, f.fd);
      for (int i = 0; i < n; ++i)
        if (!write_scalar(w, m, f, i, err)) return false;
    }
    w.end_array();
    return true;
  }
  // Unset messages and optional scalars are left out entirely. A plain scalar has no such test, so
  // it is written even at its default, for example as 0 or an empty string.
  if ((f.kind == Kind::Message || f.kind == Kind::Timestamp || f.optional_scalar) && !refl->HasField(m, f.fd)) return true;
  w.quoted_key(f.quoted_key);
  return write_scalar(w, m, f, -1, err);
}

bool write_field(Writer& w, const pb::Message& m, const FieldInfo& f, std::string& err) {
  if (!f.codec.empty()) {
    const FieldCodec* c = find_field_codec(f.codec);
    if (!c) {
      err = missing_codec(f.codec);
      return false;
    }
    // No key has been written at this point, so the codec is responsible for the member's key as
    // well as its value.
    return c->write(w, m, *f.fd, err);
  }
  return write_field_info(w, m, f, err);
}

// Tries the registered codec, the wire path, the timestamp form and the field-by-field object, in
// that order. On failure `err` holds the reason and the writer may contain part of the output.
bool write_message_value(Writer& w, const pb::Message& m, const MessageInfo& mi, std::string& err) {
  if (!mi.codec.empty()) {
    const MessageCodec* c = find_message_codec(mi.codec);
    if (!c) {
      err = missing_codec(mi.codec);
      return false;
    }
    return c->write(w, m, err);
  }
  // An empty result means the wire path did not take the message, and the reflection path below
  // writes it from the start. That works only if nothing was written before it declined. A result
  // of false is a real failure and is passed on.
  if (wire::eligible(mi))
    if (const std::optional<bool> written = wire::write(w, m, mi, err)) return *written;
  if (mi.is_timestamp) {
    const pb::Reflection* refl = schema::reflection(m, mi);
    return wire::write_timestamp(w, refl->GetInt64(m, mi.fields[0].fd), refl->GetInt32(m, mi.fields[1].fd), err);
  }
  w.begin_object();
  for (const FieldInfo& f : mi.fields)
    if (!write_field(w, m, f, err)) return false;
  w.end_object();
  return true;
}

// Uses the descriptor's index as the position, so `fields` has to hold the type's fields in
// declaration order without gaps, and `fd` has to belong to the type of `m`.
const FieldInfo& field_info(const pb::Message& m, const pb::FieldDescriptor& fd) {
  return schema::message_info(m.GetDescriptor()).fields[static_cast<std::size_t>(fd.index())];
}

}  // namespace

// ---- public ----

void register_field_codec(std::string_view name, FieldCodec codec) {
  Codecs& c = codecs();
  std::lock_guard lock(c.mutex);
  // Registering a name again replaces the earlier codec.
  c.fields[std::string(name)] = codec;
}

void register_message_codec(std::string_view name, MessageCodec codec) {
  Codecs& c = codecs();
  std::lock_guard lock(c.mutex);
  c.messages[std::string(name)] = codec;
}

// Skips the field's own codec, so a codec can call this for the default handling without recursing
// into itself. Codecs of nested fields and message types still apply.
ReadOutcome read_field_generic(Reader& r, pb::Message& msg, const pb::FieldDescriptor& field) {
  const FieldInfo& f = field_info(msg, field);
  return read_field_info(r, msg, schema::reflection(msg, f), f);
}

// Writes the member's key too, and may write nothing at all for an unset message or optional
// scalar.
bool write_field_generic(Writer& w, const pb::Message& msg, const pb::FieldDescriptor& field, std::string& error) {
  return write_field_info(w, msg, field_info(msg, field), error);
}

// The span views strings owned by the schema information; nothing is copied.
std::span<const std::string> field_aliases(const pb::FieldDescriptor& field) {
  return schema::message_info(field.containing_type()).fields[static_cast<std::size_t>(field.index())].aliases;
}

// Three outcomes: a null pointer when the field names no codec, the codec when it is registered,
// and an error when a name is given but nothing is registered under it.
std::expected<const FieldCodec*, std::string> field_codec(const pb::FieldDescriptor& field) {
  const FieldInfo& f = schema::message_info(field.containing_type()).fields[static_cast<std::size_t>(field.index())];
  if (f.codec.empty()) return nullptr;
  if (const FieldCodec* c = find_field_codec(f.codec)) return c;
  return std::unexpected(missing_codec(f.codec));
}

// Has the same three outcomes as field_codec, for a codec named on the message type.
std::expected<const MessageCodec*, std::string> message_codec(const pb::Descriptor& d) {
  const MessageInfo& mi = schema::message_info(&d);
  if (mi.codec.empty()) return nullptr;
  if (const MessageCodec* c = find_message_codec(mi.codec)) return c;
  return std::unexpected(missing_codec(mi.codec));
}

// The information of a message's type. The last generated type read on this thread is kept, so
// that reading many messages of one type asks the message for its descriptor once.
const MessageInfo& info_of(const pb::Message& m) {
  thread_local const std::type_info* last_type = nullptr;
  thread_local const MessageInfo* last_info = nullptr;
  const std::type_info& type = typeid(m);
  if (&type == last_type) return *last_info;
  const MessageInfo& info = schema::message_info(m.GetDescriptor());
  // Dynamic messages of different types share one C++ class, so caching by class would return the
  // wrong descriptor's information. They fail this test and are looked up each time.
  if (info.type == &type) {  // a generated class: one type, one descriptor
    last_type = &type;
    last_info = &info;
  }
  return info;
}

// Clears first because reading adds to existing content, and clears again on failure, so the
// caller gets either a complete message or an empty one.
bool read_message(Reader& r, pb::Message& out) {
  out.Clear();
  if (read_message_value(r, out, info_of(out))) return true;
  out.Clear();
  return false;
}

std::expected<void, Error> read(std::string_view text, pb::Message& out) {
  Reader r(text);
  // finish() can still fail after the message itself was read, so `out` is cleared here as well.
  if (!read_message(r, out) || !r.finish()) {
    out.Clear();
    return std::unexpected(r.error());
  }
  return {};
}

// After a failure the writer keeps what was written up to that point; undoing it is left to the
// callers.
std::expected<void, WriteError> write_message(Writer& w, const pb::Message& m) {
  std::string err;
  if (!write_message_value(w, m, schema::message_info(m.GetDescriptor()), err)) return std::unexpected(WriteError{std::move(err)});
  return {};
}

std::expected<void, WriteError> write(const pb::Message& m, std::string& out, Style style) {
  // The JSON is appended to `out`. On failure the string is cut back to this length, so the
  // caller's earlier content survives and no partial JSON remains.
  const std::size_t mark = out.size();
  // Guarantees at least 256 free bytes: a string of size 100 and capacity 120 is reserved to 356.
  if (out.capacity() - mark < 256) out.reserve(mark + 256);
  Writer w(out, style);
  auto r = write_message(w, m);
  if (!r) out.resize(mark);
  return r;
}

std::expected<std::string, WriteError> to_json(const pb::Message& m, Style style) {
  std::string out;
  if (auto r = write(m, out, style); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Writes all messages into one array. The first failure discards the whole text, an empty list
// gives an empty array, and the pointers must not be null because each is dereferenced.
std::expected<std::string, WriteError> to_json_list(std::span<const pb::Message* const> list, Style style) {
  std::string out;
  Writer w(out, style);
  w.begin_array();
  for (const pb::Message* m : list)
    if (auto r = write_message(w, *m); !r) return std::unexpected(std::move(r.error()));
  w.end_array();
  return out;
}

// The same text that read_message_value uses in its wrong-type error, so codecs can report errors
// in matching words.
std::string expected_text(const pb::Descriptor& d) { return schema::message_info(&d).expected; }

std::string expected_text(const pb::EnumDescriptor& d) { return schema::enum_info(&d).expected; }

// An undeclared number gives an empty view. Otherwise the view points into the schema's name
// table, not to a copy.
std::string_view enum_name(const pb::EnumDescriptor& d, int number) {
  const EnumInfo& e = schema::enum_info(&d);
  const int idx = e.find_number(number);
  return idx < 0 ? std::string_view() : std::string_view(e.names[static_cast<std::size_t>(idx)]);
}

// Uses the same name lookup as read_enum, so it accepts the same names; an unknown name gives no
// value instead of an error.
std::optional<int> enum_number(const pb::EnumDescriptor& d, std::string_view name) {
  const EnumInfo& e = schema::enum_info(&d);
  const int idx = e.find_name(name);
  if (idx < 0) return std::nullopt;
  return e.numbers[static_cast<std::size_t>(idx)];
}

}  // namespace orvik_proto::json
