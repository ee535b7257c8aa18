// gRPC request framing on arbitrary bodies: never crashes, never holds more than one message being assembled,
// ends every body with its messages and at most one failure, the failure last; each message decodes as the
// request type of a method of the four services (the first byte picks the type, the second how the body is cut
// into received pieces).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "fuzz_checks.hpp"
#include "orvik_grpc/framing.hpp"
#include "proto/pb.hpp"

namespace {

using fuzz::check;

const std::vector<const google::protobuf::Message*>& request_types() {
  static const std::vector<const google::protobuf::Message*> types = [] {
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    std::set<const google::protobuf::Descriptor*> seen;
    std::vector<const google::protobuf::Message*> out;
    for (const char* name : {"robotc.RobotController", "robotc.RobotPrivateController", "robotc.RobotTest",
                             "osserver.OsServer"}) {
      const auto* service = pool->FindServiceByName(name);
      check(service != nullptr);
      for (int i = 0; i < service->method_count(); ++i) {
        const auto* type = service->method(i)->input_type();
        if (seen.insert(type).second) {
          out.push_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(type));
        }
      }
    }
    check(!out.empty() && out.size() <= 256);
    return out;
  }();
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& types = request_types();
  const google::protobuf::Message& type = *types[data[0] % types.size()];
  const std::size_t step = std::size_t{data[1]} + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  orvik_grpc::FrameReader reader(type, (data[1] & 0x80) != 0);
  for (std::size_t i = 0; i < body.size(); i += step) {
    check(reader.feed(body.substr(i, step)) == std::min(step, body.size() - i));
    check(reader.partial() <= orvik_grpc::kMaxRequestMessage);
  }
  reader.end();
  bool failed = false;
  while (reader.has_item()) {
    check(!failed);  // nothing after the failure
    auto item = reader.pop();
    if (auto* s = std::get_if<orvik_grpc::Status>(&item)) {
      failed = true;
      check(s->code == orvik_grpc::kInternal || s->code == orvik_grpc::kOutOfRange);
      check(!s->message.empty());
      (void)orvik_grpc::percent_encode(s->message);
    } else {
      const auto& m = *std::get<std::unique_ptr<google::protobuf::Message>>(item);
      check(m.GetDescriptor() == type.GetDescriptor());
      // What decoded encodes to bytes that decode to the same record.
      const std::string once = orvik_proto::pb::encode(m);
      std::unique_ptr<google::protobuf::Message> back(type.New());
      check(orvik_proto::pb::decode(once, *back).has_value());
      check(orvik_proto::pb::encode(*back) == once);
    }
  }
  check(reader.done());
  return 0;
}
