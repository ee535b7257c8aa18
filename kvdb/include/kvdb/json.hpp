#pragma once
// JSON-valued records: one key holds the UTF-8 text of exactly one JSON value, indented by two blanks per
// level, with nothing after it. Works on any `Kvdb` store.
//
// Value types (T): std::string, bool, std::int32_t, std::vector<double>, any API message (through its JSON
// mapping), std::vector<M> of an API message M, and std::vector<orvik::io::DigitalMode> (an array of value
// names). Instantiated in kvdb/src for the types the stores keep; see the list at the end of this header.
//
// Reading is forgiving: an absent key, an empty value and a value that does not decode as T all read as none
// (a stored value that does not decode is also logged at Warn with its key and the reader's error). A setting's
// start-up reads with read_json_record, which tells an absent key from a record there that cannot be read.
// Thread: any; no state, no lock of its own.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvdb/kvdb.hpp"
#include "kvdb/proto.hpp"

namespace orvik_kvdb {

/// The stored text of a value; the writer's refusal (an enumeration number that names no value) or a value
/// that would not read back as itself (a non-finite number) is an error.
template <class T>
std::expected<Bytes, RecordError> try_encode_json(const T& value);

/// The stored text of a value, or the empty byte string when the writer refuses it.
template <class T>
Bytes encode_json(const T& value) {
  auto r = try_encode_json(value);
  return r ? std::move(*r) : Bytes{};
}

/// Reads one whole JSON text as T: blanks around the value allowed, anything else after it refused; the
/// reader's error text on failure.
template <class T>
std::expected<T, std::string> read_json(std::string_view text);

template <class T>
std::optional<T> decode_json(std::string_view text) {
  auto r = read_json<T>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

namespace detail {
void log_undecodable(std::string_view key, std::string_view error);
}  // namespace detail

/// Why a record that is there cannot be read.
enum class Unreadable : std::uint8_t {
  Empty,        ///< its value is empty (the stores never write one: a file cut short by another program)
  Undecodable,  ///< its value does not decode as the record's type (logged at Warn with the reader's error)
};

/// A record as read where its absence and its being unreadable differ: none when the key is absent, the value,
/// or why the value there cannot be read.
template <class T>
using Record = std::expected<std::optional<T>, Unreadable>;

/// The value under `key`: none when absent; Empty or Undecodable (logged) when it cannot be read.
template <class T>
Record<T> read_json_record(const Kvdb& db, std::string_view key) {
  std::optional<Bytes> v = db.get(key);
  if (!v) return std::nullopt;
  if (v->empty()) return std::unexpected(Unreadable::Empty);
  auto r = read_json<T>(v->view());
  if (!r) {
    detail::log_undecodable(key, r.error());
    return std::unexpected(Unreadable::Undecodable);
  }
  return std::optional<T>(std::move(*r));
}

/// The value under `key`, or none when absent, empty or undecodable.
template <class T>
std::optional<T> get_json(const Kvdb& db, std::string_view key) {
  Record<T> r = read_json_record<T>(db, key);
  if (!r) return std::nullopt;
  return std::move(*r);
}

/// The values of `keys` that exist and decode, by key (no order).
template <class T>
KeyMap<T> get_many_json(const Kvdb& db, std::span<const std::string> keys) {
  KeyMap<T> out;
  for (auto& [k, v] : db.get_many(keys)) {
    if (v.empty()) continue;
    auto r = read_json<T>(v.view());
    if (!r) {
      detail::log_undecodable(k, r.error());
      continue;
    }
    out.emplace(k, std::move(*r));
  }
  return out;
}

/// Stores the value's text under `key`. Errors: as try_encode_json, and the store's refusal (`refused`); nothing
/// is stored then and the earlier value stays. The error names `key`.
template <class T>
Written set_json(Kvdb& db, std::string key, const T& value) {
  auto bytes = try_encode_json(value);
  if (!bytes) {
    bytes.error().key = std::move(key);
    return std::unexpected(std::move(bytes.error()));
  }
  const Changed c = db.set(key, std::move(*bytes));
  return written(db, c, key);
}

}  // namespace orvik_kvdb

// The instantiated value types.
namespace orvik {
namespace kinematic { class DhParam; }
namespace motor { class ServoParam; }
namespace safety { class JointLimit; class CollisionDetector; class CartesianLimit; }
namespace posture { class Position; class CartesianPose; }
namespace dynamic { class Payload; }
namespace led { class LedStyles; }
namespace system { class SetVirtualIpRequest; }
namespace io { enum DigitalMode : int; }
}  // namespace orvik

#define ORVIK_KVDB_JSON_TYPES(X)                 \
  X(std::string)                                 \
  X(bool)                                        \
  X(std::int32_t)                                \
  X(std::vector<double>)                         \
  X(std::vector<orvik::kinematic::DhParam>)      \
  X(std::vector<orvik::motor::ServoParam>)       \
  X(std::vector<orvik::safety::JointLimit>)      \
  X(std::vector<orvik::io::DigitalMode>)         \
  X(orvik::safety::CollisionDetector)            \
  X(orvik::safety::CartesianLimit)               \
  X(orvik::posture::Position)                    \
  X(orvik::posture::CartesianPose)               \
  X(orvik::dynamic::Payload)                     \
  X(orvik::led::LedStyles)                       \
  X(orvik::system::SetVirtualIpRequest)

#define ORVIK_KVDB_JSON_EXTERN(T)                                                              \
  extern template std::expected<orvik_kvdb::Bytes, orvik_kvdb::RecordError> orvik_kvdb::try_encode_json<T>( \
      const T&);                                                                               \
  extern template std::expected<T, std::string> orvik_kvdb::read_json<T>(std::string_view);
ORVIK_KVDB_JSON_TYPES(ORVIK_KVDB_JSON_EXTERN)
#undef ORVIK_KVDB_JSON_EXTERN
