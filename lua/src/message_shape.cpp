/*
 * Builds a table of field forms and accepted keys for a message type and keeps it for later
 * conversions. A lookup first tries what this thread met last, then takes the registry's mutex and
 * builds what is not there yet, along with the message types reachable through its fields. Shapes
 * point at one another, so entries are not moved or removed once made.
 */
#include "message_shape.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace lua::conv::detail {

namespace gp = google::protobuf;
namespace json = orvik_proto::json;

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<const gp::Descriptor*, std::unique_ptr<Shape>> shapes;
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: shapes outlive every static user
  return *r;
}

// The caller holds `reg.mutex`: the recursion below takes no lock itself.
const Shape& build(Registry& reg, const gp::Descriptor* d) {
  auto& slot = reg.shapes[d];
  // Also ends cycles: a type that contains itself finds its slot already filled and gets the
  // address, though its fields are still being set.
  if (slot) return *slot;
  slot = std::make_unique<Shape>();
  Shape& s = *slot;  // stays at this address while fields are filled in (cycles see it)
  s.desc = d;
  s.is_empty = d->field_count() == 0 && d->full_name() == "google.protobuf.Empty";
  auto codec = json::message_codec(*d);
  // A codec name without a registered codec counts as an own form too, so the type is not taken
  // for a plain message.
  s.own_form = d->well_known_type() == gp::Descriptor::WELLKNOWNTYPE_TIMESTAMP || !codec || *codec != nullptr;
  // Types from other pools keep a null `type`, since one C++ class may stand for many descriptors
  // there.
  if (d->file()->pool() == gp::DescriptorPool::generated_pool()) {
    if (const gp::Message* proto = gp::MessageFactory::generated_factory()->GetPrototype(d)) {
      s.type = &typeid(*proto);
      s.reflection = proto->GetReflection();
    }
  }
  s.fields.resize(static_cast<std::size_t>(d->field_count()));
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* fd = d->field(i);
    FieldShape& f = s.fields[static_cast<std::size_t>(i)];
    f.fd = fd;
    f.type = fd->cpp_type();
    f.presence = fd->has_presence() && !fd->is_repeated();
    auto fc = json::field_codec(*fd);
    if (!fc || *fc != nullptr) {
      f.form = FieldShape::Form::Codec;
      f.codec = fc ? *fc : nullptr;
    } else if (fd->is_map()) {
      f.form = FieldShape::Form::Map;
    } else if (fd->is_repeated()) {
      f.form = FieldShape::Form::List;
    } else if (f.type == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      f.form = FieldShape::Form::Message;
    }
    s.keys.emplace_back(fd->name(), i);
    for (const auto& alias : json::field_aliases(*fd)) s.keys.emplace_back(alias, i);
  }
  // Referenced types last: they may refer back to this one.
  for (FieldShape& f : s.fields)
    if (f.type == gp::FieldDescriptor::CPPTYPE_MESSAGE) f.message = &build(reg, f.fd->message_type());
  return s;
}

}  // namespace

// A hit moves `next` just past the key, a miss leaves it alone. With three keys and the last just
// found, `next` is 3 and the next search wraps to 0.
int Shape::find_key(std::string_view key, std::size_t& next) const noexcept {
  const std::size_t n = keys.size();
  std::size_t i = next;
  for (std::size_t k = 0; k < n; ++k, ++i) {
    if (i >= n) i = 0;
    const std::string& name = keys[i].first;
    if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) {
      next = i + 1;
      return keys[i].second;
    }
  }
  return -1;
}

const Shape& shape_of(const gp::Descriptor* d) {
  thread_local const gp::Descriptor* last_desc = nullptr;
  thread_local const Shape* last_shape = nullptr;
  if (d == last_desc) return *last_shape;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const Shape& s = build(reg, d);
  last_desc = d;
  last_shape = &s;
  return s;
}

const Shape& shape_of(const gp::Message& m) {
  // The last generated type met on this thread: most calls convert one type again and again.
  thread_local const std::type_info* last_type = nullptr;
  thread_local const Shape* last_shape = nullptr;
  const std::type_info& type = typeid(m);
  if (&type == last_type) return *last_shape;
  const Shape& s = shape_of(m.GetDescriptor());
  // Dynamic messages fail this test and are not remembered: by class alone, a second dynamic type
  // would get the first one's shape.
  if (s.type == &type) {
    last_type = &type;
    last_shape = &s;
  }
  return s;
}

}  // namespace lua::conv::detail
