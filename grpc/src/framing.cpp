/*
 * Turns the byte stream of a gRPC call into protobuf messages and replies back into frames, where
 * a frame is one flag byte, four length bytes in big-endian order and the message. `feed` takes
 * chunks cut at arbitrary places, keeps the unfinished part in a buffer and queues each decoded
 * message; `end` reports a stream that stops inside a frame, and `pop` hands out the queue in
 * arrival order. An error is queued like a message, behind those decoded before it, and stops
 * further decoding. The remaining functions read the timeout header value and escape text for a
 * header.
 */
#include "orvik_grpc/framing.hpp"

#include <google/protobuf/message.h>

#include <fmt/format.h>

#include <limits>

#include "proto/pb.hpp"

namespace orvik_grpc {

Status missing_message() { return {kInternal, "Missing request message."}; }
Status unexpected_eof() { return {kInternal, "Unexpected EOF decoding stream."}; }

Status unsupported_encoding(std::string_view encoding) {
  return {kUnimplemented, fmt::format("Content is compressed with `{}` which isn't supported", encoding)};
}

Status reply_too_large(std::uint64_t length) {
  return {kResourceExhausted, fmt::format("Cannot return body with more than 4GB of data but got {} bytes", length)};
}

namespace {
/// Buffer capacity a reader keeps between messages.
constexpr std::size_t kKeptBuffer = 4096;
}  // namespace

FrameReader::FrameReader(const google::protobuf::Message& prototype, bool encoding_given)
    : prototype_(prototype), encoding_given_(encoding_given) {}

FrameReader::~FrameReader() = default;

// Frees the partial frame but leaves `items_` alone, so messages decoded earlier are still handed
// out before the status. The status is queued with length 0, which lets `pop` subtract it from
// `queued_bytes_` without effect.
void FrameReader::fail(Status s) {
  failed_ = true;
  have_prefix_ = false;
  need_ = 0;
  buf_.clear();
  buf_.shrink_to_fit();
  items_.emplace_back(std::move(s), 0);
}

// Unlike `fail`, this also throws away the queued items, so both counters must return to zero with
// them.
void FrameReader::abandon() {
  ended_ = true;
  have_prefix_ = false;
  need_ = 0;
  buf_.clear();
  buf_.shrink_to_fit();
  items_.clear();
  queued_bytes_ = 0;
  queued_messages_ = 0;
}

std::size_t FrameReader::feed(std::string_view bytes) {
  std::size_t taken = 0;
  while (!failed_ && taken < bytes.size()) {
    if (!have_prefix_) {
      // `buf_` serves first for the prefix and then for the body. With 2 prefix bytes left over
      // from the last chunk, at most 3 more are taken here.
      const std::size_t want = std::min<std::size_t>(5 - buf_.size(), bytes.size() - taken);
      buf_.append(bytes.substr(taken, want));
      taken += want;
      if (buf_.size() < 5) break;
      const auto flag = static_cast<std::uint8_t>(buf_[0]);
      // The casts to unsigned keep a byte above 0x7f from being sign-extended into the other bits.
      // Length bytes 00 00 01 02 give 258.
      const std::uint32_t length = (std::uint32_t{static_cast<std::uint8_t>(buf_[1])} << 24) |
                                   (std::uint32_t{static_cast<std::uint8_t>(buf_[2])} << 16) |
                                   (std::uint32_t{static_cast<std::uint8_t>(buf_[3])} << 8) |
                                   std::uint32_t{static_cast<std::uint8_t>(buf_[4])};
      if (flag == 1 && !encoding_given_) {
        fail({kInternal, "protocol error: received message with compressed-flag but no grpc-encoding was specified"});
        break;
      }
      if (flag > 1) {
        fail({kInternal, fmt::format("protocol error: received message with invalid compression flag: {} (valid "
                                     "flags are 0 and 1), while sending request",
                                     flag)});
        break;
      }
      if (flag == 1) {
        // Only "identity" is accepted, so a compressed message cannot be read.
        fail({kInternal, "protocol error: received message with compressed-flag but no grpc-encoding was specified"});
        break;
      }
      if (length > kMaxRequestMessage) {
        fail({kOutOfRange, fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                       length, kMaxRequestMessage)});
        break;
      }
      // Asked once per message, after the size limit and before memory is reserved, so a refused
      // message costs no buffer.
      if (admit_) {
        if (auto refused = admit_(length)) {
          fail(std::move(*refused));
          break;
        }
      }
      have_prefix_ = true;
      need_ = length;
      buf_.clear();
      buf_.reserve(length);  // what was admitted: no growth beyond it
    }
    // A message of length 0 wants nothing here and goes straight on to decoding, even when the
    // chunk ended with its prefix.
    const std::size_t want = std::min(need_ - buf_.size(), bytes.size() - taken);
    buf_.append(bytes.substr(taken, want));
    taken += want;
    if (buf_.size() < need_) break;
    std::unique_ptr<google::protobuf::Message> m(prototype_.New());
    if (auto r = orvik_proto::pb::decode(buf_, *m); !r) {
      fail({kInternal, r.error().display()});
      break;
    }
    items_.emplace_back(std::move(m), need_);
    queued_bytes_ += need_;
    ++queued_messages_;
    have_prefix_ = false;
    need_ = 0;
    buf_.clear();
    // A stream between messages keeps no large buffer (its bytes are admitted per message).
    if (buf_.capacity() > kKeptBuffer) buf_ = std::string();
  }
  // After a failure the rest of the input counts as consumed, so the caller has nothing to offer
  // again.
  if (failed_) return bytes.size();
  return taken;
}

void FrameReader::end() {
  if (ended_ || failed_) return;
  ended_ = true;
  // Bytes in `buf_` without a complete prefix count as a cut-off frame too. A stream that ends
  // exactly between two messages adds no item.
  if (have_prefix_ || !buf_.empty()) fail(unexpected_eof());
}

// The queue must not be empty. Only messages lower `queued_messages_`, since a queued status never
// raised it.
FrameReader::Item FrameReader::pop() {
  auto [item, length] = std::move(items_.front());
  items_.pop_front();
  queued_bytes_ -= length;
  if (std::holds_alternative<std::unique_ptr<google::protobuf::Message>>(item)) --queued_messages_;
  // The explicit move is needed: a structured binding is not moved implicitly on return, and the
  // `unique_ptr` inside cannot be copied.
  return std::move(item);
}

// Appends one frame to `out`, which may already hold others. On success the result is nullopt.
std::optional<Status> frame_reply(const google::protobuf::Message& m, std::string& out) {
  // The message is encoded behind room for its prefix, which is written once its length is known: a size pass
  // first would walk the message by reflection, which costs as much again as the encoding (a polled reply's
  // item is made and encoded thousands of times a second on a connection's thread).
  const std::size_t start = out.size();
  out.append(5, '\0');
  orvik_proto::pb::encode_to(m, out);
  const std::size_t length = out.size() - start - 5;
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    // Cuts off the prefix and body just written, leaving earlier frames in `out` intact.
    out.resize(start);
    return reply_too_large(length);
  }
  // The byte at `start` stays 0, which marks the message as uncompressed. A length of 258 is
  // written as 00 00 01 02.
  for (int i = 0; i < 4; ++i) out[start + 1 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view value) {
  // One to eight digits plus the unit letter. The bound also keeps `n` below 100,000,000, so the
  // sum cannot overflow.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  std::int64_t unit = 0;  // nanoseconds per unit
  switch (value.back()) {
    case 'H': unit = 3'600'000'000'000; break;
    case 'M': unit = 60'000'000'000; break;
    case 'S': unit = 1'000'000'000; break;
    case 'm': unit = 1'000'000; break;
    case 'u': unit = 1'000; break;
    case 'n': unit = 1; break;
    default: return std::nullopt;
  }
  // Eight digits of hours are more nanoseconds than 64 bits hold: such a deadline is none.
  constexpr auto kMax = std::chrono::nanoseconds::max();
  // Dividing instead of multiplying avoids the overflow being tested for. With eight digits only
  // hours can get here: 2562047H still fits, 2562048H gives the maximum. A value such as 100m
  // passes and becomes 100,000,000 ns.
  if (n > kMax.count() / unit) return kMax;
  return std::chrono::nanoseconds(n * unit);
}

// Works byte by byte, so a UTF-8 character becomes several escapes. The percent sign is escaped
// itself to keep the result reversible: "5%" followed by a newline becomes "5%25%0A".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace orvik_grpc
