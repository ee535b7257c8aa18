// The JSON writer and the record encoder each have two ways to a message: the generated encoder's
// bytes, walked with the descriptor information, and a walk by reflection. Seeded random messages
// of every type hold both to the same output, byte for byte, also for values that only reach the
// writer through code (negative zeros, non-finite numbers, undefined enumeration numbers).
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include "json_wire.hpp"
#include "pkg_support.hpp"
#include "orvik/auto.pb.h"
#include "orvik/backup.pb.h"
#include "orvik/claw.pb.h"
#include "orvik/dynamic.pb.h"
#include "orvik/file.pb.h"
#include "orvik/io.pb.h"
#include "orvik/kinematic.pb.h"
#include "orvik/led.pb.h"
#include "orvik/message.pb.h"
#include "orvik/modbus.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/motor.pb.h"
#include "orvik/multi_devices.pb.h"
#include "orvik/plugin.pb.h"
#include "orvik/quality.pb.h"
#include "orvik/root.pb.h"
#include "orvik/safety.pb.h"
#include "orvik/serial.pb.h"
#include "orvik/shortcut.pb.h"
#include "orvik/signal.pb.h"
#include "orvik/storage.pb.h"
#include "orvik/structure.pb.h"
#include "orvik/task.pb.h"
#include "orvik/trigger.pb.h"
#include "orvik/upgrade.pb.h"
#include "orvik_test/kinds.pb.h"
#include "pb_internal.hpp"
#include "proto/json_mapping.hpp"
#include "proto/pb.hpp"

namespace file_codec_paths_test {
namespace {

namespace gpb = google::protobuf;
using FD = gpb::FieldDescriptor;

// Fills a message of whatever type with random values through reflection. `fill` walks the
// declared fields and hands singular scalars to `set` and repeated elements to `add`, which calls
// back into `fill` for message elements. One seed gives one sequence of draws, so a failing type
// and seed can be replayed.
class Filler {
 public:
  explicit Filler(std::uint32_t seed) : rng_(seed) {}

  // `depth` counts the nesting above `m`. Types that contain themselves would recurse without end
  // if sub-messages were still filled at depth 4.
  void fill(gpb::Message& m, int depth) {
    const gpb::Descriptor* d = m.GetDescriptor();
    const gpb::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      if (f->is_repeated()) {
        const int n = pick(0, 3);
        for (int k = 0; k < n; ++k) add(m, f, depth);
      } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
        // Below the limit a sub-message is absent one time in three, present but empty one in six
        // and filled one in two, so presence itself is exercised.
        if (depth < 4 && pick(0, 2) > 0) {
          gpb::Message* sub = r->MutableMessage(&m, f);
          if (pick(0, 3) > 0) fill(*sub, depth + 1);  // else present and empty
        }
      } else if (!f->has_presence() || coin()) {
        set(m, f);
      }
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin() { return pick(0, 1) == 1; }
  // True about once in 61 draws. Values that make the writer refuse a message must stay scarce, or
  // few messages would be compared on their full output.
  bool rare() { return pick(0, 60) == 0; }

  // Mixes zeros of both signs, short decimals, plain reals, non-finite values and small whole
  // numbers, since each may take its own route through number formatting.
  double number() {
    switch (pick(0, 9)) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return static_cast<double>(pick(-1000, 1000)) / std::pow(10.0, pick(0, 6));
      case 3: return std::uniform_real_distribution<double>(-4.0, 4.0)(rng_);
      // The exponents reach from subnormals, near 2^-1071, up to just under 2^1020.
      case 4: return std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(rng_), pick(-1070, 1020));
      case 5: return std::numeric_limits<double>::quiet_NaN();
      case 6: return pick(0, 1) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      // Whole numbers from 1e15 to 2e16 lie on both sides of 2^53, beyond which a double no longer
      // holds every integer.
      case 7: return 1e15 * pick(1, 20);
      default: return static_cast<double>(pick(-5, 5));
    }
  }

  int enum_value(const FD* f) {
    if (rare()) return pick(0, 1) ? 9999 : -7;  // names no value: both ways must refuse it
    const gpb::EnumDescriptor* e = f->enum_type();
    // Draws an index and then takes its number, so gaps in the numbering do no harm.
    return e->value(pick(0, e->value_count() - 1))->number();
  }

  // Joins up to five pieces that need escaping or take several bytes. Pieces are appended whole,
  // so the result stays valid UTF-8.
  std::string text() {
    static const char* const kPieces[] = {"a", " ", "\"", "\\", "\n", "\x01", "\x7f", "é", "𝄞", "0", "}"};
    std::string s;
    const int n = pick(0, 5);
    for (int i = 0; i < n; ++i) s += kPieces[pick(0, static_cast<int>(std::size(kPieces)) - 1)];
    return s;
  }

  // Favours zero and the ends of the range. Callers narrow the result: the minimum becomes 0 as
  // int32, the maximum becomes -1 as int32 and 4294967295 as uint32.
  std::int64_t wide() {
    switch (pick(0, 3)) {
      case 0: return 0;
      case 1: return std::numeric_limits<std::int64_t>::min();
      case 2: return std::numeric_limits<std::int64_t>::max();
      default: return std::uniform_int_distribution<std::int64_t>(-1'000'000'000'000, 1'000'000'000'000)(rng_);
    }
  }

  // Sets one singular scalar; `fill` handles sub-messages itself, so the message case below does
  // nothing.
  void set(gpb::Message& m, const FD* f) {
    const gpb::Reflection* r = m.GetReflection();
    if (m.GetDescriptor()->full_name() == "google.protobuf.Timestamp") {
      // Mostly representable instants; now and then one the writer refuses.
      if (f->name() == "seconds") r->SetInt64(&m, f, rare() ? wide() : std::uniform_int_distribution<std::int64_t>(-1e10, 1e11)(rng_));
      else r->SetInt32(&m, f, rare() ? -1 : coin() ? 0 : pick(0, 999'999'999));
      return;
    }
    switch (f->cpp_type()) {
      case FD::CPPTYPE_DOUBLE: r->SetDouble(&m, f, number()); break;
      case FD::CPPTYPE_FLOAT: r->SetFloat(&m, f, static_cast<float>(number())); break;
      case FD::CPPTYPE_INT32: r->SetInt32(&m, f, static_cast<std::int32_t>(wide())); break;
      case FD::CPPTYPE_UINT32: r->SetUInt32(&m, f, static_cast<std::uint32_t>(wide())); break;
      case FD::CPPTYPE_INT64: r->SetInt64(&m, f, wide()); break;
      case FD::CPPTYPE_UINT64: r->SetUInt64(&m, f, static_cast<std::uint64_t>(wide())); break;
      case FD::CPPTYPE_BOOL: r->SetBool(&m, f, coin()); break;
      case FD::CPPTYPE_ENUM: r->SetEnumValue(&m, f, enum_value(f)); break;
      // This type covers both string and bytes fields, so bytes fields also receive UTF-8 text.
      case FD::CPPTYPE_STRING: r->SetString(&m, f, text()); break;
      case FD::CPPTYPE_MESSAGE: break;
    }
  }

  // Appends one element to a repeated field. Map fields come here too, as repeated entry messages.
  void add(gpb::Message& m, const FD* f, int depth) {
    const gpb::Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_DOUBLE: r->AddDouble(&m, f, number()); break;
      case FD::CPPTYPE_FLOAT: r->AddFloat(&m, f, static_cast<float>(number())); break;
      case FD::CPPTYPE_INT32: r->AddInt32(&m, f, static_cast<std::int32_t>(wide())); break;
      case FD::CPPTYPE_UINT32: r->AddUInt32(&m, f, static_cast<std::uint32_t>(wide())); break;
      case FD::CPPTYPE_INT64: r->AddInt64(&m, f, wide()); break;
      case FD::CPPTYPE_UINT64: r->AddUInt64(&m, f, static_cast<std::uint64_t>(wide())); break;
      case FD::CPPTYPE_BOOL: r->AddBool(&m, f, coin()); break;
      case FD::CPPTYPE_ENUM: r->AddEnumValue(&m, f, enum_value(f)); break;
      case FD::CPPTYPE_STRING: r->AddString(&m, f, text()); break;
      case FD::CPPTYPE_MESSAGE: {
        gpb::Message* e = r->AddMessage(&m, f);
        // At the depth limit the element stays in the list but empty, so the drawn count still
        // holds.
        if (depth < 4) fill(*e, depth + 1);
        break;
      }
    }
  }

  // Every draw advances this state, so adding or reordering a draw changes the messages all seeds
  // produce.
  std::mt19937 rng_;
};

// Every API message and the test kinds.
std::vector<const gpb::Descriptor*> all_messages() {
  std::vector<const gpb::Descriptor*> out = pkg::api_messages();
  const gpb::FileDescriptor* kinds = orvik_test::Kinds::descriptor()->file();
  for (int i = 0; i < kinds->message_type_count(); ++i) out.push_back(kinds->message_type(i));
  return out;
}

// Builds the string byte by byte, so zero bytes are kept where a C string would end at the first
// one.
std::string pkg_bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (const int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Returns one comparable string for success and failure alike. A failure carries the error text
// and whatever is left in the output, so both ways must also agree on how they refuse. The prefix
// shows whether earlier output survives.
std::string json_of(const gpb::Message& m, orvik_proto::json::Style style) {
  std::string out = "prefix ";
  auto r = orvik_proto::json::write(m, out, style);
  return r ? out : "!" + r.error().text + " | " + out;
}

// Runs 60 seeds per type. Each message is written in both JSON styles and as a record, once by the
// default way and once by reflection.
TEST(CodecPaths, BothWaysWriteTheSameJsonAndRecords) {
  const auto types = all_messages();
  // Guards against a short or empty type list, with which the loop would pass without testing
  // much.
  ASSERT_GT(types.size(), 150u);
  int failures = 0;
  for (const gpb::Descriptor* type : types) {
    const gpb::Message* prototype = gpb::MessageFactory::generated_factory()->GetPrototype(type);
    // The count spans all types: after ten differences the remaining seeds and types are skipped
    // to keep the log readable.
    for (std::uint32_t seed = 1; seed <= 60 && failures < 10; ++seed) {
      SCOPED_TRACE(testing::Message() << type->full_name() << " seed " << seed);
      std::unique_ptr<gpb::Message> m(prototype->New());
      // The multiplier keeps types of one file on different sequences: seed 1 with index 2 gives
      // 104731, seed 2 with index 2 gives 209460.
      Filler(seed * 104729u + static_cast<std::uint32_t>(type->index())).fill(*m, 0);
      for (const auto style : {orvik_proto::json::Style::Compact, orvik_proto::json::Style::Indented}) {
        const std::string fast = json_of(*m, style);
        std::string slow;
        {
          // The guard acts while it is alive. The block ends it before the next style, whose first
          // write must take the default way again.
          orvik_proto::json::wire::ReflectionOnly reflection_only;
          slow = json_of(*m, style);
        }
        if (fast != slow) {
          ++failures;
          ADD_FAILURE() << "JSON differs:\n  " << fast << "\n  " << slow;
        }
      }
      const std::string bytes = orvik_proto::pb::encode(*m);
      if (bytes != orvik_proto::pb::internal::encode_with_reflection(*m)) {
        ++failures;
        ADD_FAILURE() << "record differs";
      }
      // The size is computed apart from the encoding, so it is checked against the real length.
      EXPECT_EQ(bytes.size(), orvik_proto::pb::encoded_size(*m));
    }
  }
}

TEST(CodecPaths, AppendsAfterWhatTheOutputHolds) {
  orvik_test::Kinds k;
  // Prepares the size check at the end: libprotobuf writes this field as a one-byte key and eight
  // bytes of double, the 9 subtracted there.
  k.set_d(-0.0);
  k.add_items()->set_id(3);
  std::string out = "[1,";
  ASSERT_TRUE(orvik_proto::json::write(k.items(0), out));
  EXPECT_EQ(out, "[1,{\"id\":3}");
  std::string bytes = "ab";
  orvik_proto::pb::encode_to(k, bytes);
  EXPECT_EQ(bytes, "ab" + orvik_proto::pb::internal::encode_with_reflection(k));
  // -0.0 is left out of a record; libprotobuf would write it.
  EXPECT_EQ(orvik_proto::pb::encode(k).size(), k.SerializeAsString().size() - 9);
}

TEST(CodecPaths, UndeclaredFieldsKeptByParsingAreLeftOut) {
  // Field 99 is not declared: libprotobuf keeps it, the record form does not.
  orvik_test::Item item;
  // 0x08 0x05 is field 1 as varint 5. The bytes 0x98 0x06 decode to the key 24 + 6 × 128 = 792 =
  // 99 × 8 + 0, a varint that holds 1.
  ASSERT_TRUE(item.ParseFromString(pkg_bytes({0x08, 0x05, 0x98, 0x06, 0x01})));
  EXPECT_EQ(orvik_proto::pb::encode(item), std::string("\x08\x05", 2));
  EXPECT_EQ(*orvik_proto::json::to_json(item), "{\"id\":5}");
}

TEST(CodecPaths, ParsedUndeclaredValuesAreSkipped) {
  // What libprotobuf's parser keeps aside and its encoder writes back after the declared fields:
  // declared numbers with values of another wire type, and an undeclared group holding a group.
  const std::string bytes = pkg_bytes({0x52, 0x0b, 0x09, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f,  // joints: [{pose: 1.0,
                                       0x08, 0x05,                                     //   pose as a varint}]
                                       0x50, 0x07,                                     // joints as a varint
                                       0x58, 0x05,                                     // duration as a varint
                                       0x9b, 0x06, 0x08, 0x01, 0xa3, 0x06, 0xa4, 0x06, 0x9c, 0x06});
  // Key 0x52 is 10 × 8 + 2, so joints is field 10, and 0x50 is the same field as a varint. The
  // last line opens group 99 (key 795), holds field 1, opens and closes group 100 (803, 804) and
  // closes 99 (796).
  orvik::motion::MovePvatRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  // Without fields kept aside, the comparisons below would hold trivially.
  ASSERT_FALSE(parsed.GetReflection()->GetUnknownFields(parsed).empty());
  orvik::motion::MovePvatRequest clean;
  clean.add_joints()->set_pose(1.0);
  for (const auto style : {orvik_proto::json::Style::Compact, orvik_proto::json::Style::Indented}) {
    const auto want = orvik_proto::json::to_json(clean, style);
    // Two equal errors would also compare equal, so the reference must have been written.
    ASSERT_TRUE(want);
    EXPECT_EQ(orvik_proto::json::to_json(parsed, style), want);
  }
  EXPECT_EQ(orvik_proto::pb::encode(parsed), orvik_proto::pb::encode(clean));
}

// Covers the extreme int64 values, where arithmetic on the seconds could overflow, and the last
// second before the first instant that can be written.
TEST(CodecPaths, TimestampsAtTheEndsOfTheRangeAreRefused) {
  for (const std::int64_t seconds : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 1,
                                     std::numeric_limits<std::int64_t>::max(), std::int64_t{-8'334'632'851'201}}) {
    google::protobuf::Timestamp t;
    t.set_seconds(seconds);
    auto fast = orvik_proto::json::to_json(t);
    ASSERT_FALSE(fast) << seconds << ": " << *fast;
    EXPECT_EQ(fast.error().text, "invalid or out-of-range datetime");
    // Lives to the end of the loop body, so `fast` has to be computed before it, and the next
    // round starts without it.
    orvik_proto::json::wire::ReflectionOnly reflection_only;
    EXPECT_EQ(orvik_proto::json::to_json(t), fast);
  }
  google::protobuf::Timestamp first;
  first.set_seconds(-8'334'632'851'200);  // the first instant written
  EXPECT_EQ(*orvik_proto::json::to_json(first), "\"-262144-01-01T00:00:00+00:00\"");
}

// A refused value must leave the caller's output as it was, even though the message also holds
// items that can be written.
TEST(CodecPaths, UndefinedEnumerationFailsTheWholeWrite) {
  orvik_test::Kinds k;
  k.add_items()->set_id(1);
  k.set_sensor(static_cast<orvik_test::ForceSensor>(3));
  std::string out = "keep";
  auto r = orvik_proto::json::write(k, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Invalid variant 3");
  EXPECT_EQ(out, "keep");
  // Repeats the check on an API message with nested data and a negative number, which the error
  // must show with its sign.
  orvik::motion::Trajectory t;
  t.add_data()->add_joints()->set_pose(1.0);
  t.set_kind(static_cast<orvik::motion::PvatKind>(-2));
  EXPECT_EQ(orvik_proto::json::to_json(t).error().text, "Invalid variant -2");
}

}  // namespace
}  // namespace file_codec_paths_test
