/*
 * Turns values on the Lua stack into native lists, records, enumerations and strings, or into a
 * ConvError saying what was given and what was expected. The list and record readers start a Walk;
 * for_each_element or for_each_entry enters the table in it, hands over one stack index at a time
 * and leaves the table at the end. Nested reads share the Walk, which is how a table that contains
 * itself is noticed. Scalar readers such as int_at and text_at refuse Lua's coercions between
 * strings and numbers. Only read_pose first copies the value into a Node tree, then picks the
 * form.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <fmt/format.h>
#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "convert_detail.hpp"
#include "lua/convert.hpp"
#include "proto/json.hpp"
#include "proto/json_mapping.hpp"

namespace lua::conv {

namespace sp = orvik_proto::script::posture;
using detail::Walk;

// Position 2 and function `move` give "bad argument #2 to `move`: " and then the error's text; an
// empty function name leaves out the "to" part.
std::string argument_error(int position, std::string_view function, const ConvError& e) {
  std::string out = fmt::format("bad argument #{}", position);
  if (!function.empty()) out += fmt::format(" to `{}`", function);
  out += ": ";
  out += e.display();
  return out;
}

namespace detail {

// Each pass decodes one code point. The lead byte sets n, the number of continuation bytes, and
// min, the smallest code point that needs this length. E2 82 AC gives n = 2 and c = 2, then 0x82,
// then 0x20AC, which passes because it is at least 0x800. An empty string is valid.
bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    unsigned min;
    if ((c & 0xE0) == 0xC0) {
      n = 1, c &= 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, c &= 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, c &= 0x07, min = 0x10000;
    } else {
      // A stray continuation byte (80 to BF) or a byte from F8 up cannot start a sequence.
      return false;
    }
    // The sequence takes n + 1 bytes, so a string that ends inside one is refused before p[i]
    // could read past its end.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, values past the last code point, and surrogates. C0 80 decodes to 0,
    // below the 0x80 where two-byte forms begin.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

// A null light userdata is not unsupported, which is why skipped asks is_null as well. The default
// branch also takes an index that holds no value.
bool unsupported(lua_State* L, int idx) noexcept {
  switch (lua_type(L, idx)) {
    case LUA_TFUNCTION:
    case LUA_TTHREAD:
    case LUA_TUSERDATA:
      return true;
    case LUA_TLIGHTUSERDATA:
      return lua_touserdata(L, idx) != nullptr;
    case LUA_TNIL:
    case LUA_TBOOLEAN:
    case LUA_TNUMBER:
    case LUA_TSTRING:
    case LUA_TTABLE:
      return false;
    default:
      return true;
  }
}

bool skipped(lua_State* L, int idx) noexcept { return unsupported(L, idx) || is_null(L, idx); }

// A table with both parts, such as {1, 2, x = 3}, counts as a sequence, and for_each_element then
// never visits x. An empty table is a sequence only if it carries the marker, otherwise a map.
bool is_sequence(lua_State* L, int idx) { return lua_rawlen(L, idx) > 0 || has_array_marker(L, idx); }

// NaN and the infinities are answered here, so append_double receives only finite numbers.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string out;
  orvik_proto::json::Writer::append_double(out, v);
  return out;
}

// One value gives just its quoted name, two give "`A` or `B`", three or more give "one of `A`,
// `B`, `C`".
std::string variant_list(const google::protobuf::EnumDescriptor& d) {
  const int n = d.value_count();
  std::string out;
  if (n == 0) return "no variants";
  if (n == 2) return fmt::format("`{}` or `{}`", d.value(0)->name(), d.value(1)->name());
  if (n > 2) out = "one of ";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", d.value(i)->name());
  }
  return out;
}

// Supplies the "given" half of an error: 5 becomes "integer `5`" and true becomes "boolean
// `true`". Nil, functions and the other remaining kinds all read as "unit value".
std::string describe(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN:
      return lua_toboolean(L, idx) ? "boolean `true`" : "boolean `false`";
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx)) return fmt::format("integer `{}`", lua_tointeger(L, idx));
      return "floating point `" + float_text(lua_tonumber(L, idx)) + "`";
    case LUA_TSTRING: {
      auto s = string_at(L, idx);
      // Bytes that are not UTF-8 are named rather than quoted, which keeps them out of the error
      // text.
      if (!valid_utf8(s)) return "byte array";
      std::string out = "string ";
      orvik_proto::json::Writer::append_string(out, s);
      return out;
    }
    case LUA_TTABLE:
      return is_sequence(L, idx) ? "sequence" : "map";
    case LUA_TLIGHTUSERDATA:
      if (lua_touserdata(L, idx) == nullptr) return "Option value";
      return "unit value";
    default:
      return "unit value";
  }
}

// int_at shows the split between the two: a value that is no integer gets this error, an integer
// outside the range gets invalid_value.
ConvError invalid_type(std::string_view given, std::string_view expected) {
  return ConvError{fmt::format("invalid type: {}, expected {}", given, expected)};
}
ConvError invalid_value(std::string_view given, std::string_view expected) {
  return ConvError{fmt::format("invalid value: {}, expected {}", given, expected)};
}

ConvError not_a_table(lua_State* L, int idx) { return invalid_type(kind_name(L, idx), "table"); }

// Adds the table to the path of open tables, or leaves the path unchanged on refusal. A finished
// table must be matched by leave. After a failed element the loops skip leave, which is fine only
// because the error ends the whole walk.
Result<void> Walk::enter(lua_State* L, int idx) {
  if (is_open(L, idx)) return std::unexpected(ConvError{"recursive table detected"});
  if (depth >= kMaxDepth) return std::unexpected(ConvError{"recursion limit exceeded"});
  // lua_checkstack reports failure by its result instead of raising a Lua error, so a full stack
  // becomes an ordinary ConvError. The slots cover the key and value that a loop holds at each
  // level.
  if (!lua_checkstack(L, 4)) return std::unexpected(ConvError{"stack overflow"});
  open[depth++] = lua_topointer(L, idx);
  return {};
}

// Compares table identity, and only against tables open now: the same table listed twice side by
// side is accepted, one nested inside itself is not.
bool Walk::is_open(lua_State* L, int idx) const noexcept {
  const void* p = lua_topointer(L, idx);
  return std::find(open, open + depth, p) != open + depth;
}

// With t[1] = t read as a list of numbers, the element is a table still open, so the message names
// the recursion instead of a wrong type.
ConvError Walk::wrong(lua_State* L, int idx, std::string_view expected) {
  if (lua_type(L, idx) == LUA_TTABLE && is_open(L, idx)) return ConvError{"recursive table detected"};
  return invalid_type(describe(L, idx), expected);
}

// Integers are accepted and converted to double. The string "1.5" is refused, although Lua could
// convert it.
Result<double> f64_at(lua_State* L, int idx, Walk& w) {
  if (lua_type(L, idx) == LUA_TNUMBER) return lua_tonumber(L, idx);
  return std::unexpected(w.wrong(L, idx, "f64"));
}

// Tests the number's subtype, so 3.0 is refused even though it is whole. Both bounds are
// inclusive: 300 read with the range 0 to 255 gives "invalid value: integer `300`, expected u8".
Result<std::int64_t> int_at(lua_State* L, int idx, Walk& w, std::int64_t lo, std::int64_t hi, std::string_view name) {
  if (lua_type(L, idx) != LUA_TNUMBER || !lua_isinteger(L, idx)) return std::unexpected(w.wrong(L, idx, name));
  const auto v = static_cast<std::int64_t>(lua_tointeger(L, idx));
  if (v < lo || v > hi) return std::unexpected(invalid_value(describe(L, idx), name));
  return v;
}

}  // namespace detail

using namespace detail;

namespace {

// Reads t[1], t[2], ... up to the first nil, skipping unsupported values and the null marker;
// `each(index_on_stack)` reads one element.
template <class F>
Result<void> for_each_element(lua_State* L, int idx, Walk& w, F&& each) {
  if (lua_type(L, idx) != LUA_TTABLE) return std::unexpected(not_a_table(L, idx));
  // The pushes below would shift a relative index such as -1, so it is made absolute first.
  idx = lua_absindex(L, idx);
  if (auto e = w.enter(L, idx); !e) return e;
  for (lua_Integer i = 1;; ++i) {
    // Raw access runs no __index metamethod, so only elements stored in the table itself are seen.
    if (lua_rawgeti(L, idx, i) == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    // A skipped element leaves no gap: {1, print, 3} yields 1 and 3 as neighbours.
    if (!skipped(L, -1)) {
      auto r = each(lua_gettop(L));
      if (!r) {
        // Leaves the stack as it was found. This works only if `each` removes whatever it pushed,
        // since the pop expects the element on top.
        lua_pop(L, 1);
        return r;
      }
    }
    lua_pop(L, 1);
  }
  w.leave();
  return {};
}

// Visits every entry of a table by raw traversal, skipping entries whose key or value is
// unsupported (or the null marker); `each(key_index, value_index)` reads one entry.
template <class F>
Result<void> for_each_entry(lua_State* L, int idx, Walk& w, F&& each) {
  if (lua_type(L, idx) != LUA_TTABLE) return std::unexpected(not_a_table(L, idx));
  idx = lua_absindex(L, idx);
  if (auto e = w.enter(L, idx); !e) return e;
  // A nil key asks lua_next for the first entry.
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    if (!skipped(L, -2) && !skipped(L, -1)) {
      const int top = lua_gettop(L);
      // `each` must not convert the key in place, as lua_tolstring does to a number, because
      // lua_next would then lose its position. The callbacks here test for a string type before
      // reading a key as text.
      auto r = each(top - 1, top);
      if (!r) {
        lua_pop(L, 2);
        return r;
      }
    }
    // Pops the value only; the key stays for lua_next to find the following entry.
    lua_pop(L, 1);
  }
  w.leave();
  return {};
}

// lo and hi must fit in T, because the cast after int_at's range check tests nothing further.
template <class T>
Result<std::vector<T>> int_list(lua_State* L, int idx, std::int64_t lo, std::int64_t hi, std::string_view name) {
  Walk w;
  std::vector<T> out;
  auto r = for_each_element(L, idx, w, [&](int at) -> Result<void> {
    auto v = int_at(L, at, w, lo, hi, name);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(static_cast<T>(*v));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The value of a record entry whose key is not a string.
ConvError bad_key(lua_State* L, int key, std::string_view expected) { return invalid_type(describe(L, key), expected); }

// ---- Pose: a neutral tree, so that both forms are tried on the same value ----

struct Node {
  // A Bool node records only its kind, since neither pose form takes a boolean.
  enum class Kind : std::uint8_t { Unit, Bool, Int, Float, Str, Bytes, Seq, Map } kind = Kind::Unit;
  // Set for Int as well as Float, so pose_of reads both alike. Integers beyond 2^53 may be
  // rounded.
  double f = 0;
  std::string s;
  std::vector<Node> items;  // Seq: elements; Map: key, value, key, value, ...
};

// Kinds that no pose uses are recorded rather than refused, so the only failures here come from
// the walk: a table inside itself, too much nesting or no stack space.
Result<Node> tree(lua_State* L, int idx, Walk& w) {
  Node n;
  switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN: n.kind = Node::Kind::Bool; break;
    case LUA_TNUMBER:
      n.kind = lua_isinteger(L, idx) ? Node::Kind::Int : Node::Kind::Float;
      n.f = lua_tonumber(L, idx);
      break;
    case LUA_TSTRING: {
      auto s = string_at(L, idx);
      n.kind = valid_utf8(s) ? Node::Kind::Str : Node::Kind::Bytes;
      n.s.assign(s);
      break;
    }
    case LUA_TTABLE: {
      Result<void> r;
      if (is_sequence(L, idx)) {
        n.kind = Node::Kind::Seq;
        r = for_each_element(L, idx, w, [&](int at) -> Result<void> {
          auto c = tree(L, at, w);
          if (!c) return std::unexpected(std::move(c.error()));
          n.items.push_back(std::move(*c));
          return {};
        });
      } else {
        n.kind = Node::Kind::Map;
        r = for_each_entry(L, idx, w, [&](int k, int v) -> Result<void> {
          auto ck = tree(L, k, w);
          if (!ck) return std::unexpected(std::move(ck.error()));
          auto cv = tree(L, v, w);
          if (!cv) return std::unexpected(std::move(cv.error()));
          // Key and value are added together, after both were read, which keeps the item count
          // even for pose_of's steps of two.
          n.items.push_back(std::move(*ck));
          n.items.push_back(std::move(*cv));
          return {};
        });
      }
      if (!r) return std::unexpected(std::move(r.error()));
      break;
    }
    default: break;  // nil, unsupported values and the null marker: unit
  }
  return n;
}

bool is_number(const Node& n) { return n.kind == Node::Kind::Int || n.kind == Node::Kind::Float; }

// Tries the joint form, then the Cartesian one, and returns nothing if neither fits. A sequence
// with a non-number in it falls through to the Map test and fails there.
std::optional<sp::Pose> pose_of(const Node& n) {
  // all_of holds for no items, so an empty marked list becomes a JointPose without joints. An
  // empty unmarked table is a Map and fails below for want of x.
  if (n.kind == Node::Kind::Seq && std::all_of(n.items.begin(), n.items.end(), is_number)) {
    sp::JointPose j;
    j.joint.reserve(n.items.size());
    for (const auto& e : n.items) j.joint.push_back(e.f);
    return sp::Pose{std::move(j)};
  }
  if (n.kind != Node::Kind::Map) return std::nullopt;
  sp::CartesianPose c;
  bool seen[3] = {false, false, false};
  for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
    const Node& k = n.items[i];
    const Node& v = n.items[i + 1];
    if (k.kind != Node::Kind::Str) return std::nullopt;
    double* field = nullptr;
    int required = -1;
    if (k.s == "x") field = &c.x, required = 0;
    else if (k.s == "y") field = &c.y, required = 1;
    else if (k.s == "z") field = &c.z, required = 2;
    else if (k.s == "rx") field = &c.rx;
    else if (k.s == "ry") field = &c.ry;
    else if (k.s == "rz") field = &c.rz;
    // Unknown keys are ignored, but a known key with a non-number rejects the whole form. A null
    // rx never got into the tree, so it counts as absent.
    if (field == nullptr) continue;
    if (!is_number(v)) return std::nullopt;
    *field = v.f;
    if (required >= 0) seen[required] = true;
  }
  // The rotations are optional and keep the values CartesianPose starts with: {x = 1, y = 2, z =
  // 3} is enough.
  if (!(seen[0] && seen[1] && seen[2])) return std::nullopt;
  return sp::Pose{c};
}

// ---- Enumerations ----

Result<int> enum_at(lua_State* L, int idx, const google::protobuf::EnumDescriptor& d, bool refuse_unsupported) {
  const std::string expected = orvik_proto::json::expected_text(d);
  // With the flag set, a function is reported as an unsupported value type; without it, the last
  // line of this method reports it as "unit value".
  if (refuse_unsupported && unsupported(L, idx)) {
    return std::unexpected(ConvError{fmt::format("unsupported value type `{}`", kind_name(L, idx))});
  }
  if (lua_type(L, idx) == LUA_TSTRING) {
    auto s = string_at(L, idx);
    if (!valid_utf8(s)) return std::unexpected(invalid_type("byte array", expected));
    if (auto n = orvik_proto::json::enum_number(d, s)) return *n;
    return std::unexpected(ConvError{fmt::format("unknown variant `{}`, expected {}", s, variant_list(d))});
  }
  if (lua_type(L, idx) == LUA_TNUMBER && lua_isinteger(L, idx)) {
    const auto v = lua_tointeger(L, idx);
    // The range is checked before the cast: 4294967297 would otherwise narrow to 1 and could match
    // a declared value.
    if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max() &&
        d.FindValueByNumber(static_cast<int>(v)) != nullptr) {
      return static_cast<int>(v);
    }
    return std::unexpected(invalid_value(describe(L, idx), expected));
  }
  return std::unexpected(invalid_type(describe(L, idx), expected));
}

}  // namespace

// A mismatch gives one general message, since two forms were tried and neither error would be the
// right one. Only the walk's errors from tree come through unchanged.
Result<sp::Pose> read_pose(lua_State* L, int idx) {
  Walk w;
  auto n = tree(L, idx, w);
  if (!n) return std::unexpected(std::move(n.error()));
  if (auto p = pose_of(*n)) return std::move(*p);
  return std::unexpected(ConvError{"data did not match any variant of untagged enum Pose"});
}

// Unlike read_pose, this names the kind of the offending element, and it takes an empty unmarked
// table as a pose without joints.
Result<sp::JointPose> read_joint_pose(lua_State* L, int idx) {
  auto v = read_f64_list(L, idx);
  if (!v) return std::unexpected(std::move(v.error()));
  return sp::JointPose{std::move(*v)};
}

// Follows the key rules of pose_of but reports the exact cause. For {1, 2, 3} the first key is no
// string, giving "invalid type: integer `1`, expected field identifier".
Result<sp::CartesianPose> read_cartesian_pose(lua_State* L, int idx) {
  Walk w;
  sp::CartesianPose c;
  bool seen[3] = {false, false, false};
  auto r = for_each_entry(L, idx, w, [&](int k, int v) -> Result<void> {
    if (lua_type(L, k) != LUA_TSTRING) return std::unexpected(bad_key(L, k, "field identifier"));
    const auto key = string_at(L, k);
    double* field = nullptr;
    int required = -1;
    if (key == "x") field = &c.x, required = 0;
    else if (key == "y") field = &c.y, required = 1;
    else if (key == "z") field = &c.z, required = 2;
    else if (key == "rx") field = &c.rx;
    else if (key == "ry") field = &c.ry;
    else if (key == "rz") field = &c.rz;
    if (field == nullptr) return {};
    auto d = f64_at(L, v, w);
    if (!d) return std::unexpected(std::move(d.error()));
    *field = *d;
    if (required >= 0) seen[required] = true;
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  static constexpr const char* kNames[3] = {"x", "y", "z"};
  // Checks in the order x, y, z, so {y = 1} reports x. A coordinate set to null was skipped by the
  // traversal and is reported as missing too.
  for (int i = 0; i < 3; ++i) {
    if (!seen[i]) return std::unexpected(ConvError{fmt::format("missing field `{}`", kNames[i])});
  }
  return c;
}

// All five members are required, and every number must be an integer within 32 bits. Unknown
// string keys are ignored.
Result<orvik_proto::script::led::LedStyle> read_led_style(lua_State* L, int idx) {
  Walk w;
  orvik_proto::script::led::LedStyle s;
  bool seen[5] = {};  // mode, speed, colors, voice, volume
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  auto r = for_each_entry(L, idx, w, [&](int k, int v) -> Result<void> {
    if (lua_type(L, k) != LUA_TSTRING) return std::unexpected(bad_key(L, k, "field identifier"));
    const auto key = string_at(L, k);
    // "colors" gets a slot but no field pointer, which is what sends it to the list branch below.
    std::int32_t* field = nullptr;
    int slot = -1;
    if (key == "mode") field = &s.mode, slot = 0;
    else if (key == "speed") field = &s.speed, slot = 1;
    else if (key == "voice") field = &s.voice, slot = 3;
    else if (key == "volume") field = &s.volume, slot = 4;
    else if (key == "colors") slot = 2;
    if (slot < 0) return {};
    seen[slot] = true;
    if (field != nullptr) {
      auto n = int_at(L, v, w, lo, hi, "i32");
      if (!n) return std::unexpected(std::move(n.error()));
      *field = static_cast<std::int32_t>(*n);
      return {};
    }
    s.colors.clear();
    // Passing the same w keeps the style table open during the nested read, so a style used as its
    // own colors is reported as recursive.
    return for_each_element(L, v, w, [&](int at) -> Result<void> {
      auto n = int_at(L, at, w, lo, hi, "i32");
      if (!n) return std::unexpected(std::move(n.error()));
      s.colors.push_back(static_cast<std::int32_t>(*n));
      return {};
    });
  });
  if (!r) return std::unexpected(std::move(r.error()));
  static constexpr const char* kNames[5] = {"mode", "speed", "colors", "voice", "volume"};
  for (int i = 0; i < 5; ++i) {
    if (!seen[i]) return std::unexpected(ConvError{fmt::format("missing field `{}`", kNames[i])});
  }
  return s;
}

// Accepts a value's name or its declared integer; a whole float such as 1.0 is refused.
Result<orvik::serial::Parity> read_parity(lua_State* L, int idx) {
  auto v = enum_at(L, idx, *orvik::serial::Parity_descriptor(), false);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<orvik::serial::Parity>(*v);
}

Result<orvik::io::DigitalMode> read_digital_mode(lua_State* L, int idx) {
  auto v = enum_at(L, idx, *orvik::io::DigitalMode_descriptor(), false);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<orvik::io::DigitalMode>(*v);
}

// Passes true, unlike the two readers above, so functions and userdata get the "unsupported value
// type" message.
Result<orvik::auto_::AutoCfg> read_auto_cfg(lua_State* L, int idx) {
  auto v = enum_at(L, idx, *orvik::auto_::AutoCfg_descriptor(), true);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<orvik::auto_::AutoCfg>(*v);
}

// The table need not be a sequence: {a = 1} has no t[1] and gives an empty list.
Result<std::vector<double>> read_f64_list(lua_State* L, int idx) {
  Walk w;
  std::vector<double> out;
  auto r = for_each_element(L, idx, w, [&](int at) -> Result<void> {
    auto v = f64_at(L, at, w);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Result<std::vector<std::int32_t>> read_i32_list(lua_State* L, int idx) {
  return int_list<std::int32_t>(L, idx, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(), "i32");
}
// The upper bound, 4294967295, fits in the signed 64-bit range that int_at compares in.
Result<std::vector<std::uint32_t>> read_u32_list(lua_State* L, int idx) {
  return int_list<std::uint32_t>(L, idx, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
}
Result<std::vector<std::uint8_t>> read_u8_list(lua_State* L, int idx) {
  return int_list<std::uint8_t>(L, idx, 0, 255, "u8");
}

// Lua's truthiness does not apply: 0 or "true" is an error, not true.
Result<std::vector<bool>> read_bool_list(lua_State* L, int idx) {
  Walk w;
  std::vector<bool> out;
  auto r = for_each_element(L, idx, w, [&](int at) -> Result<void> {
    if (lua_type(L, at) != LUA_TBOOLEAN) return std::unexpected(w.wrong(L, at, "a boolean"));
    out.push_back(lua_toboolean(L, at) != 0);
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace {
// Numbers are not turned into text. The bytes are copied into a new string, so the result does not
// depend on the Lua value staying alive.
Result<std::string> text_at(lua_State* L, int idx, Walk& w) {
  if (lua_type(L, idx) != LUA_TSTRING) return std::unexpected(w.wrong(L, idx, "a string"));
  auto s = string_at(L, idx);
  if (!valid_utf8(s)) return std::unexpected(invalid_value("byte array", "a string"));
  return std::string(s);
}
}  // namespace

Result<std::vector<std::string>> read_text_list(lua_State* L, int idx) {
  Walk w;
  std::vector<std::string> out;
  auto r = for_each_element(L, idx, w, [&](int at) -> Result<void> {
    auto v = text_at(L, at, w);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// No table is entered here; the Walk only serves text_at's error report.
Result<std::string> read_text(lua_State* L, int idx) {
  Walk w;
  return text_at(L, idx, w);
}

// Lua integers are signed, so the upper limit is 2^63 - 1 rather than the full unsigned range.
// Negative numbers are refused.
Result<std::uint64_t> read_u64(lua_State* L, int idx) {
  Walk w;
  auto v = int_at(L, idx, w, 0, std::numeric_limits<std::int64_t>::max(), "u64");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint64_t>(*v);
}

}  // namespace lua::conv
