#pragma once
// The write-behind machinery of the file store: queued operations, their merger, the merged batch, the
// directory executor and the file-name form of keys.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "kvdb/bytes.hpp"
#include "kvdb/kvdb.hpp"

namespace orvik_kvdb {

namespace op {
struct Set {
  std::string key;
  Bytes value;
};
struct SetMany {
  KeyMap<Bytes> values;
};
struct Delete {
  std::string key;
};
struct DeleteMany {
  std::vector<std::string> keys;
};
struct Clear {};
}  // namespace op

/// One queued operation. The store itself queues only `Set` and `Delete`.
using DbOp = std::variant<op::Set, op::SetMany, op::Delete, op::DeleteMany, op::Clear>;

/// The merged batch: within one batch only the last operation on a key counts, and a key is in exactly one of
/// the two collections.
struct DbOps {
  std::vector<std::string> deletes;
  KeyMap<Bytes> sets;
  bool clear = false;
  bool empty() const noexcept { return deletes.empty() && sets.empty() && !clear; }
};

/// Collapses queued operations to the last one per key. `Clear` drops everything merged before it.
class DbOpMerger {
 public:
  DbOpMerger() = default;
  void merge(DbOp op);
  /// True when nothing is pending and the clear flag is false.
  bool empty() const noexcept { return pending_.empty() && !clear_; }
  /// The merged operations: one per key, and the clear.
  std::size_t size() const noexcept { return pending_.size() + (clear_ ? 1 : 0); }
  DbOps into_ops() &&;

 private:
  KeyMap<std::optional<Bytes>> pending_;  // a value to write, or none for a tombstone
  bool clear_ = false;
};

/// The file name of a key: its UTF-8 bytes through the application/x-www-form-urlencoded byte serializer
/// (0-9 A-Z a-z * - . _ kept, space as "+", every other byte as "%XX" in upper-case hex).
std::string key_to_file_name(std::string_view key);

/// The longest file name the store gives a key: the limit of Linux file systems (NAME_MAX).
inline constexpr std::size_t kMaxFileName = 255;

/// The name of a key's file: key_to_file_name(key) when it has at most kMaxFileName bytes. A longer one, which
/// no file system would take, is cut to its first 190 bytes (never through an escape), followed by "~" and the
/// SHA-256 of the key in lower-case hex (65 bytes); such a file holds the key before its value (its length in
/// decimal, a line break, the key). The serializer never produces "~", so no name of a shorter key takes
/// this form, and every name the store gave before stays the name of its key.
std::string file_name_of(std::string_view key);

/// The key of a file name, as the form-urlencoded parser reads it: invalid UTF-8 replaced by U+FFFD, split at
/// "&", first non-empty piece, cut at its first "=", "+" as space, percent-decoded, invalid UTF-8 replaced.
/// None when the name holds only "&" characters (or is empty).
std::optional<std::string> file_name_to_key(std::string_view name);

/// True for the temporary files the writer creates while replacing a value ("~tmp.", the writing process's id in
/// decimal, "." and a decimal number; from earlier versions "~tmp." and a decimal number, or a value file's name
/// followed by "~tmp"); they never hold a key (the serializer never produces "~") and a crash may leave one behind.
bool is_temp_file_name(std::string_view name) noexcept;

/// Applies one operation to the database directory `dir` (each key's file named by file_name_of). Every value is
/// written atomically and durably.
/// `SetMany` writes every entry it can and returns the first error met; `Delete` ignores errors; `DeleteMany`
/// and `Clear` remove regular files only, leaving subdirectories alone.
/// Thread: the store's writer (a directory has a single writer); blocking I/O.
std::expected<void, std::error_code> fsdb_exec(const std::filesystem::path& dir, const DbOp& op);

}  // namespace orvik_kvdb
