// The record decoder checks well-formed input in one lean pass and goes over anything else with the
// full rules to find the first error. Inputs at the edges of that lean pass (lengths that cross an
// enclosing message, runs that do not end on a value, keys written long, undeclared fields at the
// end of the nesting budget) must give what the reflection path gives, record or error.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "pkg_support.hpp"
#include "orvik/db.pb.h"
#include "orvik/led.pb.h"
#include "orvik/motion.pb.h"
#include "orvik_test/kinds.pb.h"
#include "proto/pb.hpp"
#include "proto/posture.hpp"
#include "pb_internal.hpp"

namespace file_pb_decode_paths_test {
namespace {

namespace pb = orvik_proto::pb;
namespace gpb = google::protobuf;

using pkg::hex;

std::string bytes(std::string_view hex_text) { return pkg::unhex(hex_text); }

// Writes seven bits per byte, lowest first, with the top bit set on every byte but the last: 300
// becomes ac 02. Zero still yields one byte, 00, since the final push is outside the loop.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// `Nested` records `depth` levels deep whose innermost level holds `inner`.
std::string nested(int depth, const std::string& inner) {
  // Built from the inside out, because each level's length must be known before its key and length
  // go in front. With `inner` 18 01, depth 2 gives 0a 02 18 01 and then 0a 04 0a 02 18 01.
  std::string body = inner;
  for (int i = 0; i < depth; ++i) {
    std::string outer = "\x0a";
    put_varint(outer, body.size());
    body = outer + body;
  }
  return body;
}

// The outcome of decoding through both paths: "ok " and the record's encoding, or the error text.
// Fails the test when the paths disagree.
std::string both_paths(const gpb::Message& prototype, const std::string& in) {
  std::unique_ptr<gpb::Message> fast(prototype.New()), slow(prototype.New());
  auto a = pb::decode(in, *fast);
  auto b = pb::internal::decode_with_reflection(in, *slow);
  EXPECT_EQ(a.has_value(), b.has_value()) << hex(in);
  // EXPECT_EQ does not stop the function, so it returns here before reading an error from a side
  // that has none. The fixed text is what the random test looks for.
  if (a.has_value() != b.has_value()) return "paths disagree";
  if (!a) {
    EXPECT_EQ(a.error(), b.error()) << hex(in);
    // A refused input must also leave the fast path's record empty, with no fields kept from
    // before the error.
    EXPECT_EQ(pb::encode(*fast), "") << hex(in);
    return a.error().display();
  }
  EXPECT_EQ(hex(pb::encode(*fast)), hex(pb::encode(*slow))) << hex(in);
  // Undeclared fields must be dropped, not stored. The count covers the outermost record only.
  EXPECT_EQ(fast->GetReflection()->GetUnknownFields(*fast).field_count(), 0) << hex(in);
  return "ok " + hex(pb::encode(*fast));
}

TEST(PbDecodePaths, EdgesOfTheLeanPass) {
  const orvik_test::Kinds kinds;
  const orvik_test::Nested nest;
  const orvik_proto::orvik::motion::Trajectory trajectory;
  const std::string p = "failed to decode Protobuf message: ";
  struct Case {
    const char* name;
    const gpb::Message* prototype;
    std::string in;
    std::string out;
  };
  // Keys are number << 3 | wire type. In the first case 0a 02 gives the child two bytes, 0a 02,
  // and that inner child claims two more beyond its parent's end. The long keys carry padding: 98
  // 80 80 80 00 is still 0x18, field 3 as a varint. e0 12 is 2400, field 300; 82 80 04 is 65538,
  // field 8192 with a length; c3 01 and c4 01 open and close a group numbered 24.
  const Case cases[] = {
      {"sub-message crossing its parent's end", &nest, bytes("0a 02 0a 02 10 01"), p + "Nested.child: delimited length exceeded"},
      {"sub-message crossing two ends", &nest, bytes("0a 04 0a 02 0a 02 10 01"),
       p + "Nested.child: Nested.child: delimited length exceeded"},
      {"error past the parent's end is found first", &nest, bytes("0a 02 0a 02 10 80"),
       p + "Nested.value: Nested.child: Nested.child: invalid varint"},
      {"packed doubles not a whole number of values", &kinds, bytes("52 04 00 00 00 00 00 00 00 00"),
       p + "Kinds.ds: delimited length exceeded"},
      {"packed doubles cut by the input", &kinds, bytes("52 04 00 00 00 00"), p + "Kinds.ds: buffer underflow"},
      {"packed doubles, empty run", &kinds, bytes("52 00"), "ok "},
      {"packed varint crossing its run", &kinds, bytes("5a 01 80 01"), p + "Kinds.kinds: delimited length exceeded"},
      {"packed varints", &kinds, bytes("5a 03 01 ff 01"), "ok 5a 03 01 ff 01"},
      {"key written in five bytes", &kinds, bytes("98 80 80 80 00 05"), "ok 18 05"},
      {"key written in six bytes", &kinds, bytes("98 80 80 80 80 00 05"), "ok 18 05"},
      {"key of field 0 written long", &kinds, bytes("80 80 00"), p + "invalid tag value: 0"},
      {"two-byte key of an undeclared field", &kinds, bytes("e0 12 05 18 01"), "ok 18 01"},
      {"large undeclared field, length-delimited", &kinds, bytes("82 80 04 02 00 00 18 01"), "ok 18 01"},
      {"ten-byte value", &kinds, bytes("18 ff ff ff ff ff ff ff ff ff 01"), "ok 18 ff ff ff ff ff ff ff ff ff 01"},
      {"ten-byte value, last byte 2", &kinds, bytes("18 ff ff ff ff ff ff ff ff ff 02"), p + "Kinds.i32: invalid varint"},
      {"float cut short", &kinds, bytes("15 00 00"), p + "Kinds.f: buffer underflow"},
      {"value inside a crossing item", &kinds, bytes("6a 01 08 01"), p + "Kinds.items: delimited length exceeded"},
      {"long ASCII string then a bad byte", &kinds, bytes("3a 0b 61 61 61 61 61 61 61 61 61 c3 28"),
       p + "Kinds.s: invalid string value: data is not UTF-8 encoded"},
      {"long ASCII string then a two-byte letter", &kinds, bytes("3a 0b 61 61 61 61 61 61 61 61 61 c3 a9"),
       "ok 3a 0b 61 61 61 61 61 61 61 61 61 c3 a9"},
      {"string cut at a letter", &kinds, bytes("3a 01 c3 a9"), p + "Kinds.s: invalid string value: data is not UTF-8 encoded"},
      {"map entry and timestamp", &kinds, bytes("72 04 08 03 12 00 7a 02 08 09"), "ok 72 04 08 03 12 00 7a 02 08 09"},
      {"group in an undeclared field", &kinds, bytes("c3 01 08 01 c4 01 18 02"), "ok 18 02"},
      {"wrong wire type after good points", &trajectory, bytes("5a 00 5a 00 08 01 5d"),
       p + "Trajectory.data: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"innermost level holds an undeclared field", &nest, nested(99, bytes("18 01")), "ok " + hex(nested(99, ""))},
      {"undeclared field with no budget left", &nest, nested(100, bytes("18 01")),
       p + [] {
         // Each enclosing level adds its own prefix to the error, so 100 levels give 100 prefixes.
         // The same undeclared field is still skipped at 99 levels.
         std::string path;
         for (int i = 0; i < 100; ++i) path += "Nested.child: ";
         return path;
       }() + "recursion limit reached"},
  };
  for (const auto& c : cases) EXPECT_EQ(both_paths(*c.prototype, c.in), c.out) << c.name;
}

// Random records of several types, built from their descriptors with mostly the right wire types and
// lengths and a few wrong ones, decode the same through both paths.
class Records {
 public:
  // A fixed seed makes a failing run repeatable.
  explicit Records(std::uint32_t seed) : rng_(seed) {}

  std::string message(const gpb::Descriptor* d, int depth) {
    std::string out;
    const int fields = static_cast<int>(rng_() % 5);
    for (int i = 0; i < fields; ++i) {
      // The second test also keeps the modulo below from dividing by zero for a type with no
      // fields.
      if (rng_() % 8 == 0 || d->field_count() == 0) {
        undeclared(out, depth);
        continue;
      }
      const gpb::FieldDescriptor* f = d->field(static_cast<int>(rng_() % static_cast<unsigned>(d->field_count())));
      field(out, f, depth);
    }
    // About one message in 40 has a byte overwritten, which can damage a key, a length or a value.
    // Nested messages come through here too, so the damage can sit at any level.
    if (rng_() % 40 == 0 && !out.empty()) out[rng_() % out.size()] = static_cast<char>(rng_());
    return out;
  }

 private:
  std::uint32_t wire_of(const gpb::FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case gpb::FieldDescriptor::CPPTYPE_DOUBLE: return 1;
      case gpb::FieldDescriptor::CPPTYPE_FLOAT: return 5;
      case gpb::FieldDescriptor::CPPTYPE_STRING:
      case gpb::FieldDescriptor::CPPTYPE_MESSAGE: return 2;
      default: return 0;
    }
  }
  void key(std::string& out, std::uint32_t number, std::uint32_t wire) {
    put_varint(out, static_cast<std::uint64_t>(number) << 3 | wire);
    // Sets the continuation bit on the last byte and adds a zero byte, so the number is unchanged:
    // 18 becomes 98 00.
    if (rng_() % 50 == 0) out.back() = static_cast<char>(out.back() | 0x80), out.push_back('\0');  // written long
  }
  void length_delimited(std::string& out, const std::string& body) {
    std::int64_t len = static_cast<std::int64_t>(body.size());
    // One length in 25 is shifted by -2 to +2. Too long, it reaches into what follows; too short,
    // the rest of the body is read as further fields. The clamp below keeps an empty body from
    // getting a negative length.
    if (rng_() % 25 == 0) len += static_cast<std::int64_t>(rng_() % 5) - 2;
    put_varint(out, static_cast<std::uint64_t>(len < 0 ? 0 : len));
    out += body;
  }
  std::string value(std::uint32_t wire) {
    std::string v;
    switch (wire) {
      // Half the varints stay under 300, the others are built from two 32-bit draws and mostly run
      // to nine or ten bytes.
      case 0: put_varint(v, rng_() % 2 ? rng_() % 300 : (static_cast<std::uint64_t>(rng_()) << 32 | rng_())); break;
      case 1: v.assign(8, static_cast<char>(rng_())); break;
      case 5: v.assign(4, static_cast<char>(rng_())); break;
      default: break;
    }
    // Cuts the last byte of one value in 30. A cut varint of two or more bytes ends with its
    // continuation bit set, so it runs on into the bytes after it.
    if (rng_() % 30 == 0 && !v.empty()) v.pop_back();
    return v;
  }
  void undeclared(std::string& out, int depth) {
    static constexpr std::uint32_t kNumbers[] = {24, 25, 99, 300, 2047, 70000, 0};
    const std::uint32_t number = kNumbers[rng_() % std::size(kNumbers)];
    // Covers wire types 0 to 5. Type 4 on its own is a group end with no start, and `value` adds
    // nothing after it.
    const std::uint32_t wire = rng_() % 6;
    key(out, number, wire);
    if (wire == 2) {
      length_delimited(out, value(rng_() % 2));
    } else if (wire == 3) {
      // The depth limit ends the recursion; from depth 4 on, a group is empty. One closing key in
      // ten carries the wrong number.
      if (depth < 4) undeclared(out, depth + 1);
      key(out, rng_() % 10 == 0 ? number + 1 : number, 4);
    } else {
      out += value(wire);
    }
  }
  void field(std::string& out, const gpb::FieldDescriptor* f, int depth) {
    std::uint32_t wire = wire_of(f);
    if (rng_() % 20 == 0) wire = rng_() % 6;
    // Only repeated numeric, boolean and enum fields can be packed. Half of them take that form,
    // so both the packed and the one-by-one encodings are tried.
    const bool packed = f->is_repeated() && f->cpp_type() != gpb::FieldDescriptor::CPPTYPE_STRING &&
                        f->cpp_type() != gpb::FieldDescriptor::CPPTYPE_MESSAGE && rng_() % 2;
    if (packed) {
      key(out, static_cast<std::uint32_t>(f->number()), 2);
      std::string run;
      const int n = static_cast<int>(rng_() % 4);
      // Values may come out cut short, so a run can end in the middle of one.
      for (int i = 0; i < n; ++i) run += value(wire_of(f));
      length_delimited(out, run);
      return;
    }
    key(out, static_cast<std::uint32_t>(f->number()), wire);
    if (wire != 2) {
      out += value(wire);
    } else if (f->cpp_type() == gpb::FieldDescriptor::CPPTYPE_MESSAGE) {
      // Below depth 6 the body is empty, which bounds types that contain themselves.
      length_delimited(out, depth < 6 ? message(f->message_type(), depth + 1) : std::string());
    } else {
      // Two of the texts are not UTF-8: a lone ff, and a three-byte letter cut after two bytes
      // behind eight ASCII characters. A numeric field given wire type 2 by mistake also gets one
      // of these.
      static const char* kTexts[] = {"", "name", "d\xc3\xa9j\xc3\xa0 vu, long enough", "\xff", "abcdefgh\xe2\x82"};
      length_delimited(out, kTexts[rng_() % std::size(kTexts)]);
    }
  }

  // Every choice draws from this one generator, so adding or removing a draw changes all the
  // records after it.
  std::mt19937 rng_;
};

TEST(PbDecodePaths, RandomRecordsDecodeTheSameThroughBothPaths) {
  const orvik_test::Kinds kinds;
  const orvik_test::Nested nest;
  const orvik_proto::orvik::motion::Trajectory trajectory;
  const orvik_proto::orvik::posture::Pose pose;
  const orvik_proto::orvik::db::Dirs dirs;
  const orvik_proto::orvik::led::LedStyles styles;
  const gpb::Message* types[] = {&kinds, &nest, &trajectory, &pose, &dirs, &styles};
  Records records(2024);
  int decoded = 0, refused = 0;
  for (const gpb::Message* type : types) {
    for (int iter = 0; iter < 2000; ++iter) {
      const std::string in = records.message(type->GetDescriptor(), 0);
      const std::string out = both_paths(*type, in);
      // Stops at the first record that one path accepts and the other refuses. Differing error
      // texts or encodings are reported inside `both_paths` and the loop goes on.
      ASSERT_NE(out, "paths disagree") << hex(in);
      (out.starts_with("ok") ? decoded : refused) += 1;
    }
  }
  // Both outcomes are well represented, so the comparison means something either way.
  EXPECT_GT(decoded, 2000);
  // The two counters add up to 12000 when the loops finish, 2000 records for each of six types.
  EXPECT_GT(refused, 2000);
}

}  // namespace
}  // namespace file_pb_decode_paths_test
