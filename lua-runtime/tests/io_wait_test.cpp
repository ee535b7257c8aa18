// The waits of the IO and claw libraries against the status snapshots the test publishes: a wait looks at every
// new snapshot, and a stopped task's wait ends without one.
#include "controller/status/status.hpp"
#include "controller/status/watcher.hpp"
#include "fixture.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"
#include "task/testing/services.hpp"
#include "util/watch_async.hpp"

namespace cmd_test {
namespace file_io_wait_test {
namespace {

using controller::status::Status;

std::uint32_t start(Client& c, std::string code) {
  orvik::task::Task t;
  t.set_state(orvik::task::WAIT);
  t.set_is_simu(true);
  t.set_loop_to(1);
  const std::uint32_t id = task_test::services().task.new_task(t, false);
  c.ch->send(lua::task::LuaTask{id, 1, std::move(code), {}});
  return id;
}

orvik::task::Task record(std::uint32_t id) { return task_test::services().task.load_task(id).value(); }

bool ended(std::uint32_t id) { return task::exec::is_final(record(id).state()); }

// A snapshot on which none of the waits below holds; `k` changes something they do not look at.
Status quiet(double k) {
  Status s;
  s.joint_temp = {k, k, k, k, k, k};
  s.robot_di = {true, true, false};
  s.robot_ai = {0, 300};
  s.extra_ai = {0};
  s.claw_amplitude = 40;
  return s;
}

using IoWaits = Commands;

TEST_F(IoWaits, EndOnTheFirstNewSnapshotThatHolds) {
  const struct {
    const char* wait;
    void (*hold)(Status&);
  } cases[] = {
      {"wait_di(2, 1, '==')", [](Status& s) { s.robot_di[2] = true; }},
      {"wait_dio(0, 1, '!=')", [](Status& s) { s.robot_di[0] = false; }},
      {"wait_flange_di(1, 1, '==')", [](Status& s) { s.flange_di = {false, true}; }},
      {"wait_ai(1, 2.5, '<=')", [](Status& s) { s.robot_ai[1] = 250; }},
      {"wait_extra_ai(0, -1, '<')", [](Status& s) { s.extra_ai[0] = static_cast<std::uint16_t>(-101); }},
      {"wait_claw_aio('amplitude', 40, '>')", [](Status& s) { s.claw_amplitude = 40.5; }},
      {"wait_claw_aio('FORCE', 50, '<=')", [](Status& s) { s.claw_force_sent = 50; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    arms().publish(quiet(1));
    const auto id = start(client, std::string("need_auto_sync = false stdout('w') stdout(tostring(") + c.wait + "))");
    ASSERT_TRUE(rc_test::eventually([&] { return record(id).stdout() == "w"; }));
    std::this_thread::sleep_for(50ms);  // the script is in its wait
    arms().publish(quiet(2));           // a new snapshot on which the condition still does not hold
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(record(id).stdout(), "w");
    Status s = quiet(3);
    c.hold(s);
    arms().publish(s);
    ASSERT_TRUE(rc_test::eventually([&] { return ended(id); }));
    EXPECT_EQ(record(id).state(), orvik::task::SUCCESS);
    EXPECT_EQ(record(id).stdout(), "wtrue");
  }
  // A condition that holds on the current snapshot ends the wait without a new one.
  Status s = quiet(4);
  s.flange_di = {true};
  arms().publish(s);
  EXPECT_EQ(ok("need_auto_sync = false stdout(tostring(wait_flange_di(0, 1, '==')) .. tostring(wait_ai(1, 3, '==')))"),
            "truetrue");
}

TEST_F(IoWaits, AStoppedTasksWaitEndsWithoutASnapshot) {
  arms().publish(quiet(1));
  // A wait follows the status through a subscription of its own, which holds the status cell while it waits.
  controller::status::StatusWatcher mine = velmar::RC_SIMU.get()->get_status_watcher();
  const auto& cell = std::get<0>(util::watch::detail::Access::parts(mine.subscription()));
  const long before = cell.use_count();
  const auto id = start(client, "need_auto_sync = false stdout('w') wait_di(2, 1, '==') stdout('never')");
  ASSERT_TRUE(rc_test::eventually([&] { return record(id).stdout() == "w"; }));
  EXPECT_TRUE(rc_test::eventually([&] { return cell.use_count() > before; }));
  task_test::services().task.set_task_state(id, orvik::task::INTERRUPTING, "");
  ASSERT_TRUE(rc_test::eventually([&] { return ended(id); }));
  EXPECT_EQ(record(id).state(), orvik::task::INTERRUPT);
  // Its wait has let go of the cell, though nothing was published.
  EXPECT_TRUE(rc_test::eventually([&] { return cell.use_count() == before; }));
  // The next task of the client waits and ends on its own snapshot; the stopped one answers nothing.
  const auto next = start(client, "need_auto_sync = false stdout(tostring(wait_di(0, 0, '==')))");
  std::this_thread::sleep_for(50ms);
  Status s = quiet(2);
  s.robot_di[0] = false;
  s.robot_di[2] = true;
  arms().publish(s);
  ASSERT_TRUE(rc_test::eventually([&] { return ended(next); }));
  EXPECT_EQ(record(next).stdout(), "true");
  EXPECT_EQ(record(id).stdout(), "w");
}

}  // namespace
}  // namespace file_io_wait_test
}  // namespace cmd_test
