// API messages read from Lua values by the rules of the JSON mapping (proto/json_mapping.hpp) with
// Lua values in place of JSON values. The message's descriptor drives the walk over the table in
// place; keys are the mapping's own (declared names and aliases) and faults get the mapping's
// texts. What only the JSON engine knows how to read (custom codecs, timestamps, numbers given as
// text) is handed to it as the JSON text of that one value.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <fmt/format.h>
#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "convert_detail.hpp"
#include "message_shape.hpp"
#include "lua/convert.hpp"
#include "proto/json.hpp"
#include "proto/json_mapping.hpp"
#include "proto/json_registry.hpp"

namespace lua::conv {

using namespace detail;
namespace gp = google::protobuf;
namespace json = orvik_proto::json;
using Field = gp::FieldDescriptor;

namespace {

constexpr const char* kContent = "data did not match any variant of untagged enum Content";

// ---- descriptions ----

// "expected one of: " and the message's field names as a bracketed list.
std::string field_keys(const gp::Descriptor& d) {
  std::string out = "expected one of: [";
  for (int i = 0; i < d.field_count(); ++i) {
    if (i > 0) out += ", ";
    json::Writer::append_string(out, d.field(i)->name());
  }
  out += "]";
  return out;
}

// The value as the JSON engine describes what it finds: a string with the engine's escapes, any
// other value as describe() has it.
std::string json_description(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TSTRING) return describe(L, idx);
  const auto s = string_at(L, idx);
  if (!valid_utf8(s)) return "byte array";
  std::string text;
  json::Writer::append_string(text, s);
  json::Reader r(text);
  std::string d;
  if (!r.describe_next(d)) return "string";
  return d;
}

// Walks a value that is read as no field (a key that names none) or refused (a table where no
// table goes), so that a table nested in itself or nested too deeply fails first, as the value's
// full reading would.
Result<void> check_value(lua_State* L, int idx, Walk& w) {
  if (lua_type(L, idx) != LUA_TTABLE) return {};
  idx = lua_absindex(L, idx);
  if (auto e = w.enter(L, idx); !e) return e;
  if (is_sequence(L, idx)) {
    for (lua_Integer i = 1;; ++i) {
      if (lua_rawgeti(L, idx, i) == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      if (!skipped(L, -1)) {
        if (auto r = check_value(L, lua_gettop(L), w); !r) {
          lua_pop(L, 1);
          return r;
        }
      }
      lua_pop(L, 1);
    }
  } else {
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      const int k = lua_gettop(L) - 1;
      if (!skipped(L, k) && !skipped(L, k + 1)) {
        auto r = check_value(L, k, w);
        if (r) r = check_value(L, k + 1, w);
        if (!r) {
          lua_pop(L, 2);
          return r;
        }
      }
      lua_pop(L, 1);
    }
  }
  w.leave();
  return {};
}

// A value of the wrong kind: "invalid type: <value>, expected <expected>" once it is walked.
ConvError wrong_type(lua_State* L, int idx, Walk& w, std::string_view expected) {
  if (auto r = check_value(L, idx, w); !r) return std::move(r.error());
  return invalid_type(json_description(L, idx), expected);
}

// ---- values handed to the JSON engine ----

// The JSON text of a Lua value. Tables with a sequence part are arrays, other tables objects;
// unsupported values and the null marker are skipped; non-finite floats are null.
Result<void> to_json(lua_State* L, int idx, Walk& w, json::Writer& out) {
  switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN: out.boolean(lua_toboolean(L, idx) != 0); return {};
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx)) out.number(static_cast<std::int64_t>(lua_tointeger(L, idx)));
      else out.number(lua_tonumber(L, idx));
      return {};
    case LUA_TSTRING: {
      const auto s = string_at(L, idx);
      if (!valid_utf8(s)) return std::unexpected(invalid_value("byte array", "a string"));
      out.string(s);
      return {};
    }
    case LUA_TTABLE: break;
    default: out.null(); return {};
  }
  idx = lua_absindex(L, idx);
  if (auto e = w.enter(L, idx); !e) return e;
  if (is_sequence(L, idx)) {
    out.begin_array();
    for (lua_Integer i = 1;; ++i) {
      if (lua_rawgeti(L, idx, i) == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      if (!skipped(L, -1)) {
        if (auto r = to_json(L, lua_gettop(L), w, out); !r) {
          lua_pop(L, 1);
          return r;
        }
      }
      lua_pop(L, 1);
    }
    out.end_array();
  } else {
    out.begin_object();
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      const int k = lua_gettop(L) - 1;
      Result<void> r;
      if (!skipped(L, k) && !skipped(L, k + 1)) {
        if (lua_type(L, k) != LUA_TSTRING) {
          r = std::unexpected(invalid_type(describe(L, k), "field identifier"));
        } else if (!valid_utf8(string_at(L, k))) {
          r = check_value(L, k + 1, w);  // JSON cannot name it: no codec can take it
        } else {
          out.key(string_at(L, k));
          r = to_json(L, k + 1, w, out);
        }
      }
      if (!r) {
        lua_pop(L, 2);
        return r;
      }
      lua_pop(L, 1);
    }
    out.end_object();
  }
  w.leave();
  return {};
}

// Reads the value at `idx` through the JSON engine: `read(reader)` reads its JSON text and
// returns false on failure (the error is in the reader).
template <class F>
Result<void> through_json(lua_State* L, int idx, Walk& w, F&& read) {
  std::string text;
  {
    json::Writer out(text);
    if (auto r = to_json(L, idx, w, out); !r) return r;
  }
  json::Reader r(text);
  if (!read(r) || !r.finish()) return std::unexpected(ConvError{r.error().text});
  return {};
}

bool is_integer_kind(const Field& fd) {
  return fd.cpp_type() != Field::CPPTYPE_DOUBLE && fd.cpp_type() != Field::CPPTYPE_FLOAT;
}

// A number field's value given as text, converted by the mapping's text rules; `element` adds one
// element to a repeated field.
Result<void> number_from_text(gp::Message& m, const Field& fd, std::string_view s, bool element) {
  if (!valid_utf8(s)) {
    // Such text holds neither digits only nor a float literal.
    return std::unexpected(ConvError{is_integer_kind(fd) ? "invalid digit found in string" : "invalid float literal"});
  }
  std::string text;
  if (element) text += '[';
  json::Writer::append_string(text, s);
  if (element) text += ']';
  json::Reader r(text);
  if (json::read_field_generic(r, m, fd) == json::ReadOutcome::Failed) return std::unexpected(ConvError{r.error().text});
  return {};
}

// ---- reading ----

float to_float(double d) {
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// A Lua number into a number field (set, or added when `add`): a float field takes any number, an
// integer field a Lua integer in its range.
Result<void> put_number(lua_State* L, int idx, gp::Message& m, const Field& fd, const gp::Reflection* refl, bool add) {
  const Field* f = &fd;
  if (!lua_isinteger(L, idx)) {
    const double d = lua_tonumber(L, idx);
    if (fd.cpp_type() == Field::CPPTYPE_DOUBLE) {
      add ? refl->AddDouble(&m, f, d) : refl->SetDouble(&m, f, d);
      return {};
    }
    if (fd.cpp_type() == Field::CPPTYPE_FLOAT) {
      add ? refl->AddFloat(&m, f, to_float(d)) : refl->SetFloat(&m, f, to_float(d));
      return {};
    }
    return std::unexpected(ConvError{kContent});
  }
  const std::int64_t i = lua_tointeger(L, idx);
  switch (fd.cpp_type()) {
    case Field::CPPTYPE_DOUBLE:
      add ? refl->AddDouble(&m, f, static_cast<double>(i)) : refl->SetDouble(&m, f, static_cast<double>(i));
      return {};
    case Field::CPPTYPE_FLOAT: {
      const float v = to_float(static_cast<double>(i));
      add ? refl->AddFloat(&m, f, v) : refl->SetFloat(&m, f, v);
      return {};
    }
    case Field::CPPTYPE_INT32:
      if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) break;
      add ? refl->AddInt32(&m, f, static_cast<std::int32_t>(i)) : refl->SetInt32(&m, f, static_cast<std::int32_t>(i));
      return {};
    case Field::CPPTYPE_INT64:
      add ? refl->AddInt64(&m, f, i) : refl->SetInt64(&m, f, i);
      return {};
    case Field::CPPTYPE_UINT32:
      if (i < 0 || i > std::numeric_limits<std::uint32_t>::max()) break;
      add ? refl->AddUInt32(&m, f, static_cast<std::uint32_t>(i)) : refl->SetUInt32(&m, f, static_cast<std::uint32_t>(i));
      return {};
    case Field::CPPTYPE_UINT64:
      if (i < 0) break;
      add ? refl->AddUInt64(&m, f, static_cast<std::uint64_t>(i)) : refl->SetUInt64(&m, f, static_cast<std::uint64_t>(i));
      return {};
    default: break;
  }
  return std::unexpected(ConvError{kContent});
}

// An enumeration value: a value name, or a Lua integer that is a defined number.
Result<int> enum_value(lua_State* L, int idx, const gp::EnumDescriptor& e, Walk& w) {
  switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
      const auto s = string_at(L, idx);
      if (!valid_utf8(s)) return std::unexpected(invalid_type("byte array", json::expected_text(e)));
      for (int i = 0; i < e.value_count(); ++i)
        if (e.value(i)->name() == s) return e.value(i)->number();
      return std::unexpected(ConvError{fmt::format("unknown variant `{}`, expected {}", s, variant_list(e))});
    }
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx)) {
        const auto v = lua_tointeger(L, idx);
        if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max() &&
            e.FindValueByNumber(static_cast<int>(v)) != nullptr)
          return static_cast<int>(v);
        return std::unexpected(invalid_value(describe(L, idx), json::expected_text(e)));
      }
      return std::unexpected(invalid_type(describe(L, idx), json::expected_text(e)));
    default: return std::unexpected(wrong_type(L, idx, w, json::expected_text(e)));
  }
}

// One value of type `type` (its Lua type) for a field that holds no message (set, or added to the
// list when `add`).
Result<void> read_scalar(lua_State* L, int idx, int type, gp::Message& m, const Field& fd, const gp::Reflection* refl,
                         bool add, Walk& w) {
  switch (fd.cpp_type()) {
    case Field::CPPTYPE_DOUBLE:
      if (type == LUA_TNUMBER) {
        const double d = lua_tonumber(L, idx);  // integers converted
        add ? refl->AddDouble(&m, &fd, d) : refl->SetDouble(&m, &fd, d);
        return {};
      }
      [[fallthrough]];
    case Field::CPPTYPE_FLOAT:
    case Field::CPPTYPE_INT32:
    case Field::CPPTYPE_INT64:
    case Field::CPPTYPE_UINT32:
    case Field::CPPTYPE_UINT64:
      if (type == LUA_TNUMBER) return put_number(L, idx, m, fd, refl, add);
      if (type == LUA_TSTRING) return number_from_text(m, fd, string_at(L, idx), add);
      if (auto r = check_value(L, idx, w); !r) return r;
      return std::unexpected(ConvError{kContent});
    case Field::CPPTYPE_BOOL: {
      if (type != LUA_TBOOLEAN) return std::unexpected(wrong_type(L, idx, w, "a boolean"));
      const bool b = lua_toboolean(L, idx) != 0;
      add ? refl->AddBool(&m, &fd, b) : refl->SetBool(&m, &fd, b);
      return {};
    }
    case Field::CPPTYPE_STRING: {
      if (type != LUA_TSTRING) return std::unexpected(wrong_type(L, idx, w, "a string"));
      const auto s = string_at(L, idx);
      if (!valid_utf8(s)) return std::unexpected(invalid_value("byte array", "a string"));
      add ? refl->AddString(&m, &fd, std::string(s)) : refl->SetString(&m, &fd, std::string(s));
      return {};
    }
    case Field::CPPTYPE_ENUM: {
      auto v = enum_value(L, idx, *fd.enum_type(), w);
      if (!v) return std::unexpected(std::move(v.error()));
      add ? refl->AddEnumValue(&m, &fd, *v) : refl->SetEnumValue(&m, &fd, *v);
      return {};
    }
    default: return std::unexpected(ConvError{"unsupported field kind"});
  }
}

Result<void> read_message_value(lua_State* L, int idx, int type, gp::Message& m, const Shape& shape, Walk& w);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
gp::RepeatedField<double>* mutable_double_list(const gp::Reflection* refl, gp::Message& m, const Field& fd) {
  return refl->MutableRepeatedField<double>(&m, &fd);
}
#pragma GCC diagnostic pop

Result<void> read_list(lua_State* L, int idx, int type, gp::Message& m, const FieldShape& f, const gp::Reflection* refl,
                       Walk& w) {
  if (type != LUA_TTABLE) return std::unexpected(invalid_type(json_description(L, idx), "a sequence"));
  if (auto e = w.enter(L, idx); !e) return e;
  const Field& fd = *f.fd;
  // Numbers for a list of doubles go straight into its storage.
  gp::RepeatedField<double>* doubles = nullptr;
  if (f.type == Field::CPPTYPE_DOUBLE) {
    doubles = mutable_double_list(refl, m, fd);
    doubles->Reserve(doubles->size() + static_cast<int>(std::min<lua_Unsigned>(lua_rawlen(L, idx), 1u << 16)));
  }
  const int at = lua_gettop(L) + 1;
  for (lua_Integer i = 1;; ++i) {
    const int t = lua_rawgeti(L, idx, i);
    if (t == LUA_TNIL) break;
    Result<void> r;
    if (doubles != nullptr && t == LUA_TNUMBER) {
      doubles->Add(lua_tonumber(L, at));
    } else if (!skipped_type(t)) {
      r = f.message != nullptr ? read_message_value(L, at, t, *refl->AddMessage(&m, &fd), *f.message, w)
                               : read_scalar(L, at, t, m, fd, refl, true, w);
    }
    lua_settop(L, at - 1);
    if (!r) return r;
  }
  lua_settop(L, at - 1);
  w.leave();
  return {};
}

bool same_key(const gp::Message& a, const gp::Message& b, const Field& key) {
  const gp::Reflection* ra = a.GetReflection();
  const gp::Reflection* rb = b.GetReflection();
  switch (key.cpp_type()) {
    case Field::CPPTYPE_INT32: return ra->GetInt32(a, &key) == rb->GetInt32(b, &key);
    case Field::CPPTYPE_INT64: return ra->GetInt64(a, &key) == rb->GetInt64(b, &key);
    case Field::CPPTYPE_UINT32: return ra->GetUInt32(a, &key) == rb->GetUInt32(b, &key);
    case Field::CPPTYPE_UINT64: return ra->GetUInt64(a, &key) == rb->GetUInt64(b, &key);
    case Field::CPPTYPE_BOOL: return ra->GetBool(a, &key) == rb->GetBool(b, &key);
    case Field::CPPTYPE_STRING: return ra->GetString(a, &key) == rb->GetString(b, &key);
    default: return false;
  }
}

// One entry of a map field: its key text converted by the key's text rule, then its value. A key
// given twice (as "3" and "03") keeps the later value.
Result<void> read_map_entry(lua_State* L, int k, int v, gp::Message& m, const FieldShape& f, const gp::Reflection* refl,
                            Walk& w) {
  if (lua_type(L, k) != LUA_TSTRING) return std::unexpected(invalid_type(describe(L, k), "field identifier"));
  const Field& fd = *f.fd;
  const Field& key_fd = *fd.message_type()->map_key();
  const Field& value_fd = *fd.message_type()->map_value();
  gp::Message* entry = refl->AddMessage(&m, &fd);
  const auto key = string_at(L, k);
  if (key_fd.cpp_type() == Field::CPPTYPE_STRING) {
    if (!valid_utf8(key)) return std::unexpected(invalid_value("byte array", "a string"));
    entry->GetReflection()->SetString(entry, &key_fd, std::string(key));
  } else if (auto r = number_from_text(*entry, key_fd, key, false); !r) {
    return r;
  }
  const int n = refl->FieldSize(m, &fd);
  for (int i = 0; i + 1 < n; ++i) {
    if (same_key(refl->GetRepeatedMessage(m, &fd, i), *entry, key_fd)) {
      refl->SwapElements(&m, &fd, i, n - 1);
      refl->RemoveLast(&m, &fd);
      entry = refl->MutableRepeatedMessage(&m, &fd, i);
      entry->GetReflection()->ClearField(entry, &value_fd);
      break;
    }
  }
  const gp::Reflection* entry_refl = entry->GetReflection();
  const FieldShape& value = f.message->fields[static_cast<std::size_t>(value_fd.index())];
  if (value.message != nullptr)
    return read_message_value(L, v, lua_type(L, v), *entry_refl->MutableMessage(entry, &value_fd), *value.message, w);
  return read_scalar(L, v, lua_type(L, v), *entry, value_fd, entry_refl, false, w);
}

Result<void> read_map(lua_State* L, int idx, int type, gp::Message& m, const FieldShape& f, const gp::Reflection* refl,
                      Walk& w) {
  if (type != LUA_TTABLE) return std::unexpected(invalid_type(json_description(L, idx), "a map"));
  if (auto e = w.enter(L, idx); !e) return e;
  const int k = lua_gettop(L) + 1;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    if (!skipped_type(lua_type(L, k)) && !skipped_type(lua_type(L, k + 1))) {
      if (auto r = read_map_entry(L, k, k + 1, m, f, refl, w); !r) {
        lua_settop(L, k - 1);
        return r;
      }
    }
    lua_settop(L, k);
  }
  w.leave();
  return {};
}

// A value of a field with a custom codec. Holds a value afterwards unless the codec left the field
// absent.
Result<bool> read_codec_field(lua_State* L, int idx, gp::Message& m, const FieldShape& f, Walk& w) {
  const json::FieldCodec* c = f.codec;
  if (c == nullptr) {  // not registered when the shape was made: look again
    auto codec = json::field_codec(*f.fd);
    if (!codec) return std::unexpected(ConvError{std::move(codec.error())});
    c = *codec;
  }
  auto outcome = json::ReadOutcome::Failed;
  auto r = through_json(L, idx, w, [&](json::Reader& reader) {
    outcome = c->read(reader, m, *f.fd);
    return outcome != json::ReadOutcome::Failed;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return outcome == json::ReadOutcome::Value;
}

// The entries of the table at `idx` (an absolute index) as the fields of `m`.
Result<void> read_fields(lua_State* L, int idx, gp::Message& m, const Shape& shape, Walk& w) {
  if (auto e = w.enter(L, idx); !e) return e;
  const gp::Reflection* refl = shape.reflection_of(m);
  const std::size_t nfields = shape.fields.size();
  std::uint64_t seen_small = 0;
  std::vector<bool> seen_large;
  if (nfields > 64) seen_large.assign(nfields, false);
  std::size_t next_key = 0;
  // One entry: `k` its key, `kt` and `vt` the Lua types of key and value.
  auto member = [&](int k, int kt, int vt) -> Result<void> {
    const int v = k + 1;
    if (kt != LUA_TSTRING) return std::unexpected(invalid_type(describe(L, k), field_keys(*shape.desc)));
    const auto key = string_at(L, k);
    const int index = shape.find_key(key, next_key);
    if (index < 0) {
      if (shape.is_empty) return std::unexpected(ConvError{fmt::format("unknown field `{}`, there are no fields", key)});
      return check_value(L, v, w);
    }
    const auto i = static_cast<std::size_t>(index);
    const FieldShape& f = shape.fields[i];
    const bool seen = nfields > 64 ? static_cast<bool>(seen_large[i]) : ((seen_small >> i) & 1) != 0;
    if (seen) return std::unexpected(ConvError{fmt::format("duplicate field `{}`", f.fd->name())});
    bool held = true;
    Result<void> r;
    switch (f.form) {
      case FieldShape::Form::Scalar: r = read_scalar(L, v, vt, m, *f.fd, refl, false, w); break;
      case FieldShape::Form::Message:
        r = read_message_value(L, v, vt, *refl->MutableMessage(&m, f.fd), *f.message, w);
        break;
      case FieldShape::Form::List: r = read_list(L, v, vt, m, f, refl, w); break;
      case FieldShape::Form::Map: r = read_map(L, v, vt, m, f, refl, w); break;
      case FieldShape::Form::Codec: {
        auto h = read_codec_field(L, v, m, f, w);
        if (!h) return std::unexpected(std::move(h.error()));
        held = *h;
        break;
      }
    }
    if (!r) return r;
    if (held) {
      if (nfields > 64) seen_large[i] = true;
      else seen_small |= std::uint64_t{1} << i;
    }
    return {};
  };
  const int k = lua_gettop(L) + 1;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    const int kt = lua_type(L, k);
    const int vt = lua_type(L, k + 1);
    if (!skipped_type(kt) && !skipped_type(vt)) {
      if (auto r = member(k, kt, vt); !r) {
        lua_settop(L, k - 1);
        return r;
      }
    }
    lua_settop(L, k);
  }
  w.leave();
  return {};
}

// A value of Lua type `type` where a message goes (a field, a list element, a map value or the
// whole argument); `idx` is an absolute index.
Result<void> read_message_value(lua_State* L, int idx, int type, gp::Message& m, const Shape& shape, Walk& w) {
  if (shape.own_form) {
    // The engine reads it (and reports a codec that is not registered).
    return through_json(L, idx, w, [&](json::Reader& r) { return json::read_message(r, m); });
  }
  if (type != LUA_TTABLE) return std::unexpected(wrong_type(L, idx, w, json::expected_text(*shape.desc)));
  return read_fields(L, idx, m, shape, w);
}

}  // namespace

Result<void> read_message(lua_State* L, int idx, gp::Message& out) {
  out.Clear();
  if (lua_type(L, idx) != LUA_TTABLE) return std::unexpected(not_a_table(L, idx));
  Walk w;
  auto r = read_message_value(L, lua_absindex(L, idx), LUA_TTABLE, out, shape_of(out), w);
  if (!r) out.Clear();
  return r;
}

}  // namespace lua::conv
