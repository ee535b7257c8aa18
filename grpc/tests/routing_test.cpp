// The method tables against the service declarations of the .proto files: every method, its kind, its
// request and reply types, its operation's name; and exact path matching.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cctype>
#include <map>
#include <string>

#include "orvik_grpc/services.hpp"
#include "osserver/os_server.pb.h"
#include "robotc/services.pb.h"

namespace file_routing_test {
namespace {

using orvik_grpc::Kind;

/// A method name in snake_case: a word starts at a capital after a small letter, and at a capital after a
/// capital that is followed by a small letter.
std::string snake(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The unsigned casts matter because std::isupper, std::islower and std::tolower are undefined
    // for a negative char.
    const auto c = static_cast<unsigned char>(name[i]);
    // Index 0 is excluded, so a name that opens with a capital gets no leading underscore and
    // name[i - 1] stays in range.
    if (i > 0 && std::isupper(c)) {
      const auto prev = static_cast<unsigned char>(name[i - 1]);
      // Looking one letter ahead finds where a run of capitals ends. In "RobotOTABatch" the T and
      // the second A are followed by capitals and stay joined, while the B is followed by a small
      // letter and starts "_batch". The last letter has no successor and counts as not small, so
      // "KDL" stays whole.
      const bool next_small = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      if (std::islower(prev) || (std::isupper(prev) && next_small)) out.push_back('_');
    }
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

// Pins the rule on names where capitals meet. It goes by letters alone, not by known acronyms: in
// "GetExternalIOs" the O stands before a small s, so the result is "i_os".
TEST(Routing, SnakeCaseRule) {
  EXPECT_EQ(snake("GetKDL"), "get_kdl");
  EXPECT_EQ(snake("EStop"), "e_stop");
  EXPECT_EQ(snake("GetAInMode"), "get_a_in_mode");
  EXPECT_EQ(snake("GetExternalIOs"), "get_external_i_os");
  EXPECT_EQ(snake("RobotOTABatch"), "robot_ota_batch");
  EXPECT_EQ(snake("getRingData"), "get_ring_data");
}

// One service with the number of methods expected of each kind. The shared pointer keeps the
// service alive while the loop holds references into its table.
struct Expect {
  std::shared_ptr<orvik_grpc::Service> service;
  // Must list all four kinds, zeros included, because the whole map is compared with one that
  // starts with all four.
  std::map<Kind, int> kinds;
};

TEST(Routing, TablesMatchTheServiceDeclarations) {
  // The service declarations have no generated type of their own: reference them so they are linked.
  const void* volatile linked[] = {&descriptor_table_robotc_2fservices_2eproto,
                                   &descriptor_table_osserver_2fos_5fserver_2eproto};
  // Reading the volatile array uses both references, so neither can be optimised away and both
  // files' descriptors are there to be looked up.
  ASSERT_NE(linked[0], linked[1]);
  // The counts are written out by hand, so adding or removing a method means changing them here
  // and in the total: 124 + 55 + 14 + 1 = 194.
  const Expect all[] = {
      {orvik_grpc::robot_controller_service(true),
       {{Kind::Unary, 118}, {Kind::ClientStreaming, 3}, {Kind::ServerStreaming, 0}, {Kind::Bidi, 3}}},
      {orvik_grpc::robot_private_controller_service(true),
       {{Kind::Unary, 49}, {Kind::ClientStreaming, 0}, {Kind::ServerStreaming, 6}, {Kind::Bidi, 0}}},
      {orvik_grpc::robot_test_service(true),
       {{Kind::Unary, 14}, {Kind::ClientStreaming, 0}, {Kind::ServerStreaming, 0}, {Kind::Bidi, 0}}},
      {orvik_grpc::os_server_service(true),
       {{Kind::Unary, 0}, {Kind::ClientStreaming, 0}, {Kind::ServerStreaming, 1}, {Kind::Bidi, 0}}},
  };
  int total = 0;
  for (const auto& e : all) {
    const auto& svc = *e.service;
    const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(svc.full_name());
    ASSERT_NE(d, nullptr) << svc.full_name();
    // Has to stop the test on a mismatch, because the loop below indexes the table with the
    // declaration's count.
    ASSERT_EQ(static_cast<int>(svc.methods().size()), d->method_count()) << svc.full_name();
    std::map<Kind, int> kinds{{Kind::Unary, 0}, {Kind::ClientStreaming, 0}, {Kind::ServerStreaming, 0}, {Kind::Bidi, 0}};
    for (int i = 0; i < d->method_count(); ++i) {
      const auto* md = d->method(i);
      // Pairing by index makes the order of the table part of the check: it has to follow the
      // order of the declaration.
      const auto& m = svc.methods()[static_cast<std::size_t>(i)];
      SCOPED_TRACE(md->full_name());
      EXPECT_EQ(m.name, md->name());
      const Kind k = md->client_streaming() ? (md->server_streaming() ? Kind::Bidi : Kind::ClientStreaming)
                                            : (md->server_streaming() ? Kind::ServerStreaming : Kind::Unary);
      EXPECT_EQ(m.kind, k);
      // Descriptors are compared by address. The generated pool holds one per message type, so
      // equal pointers mean the very same type, not one that looks alike.
      EXPECT_EQ(m.request->GetDescriptor(), md->input_type());
      EXPECT_EQ(m.reply->GetDescriptor(), md->output_type());
      EXPECT_EQ(m.operation, snake(m.name));
      const std::string path = "/" + svc.full_name() + "/" + std::string(m.name);
      // Compares addresses too: the route has to lead to this record in the table, not to a copy
      // or to another method.
      EXPECT_EQ(svc.route(path), &m);
      ++kinds[m.kind];
      ++total;
    }
    EXPECT_EQ(kinds, e.kinds) << svc.full_name();
  }
  EXPECT_EQ(total, 194);
}

TEST(Routing, PathsMatchExactly) {
  const auto svc = orvik_grpc::robot_controller_service(true);
  EXPECT_NE(svc->route("/robotc.RobotController/MoveJ"), nullptr);
  // Each miss is a small change to a good path: letter case, a trailing, missing or doubled slash,
  // another service, no method, or one letter too many. A lookup by prefix or with normalised
  // paths would accept some of them.
  for (const char* miss : {"/robotc.RobotController/movej", "/robotc.RobotController/MoveJ/",
                           "/robotc.RobotPrivateController/MoveJ", "robotc.RobotController/MoveJ", "/",
                           "/robotc.RobotController/", "/robotc.RobotController/MoveJX", "//robotc.RobotController/MoveJ"}) {
    EXPECT_EQ(svc->route(miss), nullptr) << miss;
  }
  // A public-service path on the private service's listener.
  EXPECT_EQ(orvik_grpc::robot_private_controller_service(true)->route("/robotc.RobotController/MoveJ"), nullptr);
}

}  // namespace
}  // namespace file_routing_test
