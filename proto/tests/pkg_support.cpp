/*
 * Runs table rows through the JSON reader and writer, the stored-record codec and the debug
 * printer, and compares the results as text. Each conversion helper builds a fresh message from a
 * descriptor, fills it, and returns either the output or "!" with the error, so success and
 * failure fit the same string comparison. The expect functions loop over rows and call those
 * helpers. The one shared state is the set of JSON extensions, registered during static
 * initialization, because messages read or written earlier would miss the package codecs.
 */
#include "pkg_support.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/message.h>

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
#include "proto/debug.hpp"
#include "proto/json_ext.hpp"
#include "proto/json_mapping.hpp"
#include "proto/pb.hpp"

namespace pkg {

namespace {
// The package codecs are registered once, before any test reads or writes a message.
const bool kExtensions = (orvik_proto::json::register_json_extensions(), true);
}  // namespace

// Works from the descriptor alone, so one table can mix message types. The type must come from
// generated code linked into the program, since the generated factory has no prototype for others.
std::unique_ptr<pb::Message> make(const pb::Descriptor* type) {
  const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(type);
  // The prototype belongs to the factory and is shared, so a new instance is made from it and
  // handed to the caller to own.
  return std::unique_ptr<pb::Message>(proto->New());
}

std::string write_json(const pb::Message& m) {
  auto r = orvik_proto::json::to_json(m);
  if (!r) return "!" + r.error().text;
  return *r;
}

// Either half can fail: a read error returns at once, and a write error arrives through write_json
// with the same "!" prefix.
std::string round_trip(const pb::Descriptor* type, std::string_view json) {
  auto m = make(type);
  if (auto r = orvik_proto::json::read(json, *m); !r) return "!" + r.error().text;
  return write_json(*m);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned, because a negative char shifted right would index before the
  // digit table. For 0x82 the shift gives 8 and the mask gives 2.
  for (unsigned char c : bytes) {
    // The blank goes before each pair except the first, so an empty record gives "" and matches
    // the rows that expect no bytes.
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Pairs up hex digits in the order they come and skips other characters, so blanks are for reading
// only. A single digit left at the end adds no byte.
std::string unhex(std::string_view text) {
  std::string out;
  // -1 means that no first digit is waiting. Zero could not serve, as it is a valid digit value.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      // For "92" this is 9 * 16 + 2 = 146, which may not fit a signed char, hence the cast.
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

std::string encode_hex(const pb::Descriptor* type, std::string_view json) {
  auto m = make(type);
  if (auto r = orvik_proto::json::read(json, *m); !r) return "!" + r.error().text;
  return hex(orvik_proto::pb::encode(*m));
}

// Decode errors are rendered with display(), while JSON errors use their text member, so the
// expected strings in the tables follow two different forms.
std::string decode_json(const pb::Descriptor* type, std::string_view hex_bytes) {
  auto m = make(type);
  if (auto r = orvik_proto::pb::decode(unhex(hex_bytes), *m); !r) return "!" + r.error().display();
  return write_json(*m);
}

// A parse failure here points at the row's own bytes, so it gets a fixed text that cannot be taken
// for a writer error.
std::string write_parsed(const pb::Descriptor* type, std::string_view hex_bytes) {
  auto m = make(type);
  if (!m->ParseFromString(unhex(hex_bytes))) return "!unparsable test bytes";
  return write_json(*m);
}

void expect_json(std::span<const JsonCase> cases) {
  for (const auto& c : cases) {
    // All rows fail on the same source line, so the trace adds the type and input of the current
    // row to the failure message. It lasts for one pass of the loop.
    SCOPED_TRACE(testing::Message() << c.type->full_name() << " " << c.in);
    EXPECT_EQ(round_trip(c.type, c.in), c.out);
  }
}

void expect_wire(std::span<const WireCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type->full_name() << " " << c.json);
    EXPECT_EQ(encode_hex(c.type, c.json), c.hex);
    // The decoded record is compared with the round trip, not with the row's JSON, because the
    // writer fills in defaults: {"dof":6} comes back with active, name and the rest.
    EXPECT_EQ(decode_json(c.type, c.hex), round_trip(c.type, c.json));
  }
}

void expect_decode(std::span<const DecodeCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type->full_name() << " " << c.hex);
    EXPECT_EQ(decode_json(c.type, c.hex), c.out);
  }
}

void expect_write(std::span<const WriteCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type->full_name() << " " << c.hex);
    EXPECT_EQ(write_parsed(c.type, c.hex), c.out);
  }
}

void expect_debug(std::span<const DebugCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type->full_name() << " " << c.json);
    auto m = make(c.type);
    // A failed assertion returns from this function and skips the remaining rows, whereas a failed
    // expectation lets the loop go on. The debug text of a half-read message would mean nothing.
    ASSERT_TRUE(orvik_proto::json::read(c.json, *m));
    EXPECT_EQ(orvik_proto::debug::to_string(*m), c.debug);
  }
}

void expect_debug_hex(std::span<const DebugHexCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type->full_name() << " " << c.hex);
    auto m = make(c.type);
    ASSERT_TRUE(m->ParseFromString(unhex(c.hex)));
    EXPECT_EQ(orvik_proto::debug::to_string(*m), c.debug);
  }
}

std::vector<const pb::Descriptor*> api_messages() {
  // One type from each package leads to its file descriptor. The serial entry goes through an
  // enum, which serves equally well. A new package has to be added here to be covered.
  const pb::FileDescriptor* files[] = {
      orvik::auto_::GetAutoRequest::descriptor()->file(),  orvik::backup::Options::descriptor()->file(),
      orvik::claw::Claw::descriptor()->file(),             orvik::dynamic::Payload::descriptor()->file(),
      orvik::file::File::descriptor()->file(),             orvik::io::ButtonIndex::descriptor()->file(),
      orvik::kinematic::KinData::descriptor()->file(),     orvik::led::LedStyle::descriptor()->file(),
      orvik::message::Messages::descriptor()->file(),      orvik::modbus::Modbus::descriptor()->file(),
      orvik::motion::Trajectory::descriptor()->file(),     orvik::motor::ServoParams::descriptor()->file(),
      orvik::multi_devices::DeviceInfo::descriptor()->file(), orvik::plugin::PluginInfo::descriptor()->file(),
      orvik::quality::Auth::descriptor()->file(),          orvik::SubscribeRequest::descriptor()->file(),
      orvik::safety::JointsLimit::descriptor()->file(),    orvik::serial::Parity_descriptor()->file(),
      orvik::shortcut::Shortcut::descriptor()->file(),     orvik::signal::WaitSignalRequest::descriptor()->file(),
      orvik::storage::Item::descriptor()->file(),          orvik::structure::Structure::descriptor()->file(),
      orvik::task::Task::descriptor()->file(),             orvik::trigger::Trigger::descriptor()->file(),
      orvik::upgrade::CheckUpgradeResponse::descriptor()->file(),
  };
  std::vector<const pb::Descriptor*> out;
  // Collects top-level messages only; nested types are reached through their parents. The pointers
  // belong to the generated pool and stay valid for the whole run.
  for (const auto* f : files)
    for (int i = 0; i < f->message_type_count(); ++i) out.push_back(f->message_type(i));
  return out;
}

}  // namespace pkg
