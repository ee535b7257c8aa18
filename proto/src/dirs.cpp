/*
 * Turns optional stored bytes into a StoredDirs; absent input keeps its default state.
 */
#include "proto/dirs.hpp"

#include "proto/pb.hpp"

namespace orvik_proto::db {

StoredDirs read_dirs(std::optional<std::string_view> stored) {
  StoredDirs out;
  if (!stored) return out;
  if (auto r = pb::decode(*stored, out.dirs); !r) {
    out.state = StoredDirs::State::Damaged;
    out.error = r.error().display();
    // A failed parse may leave partly filled fields behind.
    out.dirs.Clear();
    return out;
  }
  out.state = StoredDirs::State::Decoded;
  return out;
}

}  // namespace orvik_proto::db
