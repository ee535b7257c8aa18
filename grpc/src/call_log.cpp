/*
 * Times one gRPC call and writes at most one Debug record for it; on_ holds the level check made
 * at construction and then marks the record as still owed.
 */
#include "call_log.hpp"

#include "log_targets.hpp"
#include "util/log.hpp"

namespace orvik_grpc {

namespace {
constexpr auto kLevel = util::log::Level::Debug;
}  // namespace

CallLog::CallLog() noexcept : on_(util::log::enabled(kLevel, kGrpcTarget)) {
  if (on_) start_ = std::chrono::steady_clock::now();
}

double CallLog::elapsed_ms() const noexcept {
  // Meaningful only if on_ was set at construction; otherwise start_ is still the clock's epoch.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

void CallLog::end(int code, std::string_view service, std::string_view method) noexcept {
  if (!on_) return;
  on_ = false;
  util::log::log(kLevel, kGrpcTarget, "/{}/{} status {} in {:.3f} ms", service, method, code, elapsed_ms());
}

void CallLog::end(int code, std::string_view path) noexcept {
  if (!on_) return;
  on_ = false;
  // nghttp2 has checked the path's characters (no blanks, no control characters): it is printed as received.
  util::log::log(kLevel, kGrpcTarget, "{} status {} in {:.3f} ms", path, code, elapsed_ms());
}

void CallLog::reset(std::string_view service, std::string_view method) noexcept {
  // A reset after a settled status stops here, since end has already cleared on_.
  if (!on_) return;
  on_ = false;
  util::log::log(kLevel, kGrpcTarget, "/{}/{} status 1 (reset) in {:.3f} ms", service, method, elapsed_ms());
}

}  // namespace orvik_grpc
