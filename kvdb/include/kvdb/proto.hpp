#pragma once
// Protobuf-valued records: one key holds exactly the protobuf binary encoding of one API message (no prefix,
// tag, version or checksum); the key tells the type. Works on any `Kvdb` store.
//
// Reading is forgiving: an absent key and an undecodable value both read as none (an undecodable value is
// also logged at Warn with its key and the decoder's error, and stays stored unchanged). An empty value is
// the message with every field at its default.
// Thread: any; no state, no lock of its own.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kvdb/kvdb.hpp"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace orvik_kvdb {

/// Why a record was not stored: its value would not read back, or the store refused the change (`refused`, with
/// that refusal's text; the caller's answer is then this error, since nothing was changed). `key` is the key the
/// change was made under, as the store keeps it ("modbus/register_a", "task_0000002A"): a caller that logs the
/// failure names it from here, never from a key of its own making. The display text is the reason alone, since a
/// refusal's text goes to the client unchanged.
struct RecordError {
  std::string text;
  std::optional<Refusal> refused{};
  std::string key{};
  static RecordError of(Refusal r, std::string key) {
    return RecordError{std::string(orvik_kvdb::display(r)), r, std::move(key)};
  }
  /// With the text of the store that refused (Kvdb::explain).
  static RecordError of(const Kvdb& db, Refusal r, std::string key) { return RecordError{db.explain(r), r, std::move(key)}; }
  const std::string& display() const noexcept { return text; }
  bool operator==(const RecordError&) const = default;
};

/// A record's change: taken (the change as its store took it, what on_disk waits for) or not stored.
using Written = std::expected<Taken, RecordError>;

/// The record layer's form of a store's outcome of a change of `key`.
inline Written written(Changed c, std::string_view key) {
  if (!c) return std::unexpected(RecordError::of(c.error(), std::string(key)));
  return *c;
}
/// As written, with the text of the store `db` that gave `c`.
inline Written written(const Kvdb& db, Changed c, std::string_view key) {
  if (!c) return std::unexpected(RecordError::of(db, c.error(), std::string(key)));
  return *c;
}

/// The message's encoding in a buffer of exactly its encoded length (nothing allocated for length 0).
Bytes encode_proto(const google::protobuf::Message& m);

/// Decodes `bytes` into `out` (cleared first); the decoder's error text on failure (then `out` is cleared).
/// Nesting limit 100; unknown fields skipped; strings must be UTF-8.
std::expected<void, std::string> decode_proto_into(std::string_view bytes, google::protobuf::Message& out);

template <class M>
std::optional<M> decode_proto(std::string_view bytes) {
  M m;
  if (!decode_proto_into(bytes, m)) return std::nullopt;
  return m;
}

namespace detail {
/// Decodes a stored record; logs an undecodable one at Warn with its key and the decoder's error.
bool decode_record(std::string_view key, const Bytes& value, google::protobuf::Message& out);
}  // namespace detail

/// The record under `key`, or none when absent or undecodable.
template <class M>
std::optional<M> get_proto(const Kvdb& db, std::string_view key) {
  std::optional<Bytes> v = db.get(key);
  if (!v) return std::nullopt;
  M m;
  if (!detail::decode_record(key, *v, m)) return std::nullopt;
  return m;
}

/// The records of `keys` that exist and decode, by key (no order).
template <class M>
KeyMap<M> get_many_proto(const Kvdb& db, std::span<const std::string> keys) {
  KeyMap<M> out;
  for (auto& [k, v] : db.get_many(keys)) {
    M m;
    if (detail::decode_record(k, v, m)) out.emplace(k, std::move(m));
  }
  return out;
}

/// Stores the message's encoding under `key`, replacing any earlier value (memory at once, disk at the store's
/// next write). Errors: a message whose encoding would not decode again (a string that is not UTF-8), and the
/// store's refusal (`refused`): nothing is stored then and the earlier record stays. The error names `key`.
Written set_proto(Kvdb& db, std::string key, const google::protobuf::Message& m);

}  // namespace orvik_kvdb
