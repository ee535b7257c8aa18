// The collision reaction on the simulated arm: pause and resume, stop, no reaction, a collision during the pause,
// and lost events.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>

#include "controller/cmd/motion.hpp"
#include "orvik/safety.pb.h"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "task/testing/services.hpp"
#include "task/collide.hpp"
#include "task/commands.hpp"

namespace file_collide_test {
namespace {

using task_test::run;

class Collide : public ::testing::Test {
 protected:
  Collide() {
    task_test::finish_all_tasks();
    orvik::task::Task t;
    t.set_state(orvik::task::WAIT);
    t.set_is_simu(true);
    main = store().new_task(t, false);
    store().set_task_state(main, orvik::task::RUNNING, "");
    velmar::app::collide::start(*sim.rc, rt.io);
  }

  static velmar::tool::task::TaskExec& store() { return task_test::services().task; }
  orvik::task::TaskState state() { return store().load_task(main)->state(); }

  void set_detector(orvik::safety::CollisionDetectorAction action, std::uint32_t pause_time) {
    const controller::cmd::motion::CollisionDetectorSettings d{action, pause_time, 0};
    controller::cmd::cmd::Cmd c = controller::cmd::MotionCmd{controller::cmd::motion::mc::CollisionDetector{d}};
    ASSERT_TRUE(run(robot.exec_finished(std::move(c))));
    ASSERT_TRUE(task_test::eventually([&] { return sim.rc->get_status()->collision_action == action; }));
  }
  void collision() { sim.send_event(controller::event::ev::ErrCollisionDetected{1, 2.5}); }
  /// Sends collisions until the main task reaches `s` (the first ones may come before the app listens).
  bool collide_until(orvik::task::TaskState s) {
    return task_test::eventually([&] {
      collision();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return state() == s;
    });
  }

  task_test::SimRobot sim;
  task_test::Runtime rt;  // ends the app before the robot goes
  velmar::cmd::Robot robot{*sim.rc, 0};
  std::uint32_t main = 0;
};

TEST_F(Collide, PauseAndResume) {
  set_detector(orvik::safety::PAUSE, 1);
  ASSERT_TRUE(collide_until(orvik::task::PAUSE));
  EXPECT_TRUE(task_test::eventually([&] { return state() == orvik::task::RUNNING; }));  // resumed a second later
}

TEST_F(Collide, PauseWithoutTimeStaysPausedAndStopInterrupts) {
  set_detector(orvik::safety::PAUSE, 0);
  ASSERT_TRUE(collide_until(orvik::task::PAUSE));
  set_detector(orvik::safety::STOP_MOVE, 0);
  ASSERT_TRUE(collide_until(orvik::task::INTERRUPTING));
}

TEST_F(Collide, NoReactionForEstopAndNone) {
  set_detector(orvik::safety::PAUSE, 0);
  ASSERT_TRUE(collide_until(orvik::task::PAUSE));  // the app listens
  ASSERT_TRUE(velmar::cmd::task::resume_task(robot, std::nullopt));
  for (auto action : {orvik::safety::NONE, orvik::safety::ESTOP}) {
    set_detector(action, 0);
    for (int i = 0; i < 5; ++i) collision();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(state(), orvik::task::RUNNING) << action;
  }
}

// The resume waits on a timer of its own: a collision during the pause is acted on at once.
TEST_F(Collide, CollisionDuringThePause) {
  set_detector(orvik::safety::PAUSE, 3);
  ASSERT_TRUE(collide_until(orvik::task::PAUSE));
  set_detector(orvik::safety::STOP_MOVE, 0);
  collision();
  EXPECT_TRUE(task_test::eventually([&] { return state() == orvik::task::INTERRUPTING; }));
}

TEST_F(Collide, LostEventsDoNotEndTheApp) {
  set_detector(orvik::safety::PAUSE, 0);
  ASSERT_TRUE(collide_until(orvik::task::PAUSE));
  ASSERT_TRUE(velmar::cmd::task::resume_task(robot, std::nullopt));

  // Hold the app's thread while more events than the broadcast keeps arrive.
  std::promise<void> release;
  std::promise<void> holding;
  boost::asio::post(rt.io, [&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  for (int i = 0; i < 45; ++i) {
    sim.send_event(controller::event::ev::ErrTrajector{i});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  release.set_value();
  set_detector(orvik::safety::STOP_MOVE, 0);
  ASSERT_TRUE(collide_until(orvik::task::INTERRUPTING));
}

}  // namespace
}  // namespace file_collide_test
