// The writer of records that no caller waits for: a copy the store refuses is kept and written once the store
// takes it, the newest copy of a record wins over an older one (refused, or being written), and an owner that
// ends drains what is held.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kvdb/proto.hpp"
#include "rc/cmd/record_writer.hpp"
#include "rc/testing/fake_robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_record_writer_test {
namespace {

using velmar::cmd::RecordWriter;

constexpr std::string_view kTarget = "rc_test::records";

/// A store of one record: refuses the copies named in `refused`, and holds a write of the copy `held` until it is
/// cleared. Every write it is asked for is noted in `tries`.
class FakeStore {
 public:
  velmar::cmd::RecordWrite write(std::string copy) {
    return [this, copy]() -> orvik_kvdb::db::Written {
      std::unique_lock lock(m_);
      tries_.push_back(copy);
      cv_.notify_all();
      cv_.wait(lock, [&] { return held_ != copy; });
      if (refused_.contains(copy)) {
        return std::unexpected(orvik_kvdb::RecordError::of(orvik_kvdb::Refusal::Busy, "rec"));
      }
      kept_ = copy;
      return {};
    };
  }
  void set(std::set<std::string> refused, std::string held = "") {
    std::lock_guard lock(m_);
    refused_ = std::move(refused);
    held_ = std::move(held);
    cv_.notify_all();
  }
  std::vector<std::string> tries() const {
    std::lock_guard lock(m_);
    return tries_;
  }
  std::string kept() const {
    std::lock_guard lock(m_);
    return kept_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::set<std::string> refused_;    // guarded by m_
  std::string held_;                 // guarded by m_
  std::vector<std::string> tries_;   // guarded by m_
  std::string kept_;                 // guarded by m_
};

TEST(RecordWriter, ARefusedCopyIsWrittenOnceTheStoreTakesIt) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  FakeStore store;  // outlives the runtime, which may still hold a copy's write
  rc_test::Runtime rt;
  RecordWriter writer(rt.io, kTarget);
  store.set({"A"});
  writer.save("rec", 1, store.write("A"));
  EXPECT_TRUE(log.wait_for("WARN rc_test::records - rec not saved: error: the stores could not write the earlier "
                           "changes in time: try again later; tried again in 1000 ms"))
      << log.text();
  EXPECT_EQ(writer.held(), 1u);
  store.set({});
  EXPECT_TRUE(rc_test::eventually([&] { return store.kept() == "A" && writer.held() == 0; }))
      << "the refused copy was never written";
  EXPECT_TRUE(log.wait_for("INFO rc_test::records - rec saved after ")) << log.text();
}

// A newer copy B comes while the older copy A waits for its retry, or while A is being written (and then taken or
// refused): B is what the store keeps, and A is never written again.
TEST(RecordWriter, TheNewestCopyWins) {
  struct Case {
    const char* name;
    std::set<std::string> refused;
    bool a_in_flight;  // B comes while A's write is under way (else once A was refused)
  } const cases[] = {
      {"B comes while A waits for its retry", {"A"}, false},
      {"B comes while A is written, and A is taken", {}, true},
      {"B comes while A is written, and A is refused", {"A"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempRoot root;
    test_support::LogCapture log(root.path() / "log.txt");
    FakeStore store;
    rc_test::Runtime rt;
    const struct Release {
      FakeStore& store;
      ~Release() { store.set({}); }  // a write still held ends before the runtime's thread is joined
    } release{store};
    RecordWriter writer(rt.io, kTarget);
    store.set(c.refused, c.a_in_flight ? "A" : "");
    writer.save("rec", 1, store.write("A"));
    if (c.a_in_flight) {
      ASSERT_TRUE(rc_test::eventually([&] { return store.tries().size() == 1; }));
    } else {
      ASSERT_TRUE(log.wait_for("rec not saved")) << log.text();
    }
    writer.save("rec", 1, store.write("B"));
    store.set(c.refused);  // A's write, when held, goes on
    EXPECT_TRUE(rc_test::eventually([&] { return writer.held() == 0; }));
    EXPECT_EQ(store.kept(), "B");
    EXPECT_EQ(store.tries(), (std::vector<std::string>{"A", "B"}));
  }
}

// An owner that ends before the runtime does (the task store of a test) has the copies still held written on its
// own thread, without waiting for their retry.
TEST(RecordWriter, DrainWritesWhatIsHeldAtOnce) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  FakeStore store;  // outlives the runtime, which may still hold a copy's write
  rc_test::Runtime rt;
  RecordWriter writer(rt.io, kTarget);
  store.set({"A"});
  writer.save("rec", 1, store.write("A"));
  ASSERT_TRUE(log.wait_for("rec not saved")) << log.text();
  store.set({});
  writer.drain();
  EXPECT_EQ(store.kept(), "A");
  EXPECT_EQ(writer.held(), 0u);
}

// At the exit, after the stores' final write, a copy the stores never took is counted and named on standard
// output, not dropped in silence; a writer that holds nothing says nothing.
TEST(RecordWriter, WhatTheStoresNeverTookIsCountedAtTheExit) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");  // standard output
  FakeStore store;
  rc_test::Runtime rt;
  RecordWriter idle(rt.io, "rc_test::idle");
  RecordWriter writer(rt.io, kTarget);
  store.set({"A"});
  writer.save("rec", 1, store.write("A"));
  ASSERT_TRUE(log.wait_for("rec not saved")) << log.text();
  // Said again until it shows: the step passes over a writer whose lock is taken at that moment.
  EXPECT_TRUE(rc_test::eventually([&] {
    velmar::cmd::detail::say_unwritten(std::chrono::milliseconds(100));
    return log.wait_for("ERROR rc_test::records - 1 record(s) the stores did not take are not written: rec",
                        std::chrono::milliseconds(200));
  })) << log.text();
  EXPECT_EQ(log.text().find("rc_test::idle"), std::string::npos) << log.text();
  store.set({});
  writer.drain();
}

}  // namespace
}  // namespace file_record_writer_test
