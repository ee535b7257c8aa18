// API messages written as Lua values in the shape of their JSON form (proto/json_mapping.hpp):
// tables keyed by the declared field names, every scalar, list and map present, sub-messages and
// optional scalars only when present, enumerations by name, uint64 as text of digits, lists as
// marked arrays. Numbers keep their value: a float field shows the shortest digits of the
// single-precision value, and non-finite values stay numbers. Forms that only the JSON engine
// knows (custom codecs, timestamps) are written by it and their JSON value pushed.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <fmt/format.h>
#include <lua.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "convert_detail.hpp"
#include "lua/convert.hpp"
#include "message_shape.hpp"
#include "proto/json.hpp"
#include "proto/json_mapping.hpp"
#include "proto/json_registry.hpp"

namespace lua::conv {

namespace gp = google::protobuf;
namespace json = orvik_proto::json;
using Field = gp::FieldDescriptor;
using detail::FieldShape;
using detail::mark_array;
using detail::Shape;
using detail::shape_of;

namespace {

// What a write needs that has a destructor: it lives outside the protected call, so that a Lua
// error (memory) unwinding the call skips no C++ object.
struct Pushing {
  std::string scratch;  // string fields whose bytes reflection must copy
  json::Value form;     // the JSON form of a value the engine writes
  bool failed = false;
  std::string error;
};

// The functions below that call into Lua hold only references and plain values; those that build
// C++ objects call no Lua function.

bool fail(Pushing& p, std::string error) {
  p.failed = true;
  p.error = std::move(error);
  return false;
}

// Parses the JSON text into p.form.
bool keep_form(Pushing& p, std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(p, v.error().text);
  p.form = std::move(*v);
  return true;
}

// p.form: the message's JSON form as the engine writes it.
bool message_form(Pushing& p, const gp::Message& m) {
  std::string text;
  json::Writer w(text);
  if (auto r = json::write_message(w, m); !r) return fail(p, std::move(r.error().text));
  return keep_form(p, text);
}

// p.form: an object holding the members a field codec writes.
bool field_form(Pushing& p, const gp::Message& m, const Field& fd, const json::FieldCodec& codec) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  std::string error;
  if (!codec.write(w, m, fd, error)) return fail(p, std::move(error));
  w.end_object();
  return keep_form(p, text);
}

// The codec of a field (null for the generic rule).
bool codec_of(Pushing& p, const Field& fd, const json::FieldCodec*& codec) {
  auto c = json::field_codec(fd);
  if (!c) return fail(p, std::move(c.error()));
  codec = *c;
  return true;
}

bool invalid_variant(Pushing& p, int number) { return fail(p, fmt::format("Invalid variant {}", number)); }

// The double a script sees for a single-precision value: that of its shortest digits, as in the
// JSON form.
double widen(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

void push_digits(lua_State* L, std::uint64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  lua_pushlstring(L, buf, static_cast<std::size_t>(end - buf));
}

// A JSON value tree as Lua values.
void push_value(lua_State* L, const json::Value& v) {
  luaL_checkstack(L, 3, "nested too deeply");
  switch (v.type()) {
    case json::Type::Null: lua_pushnil(L); return;
    case json::Type::Bool: lua_pushboolean(L, v.as_bool()); return;
    case json::Type::Number: {
      const auto& n = v.as_number();
      if (n.kind == json::Number::Kind::Float) lua_pushnumber(L, n.f);
      else if (n.kind == json::Number::Kind::Signed) lua_pushinteger(L, n.i);
      else if (n.u <= static_cast<std::uint64_t>(LUA_MAXINTEGER)) lua_pushinteger(L, static_cast<lua_Integer>(n.u));
      else lua_pushnumber(L, static_cast<double>(n.u));
      return;
    }
    case json::Type::String: lua_pushlstring(L, v.as_string().data(), v.as_string().size()); return;
    case json::Type::Array: {
      const auto& a = v.as_array();
      lua_createtable(L, static_cast<int>(a.size()), 0);
      for (std::size_t i = 0; i < a.size(); ++i) {
        push_value(L, a[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
      }
      mark_array(L);
      return;
    }
    case json::Type::Object: {
      const auto& o = v.as_object();
      lua_createtable(L, 0, static_cast<int>(o.size()));
      for (const auto& [k, e] : o) {
        lua_pushlstring(L, k.data(), k.size());
        push_value(L, e);
        lua_rawset(L, -3);
      }
      return;
    }
  }
  lua_pushnil(L);
}

bool push_message_value(lua_State* L, const gp::Message& m, const Shape& shape, Pushing& p);

// One value of a field: element `index` of a repeated field, or the singular value (index -1).
bool push_scalar(lua_State* L, const gp::Message& m, const FieldShape& f, const gp::Reflection* refl, int index,
                 Pushing& p) {
  const Field* fd = f.fd;
  const bool rep = index >= 0;
  switch (f.type) {
    case Field::CPPTYPE_DOUBLE: lua_pushnumber(L, rep ? refl->GetRepeatedDouble(m, fd, index) : refl->GetDouble(m, fd)); return true;
    case Field::CPPTYPE_FLOAT: lua_pushnumber(L, widen(rep ? refl->GetRepeatedFloat(m, fd, index) : refl->GetFloat(m, fd))); return true;
    case Field::CPPTYPE_INT32: lua_pushinteger(L, rep ? refl->GetRepeatedInt32(m, fd, index) : refl->GetInt32(m, fd)); return true;
    case Field::CPPTYPE_INT64: lua_pushinteger(L, rep ? refl->GetRepeatedInt64(m, fd, index) : refl->GetInt64(m, fd)); return true;
    case Field::CPPTYPE_UINT32: lua_pushinteger(L, rep ? refl->GetRepeatedUInt32(m, fd, index) : refl->GetUInt32(m, fd)); return true;
    case Field::CPPTYPE_UINT64: push_digits(L, rep ? refl->GetRepeatedUInt64(m, fd, index) : refl->GetUInt64(m, fd)); return true;
    case Field::CPPTYPE_BOOL: lua_pushboolean(L, rep ? refl->GetRepeatedBool(m, fd, index) : refl->GetBool(m, fd)); return true;
    case Field::CPPTYPE_STRING: {
      const std::string& s = rep ? refl->GetRepeatedStringReference(m, fd, index, &p.scratch)
                                 : refl->GetStringReference(m, fd, &p.scratch);
      lua_pushlstring(L, s.data(), s.size());
      return true;
    }
    case Field::CPPTYPE_ENUM: {
      const int v = rep ? refl->GetRepeatedEnumValue(m, fd, index) : refl->GetEnumValue(m, fd);
      const gp::EnumValueDescriptor* e = fd->enum_type()->FindValueByNumber(v);
      if (e == nullptr) return invalid_variant(p, v);
      lua_pushlstring(L, e->name().data(), e->name().size());
      return true;
    }
    case Field::CPPTYPE_MESSAGE:
      return push_message_value(L, rep ? refl->GetRepeatedMessage(m, fd, index) : refl->GetMessage(m, fd), *f.message, p);
  }
  return fail(p, "unsupported field kind");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const gp::RepeatedField<double>& double_list(const gp::Reflection* refl, const gp::Message& m, const Field& fd) {
  return refl->GetRepeatedField<double>(m, &fd);
}
#pragma GCC diagnostic pop

bool push_list(lua_State* L, const gp::Message& m, const FieldShape& f, const gp::Reflection* refl, Pushing& p) {
  if (f.type == Field::CPPTYPE_DOUBLE) {
    const auto& values = double_list(refl, m, *f.fd);
    lua_createtable(L, values.size(), 0);
    for (int i = 0; i < values.size(); ++i) {
      lua_pushnumber(L, values.Get(i));
      lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
    }
  } else {
    const int n = refl->FieldSize(m, f.fd);
    lua_createtable(L, n, 0);
    for (int i = 0; i < n; ++i) {
      if (!push_scalar(L, m, f, refl, i, p)) return false;
      lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
    }
  }
  mark_array(L);
  return true;
}

// A map: its keys as text (decimal for integers), its values as the value field's form.
bool push_map(lua_State* L, const gp::Message& m, const FieldShape& f, const gp::Reflection* refl, Pushing& p) {
  const Shape& entry_shape = *f.message;
  const Field& key_fd = *entry_shape.desc->map_key();
  const FieldShape& value = entry_shape.fields[static_cast<std::size_t>(entry_shape.desc->map_value()->index())];
  const int n = refl->FieldSize(m, f.fd);
  lua_createtable(L, 0, n);
  for (int i = 0; i < n; ++i) {
    const gp::Message& entry = refl->GetRepeatedMessage(m, f.fd, i);
    const gp::Reflection* er = entry_shape.reflection_of(entry);
    char buf[24];
    std::to_chars_result r{buf, {}};
    switch (key_fd.cpp_type()) {
      case Field::CPPTYPE_INT32: r = std::to_chars(buf, buf + sizeof buf, er->GetInt32(entry, &key_fd)); break;
      case Field::CPPTYPE_INT64: r = std::to_chars(buf, buf + sizeof buf, er->GetInt64(entry, &key_fd)); break;
      case Field::CPPTYPE_UINT32: r = std::to_chars(buf, buf + sizeof buf, er->GetUInt32(entry, &key_fd)); break;
      case Field::CPPTYPE_UINT64: r = std::to_chars(buf, buf + sizeof buf, er->GetUInt64(entry, &key_fd)); break;
      case Field::CPPTYPE_BOOL: r.ptr = fmt::format_to(buf, "{}", er->GetBool(entry, &key_fd)); break;
      default: break;
    }
    if (key_fd.cpp_type() == Field::CPPTYPE_STRING) {
      const std::string& k = er->GetStringReference(entry, &key_fd, &p.scratch);
      lua_pushlstring(L, k.data(), k.size());
    } else {
      lua_pushlstring(L, buf, static_cast<std::size_t>(r.ptr - buf));
    }
    if (!push_scalar(L, entry, value, er, -1, p)) return false;
    lua_rawset(L, -3);
  }
  return true;
}

// The members a field codec writes.
bool push_codec_field(lua_State* L, const gp::Message& m, const FieldShape& f, Pushing& p) {
  const json::FieldCodec* codec = f.codec;
  if (codec == nullptr && !codec_of(p, *f.fd, codec)) return false;  // not registered when the shape was made
  if (!field_form(p, m, *f.fd, *codec)) return false;
  for (const auto& [k, v] : p.form.as_object()) {
    lua_pushlstring(L, k.data(), k.size());
    push_value(L, v);
    lua_rawset(L, -3);
  }
  return true;
}

bool push_fields(lua_State* L, const gp::Message& m, const Shape& shape, Pushing& p) {
  luaL_checkstack(L, 4, "nested too deeply");
  const gp::Reflection* refl = shape.reflection_of(m);
  lua_createtable(L, 0, static_cast<int>(shape.fields.size()));
  for (const FieldShape& f : shape.fields) {
    if (f.form == FieldShape::Form::Codec) {
      if (!push_codec_field(L, m, f, p)) return false;
      continue;
    }
    if (f.presence && !refl->HasField(m, f.fd)) continue;  // an absent sub-message or optional scalar
    lua_pushlstring(L, f.fd->name().data(), f.fd->name().size());
    bool ok = true;
    switch (f.form) {
      case FieldShape::Form::Map: ok = push_map(L, m, f, refl, p); break;
      case FieldShape::Form::List: ok = push_list(L, m, f, refl, p); break;
      default: ok = push_scalar(L, m, f, refl, -1, p); break;
    }
    if (!ok) return false;
    lua_rawset(L, -3);
  }
  return true;
}

// Pushes the message's form, or returns false (with p.error) leaving the stack to be reset.
bool push_message_value(lua_State* L, const gp::Message& m, const Shape& shape, Pushing& p) {
  if (shape.own_form) {
    if (!message_form(p, m)) return false;
    push_value(L, p.form);
    return true;
  }
  return push_fields(L, m, shape, p);
}

}  // namespace

std::expected<void, Error> push_message(lua_State* L, const gp::Message& m) {
  Pushing p;
  auto r = protect(L, [&m, &p](lua_State* s) {
    if (push_message_value(s, m, shape_of(m), p)) return 1;
    lua_settop(s, 0);
    return 0;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  if (p.failed) return std::unexpected(Error{std::move(p.error)});
  return {};
}

std::expected<void, Error> push_message_list(lua_State* L, std::span<const gp::Message* const> list) {
  Pushing p;
  auto r = protect(L, [list, &p](lua_State* s) {
    lua_createtable(s, static_cast<int>(list.size()), 0);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!push_message_value(s, *list[i], shape_of(*list[i]), p)) {
        lua_settop(s, 0);
        return 0;
      }
      lua_rawseti(s, -2, static_cast<lua_Integer>(i + 1));
    }
    mark_array(s);
    return 1;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  if (p.failed) return std::unexpected(Error{std::move(p.error)});
  return {};
}

}  // namespace lua::conv
