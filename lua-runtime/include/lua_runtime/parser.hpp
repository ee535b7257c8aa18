#pragma once
// The program framer: cuts whole Lua programs out of the bytes one client of a program server sends.
//
// A program is framed as `program_begin(<id>[, <loop count>])`, an optional line break, the text, and
// `program_end`; or sent as plain text, taken as one program as soon as it compiles as a whole chunk.
//   lua::parser::LuaPreParser p;
//   p.receive(bytes);
//   if (auto t = p.parser()) queue(std::move(*t));
//
// Framed: the earliest complete frame wins and the whole buffer is cleared (text before the header and after
// `program_end` is dropped); an id that does not parse as a signed 32-bit number counts as 0 and a missing or
// unparsable count as 1 (each with a warning); a negative id gives 0, a negative count 1. While the buffer
// holds `program_begin` without a complete frame it is kept. Plain text that is the beginning of a chunk is
// kept; text that can never compile is dropped. Bytes that are not UTF-8 become U+FFFD.
//
// The buffer holds at most kMaxBuffer bytes: bytes that would pass it are dropped together with the buffer,
// after a warning, so a client that never ends its frame costs bounded memory. It is the one copy of the
// pending bytes: text that is valid UTF-8 is matched and compiled in place (only text that needs replacement
// characters is copied for a check), a program taken as plain text takes the buffer itself, and a buffer that
// grew large is given back once its program is taken or dropped.
//
// Cost: receive() looks only at the new bytes. parser() on a buffer that holds `program_begin` runs the frame
// pattern only when a `program_end` has arrived since it last ran (no frame can have completed otherwise) and is
// otherwise O(1); on plain text it compiles the whole buffer. check_size() tells the caller what the next
// parser() would go through, so that a caller can space out the checks of a large buffer (lua_runtime/feed.hpp).
//
// Thread: one at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lua_runtime/task.hpp"

namespace lua::parser {

enum class ChunkState { Complete, Incomplete, Invalid };

class LuaPreParser {
 public:
  static constexpr std::size_t kInitialCapacity = 65536;
  /// A buffer that grew past this is given back once its program is taken or dropped.
  static constexpr std::size_t kKeptCapacity = 4 * kInitialCapacity;
  static constexpr std::size_t kMaxBuffer = 16u << 20;

  LuaPreParser();
  /// Appends `bytes` (see kMaxBuffer).
  void receive(std::string_view bytes);
  /// Whether `text` compiles as a Lua chunk (in a short-lived state of its own), is the start of one, or
  /// neither.
  static ChunkState chunk_state(std::string_view text);
  /// At most one program out of the buffer.
  std::optional<lua::task::LuaTask> parser();
  std::size_t size() const noexcept { return buf_.size(); }
  /// The buffer's capacity.
  std::size_t capacity() const noexcept { return buf_.capacity(); }
  /// The bytes the next parser() goes through in full (a compile or the frame pattern); 0 when it answers at
  /// once (an empty buffer, a frame whose end marker has not arrived since the last look).
  std::size_t check_size() const noexcept;

 private:
  void clear() noexcept;

  std::string buf_;
  bool begin_seen_ = false;   // `program_begin` is in the buffer
  bool end_arrived_ = false;  // a `program_end` arrived since the frame pattern last ran
};

}  // namespace lua::parser
