#pragma once
// The log targets of the gRPC services.
#include <string_view>

namespace orvik_grpc {

inline constexpr std::string_view kGrpcTarget = "grpc";               // the server and the call log
inline constexpr std::string_view kRcsTarget = "grpc::rcs";           // the public robot service's operations
inline constexpr std::string_view kPcsTarget = "grpc::pcs";           // the private service's notifications
inline constexpr std::string_view kCsvTarget = "grpc::myutil::csv";   // run data files

}  // namespace orvik_grpc
