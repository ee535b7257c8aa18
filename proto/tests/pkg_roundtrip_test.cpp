// Seeded cross-checks over every message type of the API packages: random values survive the
// JSON form and the record form unchanged, and the record bytes equal those of the stock
// protobuf encoder wherever the two agree by definition (no negative zeros).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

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
#include "pkg_support.hpp"
#include "proto/json_mapping.hpp"
#include "proto/pb.hpp"

namespace file_pkg_roundtrip_test {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Fills a message of any type with random values through reflection. All draws come from one
// generator, so the order of calls is part of the result: an added or moved draw changes every
// later value for the same seed. The standard distributions may also differ between library
// implementations, so a seed repeats a failure only with the same library.
class Filler {
 public:
  explicit Filler(std::uint32_t seed) : rng_(seed) {}

  void fill(pb::Message& m, int depth) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    // Timestamps need values within their defined range, up to the last second of the year 9999
    // and below one full second of nanos. The general path would draw any 64-bit number, so this
    // branch returns early. Half of the draws have no fractional part.
    if (d->full_name() == "google.protobuf.Timestamp") {
      r->SetInt64(&m, d->field(0), pick<std::int64_t>(0, 253402300799));
      r->SetInt32(&m, d->field(1), coin() ? 0 : pick<std::int32_t>(0, 999999999));
      return;
    }
    // Lists get zero to three elements, fields that can be absent are set about half the time, and
    // plain ones are set each time. In a oneof, setting a member clears the one set before it, so
    // the last one drawn wins.
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      if (f->is_repeated()) {
        const int n = pick<int>(0, 3);
        for (int k = 0; k < n; ++k) add(m, f, depth);
      } else if (f->type() == FD::TYPE_MESSAGE) {
        // The depth limit and the coin keep message types that contain themselves from nesting
        // without end along single fields.
        if (depth < 4 && coin()) fill(*r->MutableMessage(&m, f), depth + 1);
      } else if (!f->has_presence() || coin()) {
        set(m, f);
      }
    }
  }

 private:
  template <class T>
  T pick(T lo, T hi) {
    return std::uniform_int_distribution<T>(lo, hi)(rng_);
  }
  bool coin() { return pick<int>(0, 1) == 1; }

  // Mixes the default, whole numbers, ordinary fractions and extreme magnitudes. The last case
  // reaches from subnormal values near 2^-1071 to just under 2^1020, which tests the printing and
  // parsing of long exponents. None of the cases yields a negative zero as a double, but a tiny
  // negative value narrowed to float can become one.
  double number() {
    switch (pick<int>(0, 4)) {
      case 0: return 0.0;
      case 1: return static_cast<double>(pick<int>(-1000, 1000));
      case 2: return std::uniform_real_distribution<double>(-1e3, 1e3)(rng_);
      case 3: return std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(rng_), pick<int>(-80, 80));
      default: return -std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(rng_), pick<int>(-1070, 1020));
    }
  }

  // The pieces cover JSON escapes, control characters and UTF-8 sequences of up to four bytes.
  // They are appended whole, so a string field stays valid UTF-8, while a bytes field may hold any
  // byte value.
  std::string text(bool bytes) {
    static const char* const kPieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "é", "ü", "→", "𝄞", "0", "{", "]"};
    std::string s;
    const int n = pick<int>(0, 6);
    for (int i = 0; i < n; ++i) {
      if (bytes) s.push_back(static_cast<char>(pick<int>(0, 255)));
      else s += kPieces[pick<std::size_t>(0, std::size(kPieces) - 1)];
    }
    return s;
  }

  int enum_value(const FD* f) {
    const pb::EnumDescriptor* e = f->enum_type();
    // Picks by position and then takes the number, because enumeration numbers can have gaps and
    // the JSON writer refuses undefined ones.
    return e->value(pick<int>(0, e->value_count() - 1))->number();
  }

  void set(pb::Message& m, const FD* f) {
    const pb::Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_DOUBLE: r->SetDouble(&m, f, number()); break;
      case FD::CPPTYPE_FLOAT: r->SetFloat(&m, f, static_cast<float>(number() / 1e3)); break;
      case FD::CPPTYPE_INT32: r->SetInt32(&m, f, pick<std::int32_t>(INT32_MIN, INT32_MAX)); break;
      case FD::CPPTYPE_UINT32: r->SetUInt32(&m, f, pick<std::uint32_t>(0, UINT32_MAX)); break;
      case FD::CPPTYPE_INT64: r->SetInt64(&m, f, pick<std::int64_t>(INT64_MIN, INT64_MAX)); break;
      case FD::CPPTYPE_UINT64: r->SetUInt64(&m, f, pick<std::uint64_t>(0, UINT64_MAX)); break;
      case FD::CPPTYPE_BOOL: r->SetBool(&m, f, coin()); break;
      case FD::CPPTYPE_ENUM: r->SetEnumValue(&m, f, enum_value(f)); break;
      case FD::CPPTYPE_STRING: r->SetString(&m, f, text(f->type() == FD::TYPE_BYTES)); break;
      case FD::CPPTYPE_MESSAGE: break;
    }
  }

  // Appends one element to a repeated field. Reflection presents a map as a repeated field of
  // entry messages, with the key as field 0 and the value as field 1, so maps come through here
  // too.
  void add(pb::Message& m, const FD* f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_DOUBLE: r->AddDouble(&m, f, number()); break;
      case FD::CPPTYPE_FLOAT: r->AddFloat(&m, f, static_cast<float>(number() / 1e3)); break;
      case FD::CPPTYPE_INT32: r->AddInt32(&m, f, pick<std::int32_t>(INT32_MIN, INT32_MAX)); break;
      case FD::CPPTYPE_UINT32: r->AddUInt32(&m, f, pick<std::uint32_t>(0, UINT32_MAX)); break;
      case FD::CPPTYPE_INT64: r->AddInt64(&m, f, pick<std::int64_t>(INT64_MIN, INT64_MAX)); break;
      case FD::CPPTYPE_UINT64: r->AddUInt64(&m, f, pick<std::uint64_t>(0, UINT64_MAX)); break;
      case FD::CPPTYPE_BOOL: r->AddBool(&m, f, coin()); break;
      case FD::CPPTYPE_ENUM: r->AddEnumValue(&m, f, enum_value(f)); break;
      case FD::CPPTYPE_STRING: r->AddString(&m, f, text(f->type() == FD::TYPE_BYTES)); break;
      case FD::CPPTYPE_MESSAGE: {
        pb::Message* e = r->AddMessage(&m, f);
        if (f->is_map()) {
          // Distinct keys: a map holds one entry per key.
          const FD* k = e->GetDescriptor()->field(0);
          // The new entry is already counted, so n runs from 1 to 3. Integer keys fall into
          // separate ranges, 1 to 4, 6 to 9 and 11 to 14, and string keys end in different digits,
          // so no two entries collide.
          const int n = r->FieldSize(m, f);
          if (k->cpp_type() == FD::CPPTYPE_STRING) e->GetReflection()->SetString(e, k, text(false) + std::to_string(n));
          else e->GetReflection()->SetInt32(e, k, n * 5 - pick<std::int32_t>(1, 4));
          // Requires the map value to be a message, just as the line above takes every key that is
          // not a string for a 32-bit integer. A map of another shape needs its own branch here.
          fill(*e->GetReflection()->MutableMessage(e, e->GetDescriptor()->field(1)), depth + 1);
        } else {
          fill(*e, depth + 1);
        }
        break;
      }
    }
  }

  std::mt19937 rng_;
};

// Finds plain fields where the two encoders differ: the stock one writes a negative zero, while
// the record encoder leaves it out as a default. Fields with presence are written by both, so they
// do not count. Sub-messages and list elements are searched as well.
bool has_negative_zero(const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->cpp_type() == FD::CPPTYPE_DOUBLE || f->cpp_type() == FD::CPPTYPE_FLOAT) {
      // The comparison alone is true for both zeros; only the sign bit tells them apart.
      auto neg0 = [](double v) { return v == 0.0 && std::signbit(v); };
      if (f->is_repeated()) continue;  // packed values are written whatever their sign
      if (!f->has_presence() &&
          neg0(f->cpp_type() == FD::CPPTYPE_DOUBLE ? r->GetDouble(m, f) : r->GetFloat(m, f)))
        return true;
    } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(m, f); ++k)
          if (has_negative_zero(r->GetRepeatedMessage(m, f, k))) return true;
      } else if (r->HasField(m, f) && has_negative_zero(r->GetMessage(m, f))) {
        return true;
      }
    }
  }
  return false;
}

// Map entries come in no fixed order, so bytes are compared only for types without maps.
bool contains_map(const pb::Descriptor* d, int depth = 0) {
  // Ends the search for types that refer back to themselves. A map nested deeper than this would
  // go unnoticed.
  if (depth > 8) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->is_map()) return true;
    if (f->message_type() && contains_map(f->message_type(), depth + 1)) return true;
  }
  return false;
}

TEST(PkgRoundTrip, RandomMessagesSurviveBothForms) {
  const auto types = pkg::api_messages();
  // Guards against an empty or shortened type list, with which the loops below would pass without
  // checking much.
  ASSERT_GT(types.size(), 150u);
  pb::util::MessageDifferencer same;
  // Treats an unset field and one holding its default as equal, so this comparison alone does not
  // prove that presence was kept.
  same.set_message_field_comparison(pb::util::MessageDifferencer::EQUIVALENT);
  for (const pb::Descriptor* type : types) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(testing::Message() << type->full_name() << " seed " << seed);
      auto m = pkg::make(type);
      // Mixing in the type's index gives types within one file different sequences for the same
      // seed, and the trace above names both parts needed to repeat a failure.
      Filler(seed * 7919u + static_cast<std::uint32_t>(type->index())).fill(*m, 0);

      auto json = orvik_proto::json::to_json(*m);
      ASSERT_TRUE(json) << json.error().text;
      auto back = pkg::make(type);
      auto read = orvik_proto::json::read(*json, *back);
      ASSERT_TRUE(read) << read.error().display() << "\n" << *json;
      EXPECT_TRUE(same.Compare(*m, *back)) << *json;

      const std::string bytes = orvik_proto::pb::encode(*m);
      if (!has_negative_zero(*m) && !contains_map(type)) {
        EXPECT_EQ(pkg::hex(bytes), pkg::hex(m->SerializeAsString()));
      }
      auto decoded = pkg::make(type);
      auto dec = orvik_proto::pb::decode(bytes, *decoded);
      ASSERT_TRUE(dec) << dec.error().display();
      // Comparing bytes is stricter than the message comparison above: an optional zero that was
      // set takes up bytes, while an unset one does not.
      EXPECT_EQ(orvik_proto::pb::encode(*decoded), bytes);
    }
  }
}

}  // namespace
}  // namespace file_pkg_roundtrip_test
