// Robot instances, their slots and store accessors, and the initialisation gate.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "rc/error.hpp"
#include "rc/init.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"
#include "rc/testing/fake_robot.hpp"

namespace file_velmar_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Builds a robot with no peer behind it: `tx` and `watcher` move into the Velmar, while `rx` and
// `producer` are destroyed on return. That suffices for tests that compare pointers, stores and
// events.
std::unique_ptr<velmar::Velmar> detached_robot() {
  auto [tx, rx] = controller::cmd::command::new_cmd_channel();
  auto [producer, watcher] = controller::status::new_status_channel();
  return std::make_unique<velmar::Velmar>(orvik_rc_config::Config{}, std::move(tx),
                                          controller::event::Eventer::create(), std::move(watcher));
}

TEST(Slots, SetOnceAndNeverReplaced) {
  velmar::Slot<int> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set(std::make_unique<int>(1)));
  EXPECT_FALSE(slot.set(std::make_unique<int>(2)));
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(*slot.get(), 1);
  delete slot.get();  // a test slot; the process-wide ones keep their value for good
}

TEST(Slots, RobotThatDoesNotExistIsAnErrorNotAStop) {
  (void)rc_test::tool();
  ASSERT_EQ(velmar::RC_REAL.get(), nullptr);  // as in simulation-only mode
  const auto real = velmar::get(false);
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().display(), "error: robot not found");
  // RC_SIMU is process-wide and can be filled once, so the empty-slot checks and the set run only
  // while it is still empty, as on a first pass; a repeated run in one process goes straight on.
  if (!velmar::RC_SIMU.get()) {
    EXPECT_FALSE(velmar::get(true));
    EXPECT_FALSE(velmar::get_real_or_simu());
    ASSERT_TRUE(velmar::RC_SIMU.set(detached_robot()));
  }
  const auto simu = velmar::get(true);
  ASSERT_TRUE(simu);
  EXPECT_EQ(*simu, velmar::RC_SIMU.get());
  EXPECT_EQ(*velmar::get_real_or_simu(), velmar::RC_SIMU.get());
  // By now the slot is filled, whichever path was taken above, so a further robot must be refused.
  EXPECT_FALSE(velmar::RC_SIMU.set(detached_robot()));
  EXPECT_NE(velmar::get_tool(), nullptr);
}

TEST(Accessors, StoresOfTheGlobalServices) {
  auto& tool = rc_test::tool();
  (void)tool.kvdb->create_dir("acc_dir");
  const auto a = detached_robot();
  const auto b = detached_robot();
  EXPECT_EQ(*a->kvdb(""), tool.kvdb->db(""));
  EXPECT_EQ(*a->kvdb("acc_dir"), tool.kvdb->db("acc_dir"));
  EXPECT_NE(*a->kvdb("acc_dir"), *a->kvdb(""));
  // Only "acc_dir" was created above; naming a directory that does not exist must fail instead of
  // creating it.
  const auto missing = a->kvdb("acc_missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "error: non dir");
  EXPECT_EQ(*a->user_cfg(), *b->user_cfg());  // both robots reach the same stores
  EXPECT_EQ(*a->arm_cfg(), tool.arm_cfg->db(""));
  EXPECT_EQ(*a->tmp_db(), tool.tmp_db->db(""));
  EXPECT_NE(*a->user_cfg(), *a->arm_cfg());

  // Written through one robot and read through the other, so the value itself is shared, not just
  // the handle. The key is removed afterwards because the store outlives this test.
  ASSERT_TRUE((*a->user_cfg())->set_velocity_factor(33));
  EXPECT_EQ((*b->user_cfg())->get_velocity_factor(), std::optional<std::int32_t>(33));
  (*a->user_cfg())->remove("kinematic/velocity_factor");
}

TEST(Accessors, EventListenersSeeOnlyLaterEvents) {
  const auto robot = detached_robot();
  // A copy of the robot's Eventer: what it sends must still reach listeners made through the
  // robot.
  controller::event::Eventer publisher = robot->eventer;
  auto earlier = robot->listen_event();
  publisher.send(controller::event::ev::HardEstop{});
  ASSERT_TRUE(earlier.recv_for(60000));  // broadcast (by the forwarding thread) before the next listener exists
  auto rx = robot->listen_event();
  publisher.send(controller::event::ev::Stop{true});
  auto e = rx.recv_for(60000);
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<controller::event::ev::Stop>(**e));
  // Stop came first and nothing follows it, so the HardEstop sent before `rx` existed was neither
  // delivered late nor replayed.
  EXPECT_FALSE(rx.recv_for(50));
}

TEST(Gate, SemaphoreResumesWaitersAsPermitsCome) {
  rc_test::Runtime rt;
  velmar::Semaphore sem;
  std::atomic<int> passed{0};
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(rt.io, [&]() -> asio::awaitable<void> {
      co_await sem.acquire();
      ++passed;
    }, asio::detached);
  }
  // Holds whether or not the coroutines have reached acquire() yet, since no permit has been
  // added; the test therefore needs no wait here.
  EXPECT_EQ(sem.available_permits(), 0u);
  sem.add_permits(2);
  ASSERT_TRUE(rc_test::eventually([&] { return passed == 2; }));
  EXPECT_EQ(sem.available_permits(), 0u);
  sem.add_permits(velmar::Semaphore::kMaxPermits);
  ASSERT_TRUE(rc_test::eventually([&] { return passed == 3; }));
  // The third waiter took one of the permits just added, hence the maximum less one; adding 5 to
  // that must stop at the maximum.
  EXPECT_EQ(sem.available_permits(), velmar::Semaphore::kMaxPermits - 1);
  sem.add_permits(5);  // never above the most it holds
  EXPECT_EQ(sem.available_permits(), velmar::Semaphore::kMaxPermits);
}

TEST(Gate, WaitInitReturnsOnceTheGateOpens) {
  rc_test::Runtime rt;
  std::atomic<int> passed{0};
  // INITED is shared by the whole process, so it may be open already; the check that waiters are
  // held back is then skipped.
  const bool open = velmar::INITED.available_permits() > 0;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(rt.io, [&]() -> asio::awaitable<void> {
      co_await velmar::wait_init();
      ++passed;
    }, asio::detached);
  }
  if (!open) {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(passed, 0);
    velmar::INITED.add_permits(velmar::kInitPermits);
  }
  ASSERT_TRUE(rc_test::eventually([&] { return passed == 8; }));
  rc_test::run(velmar::wait_init());  // open: at once
  // Nine waits have passed and the count is still the full kInitPermits, so going through the gate
  // uses up no permit.
  EXPECT_EQ(velmar::INITED.available_permits(), velmar::kInitPermits);
}

}  // namespace
}  // namespace file_velmar_test
