#pragma once
// Writing the JSON form of a message from its binary encoding.
//
// Reflection pays a descriptor lookup (and, for fields typed in another file, a once-flag) on every
// field access; the generated encoder pays none. So a message whose whole type tree maps plainly
// (proto3, no custom codec, no map, fields declared in number order) is encoded by its generated
// code and the bytes are walked once with the descriptor information, writing exactly what the
// reflection walk would: fields in declaration order, absent scalars at their defaults, absent
// sub-messages and optional scalars left out.
#include <cstdint>
#include <optional>
#include <string>

#include "proto/json.hpp"
#include "schema.hpp"

namespace orvik_proto::json::wire {

/// True when messages of this type may be written from their encoding (decided once per type).
bool eligible(const schema::MessageInfo& mi);

/// Writes `m` (of the type `mi`, which is eligible) as the writer's next value. Fails only as the
/// reflection walk does (undefined enumeration number, unrepresentable timestamp). Nothing, and
/// nothing written, for a message too large for the generated encoder (2 GiB): walk it instead.
std::optional<bool> write(Writer& w, const google::protobuf::Message& m, const schema::MessageInfo& mi,
                          std::string& err);

/// While one is alive, messages written on this thread take the reflection walk: tests hold the
/// two ways to the same texts.
class ReflectionOnly {
 public:
  ReflectionOnly();
  ~ReflectionOnly();
  ReflectionOnly(const ReflectionOnly&) = delete;
  ReflectionOnly& operator=(const ReflectionOnly&) = delete;

 private:
  bool previous_;
};

// Shared with the reflection walk, so that both write the same texts.
bool write_enum(Writer& w, const schema::EnumInfo& e, int v, std::string& err);
void write_uint64_string(Writer& w, std::uint64_t v);
bool write_timestamp(Writer& w, std::int64_t seconds, std::int32_t nanos, std::string& err);

}  // namespace orvik_proto::json::wire
