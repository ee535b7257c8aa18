#pragma once
// Waiting in tests for something another thread does: checks `pred` every 5 ms until it holds or `limit` has
// passed, and gives its last answer. The default limit is a minute: what has not happened by then never does,
// also on a heavily loaded machine; a wait whose thing comes costs no more for it.
//   EXPECT_TRUE(test_support::eventually([&] { return robot.state() == kIdle; }));
#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace test_support
