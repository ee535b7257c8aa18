// Request framing: message boundaries, the size limit, compression flags and decode failures, each with the
// status the client sees.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvik_grpc/framing.hpp"
#include "robotc/common.pb.h"
#include "robotc/motion.pb.h"

namespace file_framing_test {
namespace {

using namespace std::string_literals;
using orvik_grpc::FrameReader;
using orvik_grpc::Status;

std::string prefix(std::uint8_t flag, std::uint32_t length) {
  std::string p(1, static_cast<char>(flag));
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>((length >> shift) & 0xff));
  return p;
}
std::string frame(const std::string& body) { return prefix(0, static_cast<std::uint32_t>(body.size())) + body; }

/// Feeds `body` (in pieces of `step` bytes), ends it, and returns the messages and the final failure.
struct Outcome {
  int messages = 0;
  Status failure;
};
Outcome read_all(const google::protobuf::Message& type, const std::string& body, std::size_t step = 7,
                 bool encoding = false) {
  FrameReader r(type, encoding);
  for (std::size_t i = 0; i < body.size(); i += step) r.feed(std::string_view(body).substr(i, step));
  r.end();
  Outcome o;
  while (r.has_item()) {
    auto item = r.pop();
    if (auto* s = std::get_if<Status>(&item)) {
      o.failure = *s;
      EXPECT_FALSE(r.has_item()) << "the failure is the last item";
    } else {
      ++o.messages;
    }
  }
  EXPECT_TRUE(r.done());
  return o;
}

struct Case {
  const char* name;
  std::string body;
  int messages;
  Status failure;
};

class Framing : public ::testing::TestWithParam<Case> {};

TEST_P(Framing, ReadsMessagesAndFailsExactly) {
  for (const std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20}) {
    const Outcome o = read_all(robotc::MoveJRequest::default_instance(), GetParam().body, step);
    EXPECT_EQ(o.messages, GetParam().messages) << "step " << step;
    EXPECT_EQ(o.failure, GetParam().failure) << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        Case{"Empty", "", 0, {}}, Case{"OneEmptyMessage", frame(""), 1, {}},
        Case{"Two", frame("\x10\x01"s) + frame(""), 2, {}},
        Case{"CutInPrefix", "\x00\x00\x00"s, 0, {13, "Unexpected EOF decoding stream."}},
        Case{"CutInBody", prefix(0, 4) + "\x10\x01"s, 0, {13, "Unexpected EOF decoding stream."}},
        Case{"TooLong", prefix(0, 4'194'305), 0,
             {11, "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"}},
        Case{"CompressedWithoutEncoding", prefix(1, 0), 0,
             {13, "protocol error: received message with compressed-flag but no grpc-encoding was specified"}},
        Case{"BadFlag", prefix(2, 0), 0,
             {13, "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while "
                  "sending request"}},
        Case{"BadSecondMessage", frame("") + frame("\x18\x01"s), 1,
             {13, "failed to decode Protobuf message: MoveJRequest.acceleration: invalid wire type: Varint (expected "
                  "SixtyFourBit)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Framing, AcceptsAMessageOfExactlyTheLimit) {
  // A Vector of one packed record: key, a 4-byte length varint, the doubles (padded with an unknown field).
  const std::size_t doubles = (orvik_grpc::kMaxRequestMessage - 5) / 8;
  std::string body = "\x0a"s;
  std::size_t len = doubles * 8;
  while (len >= 0x80) {
    body.push_back(static_cast<char>(0x80 | (len & 0x7f)));
    len >>= 7;
  }
  body.push_back(static_cast<char>(len));
  body.append(doubles * 8, '\0');
  // The rest: an undeclared field (tag 15, a varint 0 written long), which is skipped.
  const std::size_t rest = orvik_grpc::kMaxRequestMessage - body.size();
  ASSERT_GE(rest, 2u);
  ASSERT_LE(rest, 11u);
  body.push_back('\x78');
  body.append(rest - 2, '\x80');
  body.push_back('\0');
  ASSERT_EQ(body.size(), 4'194'304u);
  const Outcome o = read_all(robotc::Vector::default_instance(), frame(body), 65536);
  EXPECT_EQ(o.messages, 1);
  EXPECT_TRUE(o.failure.ok()) << o.failure.message;
}

TEST(Framing, MessagesAreAdmittedAtTheirPrefixAndHeldUntilPopped) {
  FrameReader r(robotc::Vector::default_instance(), false);
  std::vector<std::size_t> asked;
  r.admit_with([&](std::size_t length) -> std::optional<Status> {
    asked.push_back(length);
    if (length > 16) return Status{8, "too much"};
    return std::nullopt;
  });
  // Two complete messages and the start of a third: all three lengths held until popped.
  const std::string two = frame("\x0a\x08"s + std::string(8, '\0')) + frame("");
  r.feed(two + prefix(0, 9) + "\x0a");
  EXPECT_EQ(asked, (std::vector<std::size_t>{10, 0, 9}));
  EXPECT_EQ(r.held(), 19u);
  EXPECT_EQ(r.messages_held(), 3u);
  (void)r.pop();
  EXPECT_EQ(r.held(), 9u);
  EXPECT_EQ(r.messages_held(), 2u);
  // The third completes (an empty list and an undeclared field); the fourth is refused and keeps none of its
  // bytes: the refusal is the failure.
  r.feed("\x00\x78\x80\x80\x80\x80\x80\x00"s + prefix(0, 17) + std::string(17, '\0'));
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.partial(), 0u);
  EXPECT_EQ(r.held(), 9u);  // the two decoded messages not yet popped
  (void)r.pop();
  (void)r.pop();
  ASSERT_TRUE(r.has_item());
  EXPECT_EQ(std::get<Status>(r.pop()), (Status{8, "too much"}));
  EXPECT_EQ(r.held(), 0u);
  EXPECT_EQ(r.messages_held(), 0u);
}

TEST(Framing, RepliesAreFramedWithTheirLength) {
  robotc::CmdId id;
  std::string out;
  EXPECT_FALSE(orvik_grpc::frame_reply(id, out));
  EXPECT_EQ(out, prefix(0, 0));
  robotc::Factor f;
  f.set_value(1.0);
  out.clear();
  EXPECT_FALSE(orvik_grpc::frame_reply(f, out));
  EXPECT_EQ(out.size(), 5u + 9u);
  EXPECT_EQ(out.substr(0, 5), prefix(0, 9));
  // Appended behind what `out` holds, with a length of more than one byte (40 packed doubles: 3 + 320 bytes).
  robotc::Joint j;
  for (int i = 0; i < 40; ++i) j.add_joints(0.5 + i);
  out = "queued";
  EXPECT_FALSE(orvik_grpc::frame_reply(j, out));
  EXPECT_EQ(out.size(), 6u + 5u + 323u);
  EXPECT_EQ(out.substr(0, 6), "queued");
  EXPECT_EQ(out.substr(6, 5), prefix(0, 323));
  EXPECT_EQ(out.substr(11), j.SerializeAsString());
}

TEST(Framing, StatusTexts) {
  EXPECT_EQ(orvik_grpc::unsupported_encoding("gzip"),
            (Status{12, "Content is compressed with `gzip` which isn't supported"}));
  EXPECT_EQ(orvik_grpc::reply_too_large(4294967296u),
            (Status{8, "Cannot return body with more than 4GB of data but got 4294967296 bytes"}));
  EXPECT_EQ(orvik_grpc::missing_message(), (Status{13, "Missing request message."}));
}

TEST(Framing, Timeouts) {
  using namespace std::chrono;
  EXPECT_EQ(orvik_grpc::parse_timeout("100m"), milliseconds(100));
  EXPECT_EQ(orvik_grpc::parse_timeout("1S"), seconds(1));
  EXPECT_EQ(orvik_grpc::parse_timeout("2H"), hours(2));
  EXPECT_EQ(orvik_grpc::parse_timeout("99999999n"), nanoseconds(99999999));
  EXPECT_EQ(orvik_grpc::parse_timeout("5u"), microseconds(5));
  EXPECT_EQ(orvik_grpc::parse_timeout("3M"), minutes(3));
  for (const char* bad : {"", "m", "1", "1x", "123456789S", "-1S", "1 S"}) {
    EXPECT_FALSE(orvik_grpc::parse_timeout(bad)) << bad;
  }
}

TEST(Framing, TimeoutsBeyondTheClockSaturate) {
  using namespace std::chrono;
  constexpr auto kNone = nanoseconds::max();
  // The largest value of each unit, and the first hour count whose nanoseconds overflow 64 bits.
  const std::pair<const char*, nanoseconds> cases[] = {
      {"2562047H", hours(2562047)},
      {"2562048H", kNone},
      {"99999999H", kNone},
      {"99999999M", minutes(99999999)},
      {"99999999S", seconds(99999999)},
      {"99999999m", milliseconds(99999999)},
      {"99999999u", microseconds(99999999)},
      {"99999999n", nanoseconds(99999999)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(orvik_grpc::parse_timeout(text), want) << text;
}

TEST(Framing, MessagesArePercentEncoded) {
  EXPECT_EQ(orvik_grpc::percent_encode("Timeout expired"), "Timeout expired");
  EXPECT_EQ(orvik_grpc::percent_encode("100% \n"), "100%25 %0A");
  EXPECT_EQ(orvik_grpc::percent_encode("\xe8\xaf\xb7"), "%E8%AF%B7");
}

}  // namespace
}  // namespace file_framing_test
