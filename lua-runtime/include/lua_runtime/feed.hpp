#pragma once
// One connection's program framer, checked on a thread of its own: the bytes a program server reads are handed
// over, and the programs found are delivered on the connection's executor, in order.
//   auto feed = lua::parser::Feed::create(conn_strand, [](lua::task::LuaTask t) { run(std::move(t)); });
//   feed->receive(bytes, /*cut=*/nothing_more_at_hand);   // after every read
//   feed->close();                                        // the connection has ended
//
// The framer (parser.hpp) is asked for a program at the cuts the reader marks, as if each cut ended a read.
// Checks that look at little (a buffer of at most kEagerCheck bytes, a frame whose end marker has not arrived)
// are made at every cut. A check of a larger buffer (a compile, or the frame pattern, of the whole of it) is made
// at a cut only once the buffer has doubled since the last check and the thread has rested kRestFactor times as
// long as that check took; otherwise it waits for the client to pause kPause (no bytes) and for that rest, and
// is then made at the last cut. So a client that keeps adding bytes to a large unfinished program costs a small
// share of one thread, never the asynchronous workers; a program that is complete is found at the latest once
// its client pauses. At close() a pending check is made at once, so a program sent just before the client
// closed is still delivered.
//
// Memory: the connection's pending bytes are held once, in the reader's hand-off buffer (taken over whole by the
// framer's thread), the framer's buffer or the bytes after the last cut, and together at most
// LuaPreParser::kMaxBuffer; bytes that would pass that drop them all (a warning), as the framer's own cap does.
//
// Threads: receive() and close() by the connection's reader (one at a time); `take` on the given executor.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "lua_runtime/task.hpp"

namespace lua::parser {

class Feed {
 public:
  using Take = std::function<void(lua::task::LuaTask)>;

  static constexpr std::size_t kEagerCheck = 64 * 1024;
  static constexpr std::chrono::milliseconds kPause{100};
  static constexpr int kRestFactor = 10;

  /// A feed whose programs go to `take`, run on `deliver`.
  static std::shared_ptr<Feed> create(boost::asio::any_io_executor deliver, Take take);
  virtual ~Feed() = default;

  /// Bytes read from the connection; `cut`: the reader has no more at hand, so a program may end here.
  virtual void receive(std::string_view bytes, bool cut) = 0;
  /// The connection has ended: a pending check is made, then nothing more is framed or delivered.
  virtual void close() = 0;
  /// Checks made so far that went through more than kEagerCheck bytes. Thread: any.
  virtual std::size_t large_checks() const = 0;

  /// The connection's pending bytes and the capacity of the buffers that hold them (the reader's hand-off
  /// buffer, the framer's buffer, the bytes after the last cut). Bytes the framers' thread is moving from the
  /// first to the others are counted once it has moved them all. Thread: any.
  struct Held {
    std::size_t bytes = 0;
    std::size_t capacity = 0;
  };
  virtual Held held() const = 0;
};

}  // namespace lua::parser
