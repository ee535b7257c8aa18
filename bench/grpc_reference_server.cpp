// The reference of bench/grpc_compare.sh: a synchronous grpc++ server of robotc.RobotController on
// 127.0.0.1:<port> whose GetVelocityFactor answers the reply the simulated side answers at start (Factor 100);
// the other methods are grpc++'s own UNIMPLEMENTED. Default server settings, as a grpc++ user would start it.
// Prints "listening" once it serves, then runs until killed.
//   grpcpp_reference_server <port>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <memory>
#include <string>

#include "robotc/services.grpc.pb.h"

namespace {

class Reference final : public robotc::RobotController::Service {
  grpc::Status GetVelocityFactor(grpc::ServerContext*, const google::protobuf::Empty*, robotc::Factor* reply) override {
    reply->set_value(100.0);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  Reference service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "grpcpp_reference_server: cannot serve on port %s\n", argv[1]);
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  server->Wait();
}
