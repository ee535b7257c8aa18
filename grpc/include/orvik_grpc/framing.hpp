#pragma once
// gRPC message framing of request bodies, with the exact failure statuses of the transport.
// A body is a sequence of messages, each a 5-byte prefix (compression flag, 4-byte big-endian length) and the
// message bytes. Pure and socket-free: the server feeds received body bytes in, pulls decoded messages out.
//
// Thread: one call's strand; no shared state.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace orvik_grpc {

/// A gRPC status: code and message (empty: none).
struct Status {
  int code = 0;
  std::string message;
  bool ok() const { return code == 0; }
  bool operator==(const Status&) const = default;
};

inline constexpr int kCancelled = 1;
inline constexpr int kInvalidArgument = 3;
inline constexpr int kResourceExhausted = 8;
inline constexpr int kOutOfRange = 11;
inline constexpr int kUnimplemented = 12;
inline constexpr int kInternal = 13;

/// The largest request message accepted (bytes).
inline constexpr std::size_t kMaxRequestMessage = 4'194'304;

/// "Missing request message."
Status missing_message();
/// "Unexpected EOF decoding stream."
Status unexpected_eof();
/// The status of a request compressed with `encoding` (status 12).
Status unsupported_encoding(std::string_view encoding);
/// The status of a reply longer than a frame can say (status 8).
Status reply_too_large(std::uint64_t length);

/// Splits a request body into decoded messages of one type.
class FrameReader {
 public:
  /// `prototype`: the request type (items are `New()`-ed from it); `encoding_given`: the request named a
  /// "grpc-encoding" (only "identity" gets this far).
  FrameReader(const google::protobuf::Message& prototype, bool encoding_given);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  /// Asked with each message's length once its prefix is complete and the length is within the limit, before
  /// any of its bytes are kept: nullopt admits the message, a status refuses it (that status is the failure).
  using Admit = std::function<std::optional<Status>(std::size_t length)>;
  void admit_with(Admit admit) { admit_ = std::move(admit); }

  /// Takes received body bytes; decodes each message as soon as it is complete. Returns the bytes taken
  /// (all of them, or fewer once a failure is recorded: the rest is of no use).
  std::size_t feed(std::string_view bytes);
  /// The request body has ended: a message cut off becomes the EOF failure.
  void end();

  using Item = std::variant<std::unique_ptr<google::protobuf::Message>, Status>;
  /// Decoded messages and the failure, in order; the failure is always last.
  bool has_item() const { return !items_.empty(); }
  Item pop();
  std::size_t pending() const { return items_.size(); }
  /// True once the body has ended (or failed) and every item has been popped.
  bool done() const { return (ended_ || failed_) && items_.empty(); }
  bool failed() const { return failed_; }
  /// Bytes of the message being assembled (prefix included).
  std::size_t partial() const { return buf_.size(); }
  /// Bytes the message being assembled still lacks (its prefix's, until the prefix is complete); 0 between
  /// messages.
  std::size_t missing() const {
    if (have_prefix_) return need_ - buf_.size();
    return buf_.empty() ? 0 : 5 - buf_.size();
  }
  /// Bytes of requests held: the length of the message being assembled (its buffer holds that much once its
  /// prefix is read) and the lengths of the decoded messages not yet popped.
  std::size_t held() const { return (have_prefix_ ? need_ : 0) + queued_bytes_; }
  /// How many messages those are.
  std::size_t messages_held() const { return (have_prefix_ ? 1 : 0) + queued_messages_; }
  /// Drops what is held; the body counts as ended.
  void abandon();

 private:
  void fail(Status s);
  const google::protobuf::Message& prototype_;
  bool encoding_given_;
  std::string buf_;
  std::size_t need_ = 0;  // message length once the prefix is complete
  bool have_prefix_ = false;
  bool ended_ = false;
  bool failed_ = false;
  std::deque<std::pair<Item, std::size_t>> items_;  // with the message's length
  std::size_t queued_bytes_ = 0;
  std::size_t queued_messages_ = 0;
  Admit admit_;
};

/// Appends the 5-byte prefix and the encoding of `m` to `out`; the reply status when it cannot be framed.
std::optional<Status> frame_reply(const google::protobuf::Message& m, std::string& out);

/// The "grpc-timeout" value ("1-8 digits" and a unit H M S m u n); nullopt when malformed. A value beyond what
/// 64 bits of nanoseconds hold (from 2562048H) saturates to `nanoseconds::max()`, which means no deadline.
std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view value);

/// "grpc-message" form: bytes outside printable ASCII, and "%", percent-encoded.
std::string percent_encode(std::string_view text);

}  // namespace orvik_grpc
