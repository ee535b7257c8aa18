#pragma once
// The directory table of the user data store (orvik.db.Dirs under "list_dir" in database 0), as
// read from its stored value. A store that finds no value may start an empty table; a store
// whose value does not decode must not write a new table over it, or every directory and the
// records they number would be lost to their readers for good.
//
// Thread: any thread; no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvik/db.pb.h"

namespace orvik_proto::db {

struct StoredDirs {
  enum class State : std::uint8_t {
    Absent,   // no stored value: the table is empty
    Decoded,  // the stored value decoded into `dirs`
    Damaged,  // the stored value did not decode: `dirs` is empty, `error` says why
  };
  State state = State::Absent;
  ::orvik::db::Dirs dirs;
  std::string error;  // "failed to decode Protobuf message: ..." when Damaged

  bool damaged() const noexcept { return state == State::Damaged; }
};

/// Reads the stored value of "list_dir" (nothing when the key has no value).
StoredDirs read_dirs(std::optional<std::string_view> stored);

}  // namespace orvik_proto::db
