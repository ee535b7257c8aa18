#pragma once
// The message types the codec fuzz targets choose from: every top-level message of every API
// package (the list of .proto files comes from the build), with the start-up codec registrations.
// An input's first byte picks the type; the rest is the text or bytes to read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "fuzz_checks.hpp"
#include "proto/json_ext.hpp"

namespace fuzz {

// Every top-level message of the API packages, in file order then declaration order. Registers
// the custom JSON codecs first, as start-up does.
inline const std::vector<const google::protobuf::Descriptor*>& api_types() {
  static const std::vector<const google::protobuf::Descriptor*> types = [] {
    orvik_proto::json::register_json_extensions();
    static constexpr const char* kFiles[] = {
#include "fuzz_api_files.inc"
    };
    std::vector<const google::protobuf::Descriptor*> out;
    for (const char* name : kFiles) {
      const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
      check(file != nullptr);  // every generated file is linked in
      for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
    }
    check(!out.empty() && out.size() <= 256);
    return out;
  }();
  return types;
}

// A new default message of the type.
inline std::unique_ptr<google::protobuf::Message> make(const google::protobuf::Descriptor* type) {
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

struct Picked {
  const google::protobuf::Descriptor* type = nullptr;  // null for an empty input
  std::string_view rest;
};

// The type the first byte names (modulo the number of types) and the rest of the input.
inline Picked pick(const std::uint8_t* data, std::size_t size) {
  const auto& types = api_types();
  if (size == 0) return {};
  return {types[data[0] % types.size()], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

// With FUZZ_SEED_DIR set, writes one seed per type into that directory: the selector byte, then
// what `body` gives for a default message of the type (seeds are named by the type).
template <class Body>
void write_seeds(Body body) {
  const char* dir = std::getenv("FUZZ_SEED_DIR");
  if (!dir) return;
  const auto& types = api_types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    std::ofstream out(std::string(dir) + "/" + types[i]->full_name(), std::ios::binary);
    out << static_cast<char>(i) << body(*make(types[i]));
  }
}

}  // namespace fuzz
