// The former message conversion of the script bridge, kept as the reference for tests and the
// benchmark: a Lua table is written as JSON text and read by the JSON engine, and a message is
// written as JSON text, parsed into a value tree and pushed. It does not keep the rules where JSON
// text cannot carry a Lua value (bytes that are not UTF-8, non-finite floats).
#include "json_detour.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <lua.hpp>

#include "convert_detail.hpp"
#include "proto/json.hpp"
#include "proto/json_mapping.hpp"

namespace lua_test::detour {

using namespace lua::conv;
using namespace lua::conv::detail;
using lua::Error;
using lua::protect;
using lua::push_array_marker;
namespace gp = google::protobuf;
namespace json = orvik_proto::json;

namespace {

// "expected one of: " and the message's keys as a bracketed list.
std::string field_keys(const gp::Descriptor& d) {
  // Names come out as declared in the .proto, the same spelling object_to_json looks up with
  // FindFieldByName.
  std::string out = "expected one of: [";
  for (int i = 0; i < d.field_count(); ++i) {
    if (i > 0) out += ", ";
    json::Writer::append_string(out, d.field(i)->name());
  }
  out += "]";
  return out;
}

// Where a value sits: a field of a message (fd), an element of a repeated field, or unknown.
struct Slot {
  // Null when the schema says nothing about the value; a table is then written by its shape alone.
  const gp::FieldDescriptor* fd = nullptr;
  // True for one item of the repeated field fd. Without it to_json would see is_repeated() again
  // and take the item itself for another array.
  bool element = false;
};

Result<void> to_json(lua_State* L, int idx, Slot slot, Walk& w, json::Writer& out);

// idx must be absolute, because the loop pushes onto the stack. A map passes map_value, a message
// passes d, and a table without a schema passes neither. On an error the key and value are popped,
// but out keeps its partial text and w is not left, so the caller must drop both, as read_message
// does.
Result<void> object_to_json(lua_State* L, int idx, const gp::Descriptor* d, const gp::FieldDescriptor* map_value,
                            Walk& w, json::Writer& out) {
  if (auto e = w.enter(L, idx); !e) return e;
  out.begin_object();
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    const int k = lua_gettop(L) - 1;
    const int v = k + 1;
    if (!skipped(L, k) && !skipped(L, v)) {
      // The type is tested, not converted: a key such as 1 is refused, and turning it into a
      // string in place would confuse lua_next.
      if (lua_type(L, k) != LUA_TSTRING) {
        auto err = invalid_type(describe(L, k), d != nullptr && map_value == nullptr ? field_keys(*d) : "field identifier");
        lua_pop(L, 2);
        return std::unexpected(std::move(err));
      }
      const auto key = string_at(L, k);
      Slot inner;
      // All values of a map share one value field. In a message, an unknown name leaves inner.fd
      // null, so the value is still written and json::read decides about the key.
      if (map_value != nullptr) inner.fd = map_value;
      else if (d != nullptr) inner.fd = d->FindFieldByName(std::string(key));
      out.key(key);
      if (auto r = to_json(L, v, inner, w, out); !r) {
        lua_pop(L, 2);
        return r;
      }
    }
    // Pops the value only; lua_next needs the key to find the next entry.
    lua_pop(L, 1);
  }
  out.end_object();
  w.leave();
  return {};
}

// Reads from index 1 up to the first nil, without metamethods: {1, 2, nil, 4} gives [1,2]. A
// skipped element leaves no gap, so later ones move up by one place.
Result<void> array_to_json(lua_State* L, int idx, Slot element, Walk& w, json::Writer& out) {
  if (auto e = w.enter(L, idx); !e) return e;
  out.begin_array();
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(L, idx, i) == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (!skipped(L, -1)) {
      if (auto r = to_json(L, lua_gettop(L), element, w, out); !r) {
        lua_pop(L, 1);
        return r;
      }
    }
    lua_pop(L, 1);
  }
  out.end_array();
  w.leave();
  return {};
}

Result<void> to_json(lua_State* L, int idx, Slot slot, Walk& w, json::Writer& out) {
  idx = lua_absindex(L, idx);
  switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN: out.boolean(lua_toboolean(L, idx) != 0); return {};
    case LUA_TNUMBER:
      // Lua's integer and float subtypes go to different writer overloads, so a large integer is
      // not rounded through a double.
      if (lua_isinteger(L, idx)) out.number(static_cast<std::int64_t>(lua_tointeger(L, idx)));
      else out.number(lua_tonumber(L, idx));
      return {};
    case LUA_TSTRING: out.string(string_at(L, idx)); return {};
    case LUA_TTABLE: break;
    default: out.null(); return {};
  }
  const auto* fd = slot.fd;
  // Protobuf reports a map field as repeated too, so this test must come before the one for
  // arrays.
  if (fd != nullptr && fd->is_map()) {
    return object_to_json(L, idx, nullptr, fd->message_type()->map_value(), w, out);
  }
  if (fd != nullptr && fd->is_repeated() && !slot.element) return array_to_json(L, idx, Slot{fd, true}, w, out);
  if (fd != nullptr && fd->message_type() != nullptr) return object_to_json(L, idx, fd->message_type(), nullptr, w, out);
  // No schema shape applies here, including a table given for a scalar field; json::read judges
  // whether the result fits.
  if (is_sequence(L, idx)) return array_to_json(L, idx, Slot{}, w, out);
  return object_to_json(L, idx, nullptr, nullptr, w, out);
}

// ---- writing: a JSON value tree as Lua values (runs inside a protected call) ----

void push_value(lua_State* L, const json::Value& v) {
  // Room for the table, a key and a value; each nested call reserves its own. Failure raises a Lua
  // error, hence the need for a protected call.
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
        // Element 0 goes to Lua index 1. A null element stores nil and leaves a hole.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
      }
      // The marker tells an empty array from an empty object, which would both be a bare {}.
      push_array_marker(L);
      lua_setmetatable(L, -2);
      return;
    }
    case json::Type::Object: {
      const auto& o = v.as_object();
      lua_createtable(L, 0, static_cast<int>(o.size()));
      for (const auto& [k, e] : o) {
        lua_pushlstring(L, k.data(), k.size());
        push_value(L, e);
        // A null member stores nil, so its key is absent from the table.
        lua_rawset(L, -3);
      }
      return;
    }
  }
  lua_pushnil(L);
}

std::expected<json::Value, Error> value_of(const gp::Message& m) {
  auto text = json::to_json(m);
  if (!text) return std::unexpected(Error{text.error().text});
  auto v = json::parse(*text);
  if (!v) return std::unexpected(Error{v.error().text});
  return std::move(*v);
}

}  // namespace

// out is cleared before the first check, so a failed call never leaves the earlier contents in it.
Result<void> read_message(lua_State* L, int idx, gp::Message& out) {
  out.Clear();
  if (lua_type(L, idx) != LUA_TTABLE) return std::unexpected(not_a_table(L, idx));
  idx = lua_absindex(L, idx);
  std::string text;
  {
    Walk w;
    json::Writer writer(text);
    if (auto r = object_to_json(L, idx, out.GetDescriptor(), nullptr, w, writer); !r) return r;
  }
  if (auto r = json::read(text, out); !r) return std::unexpected(ConvError{std::move(r.error().text)});
  return {};
}

std::expected<void, Error> push_message(lua_State* L, const gp::Message& m) {
  auto v = value_of(m);
  if (!v) return std::unexpected(std::move(v.error()));
  const json::Value& value = *v;
  // The value tree is built and owned outside the callback: a Lua error may leave push_value by a
  // jump that runs no destructors.
  auto r = protect(L, [&value](lua_State* s) {
    push_value(s, value);
    return 1;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace lua_test::detour
