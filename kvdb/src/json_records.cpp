/*
 * Turns typed values into JSON text for storing and back again. The type picks the path at compile
 * time: messages and lists of messages go to the orvik_proto::json functions, while strings,
 * booleans, 32-bit integers and vectors of doubles or digital modes are written and read piece by
 * piece here. try_encode_json ties both directions together: it writes the value, reads the text
 * with read_json, writes the result again and accepts only identical texts. Failures come back as
 * text in the std::expected, not as exceptions thrown here.
 */
#include <orvik/dynamic.pb.h>
#include <orvik/io.pb.h>
#include <orvik/kinematic.pb.h>
#include <orvik/led.pb.h>
#include <orvik/motor.pb.h>
#include <orvik/posture.pb.h>
#include <orvik/safety.pb.h>
#include <orvik/system.pb.h>

#include <limits>
#include <type_traits>

#include "kvdb/json.hpp"
#include "proto/json.hpp"
#include "proto/json_mapping.hpp"
#include "util/log.hpp"

namespace orvik_kvdb {

namespace json = orvik_proto::json;

namespace {

constexpr std::string_view kJsonTarget = "orvik_kvdb::json";

// Elem exists only for std::vector, so a type that reaches the last branch of write_value or
// read_json without being a vector does not compile.
template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {
  using Elem = E;
};

template <class T>
constexpr bool kIsMessage = std::is_base_of_v<google::protobuf::Message, T>;
// Stays false for a vector of doubles or digital modes, which read_json therefore reads element by
// element.
template <class T>
constexpr bool kIsMessageList = false;
template <class E>
constexpr bool kIsMessageList<std::vector<E>> = kIsMessage<E>;

// Writes `value` into `out` (indented); the writer's refusal as text.
template <class T>
std::expected<void, std::string> write_value(const T& value, std::string& out) {
  if constexpr (kIsMessage<T>) {
    if (auto r = json::write(value, out, json::Style::Indented); !r) return std::unexpected(r.error().text);
    return {};
  } else {
    json::Writer w(out, json::Style::Indented);
    if constexpr (std::is_same_v<T, std::string>) {
      w.string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
      w.boolean(value);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      w.number(static_cast<std::int64_t>(value));
    } else {
      using E = typename IsVector<T>::Elem;
      if constexpr (kIsMessage<E>) {
        auto r = json::to_json_list_of(value, json::Style::Indented);
        if (!r) return std::unexpected(r.error().text);
        out += *r;
        return {};
      } else {
        w.begin_array();
        for (const auto& e : value) {
          if constexpr (std::is_same_v<E, double>) {
            w.number(e);
          } else {  // orvik::io::DigitalMode
            const std::string_view name = json::enum_name(*orvik::io::DigitalMode_descriptor(), static_cast<int>(e));
            // A number the descriptor has no name for is refused here, when out may already hold
            // part of the array, so the caller must drop the text on error.
            if (name.empty()) return std::unexpected("Invalid variant " + std::to_string(static_cast<int>(e)));
            w.string(name);
          }
        }
        w.end_array();
      }
    }
    return {};
  }
}

bool read_double(json::Reader& r, double& out) {
  json::Type t;
  if (!r.peek(t)) return false;
  // A null is refused here, and so a vector holding NaN, which is written as null, fails the
  // read-back in try_encode_json.
  if (t != json::Type::Number) return r.fail_invalid_type("f64");
  json::Number n;
  if (!r.read_number(n)) return false;
  out = n.as_double();
  return true;
}

// Takes the name, which is what write_value produces, or the bare number; a mode read as a number
// is written back as its name.
bool read_digital_mode(json::Reader& r, orvik::io::DigitalMode& out) {
  json::Type t;
  if (!r.peek(t)) return false;
  const auto& d = *orvik::io::DigitalMode_descriptor();
  if (t == json::Type::String) {
    std::string_view name;
    if (!r.read_string(name)) return false;
    auto n = json::enum_number(d, name);
    if (!n) return r.fail("unknown variant `" + std::string(name) + "`, " + json::expected_text(d));
    out = static_cast<orvik::io::DigitalMode>(*n);
    return true;
  }
  if (t == json::Type::Number) {
    json::Number n;
    if (!r.read_number(n)) return false;
    // The kind is tested before n.u is used, so -1 is refused by its kind and 2 by its value.
    if (n.kind != json::Number::Kind::Unsigned || n.u > 1) return r.fail("invalid value for DigitalMode");
    out = static_cast<orvik::io::DigitalMode>(n.u);
    return true;
  }
  return r.fail_invalid_type("enum DigitalMode");
}

}  // namespace

template <class T>
std::expected<T, std::string> read_json(std::string_view text) {
  if constexpr (kIsMessage<T>) {
    T m;
    if (auto r = json::read(text, m); !r) return std::unexpected(r.error().display());
    return m;
  } else if constexpr (kIsMessageList<T>) {
    auto r = json::from_json_list<typename IsVector<T>::Elem>(text);
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
  } else {
    json::Reader r(text);
    T value{};
    bool ok = false;
    json::Type type;
    if constexpr (std::is_same_v<T, std::string>) {
      std::string_view s;
      ok = r.peek(type) && (type == json::Type::String ? r.read_string(s) : r.fail_invalid_type("a string"));
      if (ok) value.assign(s);
    } else if constexpr (std::is_same_v<T, bool>) {
      ok = r.peek(type) && (type == json::Type::Bool ? r.read_bool(value) : r.fail_invalid_type("a boolean"));
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      json::Number n;
      ok = r.peek(type) && (type == json::Type::Number ? r.read_number(n) : r.fail_invalid_type("i32"));
      if (ok) {
        // 2147483647 passes here and 2147483648 is refused; below zero, -2147483648 still passes
        // through the Signed branch and -2147483649 does not.
        if (n.kind == json::Number::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(INT32_MAX)) {
          value = static_cast<std::int32_t>(n.u);
        } else if (n.kind == json::Number::Kind::Signed && n.i >= INT32_MIN) {
          value = static_cast<std::int32_t>(n.i);
        } else {
          ok = r.fail("invalid value: expected i32");
        }
      }
    } else {
      using E = typename IsVector<T>::Elem;
      ok = r.begin_array();
      bool more = false;
      // ok tells a failure from the end of the array: for [] more is false while ok stays true,
      // giving an empty vector, and a bad element ends the loop without being appended.
      while (ok && (ok = r.next_element(more)) && more) {
        E e{};
        if constexpr (std::is_same_v<E, double>) {
          ok = read_double(r, e);
        } else {
          ok = read_digital_mode(r, e);
        }
        if (ok) value.push_back(e);
      }
    }
    // finish is skipped after a failed read, so the error shown is that of the read itself.
    if (!ok || !r.finish()) return std::unexpected(r.error().display());
    return value;
  }
}

template <class T>
std::expected<Bytes, RecordError> try_encode_json(const T& value) {
  std::string text;
  text.reserve(128);
  if (auto w = write_value(value, text); !w) return std::unexpected(RecordError{std::move(w.error())});
  // A stored value must read back as itself: refuses e.g. a non-finite number, which is written as null.
  auto back = read_json<T>(text);
  // A separate string, because write_value appends for lists of messages and would otherwise add
  // to the first text. Comparing texts also spares T an equality operator.
  std::string again;
  if (!back || !write_value(*back, again) || again != text) {
    return std::unexpected(RecordError{"the value would not read back as written: " +
                                       (back ? std::string("a number is not finite") : back.error())});
  }
  return Bytes::copy_of(text);
}

namespace detail {
// {:?} prints the key quoted and escaped, so odd characters in it cannot break up the log line.
void log_undecodable(std::string_view key, std::string_view error) {
  util::log::warn(kJsonTarget, "record {:?} does not decode: {}", key, error);
}
}  // namespace detail

// The templates are defined in this source file, so other files can link only against the types
// instantiated here. A new type that is neither a message nor a vector also needs its own branch
// in write_value and read_json.
#define ORVIK_KVDB_JSON_INSTANTIATE(T)                                             \
  template std::expected<Bytes, RecordError> try_encode_json<T>(const T&);          \
  template std::expected<T, std::string> read_json<T>(std::string_view);
ORVIK_KVDB_JSON_TYPES(ORVIK_KVDB_JSON_INSTANTIATE)
#undef ORVIK_KVDB_JSON_INSTANTIATE

}  // namespace orvik_kvdb
