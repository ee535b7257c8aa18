#pragma once
// Shared pieces of the controller tests: a six-joint arm configuration from the assets, a context under a
// temporary data root, and a process clock the test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

#include "config/config.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"
#include "controller/status/watcher.hpp"
#include "test_support/source_dir.hpp"

namespace controller_test {

inline const std::filesystem::path kAssets = test_support::source_assets();

/// The x6p1 arm with the qv7 control box: six joints and their DH rows, dynamics and limits.
inline orvik_rc_config::Config arm_config() {
  orvik_rc_config::Config c;
  c.merge(orvik_rc_config::arm_config_file(kAssets, 0), orvik_rc_config::MERGE_ALL);
  c.merge(orvik_rc_config::box_config_file(kAssets, 0), orvik_rc_config::MERGE_ALL);
  return c;
}

/// A process clock the test sets (nanoseconds).
struct FakeClock {
  static inline std::atomic<std::uint64_t> ns{1'000'000'000};
  static std::uint64_t now() noexcept { return ns.load(); }
  static void set_ms(std::uint64_t ms) { ns.store(ms * 1'000'000); }
  static std::uint64_t ms() { return ns.load() / 1'000'000; }
};

/// The clock a rig's judging is measured on: every look moves it kStep on, so that each step of judging between two
/// cycles counts the same whatever the machine's speed, and a gap judges the same poses in every run.
struct FakeJudgeClock {
  static constexpr std::uint64_t kStep = 150'000;  ///< ns: 20 steps of judging a gap
  static inline std::atomic<std::uint64_t> ns{0};
  static inline std::atomic<std::uint64_t> looks{0};
  static std::uint64_t now() noexcept {
    looks.fetch_add(1);
    return ns.fetch_add(kStep) + kStep;
  }
};

/// Waits until the status channel's forwarding thread ("ch_status") is less than half of its queue behind the
/// snapshots the controller sent. A test that runs cycles back to back runs them far faster than that thread is
/// woken on a loaded machine: the queue would fill, and then every cycle drops its snapshot and logs a line. Call it
/// before a cycle. A failure when the thread has not caught up within a minute.
inline void keep_status_pace(const ::controller::status::StatusWatcher& watcher) {
  constexpr std::uint64_t kBehind = ::controller::status::kStatusQueue / 2;
  const auto behind = [&] { return watcher.sent() >= watcher.get_status()->publication + kBehind; };
  if (!behind()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (behind()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the status channel's thread did not take the snapshots in a minute";
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

/// A context for the x6p1 arm without a robot model (the executors under test do not need one).
inline std::unique_ptr<::controller::common::context::Context> make_context(
    ::controller::event::Eventer eventer = ::controller::event::Eventer::create()) {
  return std::make_unique<::controller::common::context::Context>(arm_config(),
                                                                ::controller::common::kdl::Kdl::create().value(),
                                                                std::move(eventer));
}

/// A ready arm: connected, powered as wanted, initialised, every joint enabled and released.
inline void make_ready(::controller::status::Status& s) {
  s.connected = true;
  s.arm_power = true;
  s.arm_power_wanted = true;
  s.arm_initialised = true;
  s.joint_enabled.assign(s.joint_enabled.size(), true);
  s.joint_brake.assign(s.joint_brake.size(), false);
}

}  // namespace controller_test
