#pragma once
// The logging layer of the gRPC listeners: one record per call, written when the call's status is settled, with
// the method path, the gRPC status code and the time from the request's header block to that status:
//   DEBUG grpc - /robotc.RobotController/GetRobotMode status 0 in 0.084 ms
// A call reset by the client (or by the end of its connection) before its status reads "status 1 (reset)".
// Records are Debug, so a robot under steady polling does not fill the log at the daemon's usual level; with
// Debug off a call pays one level check and takes no clock reading.
//
// Thread: the call's strand.
#include <chrono>
#include <string_view>

namespace orvik_grpc {

class CallLog {
 public:
  /// Starts timing now when the record would be printed.
  CallLog() noexcept;
  /// Writes the record of a routed call ("/" + service + "/" + method). Only the first end of a call writes.
  void end(int code, std::string_view service, std::string_view method) noexcept;
  /// Writes the record of a call answered by its path as received (no method of the service has it).
  void end(int code, std::string_view path) noexcept;
  /// Writes the record of a call whose stream went away before its status.
  void reset(std::string_view service, std::string_view method) noexcept;

 private:
  double elapsed_ms() const noexcept;
  std::chrono::steady_clock::time_point start_{};
  bool on_ = false;
};

}  // namespace orvik_grpc
