/*
 * Turns protobuf descriptors and their custom options into lookup tables that are built once per
 * type and then kept for the life of the process. A message lookup first probes a lock-free table
 * keyed by descriptor address; on a miss it takes the registry mutex, builds the info together
 * with the types it refers to, and publishes it. Enum lookups go through the mutex each time. The
 * wire operation of each small field key is worked out during the build, so that a reader can find
 * it by index. Map ordering and name casing are separate helpers.
 */
#include "schema.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "orvik/options.pb.h"
#include "proto/json.hpp"

namespace orvik_proto::schema {

namespace pb = google::protobuf;

namespace {

// Owns the infos. Each sits behind a unique_ptr, so its address survives a rehash; the references
// handed out and the pointers between infos depend on that.
struct Registry {
  std::recursive_mutex mutex;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessageInfo>> messages;
  std::unordered_map<const pb::EnumDescriptor*, std::unique_ptr<EnumInfo>> enums;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: infos outlive every static user
  return *r;
}

std::string json_quoted(std::string_view s) {
  std::string out;
  json::Writer::append_string(out, s);
  return out;
}

// The caller must hold the registry mutex. The vectors run in parallel: position i in each belongs
// to the i-th declared value, which is the index that find_number and find_name return.
const EnumInfo& build_enum(Registry& reg, const pb::EnumDescriptor* d) {
  auto& slot = reg.enums[d];
  if (slot) return *slot;
  slot = std::make_unique<EnumInfo>();
  EnumInfo& e = *slot;
  e.desc = d;
  e.expected = "expected one of: [";
  for (int i = 0; i < d->value_count(); ++i) {
    const pb::EnumValueDescriptor* v = d->value(i);
    e.numbers.push_back(v->number());
    e.names.push_back(v->name());
    e.quoted_names.push_back(json_quoted(v->name()));
    const std::string& custom = v->options().GetExtension(::orvik::options::debug_name);
    // Without a custom debug name the declared one is recased, so MOVE_FAST becomes MoveFast.
    e.debug_names.push_back(custom.empty() ? upper_camel(v->name()) : custom);
    if (i) e.expected += ", ";
    e.expected += json_quoted(v->name());
  }
  e.expected += ']';
  // Wording for messages: `A` alone, `A` or `B` for two, and one of `A`, `B`, `C` for more.
  const int n = d->value_count();
  if (n == 1) {
    e.variants = "`" + e.names[0] + "`";
  } else if (n == 2) {
    e.variants = "`" + e.names[0] + "` or `" + e.names[1] + "`";
  } else {
    e.variants = "one of ";
    for (int i = 0; i < n; ++i) {
      if (i) e.variants += ", ";
      e.variants += "`" + e.names[static_cast<std::size_t>(i)] + "`";
    }
  }
  return e;
}

Kind kind_of(const pb::FieldDescriptor* fd) {
  switch (fd->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: return Kind::Double;
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return Kind::Float;
    case pb::FieldDescriptor::CPPTYPE_INT32: return Kind::Int32;
    case pb::FieldDescriptor::CPPTYPE_INT64: return Kind::Int64;
    case pb::FieldDescriptor::CPPTYPE_UINT32: return Kind::Uint32;
    case pb::FieldDescriptor::CPPTYPE_UINT64: return Kind::Uint64;
    case pb::FieldDescriptor::CPPTYPE_BOOL: return Kind::Bool;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return fd->type() == pb::FieldDescriptor::TYPE_BYTES ? Kind::Bytes : Kind::String;
    case pb::FieldDescriptor::CPPTYPE_ENUM: return Kind::Enum;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // A map field is also a message field, of a synthetic entry type, so it has to be recognised
      // before the message cases.
      if (fd->is_map()) return Kind::Map;
      if (fd->message_type()->full_name() == "google.protobuf.Timestamp") return Kind::Timestamp;
      return Kind::Message;
  }
  return Kind::Double;
}

// A package whose area is a C++ keyword is declared with a trailing '_' (orvik.auto_); clients see the
// area's own name ("struct orvik.auto.GetAutoRequest").
std::string api_full_name(const std::string& declared) {
  std::string out;
  out.reserve(declared.size());
  for (std::size_t i = 0; i < declared.size(); ++i) {
    // Drops an underscore that stands right before a dot, unless it is the whole segment:
    // orvik.auto_.X becomes orvik.auto.X, while a._.X and a final underscore stay as they are.
    if (declared[i] == '_' && i + 1 < declared.size() && declared[i + 1] == '.' && i > 0 && declared[i - 1] != '.')
      continue;
    out += declared[i];
  }
  return out;
}

// The caller must hold the registry mutex. The slot is filled before any field is visited, so a
// type that refers to itself, directly or through others, gets the address of the info under
// construction instead of recursing for ever. Such an info is complete only when the outermost
// call returns.
const MessageInfo& build_message(Registry& reg, const pb::Descriptor* d) {
  auto& slot = reg.messages[d];
  if (slot) return *slot;
  slot = std::make_unique<MessageInfo>();
  MessageInfo& m = *slot;  // stays at this address while fields are filled in (cycles see it)
  m.desc = d;
  m.name = d->name();
  m.full_name = api_full_name(d->full_name());
  m.expected = "struct " + m.full_name;
  m.codec = d->options().GetExtension(::orvik::options::json_message_codec);
  m.is_empty = m.full_name == "google.protobuf.Empty";
  m.is_timestamp = m.full_name == "google.protobuf.Timestamp";
  m.is_map_entry = d->options().map_entry();
  // Only types compiled into the program have a C++ class to take the type, reflection and
  // prototype from; for a descriptor of another pool these members are not set here.
  if (d->file()->pool() == pb::DescriptorPool::generated_pool()) {
    if (const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d)) {
      m.type = &typeid(*proto);
      m.reflection = proto->GetReflection();
      m.prototype = proto;
    }
  }
  // Sized once, before anything points into it: owners, map keys and map values hold addresses of
  // or within this info, and growing the vector later would leave pointers to its elements
  // dangling.
  m.fields.resize(static_cast<std::size_t>(d->field_count()));
  int max_small = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* fd = d->field(i);
    FieldInfo& f = m.fields[static_cast<std::size_t>(i)];
    f.owner = &m;
    f.fd = fd;
    f.kind = kind_of(fd);
    // Descriptors report map fields as repeated; here they count as maps only.
    f.repeated = fd->is_repeated() && f.kind != Kind::Map;
    // True for a singular non-message field that can tell unset from its default value, such as a
    // proto3 optional or a oneof member. Strings, bytes and enums count too.
    f.optional_scalar = fd->has_presence() && fd->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE &&
                        !fd->is_repeated();
    f.number = fd->number();
    f.name = fd->name();
    f.quoted_key = json_quoted(f.name);
    f.codec = fd->options().GetExtension(::orvik::options::json_codec);
    const int alias_count = fd->options().ExtensionSize(::orvik::options::json_alias);
    for (int a = 0; a < alias_count; ++a) f.aliases.push_back(fd->options().GetExtension(::orvik::options::json_alias, a));
    // The declared name and each alias lead to the same field index.
    m.keys.emplace_back(f.name, i);
    for (const auto& alias : f.aliases) m.keys.emplace_back(alias, i);
    if (f.number < 256) max_small = std::max(max_small, f.number);
  }
  // Numbers below 256 are looked up by index, larger ones by binary search. Fields numbered 1, 3
  // and 300 give {-1, 0, -1, 1} here and the pair (300, 2) in by_large_number; a message without
  // fields gets a single -1.
  m.by_small_number.assign(static_cast<std::size_t>(max_small) + 1, -1);
  for (int i = 0; i < d->field_count(); ++i) {
    const int num = m.fields[static_cast<std::size_t>(i)].number;
    if (num < 256)
      m.by_small_number[static_cast<std::size_t>(num)] = static_cast<std::int16_t>(i);
    else
      m.by_large_number.emplace_back(num, i);
  }
  // find_number searches this list with lower_bound and needs it sorted by number.
  std::sort(m.by_large_number.begin(), m.by_large_number.end());
  for (int i = 0; i < d->field_count(); ++i) m.by_number_order.push_back(i);
  std::sort(m.by_number_order.begin(), m.by_number_order.end(), [&](int a, int b) {
    return m.fields[static_cast<std::size_t>(a)].number < m.fields[static_cast<std::size_t>(b)].number;
  });
  // Referenced types last: they may refer back to this one.
  for (FieldInfo& f : m.fields) {
    if (f.kind == Kind::Enum) f.enumeration = &build_enum(reg, f.fd->enum_type());
    if (f.kind == Kind::Message || f.kind == Kind::Timestamp || f.kind == Kind::Map)
      f.message = &build_message(reg, f.fd->message_type());
    if (f.kind == Kind::Map) {
      // An entry type has exactly two fields, key then value. Both exist even when the entry is
      // itself still being built, because its fields are filled in before it follows any
      // reference.
      f.map_key = &f.message->fields[0];
      f.map_value = &f.message->fields[1];
    }
  }
  // Indexed by the whole wire key, field number times 8 plus wire type. With a double field
  // numbered 1, key 9 splits into number 1 and wire type 1 and gets Fixed64.
  m.by_small_key.resize(m.by_small_number.size() * 8);
  for (std::size_t key = 0; key < m.by_small_key.size(); ++key) {
    const int idx = key < 8 ? -1 : m.by_small_number[key >> 3];
    KeyEntry& e = m.by_small_key[key];
    e.field = static_cast<std::int16_t>(idx);
    // Keys below 8 would mean field number 0, which the wire format does not allow, so they get
    // Other and not a skip operation as an undeclared number does.
    e.op = key < 8 ? WireOp::Other
                   : wire_op(idx < 0 ? nullptr : &m.fields[static_cast<std::size_t>(idx)], static_cast<std::uint32_t>(key & 7));
  }
  return m;
}

}  // namespace

// Returns a position in the parallel vectors, not the enum number, or -1. Where several names
// share a number, the first declared one is found.
int EnumInfo::find_number(std::int32_t n) const noexcept {
  for (std::size_t i = 0; i < numbers.size(); ++i)
    if (numbers[i] == n) return static_cast<int>(i);
  return -1;
}

int EnumInfo::find_name(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// Chooses how to read a value from the field's kind and the wire type of its key. A null field
// means an undeclared number, whose value is skipped by wire type alone; groups (3 and 4) and the
// unassigned types 6 and 7 give Other. A declared field with a wire type that does not suit its
// kind also gives Other.
WireOp wire_op(const FieldInfo* f, std::uint32_t wire) noexcept {
  if (f == nullptr) {
    switch (wire) {
      case 0: return WireOp::SkipVarint;
      case 1: return WireOp::SkipFixed64;
      case 2: return WireOp::SkipLength;
      case 5: return WireOp::SkipFixed32;
      default: return WireOp::Other;
    }
  }
  switch (f->kind) {
    case Kind::Double:
      if (wire == 1) return WireOp::Fixed64;
      // A repeated number is accepted both one element per key and packed into a length-delimited
      // run, whichever way the schema declares it.
      return f->repeated && wire == 2 ? WireOp::PackedFixed64 : WireOp::Other;
    case Kind::Float:
      if (wire == 5) return WireOp::Fixed32;
      return f->repeated && wire == 2 ? WireOp::PackedFixed32 : WireOp::Other;
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Bool:
    case Kind::Enum:
      if (wire == 0) return WireOp::Varint;
      return f->repeated && wire == 2 ? WireOp::PackedVarint : WireOp::Other;
    case Kind::String: return wire == 2 ? WireOp::Utf8 : WireOp::Other;
    case Kind::Bytes: return wire == 2 ? WireOp::Bytes : WireOp::Other;
    case Kind::Message:
    case Kind::Timestamp:
    case Kind::Map: return wire == 2 ? WireOp::Message : WireOp::Other;
  }
  return WireOp::Other;
}

int MessageInfo::find_number(std::uint32_t number) const noexcept {
  if (number < by_small_number.size()) return by_small_number[number];
  // Index -1 sorts before any real index, so the search for 300 starts at (300, -1) and lands on
  // (300, 2). Numbers above the int range turn negative in the cast and match nothing.
  const auto it = std::lower_bound(by_large_number.begin(), by_large_number.end(),
                                   std::pair<int, int>{static_cast<int>(number), -1});
  if (it != by_large_number.end() && it->first == static_cast<int>(number)) return it->second;
  return -1;
}

namespace {

// Lock-free lookup of built infos: open addressing over descriptor addresses; entries are only
// ever added (under the registry mutex) and never removed.
struct Slot {
  std::atomic<const pb::Descriptor*> desc{nullptr};
  std::atomic<const MessageInfo*> info{nullptr};
};
// Must stay 4096 as long as slot_of shifts by 52, which leaves 12 bits, the range 0 to 4095. A
// full table costs speed, not correctness: types without a slot are served under the mutex.
constexpr std::size_t kSlots = 4096;
std::array<Slot, kSlots>& slots() {
  static auto* s = new std::array<Slot, kSlots>();
  return *s;
}
// The lowest four address bits vary little because of alignment, so they are dropped; the
// multiplication spreads the rest into the top bits, which are the ones kept.
std::size_t slot_of(const pb::Descriptor* d) { return (reinterpret_cast<std::uintptr_t>(d) >> 4) * 0x9E3779B97F4A7C15ull >> 52; }

}  // namespace

// desc must not be null, since null marks an empty slot. The returned reference stays valid for
// the life of the process.
const MessageInfo& message_info(const pb::Descriptor* desc) {
  auto& table = slots();
  for (std::size_t i = slot_of(desc), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
    const pb::Descriptor* d = table[i].desc.load(std::memory_order_acquire);
    if (d == desc) return *table[i].info.load(std::memory_order_acquire);
    // Entries are never removed, so an empty slot proves that this descriptor is not further along
    // the probe sequence.
    if (d == nullptr) break;
  }
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Another thread may have built the same type between the probe and the lock; build_message then
  // returns the existing info, and the loop below stops at its slot.
  const MessageInfo& info = build_message(reg, desc);
  // Publish every completed info (the build may have added referenced types too).
  for (std::size_t i = slot_of(desc), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
    // Relaxed is enough here because slots are written only under the mutex held by this thread.
    const pb::Descriptor* d = table[i].desc.load(std::memory_order_relaxed);
    if (d == desc) break;
    if (d == nullptr) {
      table[i].info.store(&info, std::memory_order_relaxed);
      // The info goes in first and the descriptor last, with release: a reader that sees the
      // descriptor through its acquire load is then sure to see the info. In the other order it
      // could read a null pointer.
      table[i].desc.store(desc, std::memory_order_release);
      break;
    }
  }
  return info;
}

// Takes the mutex on each call. Code that already has a FieldInfo can use its enumeration pointer
// instead.
const EnumInfo& enum_info(const pb::EnumDescriptor* desc) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return build_enum(reg, desc);
}

// Returns the entry indices in ascending key order, each key once. Entries with the keys b, a, b
// sort to 1, 0, 2, and dropping the earlier b leaves 1, 2. The field must be a map, since its key
// info is dereferenced.
std::vector<int> map_order(const pb::Message& m, const FieldInfo& f) {
  const pb::Reflection* r = reflection(m, f);
  const int n = r->FieldSize(m, f.fd);
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  if (n < 2) return order;
  const FieldInfo& k = *f.map_key;
  auto entry = [&](int i) -> const pb::Message& { return r->GetRepeatedMessage(m, f.fd, i); };
  auto less = [&](int a, int b) {
    const pb::Message& x = entry(a);
    const pb::Message& y = entry(b);
    const pb::Reflection* rx = reflection(x, k);
    const pb::Reflection* ry = reflection(y, k);
    switch (k.kind) {
      case Kind::Int32: return rx->GetInt32(x, k.fd) < ry->GetInt32(y, k.fd);
      case Kind::Int64: return rx->GetInt64(x, k.fd) < ry->GetInt64(y, k.fd);
      case Kind::Uint32: return rx->GetUInt32(x, k.fd) < ry->GetUInt32(y, k.fd);
      case Kind::Uint64: return rx->GetUInt64(x, k.fd) < ry->GetUInt64(y, k.fd);
      case Kind::Bool: return rx->GetBool(x, k.fd) < ry->GetBool(y, k.fd);
      // The remaining key kind is a string, compared byte by byte and not by locale.
      default: return rx->GetString(x, k.fd) < ry->GetString(y, k.fd);
    }
  };
  // Stability matters: equal keys stay in entry order, so the last of a run is the latest entry.
  std::stable_sort(order.begin(), order.end(), less);
  // A key held twice keeps its last entry, as the map reads back from a record or a JSON text.
  std::vector<int> unique;
  unique.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    // In sorted order, a neighbour that is not greater has the same key, so this entry gives way
    // to the later one.
    if (i + 1 < order.size() && !less(order[i], order[i + 1])) continue;
    unique.push_back(order[i]);
  }
  return unique;
}

// Capitalises the first character of each underscore-separated part and lowercases the rest, so
// capitals inside a part are lost: moveJ becomes Movej. Leading, doubled and trailing underscores
// vanish.
std::string upper_camel(std::string_view s) {
  std::string out;
  bool start = true;
  for (char c : s) {
    if (c == '_') {
      start = true;
      continue;
    }
    // toupper and tolower are undefined for negative values, which a plain char holding a
    // non-ASCII byte can have.
    const unsigned char u = static_cast<unsigned char>(c);
    out.push_back(start ? static_cast<char>(std::toupper(u)) : static_cast<char>(std::tolower(u)));
    start = false;
  }
  return out;
}

}  // namespace orvik_proto::schema
