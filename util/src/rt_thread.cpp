/*
 * Paces a thread on a grid of monotonic deadlines. create() can give the calling thread a
 * SCHED_FIFO priority, start() sets the period and the grid's origin, and wait_period() moves the
 * deadline one period on and sleeps until then. With a period of zero it fails with NotStart
 * instead.
 */
#include "util/rt_thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/panic.hpp"

namespace realtime_core {

std::string debug(const ErrorKind& e) {
  switch (e.tag) {
    case ErrorKind::Tag::NotRoot: return "NotRoot";
    case ErrorKind::Tag::NotStart: return "NotStart";
    case ErrorKind::Tag::Unknown: return fmt::format("Unknown({})", e.code);
  }
  return "Unknown";
}

}  // namespace realtime_core

namespace rt_thread {
namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;

timespec monotonic_now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

bool later(const timespec& a, const timespec& b) noexcept {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

RtThread::RtThread() noexcept : deadline_(monotonic_now()) {}

std::expected<RtThread, realtime_core::ErrorKind> RtThread::create(std::uint8_t priority) {
  if (priority != 0) {
    if (::geteuid() != 0) return std::unexpected(realtime_core::ErrorKind::not_root());
    sched_param param{};
    param.sched_priority = std::min<int>(priority, 99);
    // Acts on the calling thread, so create() belongs on the thread that will wait. A refusal is
    // only logged, and the thread keeps its old scheduling.
    if (const int err = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param); err != 0) {
      util::log::warn("rt_thread", "failed to set_thread_priority: {} (os error {})", std::strerror(err), err);
    }
  }
  return RtThread();
}

std::expected<void, realtime_core::ErrorKind> RtThread::start(std::chrono::nanoseconds period) noexcept {
  // A negative period becomes zero, which wait_period() refuses.
  period_ = std::max(period, std::chrono::nanoseconds(0));
  deadline_ = monotonic_now();
  return {};
}

std::expected<void, realtime_core::ErrorKind> RtThread::wait_period() noexcept {
  if (period_.count() == 0) return std::unexpected(realtime_core::ErrorKind::not_start());
  const std::int64_t p = period_.count();
  timespec next = deadline_;
  next.tv_sec += static_cast<time_t>(p / kNsPerSec);
  next.tv_nsec += static_cast<long>(p % kNsPerSec);
  // One carry is enough, as both parts are below a second: 5.9 s plus 1.2 s gives 6 s and
  // 1,100,000,000 ns, then 7.1 s.
  if (next.tv_nsec >= kNsPerSec) {
    next.tv_nsec -= kNsPerSec;
    ++next.tv_sec;
  }
  // A late caller does not sleep, so it runs through missed periods until it catches up.
  if (later(next, monotonic_now())) {
    int err;
    // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
    while ((err = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr)) == EINTR) {
    }
    if (err != 0) util::panic(fmt::format("clock_nanosleep failed: {} (os error {})", std::strerror(err), err));
  }
  deadline_ = next;  // also when late: the grid never shifts
  return {};
}

}  // namespace rt_thread
